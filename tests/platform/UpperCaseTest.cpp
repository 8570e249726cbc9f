/*
 * Tests the Windows-1252 upper-case table and the helpers built on it. A table of single bytes
 * checks chosen letters and neighbours that must stay put. A sweep over all 256 bytes checks that
 * only the listed lower-case letters change and that mapping twice equals mapping once. UpperText
 * and UpperByte are checked on mixed text.
 */
#include "platform/UpperCase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelmo {
namespace {

// One byte pair: lower is the index looked up and upper is the entry expected there.
struct UpperCase {
  const char* name;
  unsigned char lower;
  unsigned char upper;
  friend void PrintTo(const UpperCase& c, std::ostream* os) { *os << c.name; }
};

class UpperTableTest : public testing::TestWithParam<UpperCase> {};

TEST_P(UpperTableTest, MapsWindows1252Letters) {
  const auto& c = GetParam();
  EXPECT_EQ(UpperTable()[c.lower], c.upper);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpperTableTest,
    testing::Values(UpperCase{"AsciiFirst", 'a', 'A'}, UpperCase{"AsciiLast", 'z', 'Z'},
                    UpperCase{"AsciiCapitalStays", 'Q', 'Q'}, UpperCase{"BacktickStays", '`', '`'},
                    UpperCase{"BraceStays", '{', '{'}, UpperCase{"AGrave", 0xE0, 0xC0},
                    UpperCase{"ADiaeresis", 0xE4, 0xC4}, UpperCase{"ODiaeresis", 0xF6, 0xD6},
                    UpperCase{"DivisionSignStays", 0xF7, 0xF7}, UpperCase{"OSlash", 0xF8, 0xD8},
                    UpperCase{"Thorn", 0xFE, 0xDE}, UpperCase{"YDiaeresis", 0xFF, 0x9F},
                    UpperCase{"SCaron", 0x9A, 0x8A}, UpperCase{"OeLigature", 0x9C, 0x8C},
                    UpperCase{"ZCaron", 0x9E, 0x8E}, UpperCase{"SharpSStays", 0xDF, 0xDF},
                    UpperCase{"MicroStays", 0xB5, 0xB5}, UpperCase{"CapitalAGraveStays", 0xC0, 0xC0},
                    UpperCase{"MultiplicationSignStays", 0xD7, 0xD7}, UpperCase{"CapitalSCaronStays", 0x8A, 0x8A},
                    UpperCase{"NulStays", 0x00, 0x00}),
    [](const testing::TestParamInfo<UpperCase>& info) { return std::string(info.param.name); });

// The set lists every byte allowed to change: a to z, 0xE0 to 0xFE except 0xF7, and four bytes
// below that range. Every other byte must map to itself.
TEST(UpperTable, ChangesOnlyLowerCaseLettersAndIsIdempotent) {
  std::set<int> lower;
  for (int c = 'a'; c <= 'z'; ++c) lower.insert(c);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) lower.insert(c);
  for (int c : {0x9A, 0x9C, 0x9E, 0xFF}) lower.insert(c);

  const auto& t = UpperTable();
  for (int c = 0; c < 256; ++c) {
    if (!lower.count(c)) {
      EXPECT_EQ(t[c], c) << "byte " << c;
    }
    EXPECT_EQ(t[t[c]], t[c]) << "byte " << c;  // an upper-case letter stays upper-case
  }
}

TEST(UpperText, UpperCasesEveryByte) {
  // The explicit length of 9 keeps the embedded NUL and the byte after it, which the literal alone
  // would cut off. The NUL and the 0xDF byte come through unchanged.
  EXPECT_EQ(UpperText(std::string("Gr\xFC\xDF" "e \x9C\0x", 9)), std::string("GR\xDC\xDF" "E \x8C\0X", 9));
  EXPECT_EQ(UpperByte('\xE9'), '\xC9');
  EXPECT_EQ(UpperText(""), "");
}

}  // namespace
}  // namespace pelmo
