/*
 * Tests the INI-style option store: FindInfoValue and SetInfoValue are checked on split lines
 * against tables of cases, and TInfoFile on a real temporary file. The file test's steps run in
 * order on one file, so each step sees what the earlier ones wrote.
 */
#include <gtest/gtest.h>

#include "engine/InfoFiles.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

TEST(InfoFileTest, ReadRules) {
  // Three headers spell "options": "[OPTIONS]" and both "[options]" lines match, but "[options] "
  // with its trailing blank does not, so the lookup goes through every matching section and takes
  // the first key line it meets.
  const std::vector<std::string> lines = SplitLines(
      "key=outside\r\n[Other]\r\nkey=other\r\n[OPTIONS]\r\nname =blank before equals\r\nNAME=First\r\n"
      "name=Second\r\n[options]\r\nnone=x\r\n[options] \r\nemail=trailing blank header\r\n[options]\r\n"
      "email=later section\r\nvalue=a=b \r\n");
  // Only a found key's value is compared; for a missing key the expected value is never checked.
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"name", true, "First"},         // case ignored; the blank form is no key line
      {"key", false, ""},              // lines before any section and in other sections
      {"email", true, "later section"},  // "[options] " is not the header
      {"value", true, "a=b "},         // the rest of the line as it stands
      {"missing", false, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(FindInfoValue(lines, "options", c.key, value), c.found) << c.key;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.key;
    }
  }
}

// Each case starts from "before" and must equal "after" exactly, CRLF breaks included; in the last
// row CR and LF in a value each become a blank, so "A\r\npassword=x" stays one line.
TEST(InfoFileTest, WriteRules) {
  const struct {
    const char* name;
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"empty file", "", "name", "A", "[options]\r\nname=A\r\n"},
      {"new section after one empty line", "[x]\r\nk=v\r\n", "name", "A", "[x]\r\nk=v\r\n\r\n[options]\r\nname=A\r\n"},
      {"no second empty line", "[x]\r\n\r\n", "name", "A", "[x]\r\n\r\n[options]\r\nname=A\r\n"},
      {"replace in place, drop repeats", "[Options]\r\nNAME=1\r\nk=v\r\nname=2\r\n[y]\r\nname=3\r\n", "name", "A",
       "[Options]\r\nname=A\r\nk=v\r\n[y]\r\nname=3\r\n"},
      {"append as last line of section", "[options]\r\nk=v\r\n\r\n[y]\r\n", "name", "A",
       "[options]\r\nk=v\r\n\r\nname=A\r\n[y]\r\n"},
      {"line breaks cannot add keys", "", "name", "A\r\npassword=x", "[options]\r\nname=A  password=x\r\n"},
  };
  for (const auto& c : cases) {
    auto lines = SplitLines(c.before);
    SetInfoValue(lines, "options", c.key, c.value);
    EXPECT_EQ(JoinLines(lines), c.after) << c.name;
  }
}

TEST(InfoFileTest, FileOperations) {
  test::TempDir dir;
  const std::string path = dir.Path() + "options.ini";
  TInfoFile info(path);
  EXPECT_EQ(info.ReadString("options", "name", "def"), "def");
  EXPECT_TRUE(FileExists(path));  // reading creates the file, empty
  info.WriteString("options", "name", "X");
  info.WriteBool("options", "flag", true);
  EXPECT_EQ(test::ReadAll(path), "[options]\r\nname=X\r\nflag=1\r\n");

  // Rows are stored text, default and result: an empty value gives the default, and "01" reads
  // false though the default is true.
  const struct {
    const char* stored;
    bool def;
    bool result;
  } bools[] = {{"0", true, false}, {"1", false, true}, {"9", false, true}, {"01", true, false},
               {"", true, true},   {"", false, false}, {"yes", true, true}, {"-1", false, false}};
  for (const auto& b : bools) {
    info.WriteString("options", "b", b.stored);
    EXPECT_EQ(info.ReadBool("options", "b", b.def), b.result) << '"' << b.stored << '"';
  }

  // Between BeginUpdate and EndUpdate a write is seen by reads but reaches the file only at
  // EndUpdate.
  info.BeginUpdate();
  info.WriteString("options", "name", "Y");
  EXPECT_EQ(info.ReadString("options", "name", ""), "Y");
  EXPECT_NE(test::ReadAll(path).find("name=X"), std::string::npos);  // not written yet
  info.EndUpdate();
  EXPECT_NE(test::ReadAll(path).find("name=Y"), std::string::npos);
}

}  // namespace
}  // namespace pelmo
