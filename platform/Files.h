#pragma once
// File-system services of the platform layer. Paths are byte strings with '/'
// as separator; folder paths handed around by the engine end in '/'.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmo {

// A file operation that failed; the text names the operation, the path and
// the system's reason.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool FileExists(const std::string& path);       // a regular file (or link to one)
bool DirectoryExists(const std::string& path);

// Creates the folder with every missing parent. Throws FileError on failure.
void ForceDirectories(const std::string& path);

// Deletes the folder with everything in it. A missing folder is no error.
void RemoveTree(const std::string& path);

// Deletes a file; false when it did not exist or could not be deleted.
bool DeleteFileIfExists(const std::string& path);

// The whole file, or nothing when it is missing or unreadable.
std::optional<std::string> ReadFileBytes(const std::string& path);

// Replaces the file's content so that a crash at any point leaves either the
// old file or the new one: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary is renamed over the target
// (the folder is flushed as well).
// Throws FileError on failure; the old file is then untouched.
void WriteFileAtomic(const std::string& path, const std::string& bytes);

// Size in bytes, or -1 when the file is missing.
std::int64_t FileSize(const std::string& path);

struct DirEntry {
  std::string name;
  bool isFolder = false;
};

// The entries of a folder ("." and ".." left out) in name order, compared
// without regard to ASCII case, so that lists built from a folder come out in
// the same order on every run. A missing folder gives an empty list.
std::vector<DirEntry> ListDirectory(const std::string& folder);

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
