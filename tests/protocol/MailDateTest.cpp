/*
 * Tests ParseMailDate, which reads a header date text into Unix seconds plus a zone offset in
 * minutes, and FormatMailDate, which writes that pair back as text. Table cases cover the many
 * loose shapes the parser accepts, the texts it must refuse, and exact formatted output. A final
 * loop formats and re-reads instants spread over two centuries and several zones, so the two
 * functions must be exact inverses. Expected seconds are mostly tied to kWallUtc: a zone east of
 * UTC gives a smaller number for the same wall time.
 */
#include "protocol/MailDate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::CaseName;

// ---------------------------------------------------------------------------
// Dates

struct DateCase {
  const char* name;
  std::string input;
  // Seconds since the Unix epoch, negative before it. zoneMinutes is the offset east of UTC, so
  // -0500 is -300.
  std::int64_t unixSeconds;
  int zoneMinutes;
};

// 2026-12-05 14:03:09 at UTC, and the same wall time in other zones
// (values from `date -u -d ... +%s`).
constexpr std::int64_t kWallUtc = 1796479389;
// The same wall time at +0100 is one hour earlier, 3600 s less than kWallUtc. Every +0100 case
// below expects this value.
constexpr std::int64_t kWallPlus0100 = 1796475789;

class ParseMailDateTest : public testing::TestWithParam<DateCase> {};

// Both the instant and the offset must match. A zone applied with the wrong sign would give
// kWallUtc plus 3600 instead of minus.
TEST_P(ParseMailDateTest, Reads) {
  const auto& c = GetParam();
  const auto date = ParseMailDate(c.input);
  // The ASSERT stops the case before the dereference below when parsing fails.
  ASSERT_TRUE(date.has_value()) << c.input;
  EXPECT_EQ(date->UnixSeconds, c.unixSeconds);
  EXPECT_EQ(date->ZoneMinutes, c.zoneMinutes);
}

// An offset shifts the instant against its sign. -0500 gives kWallUtc + 18000, and since that case
// has no seconds it expects 9 less, 1796497380. -0330 gives kWallUtc + 12600, and +0545 gives
// kWallUtc - 20700. EST through PDT map to fixed offsets, while an unknown name, a military letter
// or no zone reads as UTC. Per the case names, two-digit 49 lands in the 2000s and 50 in the
// 1900s. A three-digit year adds 1900, so 126 matches Standard. Second 60 is accepted, and a
// fraction of a second is dropped.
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

// Each case must give an empty optional; a partly read value does not count.
TEST_P(RejectMailDateTest, GivesNothing) { EXPECT_FALSE(ParseMailDate(GetParam().input).has_value()); }

// The refusals mark the ranges. A day must exist in its month, and 29 February only in leap years:
// 2000 passes, 1900 fails. The hour must be below 24 and the minute below 60. The second may reach
// 60 but not 61. Zone minutes must be below 60, with exactly four zone digits. The year needs two
// to four digits and must not be before 1900. A text that is only a comment, or a number where the
// month belongs, is refused too.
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

// The zone is always written as a sign and four digits, even +0000 for UTC.
TEST_P(FormatMailDateTest, WritesLocalWallTime) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatMailDate(c.unixSeconds, c.zoneMinutes), c.expected);
}

// The instant is turned into wall time at the given zone before it is written, so the date can
// differ from the UTC one. 1767227400 at -60 minutes steps back 3600 s into the previous year. The
// cases span the first second of 1900 to the last second of 9999, and weekday names hold before
// the epoch as well.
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

// ASSERT stops at the first mismatch, since one broken conversion would otherwise repeat for many
// steps. About 1960 instants times seven zones are checked.
TEST(MailDateRoundTripTest, FormattedDatesReadBackAcrossYearsAndZones) {
  // Steps of a little over 37 days walk through every month, weekday and
  // leap-year position between 1900 and 2100.
  // (Starting a day after 1900-01-01 keeps western zones out of 1899,
  // which RFC 5322 §3.3 does not allow.)
  for (std::int64_t t = -2208988800 + 86400; t < 4102444800; t += 3214567) {
    // The zones reach +1400 (840) and -1200 (-720), plus half-hour offsets +0530 (330) and -0330
    // (-210). These push wall time across day, month and year lines.
    for (int zone : {0, 60, -300, 330, -210, 840, -720}) {
      const std::string text = FormatMailDate(t, zone);
      const auto back = ParseMailDate(text);
      // The formatted text must parse and give back both the exact second and the zone, so the
      // text form loses nothing.
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(back->UnixSeconds, t) << text;
      ASSERT_EQ(back->ZoneMinutes, zone) << text;
    }
  }
}

}  // namespace
}  // namespace pelmo
