#pragma once
// Helpers shared by the test suites.

#include <string>

namespace pelmo::test {

// A fresh folder under the system's temporary folder, deleted with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The folder path, ending in '/'.
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);      // the file's bytes; fails the test when missing
void WriteAll(const std::string& path, const std::string& bytes);

}  // namespace pelmo::test
