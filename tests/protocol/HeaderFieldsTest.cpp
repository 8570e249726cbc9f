#include "protocol/HeaderFields.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "protocol/MimeCodecs.h"

namespace pelmo {
namespace {

using NameAndAddress = std::pair<std::string, std::string>;

std::vector<NameAndAddress> Pairs(const std::vector<TMailAddress>& list) {
  std::vector<NameAndAddress> out;
  for (const auto& a : list) out.emplace_back(a.Name, a.Address);
  return out;
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfoldTest,
    testing::Values(TextCase{"CrLfSpace", "a\r\n b", "a b"}, TextCase{"BareLfTab", "a\n\tb", "a\tb"},
                    TextCase{"BreakWithoutBlankStays", "a\r\nb", "a\r\nb"},
                    TextCase{"TrailingBreakStays", "a\r\n", "a\r\n"},
                    TextCase{"TwoFolds", "a\r\n \r\n b", "a  b"},
                    TextCase{"BareCrStays", "a\r b", "a\r b"}, TextCase{"Empty", "", ""}),
    CaseName<TextCase>);

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

class EncodedWordsTest : public testing::TestWithParam<TextCase> {};

TEST_P(EncodedWordsTest, DecodesToUtf8) {
  const std::string out = DecodeEncodedWords(GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_TRUE(IsValidUtf8(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodedWordsTest,
    testing::Values(
        TextCase{"PlainAscii", "Hello world", "Hello world"},
        TextCase{"QLatin1WithUnderscores", "=?iso-8859-1?q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
        TextCase{"BUtf8", "=?UTF-8?B?SsO2cmc=?=", "J\xC3\xB6rg"},
        TextCase{"LowerCaseB", "=?utf-8?b?SsO2cmc=?=", "J\xC3\xB6rg"},
        TextCase{"BlankBetweenWordsDropped", "=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        TextCase{"FoldBetweenWordsDropped", "=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=", "ab"},
        TextCase{"BlankBeforeTextKept", "=?utf-8?q?a?= b", "a b"},
        TextCase{"BlankAfterTextKept", "Re: =?utf-8?q?b?=", "Re: b"},
        TextCase{"CharacterSplitAcrossWords", "=?utf-8?q?=C3?= =?utf-8?q?=A9?=", "\xC3\xA9"},
        TextCase{"DifferentCharsetsAdjacent", "=?iso-8859-1?q?=E9?= =?utf-8?q?=C3=A9?=", "\xC3\xA9\xC3\xA9"},
        TextCase{"LanguageSuffix", "=?utf-8*en?q?hi?=", "hi"},
        TextCase{"GluedToText", "Re:=?utf-8?q?caf=C3=A9?=!", "Re:caf\xC3\xA9!"},
        TextCase{"GluedWords", "=?utf-8?q?a?==?utf-8?q?b?=", "ab"},
        TextCase{"UnknownCharsetAscii", "=?x-unknown?q?abc?=", "abc"},
        TextCase{"EmptyText", "x=?utf-8?q?" "?=y", "xy"},
        TextCase{"UnknownEncodingStays", "=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
        TextCase{"UnterminatedStays", "=?utf-8?q?abc", "=?utf-8?q?abc"},
        TextCase{"BlankInsideStays", "=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
        TextCase{"EmptyCharsetStays", "=??q?a?=", "=??q?a?="},
        TextCase{"BadBase64Stays", "=?utf-8?b?!!!?=", "=?utf-8?b?!!!?="},
        TextCase{"MalformedThenGood", "=?=?utf-8?q?x?=", "=?x"},
        TextCase{"BlanksAroundMalformedKept", "=?utf-8?q?a?= =?bad =?utf-8?q?b?=", "a =?bad b"},
        TextCase{"RawWindows1252Outside", "Caf\xE9 =?utf-8?q?x?=", "Caf\xC3\xA9 x"},
        TextCase{"RawSmartQuotes", "\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
        TextCase{"RawUtf8Kept", "Caf\xC3\xA9", "Caf\xC3\xA9"}),
    CaseName<TextCase>);

TEST(EncodedWordsTest, BrokenUtf8InsideWordStillGivesUtf8) {
  for (const char* input : {"=?utf-8?q?=FF=FE?=", "=?utf-8?b?wg==?= tail", "=?utf-8?q?=C3?= x"})
    EXPECT_TRUE(IsValidUtf8(DecodeEncodedWords(input))) << input;
}

// ---------------------------------------------------------------------------
// Address lists

struct AddressCase {
  const char* name;
  std::string input;
  std::vector<NameAndAddress> expected;
};

class AddressListTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressListTest, Parses) { EXPECT_EQ(Pairs(ParseAddressList(GetParam().input)), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressListTest,
    testing::Values(
        AddressCase{"QuotedNameWithComma", "\"Doe, John\" <john@x.org>", {{"Doe, John", "john@x.org"}}},
        AddressCase{"AtomName", "John Doe <john@x.org>", {{"John Doe", "john@x.org"}}},
        AddressCase{"ObsPhraseWithDot", "John Q. Public <jqp@x.org>", {{"John Q. Public", "jqp@x.org"}}},
        AddressCase{"BareAddress", "john@x.org", {{"", "john@x.org"}}},
        AddressCase{"CommentBecomesName", "john@x.org (John Doe)", {{"John Doe", "john@x.org"}}},
        AddressCase{"NestedComment", "john@x.org (John (Jack) Doe)", {{"John (Jack) Doe", "john@x.org"}}},
        AddressCase{"CommentsBesideDisplayNameIgnored", "John (work) <john@x.org> (home)", {{"John", "john@x.org"}}},
        AddressCase{"CommentsInsideAddrSpecDropped", "john(a)@(b)x.org", {{"", "john@x.org"}}},
        AddressCase{"QuotedPairs", R"("John \"JD\" D\oe" <jd@x.org>)", {{"John \"JD\" Doe", "jd@x.org"}}},
        AddressCase{"EncodedName", "=?ISO-8859-1?Q?Andr=E9?= Pirard <pirard@x.be>",
                    {{"Andr\xC3\xA9 Pirard", "pirard@x.be"}}},
        AddressCase{"EncodedNameInQuotes", "\"=?utf-8?B?SsO2cmc=?=\" <j@x.de>", {{"J\xC3\xB6rg", "j@x.de"}}},
        AddressCase{"EncodedNameHoldingComma", "=?utf-8?q?Doe,_John?= <john@x.org>", {{"Doe, John", "john@x.org"}}},
        AddressCase{"EncodedComment", "j@x.de (=?utf-8?q?J=C3=B6rg?=)", {{"J\xC3\xB6rg", "j@x.de"}}},
        AddressCase{"RawWindows1252Name", "M\xFCller <m@x.de>", {{"M\xC3\xBCller", "m@x.de"}}},
        AddressCase{"RawUtf8Name", "\"M\xC3\xBCller\" <m@x.de>", {{"M\xC3\xBCller", "m@x.de"}}},
        AddressCase{"Group",
                    "Team: a@x.org, \"B\" <b@y.org>;",
                    {{"", "a@x.org"}, {"B", "b@y.org"}}},
        AddressCase{"EmptyGroup", "Undisclosed recipients:;", {}},
        AddressCase{"GroupAmongMailboxes", "z@w.org, Team: a@x.org;, c@z.org",
                    {{"", "z@w.org"}, {"", "a@x.org"}, {"", "c@z.org"}}},
        AddressCase{"ObsRoute", "<@relay1.net,@relay2.net:user@dom.org>", {{"", "user@dom.org"}}},
        AddressCase{"ObsRouteWithName", "Joe <@relay1.net:joe@x.org>, b@y.org", {{"Joe", "joe@x.org"}, {"", "b@y.org"}}},
        AddressCase{"EmptyElements", "a@x.org,,b@y.org, ,", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"QuotedLocalPartKept", "\"john doe\"@x.org", {{"", "\"john doe\"@x.org"}}},
        AddressCase{"QuotedLocalPartInAngle", "J <\"j d\"@x.org>", {{"J", "\"j d\"@x.org"}}},
        AddressCase{"DomainLiteral", "user@[192.0.2.1]", {{"", "user@[192.0.2.1]"}}},
        AddressCase{"ObsBlanksAroundDots", "john . doe @ x . org", {{"", "john.doe@x.org"}}},
        AddressCase{"MissingClosingAngle", "John <john@x.org", {{"John", "john@x.org"}}},
        AddressCase{"MissingClosingAngleBeforeNext", "John <john@x.org, b@y.org",
                    {{"John", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"StraySemicolons", "a@x.org; b@y.org;", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"BareWordIsAddress", "postmaster", {{"", "postmaster"}}},
        AddressCase{"WordsWithoutAddress", "John Doe", {{"John Doe", ""}}},
        AddressCase{"NameBeforeBareAddress", "\"Doe, John\" john@x.org", {{"Doe, John", "john@x.org"}}},
        AddressCase{"EmptyAngleWithName", "Mail Delivery <>", {{"Mail Delivery", ""}}},
        AddressCase{"EmptyAngleAlone", "<>", {}},
        AddressCase{"Folded", "\"Doe, John\"\r\n <john@x.org>,\r\n\tb@y.org",
                    {{"Doe, John", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedQuoteIsAnOrdinaryCharacter", "\"John Doe <john@x.org>, b@y.org",
                    {{"\"John Doe", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedCommentIsAnOrdinaryCharacter", "john@x.org (John, b@y.org",
                    {{"", "john@x.org"}, {"", "b@y.org"}}},
        AddressCase{"UnclosedDomainLiteral", "user@[192.0.2.1, b@y.org", {{"", "user@[192.0.2.1"}, {"", "b@y.org"}}},
        AddressCase{"MissingCommaBetweenAngles", "A <a@x.org> B C <b@y.org>", {{"A", "a@x.org"}, {"B C", "b@y.org"}}},
        AddressCase{"MissingCommaAfterAngle", "<a@x.org> b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"MissingCommaBetweenBareAddresses", "a@x.org (A) b@y.org (B) c@z.org",
                    {{"A", "a@x.org"}, {"B", "b@y.org"}, {"", "c@z.org"}}},
        AddressCase{"CommentBeforeBareAddress", "(John) john@x.org", {{"John", "john@x.org"}}},
        AddressCase{"TrailingWordsIgnored", "john@x.org via list, k@z.org", {{"", "john@x.org"}, {"", "k@z.org"}}},
        AddressCase{"HalfAddressesSkipped", "@, John @, x@, @y, a@b@c", {{"", "a@b"}}},
        AddressCase{"StrayClosingAngle", "a@x.org>, b@y.org", {{"", "a@x.org"}, {"", "b@y.org"}}},
        AddressCase{"Empty", "", {}},
        AddressCase{"OnlyBlanksAndCommas", " , ;\r\n ", {}},
        AddressCase{"OnlyComment", "(nobody)", {}}),
    CaseName<AddressCase>);

// ---------------------------------------------------------------------------
// Formatting addresses

struct FormatCase {
  const char* name;
  TMailAddress address;
  std::string expected;
};

class FormatAddressTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatAddressTest, FormatsAndReadsBack) {
  const auto& c = GetParam();
  const std::string text = FormatAddress(c.address);
  EXPECT_EQ(text, c.expected);
  // What is written reads back as the same mailbox (line breaks aside,
  // which a header cannot hold).
  if (c.address.Name.find_first_of("\r\n") == std::string::npos) {
    const std::vector<NameAndAddress> expected{{c.address.Name, c.address.Address}};
    EXPECT_EQ(Pairs(ParseAddressList(text)), expected) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatAddressTest,
    testing::Values(FormatCase{"NoName", {"", "a@x.org"}, "a@x.org"},
                    FormatCase{"AtomName", {"John Doe", "john@x.org"}, "John Doe <john@x.org>"},
                    FormatCase{"Comma", {"Doe, John", "john@x.org"}, "\"Doe, John\" <john@x.org>"},
                    FormatCase{"Dot", {"John Q. Public", "jqp@x.org"}, "\"John Q. Public\" <jqp@x.org>"},
                    FormatCase{"QuoteAndBackslash", {"a\"b\\c", "a@x.org"}, "\"a\\\"b\\\\c\" <a@x.org>"},
                    FormatCase{"NonAscii", {"J\xC3\xB6rg", "j@x.de"}, "\"J\xC3\xB6rg\" <j@x.de>"},
                    FormatCase{"DoubleBlank", {"a  b", "a@x.org"}, "\"a  b\" <a@x.org>"},
                    FormatCase{"Tab", {"a\tb", "a@x.org"}, "\"a\tb\" <a@x.org>"},
                    FormatCase{"Parentheses", {"John (work)", "j@x.org"}, "\"John (work)\" <j@x.org>"},
                    FormatCase{"NameWithoutAddress", {"Mail Delivery", ""}, "Mail Delivery <>"},
                    FormatCase{"LineBreaksCannotInjectFields", {"x\r\nBcc: e@vil", "a@x.org\r\n"},
                               "\"x  Bcc: e@vil\" <a@x.org>"}),
    CaseName<FormatCase>);

// ---------------------------------------------------------------------------
// Dates

struct DateCase {
  const char* name;
  std::string input;
  std::int64_t unixSeconds;
  int zoneMinutes;
};

// 2026-12-05 14:03:09 at UTC, and the same wall time in other zones
// (values from `date -u -d ... +%s`).
constexpr std::int64_t kWallUtc = 1796479389;
constexpr std::int64_t kWallPlus0100 = 1796475789;

class ParseMailDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(ParseMailDateTest, Reads) {
  const auto& c = GetParam();
  const auto date = ParseMailDate(c.input);
  ASSERT_TRUE(date.has_value()) << c.input;
  EXPECT_EQ(date->UnixSeconds, c.unixSeconds);
  EXPECT_EQ(date->ZoneMinutes, c.zoneMinutes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMailDateTest,
    testing::Values(
        DateCase{"Standard", "Sat, 05 Dec 2026 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"NoDayNameOneDigitDayNoSeconds", "5 Dec 2026 14:03 -0500", 1796497380, -300},
        DateCase{"AnyCase", "sAT, 05 dEC 2026 14:03:09 gmt", kWallUtc, 0},
        DateCase{"FullNames", "Saturday, 5 December 2026 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"MissingComma", "Sat 05 Dec 2026 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"DashedDate", "Sat, 05-Dec-2026 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"TrailingZoneComment", "Sat, 05 Dec 2026 14:03:09 +0100 (CET)", kWallPlus0100, 60},
        DateCase{"CommentsEverywhere", "(a) Sat,(b)05 (c) Dec 2026 (d(e)) 14:03:09 +0100 (f", kWallPlus0100, 60},
        DateCase{"FoldedAndExtraBlanks", "Sat,  05 Dec\r\n   2026 14:03:09\t+0100", kWallPlus0100, 60},
        DateCase{"ColonInZone", "Sat, 05 Dec 2026 14:03:09 +01:00", kWallPlus0100, 60},
        DateCase{"HalfHourZoneWest", "Sat, 05 Dec 2026 14:03:09 -0330", 1796491989, -210},
        DateCase{"QuarterHourZoneEast", "Sat, 05 Dec 2026 14:03:09 +0545", 1796458689, 345},
        DateCase{"MinusZero", "Sat, 05 Dec 2026 14:03:09 -0000", kWallUtc, 0},
        DateCase{"Ut", "05 Dec 2026 14:03:09 UT", kWallUtc, 0},
        DateCase{"Est", "05 Dec 2026 14:03:09 EST", 1796497389, -300},
        DateCase{"Edt", "05 Dec 2026 14:03:09 EDT", 1796493789, -240},
        DateCase{"Cst", "05 Dec 2026 14:03:09 CST", 1796500989, -360},
        DateCase{"Cdt", "05 Dec 2026 14:03:09 CDT", 1796497389, -300},
        DateCase{"Mst", "05 Dec 2026 14:03:09 MST", 1796504589, -420},
        DateCase{"Mdt", "05 Dec 2026 14:03:09 MDT", 1796500989, -360},
        DateCase{"Pst", "05 Dec 2026 14:03:09 pst", 1796508189, -480},
        DateCase{"Pdt", "05 Dec 2026 14:03:09 PDT", 1796504589, -420},
        DateCase{"MilitaryLetter", "05 Dec 2026 14:03:09 A", kWallUtc, 0},
        DateCase{"UnknownZoneName", "05 Dec 2026 14:03:09 CET", kWallUtc, 0},
        DateCase{"MissingZone", "05 Dec 2026 14:03:09", kWallUtc, 0},
        DateCase{"TwoDigitYear20xx", "05 Dec 26 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"TwoDigitYear2049", "05 Dec 49 14:03:09 +0000", 2522325789, 0},
        DateCase{"TwoDigitYear1950", "05 Dec 50 14:03:09 +0000", -601898211, 0},
        DateCase{"TwoDigitYear1999", "Sun, 05 Dec 99 14:03:09 +0000", 944402589, 0},
        DateCase{"ThreeDigitYear", "05 Dec 126 14:03:09 +0100", kWallPlus0100, 60},
        DateCase{"LeapSecond", "Sat, 31 Dec 2016 23:59:60 +0000", 1483228799, 0},
        DateCase{"Feb29LeapYear", "29 Feb 2024 12:00:00 +0000", 1709208000, 0},
        DateCase{"Feb29Of2000", "29 Feb 2000 12:00:00 +0000", 951825600, 0},
        DateCase{"BeforeEpoch", "1 Jan 1950 00:00:00 +0000", -631152000, 0},
        DateCase{"FractionalSeconds", "05 Dec 2026 14:03:09.250 +0100", kWallPlus0100, 60},
        DateCase{"Asctime", "Sat Dec  5 14:03:09 2026", kWallUtc, 0},
        DateCase{"ScriptStyle", "Sat Dec 05 2026 14:03:09 GMT+0100 (Central European Standard Time)",
                 kWallPlus0100, 60}),
    CaseName<DateCase>);

struct BadDateCase {
  const char* name;
  std::string input;
};

class RejectMailDateTest : public testing::TestWithParam<BadDateCase> {};

TEST_P(RejectMailDateTest, GivesNothing) { EXPECT_FALSE(ParseMailDate(GetParam().input).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectMailDateTest,
    testing::Values(BadDateCase{"Empty", ""}, BadDateCase{"Blanks", "  \r\n "},
                    BadDateCase{"Garbage", "yesterday at noon"}, BadDateCase{"OnlyComment", "(Sat, 05 Dec 2026 14:03:09)"},
                    BadDateCase{"UnknownMonth", "05 Foo 2026 14:03:09 +0000"},
                    BadDateCase{"NumericMonth", "05 12 2026 14:03:09 +0000"},
                    BadDateCase{"UnknownDayName", "Xyz, 05 Dec 2026 14:03:09 +0000"},
                    BadDateCase{"Day32", "32 Dec 2026 14:03:09 +0000"}, BadDateCase{"Day0", "0 Dec 2026 14:03:09 +0000"},
                    BadDateCase{"Feb30", "30 Feb 2024 14:03:09 +0000"},
                    BadDateCase{"Feb29NonLeap", "29 Feb 2026 14:03:09 +0000"},
                    BadDateCase{"Feb29Of1900", "29 Feb 1900 14:03:09 +0000"},
                    BadDateCase{"Hour24", "05 Dec 2026 24:00:00 +0000"},
                    BadDateCase{"Minute60", "05 Dec 2026 14:60:00 +0000"},
                    BadDateCase{"Second61", "05 Dec 2026 14:03:61 +0000"},
                    BadDateCase{"ZoneMinutes75", "05 Dec 2026 14:03:09 +0175"},
                    BadDateCase{"ZoneTooLong", "05 Dec 2026 14:03:09 +010000"},
                    BadDateCase{"NoTime", "Sat, 05 Dec 2026"}, BadDateCase{"NoYear", "Sat, 05 Dec 14:03:09 +0100"},
                    BadDateCase{"OneDigitYear", "05 Dec 6 14:03:09 +0000"},
                    BadDateCase{"FiveDigitYear", "05 Dec 20260 14:03:09 +0000"},
                    BadDateCase{"YearBefore1900", "05 Dec 1899 14:03:09 +0000"},
                    BadDateCase{"TruncatedTime", "05 Dec 2026 14:"}),
    CaseName<BadDateCase>);

struct FormatDateCase {
  const char* name;
  std::int64_t unixSeconds;
  int zoneMinutes;
  std::string expected;
};

class FormatMailDateTest : public testing::TestWithParam<FormatDateCase> {};

TEST_P(FormatMailDateTest, WritesLocalWallTime) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatMailDate(c.unixSeconds, c.zoneMinutes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatMailDateTest,
    testing::Values(FormatDateCase{"PlusOneHour", kWallPlus0100, 60, "Sat, 05 Dec 2026 14:03:09 +0100"},
                    FormatDateCase{"Epoch", 0, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
                    FormatDateCase{"ZoneCrossesYear", 1767227400, -60, "Wed, 31 Dec 2025 23:30:00 -0100"},
                    FormatDateCase{"HalfHourWest", 1796491989, -210, "Sat, 05 Dec 2026 14:03:09 -0330"},
                    FormatDateCase{"BeforeEpoch", -631152000, 0, "Sun, 01 Jan 1950 00:00:00 +0000"},
                    FormatDateCase{"Year1900", -2208988800, 0, "Mon, 01 Jan 1900 00:00:00 +0000"},
                    FormatDateCase{"LeapDay", 1709208000, 0, "Thu, 29 Feb 2024 12:00:00 +0000"},
                    FormatDateCase{"LastSecondOf9999", 253402300799, 0, "Fri, 31 Dec 9999 23:59:59 +0000"}),
    CaseName<FormatDateCase>);

TEST(MailDateRoundTripTest, FormattedDatesReadBackAcrossYearsAndZones) {
  // Steps of a little over 37 days walk through every month, weekday and
  // leap-year position between 1900 and 2100.
  // (Starting a day after 1900-01-01 keeps western zones out of 1899,
  // which RFC 5322 §3.3 does not allow.)
  for (std::int64_t t = -2208988800 + 86400; t < 4102444800; t += 3214567) {
    for (int zone : {0, 60, -300, 330, -210, 840, -720}) {
      const std::string text = FormatMailDate(t, zone);
      const auto back = ParseMailDate(text);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(back->UnixSeconds, t) << text;
      ASSERT_EQ(back->ZoneMinutes, zone) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Content-Type and Content-Disposition

struct ParamCase {
  const char* name;
  std::string input;
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> parameters;  // in order
};

void ExpectParsed(const TContentType& ct, const ParamCase& c) {
  EXPECT_EQ(ct.Type, c.type);
  EXPECT_EQ(ct.Subtype, c.subtype);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : ct.Parameters) got.emplace_back(p.Name, p.Value);
  EXPECT_EQ(got, c.parameters);
}

class ContentTypeTest : public testing::TestWithParam<ParamCase> {};

TEST_P(ContentTypeTest, Parses) { ExpectParsed(ParseContentType(GetParam().input), GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTypeTest,
    testing::Values(
        ParamCase{"Simple", "text/plain", "text", "plain", {}},
        ParamCase{"CaseFolded", "Text/HTML; CharSet=\"UTF-8\"", "text", "html", {{"charset", "UTF-8"}}},
        ParamCase{"BlanksAndComments", " text / plain (body) ; charset = us-ascii (Plain text)", "text", "plain",
                  {{"charset", "us-ascii"}}},
        ParamCase{"CommentGluedToValue", "text/plain; charset=us-ascii(Plain text); format=flowed", "text", "plain",
                  {{"charset", "us-ascii"}, {"format", "flowed"}}},
        ParamCase{"ParenthesesInsideValue", "application/pdf; name=report(1).pdf", "application", "pdf",
                  {{"name", "report(1).pdf"}}},
        ParamCase{"QuotedBoundary", "multipart/mixed; boundary=\"----=_Part_1\"", "multipart", "mixed",
                  {{"boundary", "----=_Part_1"}}},
        ParamCase{"UnquotedBoundaryWithEquals", "multipart/alternative; boundary=----=_NextPart_000_0001",
                  "multipart", "alternative", {{"boundary", "----=_NextPart_000_0001"}}},
        ParamCase{"BoundaryNeverDecoded", "multipart/mixed; boundary=\"=?utf-8?q?x?=\"", "multipart", "mixed",
                  {{"boundary", "=?utf-8?q?x?="}}},
        ParamCase{"QuotedPairs", R"(application/octet-stream; name="a \"b\".txt")", "application", "octet-stream",
                  {{"name", "a \"b\".txt"}}},
        ParamCase{"MissingSemicolons", "text/plain charset=utf-8 format=flowed", "text", "plain",
                  {{"charset", "utf-8"}, {"format", "flowed"}}},
        ParamCase{"Folded", "multipart/mixed;\r\n\tboundary=\"abc\"", "multipart", "mixed", {{"boundary", "abc"}}},
        ParamCase{"Rfc2231Continuations",
                  "message/external-body; access-type=URL;\r\n URL*0=\"ftp://\";\r\n URL*1=\"cs.utk.edu/pub/x\"",
                  "message", "external-body", {{"access-type", "URL"}, {"url", "ftp://cs.utk.edu/pub/x"}}},
        ParamCase{"Rfc2231SectionsOutOfOrder", "text/plain; name*1=\"b\"; name*0=\"a\"; name*2=c", "text", "plain",
                  {{"name", "abc"}}},
        ParamCase{"Rfc2231Extended", "application/x-stuff; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A",
                  "application", "x-stuff", {{"title", "This is ***fun***"}}},
        ParamCase{"Rfc2231ExtendedContinuations",
                  "application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20;"
                  " title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"",
                  "application", "x-stuff", {{"title", "This is even more ***fun*** isn't it!"}}},
        ParamCase{"Rfc2231Latin1", "application/pdf; name*=iso-8859-1''R%E9sum%E9.pdf", "application", "pdf",
                  {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"Rfc2231BadEscapeKept", "application/pdf; name*=utf-8''100%.pdf", "application", "pdf",
                  {{"name", "100%.pdf"}}},
        ParamCase{"EncodedWordInQuotes", "application/pdf; name=\"=?UTF-8?B?UsOpc3Vtw6kucGRm?=\"", "application",
                  "pdf", {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"RawWindows1252Value", "application/pdf; name=\"R\xE9sum\xE9.pdf\"", "application", "pdf",
                  {{"name", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"UnquotedValueWithBlanks", "application/x-msdownload; name=invoice 2026.pdf.exe; x=1",
                  "application", "x-msdownload", {{"name", "invoice 2026.pdf.exe"}, {"x", "1"}}},
        ParamCase{"DuplicatePlainFirstWins", "text/plain; charset=utf-8; charset=iso-8859-1", "text", "plain",
                  {{"charset", "utf-8"}}},
        ParamCase{"JunkSkipped", "text/plain; ; =x; junk; \"quoted;junk\"; charset=utf-8;; format=flowed;", "text",
                  "plain", {{"charset", "utf-8"}, {"format", "flowed"}}},
        ParamCase{"EmptyValue", "text/plain; charset=; format=flowed", "text", "plain",
                  {{"charset", ""}, {"format", "flowed"}}},
        ParamCase{"UnclosedQuoteRunsToEnd", "text/plain; name=\"abc; charset=utf-8", "text", "plain",
                  {{"name", "abc; charset=utf-8"}}},
        ParamCase{"UnclosedCommentRunsToEnd", "text/plain (note; charset=utf-8", "text", "plain", {}},
        ParamCase{"NoSubtype", "text; charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"NoSlashAtAll", "text", "", "", {}},
        ParamCase{"SlashWithoutSubtype", "text/; charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"OnlyParameters", "charset=utf-8", "", "", {{"charset", "utf-8"}}},
        ParamCase{"Empty", "", "", "", {}}),
    CaseName<ParamCase>);

class ContentDispositionTest : public testing::TestWithParam<ParamCase> {};

TEST_P(ContentDispositionTest, Parses) { ExpectParsed(ParseContentDisposition(GetParam().input), GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentDispositionTest,
    testing::Values(
        ParamCase{"Attachment", "Attachment; filename=\"a.pdf\"; size=123", "attachment", "",
                  {{"filename", "a.pdf"}, {"size", "123"}}},
        ParamCase{"Inline", "inline", "inline", "", {}},
        ParamCase{"ExtendedWinsWhenLater", "attachment; filename=\"fallback.pdf\"; filename*=utf-8''R%C3%A9el.pdf",
                  "attachment", "", {{"filename", "R\xC3\xA9" "el.pdf"}}},
        ParamCase{"ExtendedWinsWhenEarlier", "attachment; filename*=utf-8''real.pdf; filename=\"fallback.pdf\"",
                  "attachment", "", {{"filename", "real.pdf"}}},
        ParamCase{"ContinuationsWinOverPlain", "attachment; filename=\"short\"; filename*0=\"long\"; filename*1=\".pdf\"",
                  "attachment", "", {{"filename", "long.pdf"}}},
        ParamCase{"EncodedWordSplitOverSections",
                  "attachment; filename*0=\"=?utf-8?B?UsOpc3V\"; filename*1=\"tw6kucGRm?=\"", "attachment", "",
                  {{"filename", "R\xC3\xA9sum\xC3\xA9.pdf"}}},
        ParamCase{"NoTypeOnlyParameter", "filename=a.pdf", "", "", {{"filename", "a.pdf"}}},
        ParamCase{"MissingSemicolon", "attachment filename=a.pdf", "attachment", "", {{"filename", "a.pdf"}}}),
    CaseName<ParamCase>);

TEST(ContentTypeParamTest, LooksUpWithoutCase) {
  const TContentType ct = ParseContentType("Multipart/Mixed; BOUNDARY=\"b1\"; Charset=utf-8");
  EXPECT_EQ(ct.MediaType(), "multipart/mixed");
  EXPECT_EQ(ct.Param("boundary"), "b1");
  EXPECT_EQ(ct.Param("CHARSET"), "utf-8");
  EXPECT_EQ(ct.Param("name"), "");
}

}  // namespace
}  // namespace pelmo
