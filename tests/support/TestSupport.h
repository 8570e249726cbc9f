#pragma once
// Helpers shared by the test suites.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
// The names of the entries of a folder, in the order the folder lists them.
std::vector<std::string> FileNames(const std::string& folder);

// Names the instances of a table-driven test after the `name` of each case.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Whether a test that needs a real peer (the test Dovecot, curl, fetchmail,
// python3) must fail without it rather than skip: under CI=true, and when
// PELMO_REQUIRE_PEERS is set to anything but 0 (scripts/test.sh sets it),
// so that a run without the peers cannot pass unnoticed.
bool PeersRequired();

}  // namespace pelmo::test

// Skips the test, or fails it when peers are required, unless `present`;
// `why` is streamed into the message. Like GTEST_SKIP it returns from the
// calling function, so use it in SetUp or the test body.
#define PELMO_REQUIRE_PEER(present, why)                                                                   \
  do {                                                                                                     \
    if (!(present)) {                                                                                      \
      if (::pelmo::test::PeersRequired())                                                                  \
        GTEST_FAIL() << why << " (a missing test peer fails when CI=true or PELMO_REQUIRE_PEERS=1)";     \
      else                                                                                                 \
        GTEST_SKIP() << why;                                                                               \
    }                                                                                                      \
  } while (false)
