#pragma once
// File-system services of the platform layer. Paths are byte strings with '/'
// as separator; folder paths handed around by the engine end in '/'.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"

namespace pelmo {

// A file operation that failed; the text names the operation, the path and
// the system's reason.
class TFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool FileExists(const std::string& path);       // a regular file (or link to one)
bool DirectoryExists(const std::string& path);

// Creates the folder with every missing parent, each one 0700 (folders that
// exist keep their modes). Throws TFileError on failure.
void ForceDirectories(const std::string& path);

// Takes the group's and others' access away from each path: a file, or a
// folder with everything in it. Links are not followed; a missing path is
// skipped, and one that cannot be changed stays as it is.
void RestrictToOwner(const std::vector<std::string>& paths);

// Deletes the folder with everything in it. A missing folder is no error.
void RemoveTree(const std::string& path);

// Deletes a file; false when it did not exist or could not be deleted.
bool DeleteFileIfExists(const std::string& path);

// The whole file, or nothing when it is missing or unreadable.
std::optional<std::string> ReadFileBytes(const std::string& path);
// The whole file. Throws TFileError naming the system's reason when it is
// missing or unreadable.
std::string ReadFileChecked(const std::string& path);

// Replaces the file's content so that a crash at any point leaves either the
// old file or the new one: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary is renamed over the target
// (the folder is flushed as well). A new file is readable by its owner only.
// Throws TFileError on failure; the old file is then untouched.
void WriteFileAtomic(const std::string& path, const std::string& bytes);

// As WriteFileAtomic, with the temporary file named by the caller (in the
// same folder as the target) and a step between "durable" and "in place":
// beforeRename runs once the temporary file is on disk, right before it is
// renamed over the target. A caller that must record elsewhere that the file
// exists does so there; a crash between the two, or a rename that fails
// after it, leaves the complete temporary file under its known name for the
// caller's recovery to find. When beforeRename throws, the temporary file is
// removed and the error goes on.
void WriteFileCommitted(const std::string& path, const std::string& bytes, const std::string& tempPath,
                        const std::function<void()>& beforeRename);

// As WriteFileCommitted without any flush: the file is complete under
// tempPath when beforeRename runs, and in place after, but on disk for good
// only once a TFolderBarrier on its folder has synced. For many files that
// are made durable together; a crash of the process alone loses nothing.
void WriteFileUnsynced(const std::string& path, const std::string& bytes, const std::string& tempPath,
                       const std::function<void()>& beforeRename);

// One flush for everything written in some folders: syncfs(2) on the file
// system of each (once per file system), which also covers the folders'
// entries. Measured on ext4 with 2,000 new files of 40 KB: about 0.06 s,
// against 2 s for a flush of each file and its folder, as every fsync
// waits for its own journal commit and cache flush. It does not depend on
// file names either, so a file renamed meanwhile is covered. The folders
// are opened when the barrier is made: a write-back error from then on is
// reported by Sync. A folder that cannot be opened is skipped.
//
// Some file systems pass syncfs on to no disk at all (FUSE ones such as
// sshfs or gocryptfs, eCryptfs, network file systems): there, and with
// eachFile, every file of the folder and the folder itself are flushed one
// by one instead.
class TFolderBarrier {
 public:
  explicit TFolderBarrier(const std::vector<std::string>& folders, bool eachFile = false);
  // Throws TFileError naming the folder (or file) and the system's reason.
  void Sync() const;

 private:
  struct TFolder {
    std::string Path;
    TFileDescriptor Fd;
    bool EachFile = false;  // flushed file by file
    bool Syncfs = false;    // the first folder of its file system: syncfs flushes it all
  };
  std::vector<TFolder> folders_;
};

// The file's inode number, or 0 when it is missing.
std::uint64_t FileInode(const std::string& path);
// The name of the regular file in the folder with that inode number, or "".
// Looks at every file: for recovery, not for everyday use.
std::string FindFileByInode(const std::string& folder, std::uint64_t inode);

// Appends the bytes to the file (created 0600 when missing) in one go: when
// the write fails part-way the file is cut back to its old size, so no
// partial record stays. Throws TFileError naming the system's reason.
void AppendToFile(const std::string& path, const std::string& bytes);
// Cuts the file to `size` bytes. Throws TFileError.
void TruncateFile(const std::string& path, std::int64_t size);
// Flushes the file's data to the disk; a missing file is no error. Throws
// TFileError.
void SyncFile(const std::string& path);

// Size in bytes, or -1 when the file is missing.
std::int64_t FileSize(const std::string& path);

struct TDirEntry {
  std::string name;
  bool isFolder = false;
};

// The entries of a folder ("." and ".." left out) in name order, compared
// without regard to ASCII case, so that lists built from a folder come out in
// the same order on every run. A missing folder gives an empty list.
std::vector<TDirEntry> ListDirectory(const std::string& folder);

// The folder for temporary files ($TMPDIR or /tmp), ending in '/'.
std::string TempFolder();

// Simple '*' and '?' pattern match on a file name, ASCII case ignored, as the
// platform's directory listing by pattern does it.
bool MatchFilePattern(const std::string& name, const std::string& pattern);

// Deletes the files of a folder whose names match the pattern; returns how
// many were deleted.
int DeleteMatchingFiles(const std::string& folder, const std::string& pattern);

// Folder path with exactly one trailing '/'; "" gives "./".
std::string WithTrailingSlash(std::string path);

}  // namespace pelmo
