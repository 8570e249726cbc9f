/*
 * Checks how DataFilePath builds a data file's path from the executable's path, and that
 * ExecutableFolder and ExecutableName describe the running test binary. A table of paths drives a
 * parameterised test, a loop covers each data extension, and the last test checks the real program
 * location on disk through FileExists.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Files.h"

namespace pelmo {
namespace {

// One table row; name labels the generated test, and PrintTo makes gtest print only that label
// rather than the strings.
struct DataFileCase {
  const char* name;
  std::string exePath;
  std::string expected;  // for ".ini"
  friend void PrintTo(const DataFileCase& c, std::ostream* os) { *os << c.name; }
};

class DataFilePathTest : public testing::TestWithParam<DataFileCase> {};

TEST_P(DataFilePathTest, NamesTheFileAfterTheExecutable) {
  const auto& c = GetParam();
  const std::string data = DataFilePath(c.exePath, ".ini");
  EXPECT_EQ(data, c.expected);
  // The result must never be the executable path itself, so writing the data file cannot overwrite
  // the program.
  EXPECT_NE(data, c.exePath);
}

// Only a final ".exe", in any case, is dropped. "/opt/pelmo.exe.exe" loses one and becomes
// "/opt/pelmo.exe.ini". ".exe2", "pelmoexe" and a folder named "x.exe" are left whole, and ".bin"
// is kept before ".ini".
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFilePathTest,
    testing::Values(DataFileCase{"NoExe", "/opt/pelmo/pelmo", "/opt/pelmo/pelmo.ini"},
                    DataFileCase{"WithExe", "/opt/pelmo/pelmo.exe", "/opt/pelmo/pelmo.ini"},
                    DataFileCase{"UpperCaseExe", "/opt/pelmo/PELMO.EXE", "/opt/pelmo/PELMO.ini"},
                    DataFileCase{"MixedCaseExe", "/opt/pelmo/Pelmo.Exe", "/opt/pelmo/Pelmo.ini"},
                    DataFileCase{"ExeInFolderName", "/opt/x.exe/pelmo", "/opt/x.exe/pelmo.ini"},
                    DataFileCase{"ExeTwice", "/opt/pelmo.exe.exe", "/opt/pelmo.exe.ini"},
                    DataFileCase{"ExeNotAtEnd", "/opt/pelmo.exe2", "/opt/pelmo.exe2.ini"},
                    DataFileCase{"ExeWithoutDot", "/opt/pelmoexe", "/opt/pelmoexe.ini"},
                    DataFileCase{"OtherExtensionKept", "/opt/pelmo.bin", "/opt/pelmo.bin.ini"},
                    DataFileCase{"Relative", "pelmo.exe", "pelmo.ini"}),
    [](const testing::TestParamInfo<DataFileCase>& info) { return std::string(info.param.name); });

TEST(DataFilePath, EveryDataExtensionDiffersFromTheExecutable) {
  for (const char* ext : {".ini", ".fil", ".log"}) {
    EXPECT_EQ(DataFilePath("/opt/pelmo.exe", ext), std::string("/opt/pelmo") + ext);
    EXPECT_EQ(DataFilePath("/opt/pelmo", ext), std::string("/opt/pelmo") + ext);
  }
}

// The folder is absolute and ends with a slash, so folder plus name is the full path of the
// binary.
TEST(ExecutablePaths, NameTheRunningTestProgram) {
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(ExecutableName(), "pelmo_platform_tests");
  EXPECT_TRUE(FileExists(folder + ExecutableName()));
}

}  // namespace
}  // namespace pelmo
