#include "FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Files.h"

namespace pelmo {

namespace {

std::string InUseText(const std::string& folder, long pid) {
  return "Base folder " + folder + " is in use by " +
         (pid > 0 ? "process " + std::to_string(pid) : std::string("another process"));
}

// The id at the start of the file; 0 when there is none.
long ReadHolderPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid;
}

}  // namespace

TFolderInUse::TFolderInUse(const std::string& folder, long holderPid)
    : std::runtime_error(InUseText(folder, holderPid)), holderPid_(holderPid) {}

TFolderLock::TFolderLock(const std::string& folder, const std::string& fileName)
    : path_(WithTrailingSlash(folder) + fileName) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw FileError("Cannot open the lock file " + path_ + ": " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd_);
      throw FileError("Cannot lock " + path_ + ": " + std::strerror(error));
    }
    // The holder writes its id just after it took the lock: a taker that
    // comes in between finds the file empty (or with the previous holder's
    // id half overwritten) for a moment.
    long pid = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      pid = ReadHolderPid(fd_);
      if (pid > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd_);
    throw TFolderInUse(WithTrailingSlash(folder), pid);
  }
  // The id is only for the message of a refused taker: a failed write
  // leaves the lock as good as it was, so it is not an error.
  const std::string text = std::to_string(::getpid()) + "\r\n";
  if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    // The file still starts with our id.
  }
}

TFolderLock::~TFolderLock() {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) != 0) {
    // A stale id is harmless: the next holder writes its own.
  }
  ::close(fd_);  // releases the lock
}

}  // namespace pelmo
