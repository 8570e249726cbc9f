#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "AsciiText.h"
#include "FileDescriptor.h"

namespace pelmo {

namespace fs = std::filesystem;

namespace {

std::string SysReason() { return std::strerror(errno); }

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw TFileError(what + " " + path + ": " + SysReason());
}

// Writes every byte, a short write being followed by the rest; on failure
// errno is the reason of the write that failed.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress and no reason given: never loop on it
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string UniqueSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string s = ".";
  auto v = rng();
  for (int i = 0; i < 8; ++i, v >>= 4) s += kHex[v & 15];
  return s;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void ForceDirectories(const std::string& path) {
  // Level by level, each missing one made 0700: the folders hold mail and
  // passwords, and a usual umask of 022 would open them to every local user.
  if (path.empty()) throw TFileError("Cannot create folder: no name given");
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string level = path.substr(0, end);
    if (!DirectoryExists(level) && ::mkdir(level.c_str(), 0700) != 0 && !(errno == EEXIST && DirectoryExists(level))) {
      if (errno == EEXIST) errno = ENOTDIR;
      Fail("Cannot create folder", level);
    }
    if (end == std::string::npos) break;
  }
}

namespace {

void RestrictOneToOwner(const std::string& path) {
  struct stat st;
  // A link is left alone, and so is what it points to: it may lead out of
  // the folders that are ours.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 07700);
  if (!S_ISDIR(st.st_mode)) return;
  const std::string base = WithTrailingSlash(path);
  for (const auto& entry : ListDirectory(path)) RestrictOneToOwner(base + entry.name);
}

}  // namespace

void RestrictToOwner(const std::vector<std::string>& paths) {
  for (const auto& path : paths) RestrictOneToOwner(path);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);
  if (ec) throw TFileError("Cannot delete folder " + path + ": " + ec.message());
}

bool DeleteFileIfExists(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string ReadFileChecked(const std::string& path) {
  const TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) Fail("Cannot read", path);
  std::string out;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
  try {
    return ReadFileChecked(path);
  } catch (const TFileError&) {
    return std::nullopt;
  }
}

namespace {

// Writes the bytes to `tempPath`, flushes them, runs beforeRename (when set)
// and renames the file over `path`; then flushes the folder, so that the
// rename reaches the disk too: a message deleted on the server after it was
// stored here must survive a power cut. Without `flush` nothing is flushed:
// the caller makes the files durable later, all at once.
void WriteThroughTemp(const std::string& path, const std::string& bytes, const std::string& tempPath,
                      int createFlags, const std::function<void()>& beforeRename, bool flush = true) {
  TFileDescriptor fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | createFlags, 0600));
  if (!fd.Valid()) Fail("Cannot create", tempPath);
  if (!WriteAll(fd.Get(), bytes.data(), bytes.size()) || (flush && ::fsync(fd.Get()) != 0)) {
    const std::string reason = SysReason();
    fd.Reset();
    ::unlink(tempPath.c_str());
    throw TFileError("Cannot write " + tempPath + ": " + reason);
  }
  // A write-back error may show only when the file is closed.
  if (!fd.Close()) {
    const std::string reason = SysReason();
    ::unlink(tempPath.c_str());
    throw TFileError("Cannot write " + tempPath + ": " + reason);
  }
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  auto syncFolder = [&] {
    if (!flush) return true;
    const TFileDescriptor dfd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dfd.Valid() && ::fsync(dfd.Get()) == 0;
  };
  if (beforeRename) {
    try {
      // What beforeRename records must never outlive the file after a power
      // cut: the temporary file's own entry in the folder goes to disk first.
      if (!syncFolder()) throw TFileError("Cannot flush folder " + folder + ": " + SysReason());
      beforeRename();
    } catch (...) {
      ::unlink(tempPath.c_str());
      throw;
    }
  }
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    const std::string reason = SysReason();
    // Once beforeRename has recorded the file, the complete temporary copy
    // is the caller's to recover: it stays.
    if (!beforeRename) ::unlink(tempPath.c_str());
    throw TFileError("Cannot replace " + path + ": " + reason);
  }
  // A failure here is not the caller's: the file is in place, and where it
  // matters (beforeRename) the temporary entry already reached the disk, so
  // a power cut brings back that one for the recovery.
  (void)syncFolder();
}

}  // namespace

void WriteFileAtomic(const std::string& path, const std::string& bytes) {
  // The temporary name is unique so that two writers never share it; it
  // ends in ".tmp" so a leftover is recognisable.
  WriteThroughTemp(path, bytes, path + UniqueSuffix() + ".tmp", O_EXCL, nullptr);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::vector<TDirEntry> ListDirectory(const std::string& folder) {
  std::vector<TDirEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  const std::string base = WithTrailingSlash(folder);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({name, DirectoryExists(base + name)});
  }
  ::closedir(dir);
  auto lower = [](char c) { return static_cast<unsigned char>(AsciiLowerChar(c)); };
  std::sort(entries.begin(), entries.end(), [&](const TDirEntry& a, const TDirEntry& b) {
    const bool less = std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                                   [&](char x, char y) { return lower(x) < lower(y); });
    if (less) return true;
    if (SameTextAscii(a.name, b.name)) return a.name < b.name;
    return false;
  });
  return entries;
}

std::string TempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env && *env) ? env : "/tmp";
  return WithTrailingSlash(dir);
}

bool MatchFilePattern(const std::string& name, const std::string& pattern) {
  // Iterative glob with backtracking to the last '*'.
  size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    // '*' first: a '*' in the name must not make the pattern's '*' a literal.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || AsciiLowerChar(pattern[p]) == AsciiLowerChar(name[n]))) {
      ++n;
      ++p;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int DeleteMatchingFiles(const std::string& folder, const std::string& pattern) {
  int count = 0;
  const std::string base = WithTrailingSlash(folder);
  for (const auto& e : ListDirectory(folder))
    if (!e.isFolder && MatchFilePattern(e.name, pattern) && DeleteFileIfExists(base + e.name)) ++count;
  return count;
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty()) return "./";  // never the file-system root by accident
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

void WriteFileCommitted(const std::string& path, const std::string& bytes, const std::string& tempPath,
                        const std::function<void()>& beforeRename) {
  // A leftover of an earlier crash under the same name is replaced.
  WriteThroughTemp(path, bytes, tempPath, O_TRUNC, beforeRename);
}

void WriteFileUnsynced(const std::string& path, const std::string& bytes, const std::string& tempPath,
                       const std::function<void()>& beforeRename) {
  WriteThroughTemp(path, bytes, tempPath, O_TRUNC, beforeRename, false);
}

namespace {

// File systems whose syncfs does not reach a disk of their own.
bool SyncfsReachesTheDisk(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546UL:  // FUSE
    case 0xf15fUL:      // eCryptfs
    case 0x6969UL:      // NFS
    case 0xff534d42UL:  // CIFS
    case 0xfe534d42UL:  // SMB2
    case 0x01021997UL:  // 9P
      return false;
    default:
      return true;
  }
}

void SyncEachFile(const std::string& folder, int folderFd) {
  const std::string base = WithTrailingSlash(folder);
  for (const auto& entry : ListDirectory(folder)) {
    if (entry.isFolder) continue;
    const TFileDescriptor fd(::open((base + entry.name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == ENOENT) continue;  // gone meanwhile (a purge)
      Fail("Cannot open", base + entry.name);
    }
    if (::fsync(fd.Get()) != 0) Fail("Cannot flush", base + entry.name);
  }
  if (::fsync(folderFd) != 0) Fail("Cannot flush folder", folder);
}

}  // namespace

TFolderBarrier::TFolderBarrier(const std::vector<std::string>& folders, bool eachFile) {
  std::vector<dev_t> devices;
  for (const auto& folder : folders) {
    TFolder f{folder, TFileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    struct stat st;
    if (!f.Fd.Valid() || ::fstat(f.Fd.Get(), &st) != 0) continue;
    f.EachFile = eachFile || !SyncfsReachesTheDisk(f.Fd.Get());
    // One syncfs per file system flushes all of it.
    f.Syncfs = !f.EachFile && std::find(devices.begin(), devices.end(), st.st_dev) == devices.end();
    if (f.Syncfs) devices.push_back(st.st_dev);
    if (f.EachFile || f.Syncfs) folders_.push_back(std::move(f));
  }
}

void TFolderBarrier::Sync() const {
  for (const auto& f : folders_) {
    if (f.EachFile)
      SyncEachFile(f.Path, f.Fd.Get());
    else if (::syncfs(f.Fd.Get()) != 0)
      Fail("Cannot flush the file system of", f.Path);
  }
}

std::uint64_t FileInode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::string FindFileByInode(const std::string& folder, std::uint64_t inode) {
  // By the file's own number (readdir's may differ on an overlay); only
  // where the file is not under the name it is expected under, so rarely.
  const std::string base = WithTrailingSlash(folder);
  for (const auto& entry : ListDirectory(folder)) {
    struct stat st;
    if (!entry.isFolder && ::lstat((base + entry.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_ino) == inode)
      return entry.name;
  }
  return {};
}

void AppendToFile(const std::string& path, const std::string& bytes) {
  const TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.Valid()) Fail("Cannot open", path);
  struct stat st;
  const off_t before = ::fstat(fd.Get(), &st) == 0 ? st.st_size : -1;
  if (!WriteAll(fd.Get(), bytes.data(), bytes.size())) {
    const std::string reason = SysReason();
    if (before >= 0 && ::ftruncate(fd.Get(), before) != 0) {
      // Nothing more to do: the reason of the failed write is the one to tell.
    }
    throw TFileError("Cannot append to " + path + ": " + reason);
  }
}

void TruncateFile(const std::string& path, std::int64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) Fail("Cannot truncate", path);
}

void SyncFile(const std::string& path) {
  const TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return;
    Fail("Cannot open", path);
  }
  if (::fsync(fd.Get()) != 0) Fail("Cannot flush", path);
}

}  // namespace pelmo
