/*
 * Checks UnfoldHeaderValue against a table of cases. A line break, either CR LF or a bare LF, is
 * dropped only when a space or tab follows it, and that blank is kept.
 */
#include "protocol/HeaderFields.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::CaseName;

// ---------------------------------------------------------------------------
// Unfolding

struct TextCase {
  const char* name;
  std::string input;
  std::string expected;
};

class UnfoldTest : public testing::TestWithParam<TextCase> {};

TEST_P(UnfoldTest, RemovesOnlyBreaksFollowedByBlanks) {
  EXPECT_EQ(UnfoldHeaderValue(GetParam().input), GetParam().expected);
}

// In TwoFolds each CR LF before a blank is removed, which leaves the two blanks side by side. A
// lone CR never counts as a break, and a break at the very end stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnfoldTest,
    testing::Values(TextCase{"CrLfSpace", "a\r\n b", "a b"}, TextCase{"BareLfTab", "a\n\tb", "a\tb"},
                    TextCase{"BreakWithoutBlankStays", "a\r\nb", "a\r\nb"},
                    TextCase{"TrailingBreakStays", "a\r\n", "a\r\n"},
                    TextCase{"TwoFolds", "a\r\n \r\n b", "a  b"},
                    TextCase{"BareCrStays", "a\r b", "a\r b"}, TextCase{"Empty", "", ""}),
    CaseName<TextCase>);

}  // namespace
}  // namespace pelmo
