#pragma once
// Dates as the program stores and compares them: a day count since
// 30 December 1899 with the time of day as the fraction, in local time.
// Day and month names are fixed English whatever the locale.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo {

using TDateTime = double;

// 30 December 1899 is day 0; 1 January 1970 is day 25569.
inline constexpr std::int64_t kUnixEpochDay = 25569;

struct TDateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int dayOfWeek = 6;  // 0 = Sunday .. 6 = Saturday
};

// A calendar date (proleptic Gregorian). The year is wide enough for any
// day count a 64-bit number of seconds can name.
struct TCivilDate {
  std::int64_t year = 1970;
  int month = 1, day = 1;
};

// Days since 1 January 1970 of a calendar date, and back.
std::int64_t UnixDaysFromCivil(std::int64_t year, int month, int day);
TCivilDate CivilFromUnixDays(std::int64_t days);

// Day count of a calendar date (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, int month, int day);

bool IsLeapYear(int year);
// Days of a month (1..12) in a year.
int DaysInMonth(int year, int month);

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
TDateParts DecodeDateTime(TDateTime value);

// Local date and time now, through the clock below.
TDateTime Now();

// Replaces the clock for tests; an empty function restores the system clock.
void SetClockForTesting(std::function<TDateTime()> clock);

// Seconds since the Unix epoch to local date and time, and back.
TDateTime UnixToLocal(std::int64_t unixSeconds);
std::int64_t LocalToUnix(TDateTime local);

// Minutes to add to local time to get UTC at the given moment (the Windows
// "bias": 60 for a zone one hour behind UTC, -60 for one hour ahead).
// With standardOnly the daylight-saving shift is left out.
int TimeZoneBias(std::int64_t unixSeconds, bool standardOnly = false);

// "05 Dec 2026 14:03:09"
std::string FormatLogTime(TDateTime value);
// "Sat, 05 Dec 2026 14:03:09"
std::string FormatMessageDate(TDateTime value);

// Reads the "dd mmm yyyy hh:nn:ss" form back; nothing when the text does not
// start with it.
std::optional<TDateTime> ParseLogTime(std::string_view text);

extern const char* const kDayNames[7];     // "Sun" .. "Sat"
extern const char* const kMonthNames[12];  // "Jan" .. "Dec"

// English month and day names as mail and logs write them: the three-letter
// abbreviation or the full name, in any ASCII case ("dec", "December").
// The month is 1..12, or 0 for any other word.
int MonthFromName(std::string_view word);
bool IsDayName(std::string_view word);

}  // namespace pelmo
