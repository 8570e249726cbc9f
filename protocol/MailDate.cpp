#include "MailDate.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/DateTime.h"
#include "protocol/HeaderSyntax.h"

namespace pelmo {

using namespace header_syntax;

namespace {

struct TDateToken {
  char kind;  // 'w' letters, 'n' digits, otherwise the punctuation character itself
  std::string_view text;
};

// Comments removed, then runs of letters, runs of digits and single
// punctuation marks; blanks and commas only separate.
std::vector<TDateToken> TokenizeDate(std::string_view value, std::string& storage) {
  storage.clear();
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '(') {
      const size_t end = ScanComment(value, i, nullptr);
      storage += ' ';
      if (end == npos) break;  // an unclosed comment runs to the end
      i = end;
    } else {
      storage += value[i++];
    }
  }
  std::vector<TDateToken> tokens;
  const std::string_view s = storage;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (IsLinearSpace(c) || c == ',') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    char kind = c;
    if (IsAsciiAlpha(c)) {
      kind = 'w';
      while (j < s.size() && IsAsciiAlpha(s[j])) ++j;
    } else if (IsAsciiDigit(c)) {
      kind = 'n';
      while (j < s.size() && IsAsciiDigit(s[j])) ++j;
    }
    tokens.push_back({kind, s.substr(i, j - i)});
    i = j;
  }
  return tokens;
}

class TDateReader {
 public:
  explicit TDateReader(const std::vector<TDateToken>& tokens) : tokens_(tokens) {}

  bool At(char kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  std::string_view Text() const { return tokens_[pos_].text; }
  void Next() { ++pos_; }
  bool Skip(char kind) {
    if (!At(kind)) return false;
    ++pos_;
    return true;
  }
  // A number of minDigits..maxDigits digits.
  std::optional<int> Number(size_t minDigits, size_t maxDigits) {
    if (!At('n')) return std::nullopt;
    const std::string_view t = Text();
    if (t.size() < minDigits || t.size() > maxDigits) return std::nullopt;
    ++pos_;
    int value = 0;
    for (char c : t) value = value * 10 + (c - '0');
    return value;
  }

 private:
  const std::vector<TDateToken>& tokens_;
  size_t pos_ = 0;
};

// RFC 5322 §3.3 year with the §4.3 two- and three-digit forms.
std::optional<int> ReadYear(TDateReader& r) {
  if (!r.At('n')) return std::nullopt;
  const size_t digits = r.Text().size();
  const auto year = r.Number(2, 4);
  if (!year) return std::nullopt;
  if (digits == 2) return *year + (*year < 50 ? 2000 : 1900);
  if (digits == 3) return *year + 1900;
  if (*year < 1900) return std::nullopt;
  return year;
}

struct TTimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

std::optional<TTimeOfDay> ReadTime(TDateReader& r) {
  TTimeOfDay t;
  const auto hour = r.Number(1, 2);
  if (!hour || !r.Skip(':')) return std::nullopt;
  const auto minute = r.Number(1, 2);
  if (!minute) return std::nullopt;
  t.hour = *hour;
  t.minute = *minute;
  if (r.Skip(':')) {
    const auto second = r.Number(1, 2);
    if (!second) return std::nullopt;
    t.second = *second;
    // Fractions of a second are sometimes written; they are dropped.
    if (r.At('.')) {
      r.Next();
      r.Skip('n');
    }
  }
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  if (t.second == 60) t.second = 59;  // a leap second is kept in the same minute
  return t;
}

// "+hhmm", and the forms "+hh:mm", "+h", "+hh" and "+hmm" that real mail uses.
std::optional<int> ReadNumericZone(TDateReader& r) {
  const int sign = r.At('-') ? -1 : 1;
  r.Next();
  if (!r.At('n')) return std::nullopt;
  const std::string_view digits = r.Text();
  int hours = 0, minutes = 0;
  if (digits.size() == 4 || digits.size() == 3) {
    const int value = *r.Number(3, 4);
    hours = value / 100;
    minutes = value % 100;
  } else if (digits.size() <= 2) {
    hours = *r.Number(1, 2);
    if (r.Skip(':')) {
      const auto m = r.Number(2, 2);
      if (!m) return std::nullopt;
      minutes = *m;
    }
  } else {
    return std::nullopt;
  }
  if (minutes > 59) return std::nullopt;
  return sign * (hours * 60 + minutes);
}

// RFC 5322 §3.3 zone and §4.3 obs-zone.
std::optional<int> ReadZone(TDateReader& r) {
  if (r.At('+') || r.At('-')) return ReadNumericZone(r);
  if (!r.At('w')) return 0;  // no zone written
  struct TNamed {
    const char* name;
    int hours;
  };
  static constexpr TNamed kZones[] = {{"UT", 0},   {"GMT", 0},  {"UTC", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                                     {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  int zone = 0;  // military letters and unknown names count as +0000 (§4.3)
  for (const TNamed& z : kZones)
    if (SameTextAscii(r.Text(), z.name)) zone = z.hours * 60;
  r.Next();
  // "GMT+0100", as some scripts write it: the offset is what counts.
  if (zone == 0 && (r.At('+') || r.At('-'))) return ReadNumericZone(r);
  return zone;
}

}  // namespace

// RFC 5322 §3.3 date-time with the §4.3 obsolete forms, plus the asctime()
// order "Sat Dec  5 14:03:09 2026" that some programs still write.
std::optional<TMailDate> ParseMailDate(std::string_view value) {
  std::string storage;
  const std::vector<TDateToken> tokens = TokenizeDate(value, storage);
  TDateReader r(tokens);
  if (r.At('w') && IsDayName(r.Text())) {
    r.Next();
    r.Skip('.');
  }
  std::optional<int> day, year;
  int month = 0;
  std::optional<TTimeOfDay> time;
  if (r.At('n')) {
    day = r.Number(1, 2);
    r.Skip('-');
    if (!day || !r.At('w')) return std::nullopt;
    month = MonthFromName(r.Text());
    r.Next();
    r.Skip('-');
    year = ReadYear(r);
    time = ReadTime(r);
  } else if (r.At('w')) {
    month = MonthFromName(r.Text());
    r.Next();
    day = r.Number(1, 2);
    if (r.At('n') && r.Text().size() == 4) {  // "Dec 5 2026 14:03:09"
      year = ReadYear(r);
      time = ReadTime(r);
    } else {  // "Dec 5 14:03:09 2026"
      time = ReadTime(r);
      year = ReadYear(r);
    }
  }
  if (!day || !year || !time || month == 0) return std::nullopt;
  if (*day < 1 || *day > DaysInMonth(*year, month)) return std::nullopt;
  const auto zone = ReadZone(r);
  if (!zone) return std::nullopt;

  TMailDate date;
  date.ZoneMinutes = *zone;
  date.UnixSeconds = UnixDaysFromCivil(*year, month, *day) * 86400 + time->hour * 3600 + time->minute * 60 +
                     time->second - std::int64_t{*zone} * 60;
  return date;
}

std::string FormatMailDate(std::int64_t unixSeconds, int zoneMinutes) {
  // Split first so that adding the offset cannot overflow.
  std::int64_t days = unixSeconds / 86400;
  std::int64_t seconds = unixSeconds % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  seconds += std::int64_t{zoneMinutes} * 60;
  std::int64_t shift = seconds / 86400;
  seconds %= 86400;
  if (seconds < 0) {
    seconds += 86400;
    --shift;
  }
  days += shift;
  const TCivilDate date = CivilFromUnixDays(days);
  const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t zoneAbs = std::llabs(std::int64_t{zoneMinutes});
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04lld %02d:%02d:%02d %c%02lld%02lld", kDayNames[weekday],
                date.day, kMonthNames[date.month - 1], static_cast<long long>(date.year),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                zoneMinutes < 0 ? '-' : '+', static_cast<long long>(zoneAbs / 60),
                static_cast<long long>(zoneAbs % 60));
  return buffer;
}

}  // namespace pelmo
