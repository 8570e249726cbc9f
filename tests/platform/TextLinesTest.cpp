/*
 * Tests line splitting and joining plus two ASCII helpers. SplitLines and SplitLineViews must
 * agree on a table of inputs where CR, LF and CRLF each end a line and a final line end adds no
 * empty line. JoinLines must round-trip through SplitLines, and TrimBlanks and SameTextAscii are
 * checked on edge bytes.
 */
#include "platform/AsciiText.h"
#include "platform/TextLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmo {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> lines;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitLinesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, SplitsAtEveryKindOfLineEnd) {
  EXPECT_EQ(SplitLines(GetParam().text), GetParam().lines);
  // The views split by the same rule.
  const auto views = SplitLineViews(GetParam().text);
  // Copying the views into strings lets both results compare against the one expected vector.
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), GetParam().lines);
}

// In "a\r\r\nb" the lone CR ends "a" and the CRLF then ends an empty line, giving three lines. LF
// followed by CR is likewise two ends, while CR followed by LF is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLinesTest,
    testing::Values(SplitCase{"Empty", "", {}},
                    SplitCase{"NoLineEnd", "a", {"a"}},
                    SplitCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
                    SplitCase{"LfOnly", "a\nb", {"a", "b"}},
                    SplitCase{"LoneCr", "a\rb\r", {"a", "b"}},
                    SplitCase{"FinalEndAddsNoLine", "a\r\n\r\n", {"a", ""}},
                    SplitCase{"OnlyLineEnd", "\r\n", {""}},
                    SplitCase{"CrBeforeCrLfIsTwoEnds", "a\r\r\nb", {"a", "", "b"}},
                    SplitCase{"LfCrIsTwoEnds", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"NulIsContent", std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Every line, the last included, gets a CRLF, so a trailing empty line survives the round trip:
// {"a", "", "b", ""} splits back into the same four lines.
TEST(JoinLines, EndsEveryLineWithCrLfAndSplitsBackToTheSameLines) {
  const std::vector<std::string> lines = {"a", "", "b", ""};
  const std::string text = JoinLines(lines);
  EXPECT_EQ(text, "a\r\n\r\nb\r\n\r\n");
  EXPECT_EQ(SplitLines(text), lines);
  EXPECT_EQ(JoinLines({}), "");
}

// Tabs, line ends, control bytes and NUL are trimmed like spaces, but only at the ends; the inner
// blank in "a b" stays.
TEST(TrimBlanks, RemovesBlanksAndControlBytesAtBothEndsOnly) {
  EXPECT_EQ(TrimBlanks(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(TrimBlanks(std::string_view("\0x\0", 3)), "x");
  EXPECT_EQ(TrimBlanks("   "), "");
  // 0xA0 (no-break space in Windows-1252) is a character, not a blank.
  EXPECT_EQ(TrimBlanks("\xA0x"), "\xA0x");
}

// Only ASCII letters compare without regard to case. Punctuation pairs that differ in the same
// bit, and non-ASCII letters, must still differ.
TEST(SameTextAscii, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(SameTextAscii("General", "gENERAL"));
  EXPECT_TRUE(SameTextAscii("", ""));
  EXPECT_FALSE(SameTextAscii("abc", "abcd"));
  // '@' and '`' differ only in the case bit but are not letters.
  EXPECT_FALSE(SameTextAscii("@", "`"));
  EXPECT_FALSE(SameTextAscii("[", "{"));
  // Accented letters are not folded here.
  EXPECT_FALSE(SameTextAscii("\xE4", "\xC4"));
}

}  // namespace
}  // namespace pelmo
