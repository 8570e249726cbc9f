#pragma once
// Dates of header fields: RFC 5322 §3.3 with the obsolete forms of §4.3
// and the sloppier ones some programs write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo {

// A moment read from a Date field.
struct TMailDate {
  std::int64_t UnixSeconds = 0;  // the moment, in UTC
  int ZoneMinutes = 0;           // the offset that was written (east of UTC positive)
};

// RFC 5322 §3.3 date-time and §4.3 obsolete forms: optional day name,
// one- or two-digit day, month name in any case, 2-digit years (00-49 are
// 20xx, 50-99 19xx), 3-digit years (+1900), missing seconds, comments and
// extra blanks anywhere, numeric zones, the named zones UT, GMT, EST, EDT,
// CST, CDT, MST, MDT, PST, PDT, military letters (taken as +0000) and a
// missing zone (+0000). Nothing for an unreadable date or invalid values.
std::optional<TMailDate> ParseMailDate(std::string_view value);

// RFC 5322 date-time text of a moment with the given zone offset, with
// English names: "Sat, 05 Dec 2026 14:03:09 +0100".
std::string FormatMailDate(std::int64_t unixSeconds, int zoneMinutes);

}  // namespace pelmo
