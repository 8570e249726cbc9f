/*
 * Converts between calendar dates, local wall-clock time and TDateTime, a day count whose fraction
 * is the time of day. It also formats and parses the fixed "dd mmm yyyy hh:nn:ss" log form.
 * EncodeDateTime and DecodeDateTime rest on the two day-count conversions. Now, UnixToLocal and
 * LocalToUnix go through the C library's local time, so their results depend on the process's time
 * zone. Tests can replace Now with a function held under a mutex.
 */
#include "DateTime.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "AsciiText.h"

namespace pelmo {

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

constexpr const char* kFullMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kFullDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// The three-letter abbreviation or the whole name, any case.
bool MatchesName(std::string_view word, std::string_view fullName) {
  // Example: "sep" and "SEPTEMBER" match September, but "sept" does not, being neither 3 letters
  // nor 9.
  if (word.size() != 3 && word.size() != fullName.size()) return false;
  return SameTextAscii(word, fullName.substr(0, word.size()));
}

std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}
std::function<TDateTime()>& ClockOverride() {
  static std::function<TDateTime()> f;
  return f;
}

// Seconds east of UTC of standard time around the given moment: the offset
// of the nearest moment within a year on either side that is not daylight
// saving time. Daylight saving is not always one hour ahead (half an hour on
// Lord Howe Island, an hour back in Irish winter), so the shift cannot be
// assumed. Nothing when the zone keeps daylight saving all year.
std::optional<long> StandardOffset(time_t t) {
  constexpr time_t kStep = 15 * 86400;
  // Probes alternate before and after the moment, widening by 15 days up to 375 days each way, so
  // the nearest standard-time moment wins.
  for (time_t k = 1; k <= 25; ++k) {
    for (const time_t probe : {t - k * kStep, t + k * kStep}) {
      tm local{};
      if (::localtime_r(&probe, &local) && local.tm_isdst == 0) return local.tm_gmtoff;
    }
  }
  return std::nullopt;
}

}  // namespace

// H. Hinnant's algorithms: days are counted in 400-year eras that start on
// 1 March, so that a leap day falls at the end of its year.
std::int64_t UnixDaysFromCivil(std::int64_t year, int month, int day) {
  // January and February count with the previous year. Worked example: 1970-01-01 gives year 1969,
  // era 4, yearOfEra 369, dayOfYear 306 and dayOfEra 135080, so 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 first makes the division round down for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

TCivilDate CivilFromUnixDays(std::int64_t days) {
  days += 719468;
  // The same round-down step, for days before the era start.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  TCivilDate date;
  date.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

std::int64_t DaysFromCivil(int year, int month, int day) {
  return UnixDaysFromCivil(year, month, day) + kUnixEpochDay;
}

// Example: 1900 is not a leap year, while 2000 is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Month must be 1 to 12, because it indexes the table directly.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int MonthFromName(std::string_view word) {
  for (int m = 0; m < 12; ++m)
    if (MatchesName(word, kFullMonthNames[m])) return m + 1;
  return 0;
}

bool IsDayName(std::string_view word) {
  for (const char* name : kFullDayNames)
    if (MatchesName(word, name)) return true;
  return false;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  const double days = static_cast<double>(DaysFromCivil(year, month, day));
  // Example: 12:00:00.000 adds 43200000 / 86400000 = 0.5 to the day count.
  return days + (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / kMsPerDay;
}

TDateParts DecodeDateTime(TDateTime value) {
  // A damaged stored date must not reach the integer conversions below.
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6) return TDateParts{};
  // floor is used rather than truncation, so a negative value still splits into an earlier day
  // plus a positive fraction.
  std::int64_t days = static_cast<std::int64_t>(std::floor(value));
  std::int64_t ms = std::llround((value - static_cast<double>(days)) * kMsPerDay);
  // Rounding can reach a full day: a fraction just under 1 that gives 86400000 ms becomes
  // 00:00:00.000 of the next day.
  if (ms >= kMsPerDay) {
    ++days;
    ms -= kMsPerDay;
  }
  TDateParts p;
  const TCivilDate date = CivilFromUnixDays(days - kUnixEpochDay);
  p.year = static_cast<int>(date.year);
  p.month = date.month;
  p.day = date.day;
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  // Adding 7 keeps a negative remainder in range: days 1 gives 0 (Sunday), and days -1 gives 5
  // (Friday).
  p.dayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7);  // day 0 was a Saturday
  return p;
}

void SetClockForTesting(std::function<TDateTime()> clock) {
  std::lock_guard lock(ClockMutex());
  ClockOverride() = std::move(clock);
}

TDateTime Now() {
  {
    std::lock_guard lock(ClockMutex());
    // The override is called while the mutex is held, so it must not call SetClockForTesting.
    if (ClockOverride()) return ClockOverride()();
  }
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are cut to whole milliseconds before they become a fraction of a day.
  return UnixToLocal(ts.tv_sec) + (ts.tv_nsec / 1000000) / static_cast<double>(kMsPerDay);
}

TDateTime UnixToLocal(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  ::localtime_r(&t, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec);
}

std::int64_t LocalToUnix(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  tm local{};
  local.tm_year = p.year - 1900;
  local.tm_mon = p.month - 1;
  local.tm_mday = p.day;
  local.tm_hour = p.hour;
  local.tm_min = p.minute;
  local.tm_sec = p.second;
  // The value -1 lets mktime decide whether daylight saving applies; milliseconds are dropped.
  local.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&local));
}

int TimeZoneBias(std::int64_t unixSeconds, bool standardOnly) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  ::localtime_r(&t, &local);
  long offset = local.tm_gmtoff;  // seconds east of UTC, daylight saving included
  // With no standard-time moment nearby, one hour is taken off. Example: a zone at UTC+2 in summer
  // and UTC+1 in winter gives 3600 seconds, so the bias is -60.
  if (standardOnly && local.tm_isdst > 0) offset = StandardOffset(t).value_or(offset - 3600);
  // The bias counts minutes west of UTC, hence the sign flip.
  return static_cast<int>(-offset / 60);
}

std::string FormatLogTime(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  char buf[40];
  // Writes the form ParseLogTime reads, for example "05 Mar 2024 14:07:09".
  std::snprintf(buf, sizeof buf, "%02d %s %04d %02d:%02d:%02d", p.day, kMonthNames[p.month - 1], p.year,
                p.hour, p.minute, p.second);
  return buf;
}

std::string FormatMessageDate(TDateTime value) {
  const TDateParts p = DecodeDateTime(value);
  return std::string(kDayNames[p.dayOfWeek]) + ", " + FormatLogTime(value);
}

std::optional<TDateTime> ParseLogTime(std::string_view text) {
  // dd mmm yyyy hh:nn:ss  (20 bytes)
  if (text.size() < 20) return std::nullopt;
  auto digits = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!IsAsciiDigit(text[i])) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int day, year, hour, minute, second;
  // Fields sit at fixed positions; bytes past the 20th are not looked at.
  if (!digits(0, 2, day) || text[2] != ' ' || text[6] != ' ' || !digits(7, 4, year) || text[11] != ' ' ||
      !digits(12, 2, hour) || text[14] != ':' || !digits(15, 2, minute) || text[17] != ':' ||
      !digits(18, 2, second))
    return std::nullopt;
  const int month = MonthFromName(text.substr(3, 3));
  // Month names match in any case, and the day is checked against the month, so "29 Feb 2023" is
  // rejected while "29 Feb 2024" is accepted.
  if (month == 0 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return EncodeDateTime(year, month, day, hour, minute, second);
}

}  // namespace pelmo
