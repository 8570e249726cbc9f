/*
 * Tests the date and time helpers. They cover serial day counts with 30 December 1899 as day 0,
 * the civil calendar over a wide span of years, month and day names, the encoding and decoding of
 * TDateTime fields, formatting in fixed English and strict log-time parsing, the time zone bias
 * under POSIX TZ rules, and Unix-to-local conversion with the test clock. Tests that touch
 * process-wide state (TZ, the C locale, the test clock) put it back before they end, so no test
 * depends on the order the tests run in.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <ctime>
#include <string>

namespace pelmo {
namespace {

// Sets TZ for the lifetime of the object. POSIX TZ strings need no zone
// database, so the results do not depend on what the machine has installed.
class ScopedTimeZone {
 public:
  // Saves the current TZ before overwriting it. tzset must follow setenv, because the C time
  // functions read TZ only when tzset runs.
  explicit ScopedTimeZone(const char* tz) {
    // getenv's pointer may not survive the setenv that follows, so the old value is copied into a
    // string.
    if (const char* old = std::getenv("TZ")) saved_ = old, hadTz_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back exactly the earlier state: TZ is unset again if it was absent, so an absent TZ never
  // turns into a set one. tzset then reloads the restored rules.
  ~ScopedTimeZone() {
    if (hadTz_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // A copy would restore TZ a second time when it is destroyed, possibly undoing a later
  // ScopedTimeZone.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Meaningful only when hadTz_ is true.
  std::string saved_;
  bool hadTz_ = false;
};

// POSIX rule: standard time 5 hours behind UTC, with daylight time from the second Sunday of March
// to the first Sunday of November.
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
// No daylight saving. The POSIX sign is inverted, so -10 means 10 hours ahead of UTC and a bias of
// -600 minutes.
constexpr const char* kBrisbane = "AEST-10";
// Lord Howe Island: daylight saving moves the clock by half an hour.
constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";
// Irish-style rules: summer time is the standard time and the winter shift
// goes back an hour.
constexpr const char* kIrish = "IST-1GMT0,M10.5.0,M3.5.0/1";

// January falls in New York's standard time and in Lord Howe's daylight time; July is the other
// way round. The bias cases below rely on this.
constexpr std::int64_t kJan2026 = 1768478400;  // 2026-01-15 12:00:00 UTC
constexpr std::int64_t kJul2026 = 1782907200;  // 2026-07-01 12:00:00 UTC

// days is the expected serial day count. PrintTo makes gtest show a failing case by its name
// rather than its bytes.
struct CivilCase {
  const char* name;
  int year, month, day;
  std::int64_t days;
  friend void PrintTo(const CivilCase& c, std::ostream* os) { *os << c.name; }
};

class DaysFromCivilTest : public testing::TestWithParam<CivilCase> {};

// Checks both directions. The date gives the count, and a TDateTime whose whole part is that count
// decodes back to the same date.
TEST_P(DaysFromCivilTest, CountsDaysFromDayZero) {
  const auto& c = GetParam();
  EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
  const TDateParts p = DecodeDateTime(static_cast<TDateTime>(c.days));
  EXPECT_EQ(p.year, c.year);
  EXPECT_EQ(p.month, c.month);
  EXPECT_EQ(p.day, c.day);
}

// Worked example: 30 Dec 1899 is 0, so 1 Jan 1900 is 2. With 31 January days, 28 Feb is 60, and
// since 1900 has no 29 February, 1 March is 61.
INSTANTIATE_TEST_SUITE_P(Cases, DaysFromCivilTest,
                         testing::Values(CivilCase{"DayZero", 1899, 12, 30, 0},
                                         CivilCase{"DayBefore", 1899, 12, 29, -1},
                                         CivilCase{"Jan1900", 1900, 1, 1, 2},
                                         CivilCase{"No29Feb1900", 1900, 3, 1, 61},
                                         CivilCase{"UnixEpoch", 1970, 1, 1, kUnixEpochDay},
                                         CivilCase{"Feb29Of2000", 2000, 2, 29, 36585},
                                         CivilCase{"Mar2000", 2000, 3, 1, 36586},
                                         CivilCase{"Dec2026", 2026, 12, 5, 46361}),
                         [](const testing::TestParamInfo<CivilCase>& info) {
                           // gtest takes each name as the test's suffix, so the names must be
                           // unique and use only letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(CivilCalendar, EveryDayFollowsTheLastAcrossCenturies) {
  // Day by day from 1 March 1599 to 2401: each date is the one after the
  // previous date as month lengths and the century leap rule say, and
  // counts back to the same day. 1600 and 2000 are leap years, 1700, 1800,
  // 1900 and 2100 not.
  const std::int64_t first = UnixDaysFromCivil(1599, 3, 1);
  const std::int64_t last = UnixDaysFromCivil(2401, 3, 1);
  // The walk starts from the day before first, which must be 28 February 1599 because 1599 is not
  // a leap year.
  TCivilDate previous = CivilFromUnixDays(first - 1);
  ASSERT_EQ(previous.year, 1599);
  ASSERT_EQ(previous.month, 2);
  ASSERT_EQ(previous.day, 28);
  int leapDays = 0;
  for (std::int64_t d = first; d <= last; ++d) {
    const TCivilDate date = CivilFromUnixDays(d);
    const int year = static_cast<int>(previous.year);
    // Within a month the day goes up by one; past the month's last day the next branch rolls the
    // month over.
    if (previous.day < DaysInMonth(year, previous.month)) {
      ASSERT_EQ(date.year, previous.year) << d;
      ASSERT_EQ(date.month, previous.month) << d;
      ASSERT_EQ(date.day, previous.day + 1) << d;
    } else {
      // previous.month % 12 + 1 maps December to January and every other month to the next one;
      // only December moves the year on.
      ASSERT_EQ(date.year, previous.month == 12 ? previous.year + 1 : previous.year) << d;
      ASSERT_EQ(date.month, previous.month % 12 + 1) << d;
      ASSERT_EQ(date.day, 1) << d;
    }
    // Each date must also count back to the same day number, which proves the two functions are
    // inverses over the whole range.
    ASSERT_EQ(UnixDaysFromCivil(date.year, date.month, date.day), d);
    // The range holds 29 February of every leap year from 1600 through 2400.
    if (date.month == 2 && date.day == 29) ++leapDays;
    previous = date;
  }
  // The 801 years from 1600 to 2400 hold 195 leap days: 201 fourth years
  // less 1700, 1800, 1900, 2100, 2200 and 2300.
  EXPECT_EQ(leapDays, 195);
  // Checks the century rule directly: 1600 and 2000 are leap years, 1900 and 2100 are not, and
  // 2023 is not a multiple of four.
  EXPECT_TRUE(IsLeapYear(1600));
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2100));
  EXPECT_FALSE(IsLeapYear(2023));
}

// The years include negative ones and ones past the 32-bit range, such as 3000000000. The step to
// the next day must also carry into the following year.
TEST(CivilCalendar, FarYearsKeepTheirCount) {
  // A mail date can name any 64-bit second; its year does not fit an int.
  for (const std::int64_t year : {std::int64_t{-4713}, std::int64_t{1}, std::int64_t{100000},
                                  std::int64_t{3000000000}, std::int64_t{290000000000}}) {
    const std::int64_t days = UnixDaysFromCivil(year, 12, 31);
    const TCivilDate date = CivilFromUnixDays(days);
    EXPECT_EQ(date.year, year);
    EXPECT_EQ(date.month, 12);
    EXPECT_EQ(date.day, 31);
    EXPECT_EQ(CivilFromUnixDays(days + 1).year, year + 1) << year;
  }
  // The Unix day count puts 1 January 1970 at 0, unlike the serial count from 1899.
  EXPECT_EQ(UnixDaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(UnixDaysFromCivil(1969, 12, 31), -1);
}

// A month of 0 means the word is not a month name.
struct NameCase {
  const char* word;
  int month;     // MonthFromName
  bool dayName;  // IsDayName
};

// Only exact three-letter abbreviations and full names match, in any case. "Sept", "Thurs", "Janu"
// and a trailing blank are all rejected.
TEST(DateNames, ReadAbbreviationsAndFullNamesInAnyCase) {
  const NameCase cases[] = {
      {"Jan", 1, false},     {"dec", 12, false},       {"DECEMBER", 12, false}, {"September", 9, false},
      {"May", 5, false},     {"sEp", 9, false},        {"Sept", 0, false},      {"Janu", 0, false},
      {"Ja", 0, false},      {"", 0, false},           {"Mon", 0, true},        {"monday", 0, true},
      {"WEDNESDAY", 0, true}, {"Thurs", 0, false},     {"Sun", 0, true},        {"Mar", 3, false},
      {"Dex", 0, false},     {"January ", 0, false},   {"Sat", 0, true},        {"Saturday", 0, true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(MonthFromName(c.word), c.month) << '"' << c.word << '"';
    EXPECT_EQ(IsDayName(c.word), c.dayName) << '"' << c.word << '"';
  }
  // The fixed names used for writing read back as themselves.
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(MonthFromName(kMonthNames[m - 1]), m);
  // kDayNames entries must be accepted as day names.
  for (const char* day : kDayNames) EXPECT_TRUE(IsDayName(day)) << day;
}

// From these cases, dayOfWeek counts from Sunday as 0: day zero is a Saturday (6) and the Unix
// epoch a Thursday (4).
struct RoundTripCase {
  const char* name;
  TDateParts parts;
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class EncodeDecodeTest : public testing::TestWithParam<RoundTripCase> {};

// The decoded day of week comes from the date alone, since EncodeDateTime is never given it.
TEST_P(EncodeDecodeTest, RoundTripsEveryField) {
  const TDateParts& in = GetParam().parts;
  const TDateParts out =
      DecodeDateTime(EncodeDateTime(in.year, in.month, in.day, in.hour, in.minute, in.second, in.millisecond));
  EXPECT_EQ(out.year, in.year);
  EXPECT_EQ(out.month, in.month);
  EXPECT_EQ(out.day, in.day);
  EXPECT_EQ(out.hour, in.hour);
  EXPECT_EQ(out.minute, in.minute);
  EXPECT_EQ(out.second, in.second);
  EXPECT_EQ(out.millisecond, in.millisecond);
  EXPECT_EQ(out.dayOfWeek, in.dayOfWeek);
}

// LeapDayTuesday carries one millisecond and LastMillisecondOfDay carries 999, so whole
// milliseconds must survive the fractional day.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeDecodeTest,
    testing::Values(RoundTripCase{"DayZeroSaturday", {1899, 12, 30, 0, 0, 0, 0, 6}},
                    RoundTripCase{"BeforeDayZero", {1899, 12, 29, 6, 30, 0, 0, 5}},
                    RoundTripCase{"UnixEpochThursday", {1970, 1, 1, 0, 0, 0, 0, 4}},
                    RoundTripCase{"LeapDayTuesday", {2000, 2, 29, 12, 0, 0, 1, 2}},
                    RoundTripCase{"LastMillisecondOfDay", {2026, 12, 31, 23, 59, 59, 999, 4}},
                    RoundTripCase{"Afternoon", {2026, 12, 5, 14, 3, 9, 500, 6}},
                    RoundTripCase{"FarFuture", {9999, 12, 31, 23, 59, 59, 999, 5}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST(DecodeDateTime, RoundsToTheMillisecondAcrossMidnight) {
  // Half a millisecond or less before midnight is midnight of the next day,
  // not 24:00:00 of this one.
  const TDateTime almost = EncodeDateTime(2026, 12, 31) + (86400000.0 - 0.4) / 86400000.0;
  // almost is 31 December 2026 plus 86399999.6 ms as a fraction of a day. Rounding to whole
  // milliseconds gives 86400000, which must carry into the date: 1 January 2027, a Friday (5).
  const TDateParts p = DecodeDateTime(almost);
  EXPECT_EQ(p.year, 2027);
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 1);
  EXPECT_EQ(p.hour, 0);
  EXPECT_EQ(p.minute, 0);
  EXPECT_EQ(p.second, 0);
  EXPECT_EQ(p.millisecond, 0);
  EXPECT_EQ(p.dayOfWeek, 5);
  EXPECT_EQ(FormatMessageDate(almost), "Fri, 01 Jan 2027 00:00:00");
}

struct FormatCase {
  const char* name;
  TDateTime value;
  // The five characters cut off are the day name, the comma and the blank.
  const char* message;  // FormatMessageDate; FormatLogTime is the same after "ddd, "
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, UsesFixedEnglishNamesAndReadsBack) {
  // Under another locale if the machine has one: names must not follow it.
  const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
  // Takes the first of these locales the machine offers. If none exists, the test runs under the
  // saved locale.
  for (const char* loc : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"})
    if (std::setlocale(LC_ALL, loc)) break;

  const auto& c = GetParam();
  const std::string message = FormatMessageDate(c.value);
  const std::string log = FormatLogTime(c.value);
  const auto parsed = ParseLogTime(log);
  // The locale is restored before any ASSERT can return early, so a failure cannot leave it
  // changed for later tests.
  std::setlocale(LC_ALL, savedLocale.c_str());

  EXPECT_EQ(message, c.message);
  EXPECT_EQ(log, std::string(c.message).substr(5));
  ASSERT_TRUE(parsed.has_value()) << log;
  // The formatted strings are compared, not the values, because formatting drops milliseconds (999
  // ms still shows second 59).
  EXPECT_EQ(FormatLogTime(*parsed), log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTest,
    testing::Values(FormatCase{"Example", EncodeDateTime(2026, 12, 5, 14, 3, 9), "Sat, 05 Dec 2026 14:03:09"},
                    FormatCase{"LeapDay", EncodeDateTime(2000, 2, 29), "Tue, 29 Feb 2000 00:00:00"},
                    FormatCase{"UnixEpoch", 25569.0, "Thu, 01 Jan 1970 00:00:00"},
                    FormatCase{"MillisecondsCutNotRounded", EncodeDateTime(2026, 12, 31, 23, 59, 59, 999),
                               "Thu, 31 Dec 2026 23:59:59"},
                    FormatCase{"May", EncodeDateTime(2024, 5, 6, 7, 8, 9), "Mon, 06 May 2024 07:08:09"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  const char* text;
  bool ok;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ParseLogTimeTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseLogTimeTest, AcceptsOnlyValidLogTimes) {
  const auto& c = GetParam();
  const auto parsed = ParseLogTime(c.text);
  EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
  // What is accepted is the date the text names, not a rolled-over one.
  if (parsed) {
    // A log time is exactly 20 characters, so only that prefix is compared; the text after it is
    // ignored on parsing.
    EXPECT_EQ(FormatLogTime(*parsed), std::string(c.text).substr(0, 20));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseLogTimeTest,
                         testing::Values(ParseCase{"Valid", "05 Dec 2026 14:03:09", true},
                                         ParseCase{"TrailingTextIgnored", "05 Dec 2026 14:03:09 Mail received", true},
                                         ParseCase{"LeapDay", "29 Feb 2000 23:59:59", true},
                                         ParseCase{"Midnight", "01 Jan 1970 00:00:00", true},
                                         ParseCase{"Empty", "", false},
                                         ParseCase{"Short", "05 Dec 2026 14:03", false},
                                         ParseCase{"OneDigitDay", "5 Dec 2026 14:03:09", false},
                                         ParseCase{"LeadingBlank", " 05 Dec 2026 14:03:09", false},
                                         ParseCase{"Dashes", "05-Dec-2026 14:03:09", false},
                                         ParseCase{"UnknownMonth", "05 Dex 2026 14:03:09", false},
                                         ParseCase{"MonthNumber", "05 012 2026 14:03:09", false},
                                         ParseCase{"DayZero", "00 Jan 2026 14:03:09", false},
                                         ParseCase{"Day32", "32 Jan 2026 14:03:09", false},
                                         ParseCase{"April31", "31 Apr 2026 00:00:00", false},
                                         ParseCase{"Feb30", "30 Feb 2000 00:00:00", false},
                                         ParseCase{"Feb29NoLeapYear", "29 Feb 2023 00:00:00", false},
                                         ParseCase{"Feb29Of1900", "29 Feb 1900 00:00:00", false},
                                         ParseCase{"Hour24", "05 Dec 2026 24:00:00", false},
                                         ParseCase{"Minute60", "05 Dec 2026 14:60:00", false},
                                         ParseCase{"Second60", "05 Dec 2026 14:03:60", false},
                                         ParseCase{"SignInYear", "05 Dec -026 14:03:09", false},
                                         ParseCase{"ColonMissing", "05 Dec 2026 14-03:09", false}),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

// bias is the number of minutes to add to local time to get UTC. standardOnly asks for the
// standard offset even when daylight time is in effect at the time given.
struct BiasCase {
  const char* name;
  const char* tz;
  std::int64_t at;
  bool standardOnly;
  int bias;
  friend void PrintTo(const BiasCase& c, std::ostream* os) { *os << c.name; }
};

class TimeZoneBiasTest : public testing::TestWithParam<BiasCase> {};

TEST_P(TimeZoneBiasTest, GivesMinutesToAddForUtc) {
  const auto& c = GetParam();
  ScopedTimeZone zone(c.tz);
  EXPECT_EQ(TimeZoneBias(c.at, c.standardOnly), c.bias);
}

// Irish rule: IST, one hour ahead, is the standard time and GMT the winter shift. So the standard
// bias is -60 all year while the actual winter bias is 0.
INSTANTIATE_TEST_SUITE_P(Cases, TimeZoneBiasTest,
                         testing::Values(BiasCase{"Utc", "UTC0", kJul2026, false, 0},
                                         BiasCase{"NewYorkWinter", kNewYork, kJan2026, false, 300},
                                         BiasCase{"NewYorkWinterStandard", kNewYork, kJan2026, true, 300},
                                         BiasCase{"NewYorkSummer", kNewYork, kJul2026, false, 240},
                                         BiasCase{"NewYorkSummerStandard", kNewYork, kJul2026, true, 300},
                                         BiasCase{"Brisbane", kBrisbane, kJan2026, false, -600},
                                         BiasCase{"BrisbaneStandard", kBrisbane, kJul2026, true, -600},
                                         BiasCase{"LordHoweSummer", kLordHowe, kJan2026, false, -660},
                                         BiasCase{"LordHoweSummerStandard", kLordHowe, kJan2026, true, -630},
                                         BiasCase{"LordHoweWinter", kLordHowe, kJul2026, false, -630},
                                         BiasCase{"IrishWinter", kIrish, kJan2026, false, 0},
                                         BiasCase{"IrishWinterStandard", kIrish, kJan2026, true, -60},
                                         BiasCase{"IrishSummerStandard", kIrish, kJul2026, true, -60}),
                         [](const testing::TestParamInfo<BiasCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UnixToLocal, FollowsTheZoneAndRoundTrips) {
  {
    // Under UTC the Unix epoch is serial day 25569 with no fraction.
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(UnixToLocal(0), 25569.0);
    EXPECT_EQ(LocalToUnix(EncodeDateTime(2026, 12, 5, 14, 3, 9)), 1796479389);
    EXPECT_EQ(LocalToUnix(EncodeDateTime(1970, 1, 1)), 0);
  }
  ScopedTimeZone zone(kNewYork);
  // 12:00 UTC is 07:00 under EST (UTC-5) in January and 08:00 under EDT (UTC-4) in July.
  EXPECT_EQ(FormatLogTime(UnixToLocal(kJan2026)), "15 Jan 2026 07:00:00");
  EXPECT_EQ(FormatLogTime(UnixToLocal(kJul2026)), "01 Jul 2026 08:00:00");
  // Local time and back must give the same second, in standard time as well as daylight time.
  for (std::int64_t t : {std::int64_t{0}, kJan2026, kJul2026, std::int64_t{951868799}, std::int64_t{4102444799}})
    EXPECT_EQ(LocalToUnix(UnixToLocal(t)), t) << t;
}

TEST(Now, FollowsTheTestClockAndFallsBackToTheSystemClock) {
  const TDateTime fixed = EncodeDateTime(2026, 12, 5, 14, 3, 9);
  // Now is expected to return whatever the installed function returns. Passing an empty function
  // goes back to the system clock, and this must happen before the test ends so that later tests
  // see the real time.
  SetClockForTesting([fixed] { return fixed; });
  const TDateTime set = Now();
  SetClockForTesting({});

  const TDateTime before = UnixToLocal(std::time(nullptr));
  const TDateTime now = Now();
  // time() cuts to whole seconds while Now may carry a fraction, so the upper bound adds one
  // second.
  const TDateTime after = UnixToLocal(std::time(nullptr) + 1);
  EXPECT_EQ(set, fixed);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace pelmo
