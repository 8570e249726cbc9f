/*
 * Test helpers around files and the environment: TempDir makes a unique folder with mkdtemp and
 * removes its tree when destroyed, ReadAll and WriteAll report problems as test failures, and
 * PeersRequired reads environment variables.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/Files.h"

namespace pelmo::test {

TempDir::TempDir() {
  std::string templ = TempFolder() + "pelmo-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so templ then holds the created path.
  if (!::mkdtemp(templ.data())) throw TFileError("mkdtemp failed for " + templ);
  path_ = WithTrailingSlash(templ);
}

TempDir::~TempDir() {
  // Errors are swallowed because a destructor must not throw, above all during unwinding.
  try {
    RemoveTree(path_);
  } catch (...) {
  }
}

std::string ReadAll(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  EXPECT_TRUE(bytes.has_value()) << "missing file " << path;
  // The failure is non-fatal, so the test goes on with empty bytes.
  return bytes.value_or("");
}

bool PeersRequired() {
  const char* flag = std::getenv("PELMO_REQUIRE_PEERS");
  // Any non-empty value other than exactly "0" counts, "false" included.
  if (flag && *flag && std::string(flag) != "0") return true;
  const char* ci = std::getenv("CI");
  return ci && (std::string(ci) == "true" || std::string(ci) == "1");
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // ASSERT_TRUE returns from this function only, not from the calling test.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : ListDirectory(folder)) names.push_back(e.name);
  return names;
}

}  // namespace pelmo::test
