#include "FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "AsciiText.h"
#include "FileDescriptor.h"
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
  for (ssize_t i = 0; i < n && IsAsciiDigit(buf[i]) && pid < 100000000; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid;
}

}  // namespace

TFolderInUse::TFolderInUse(const std::string& folder, long holderPid)
    : std::runtime_error(InUseText(folder, holderPid)), holderPid_(holderPid) {}

TFolderLock::TFolderLock(const std::string& folder, const std::string& fileName)
    : path_(WithTrailingSlash(folder) + fileName) {
  TFileDescriptor file(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file.Valid()) throw TFileError("Cannot open the lock file " + path_ + ": " + std::strerror(errno));
  while (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    if (error != EWOULDBLOCK) throw TFileError("Cannot lock " + path_ + ": " + std::strerror(error));
    // The holder writes its id just after it took the lock: a taker that
    // comes in between finds the file empty (or with the previous holder's
    // id half overwritten) for a moment.
    long pid = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      pid = ReadHolderPid(file.Get());
      if (pid > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw TFolderInUse(WithTrailingSlash(folder), pid);
  }
  fd_ = file.Release();
  // The id is only for the message of a refused taker: a failed write
  // leaves the lock as good as it was, so it is not an error.
  const std::string text = std::to_string(::getpid()) + "\r\n";
  if (::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
      ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    // The file still starts with our id.
  }
}

TFolderLock::~TFolderLock() {
  const TFileDescriptor file(fd_);  // closing it releases the lock
  if (file.Valid() && ::ftruncate(file.Get(), 0) != 0) {
    // A stale id is harmless: the next holder writes its own.
  }
}

}  // namespace pelmo
