#pragma once
// Reading the values of header fields (RFC 5322 §3 with the obsolete syntax
// of §4 that real mail still uses, RFC 2047 encoded words, RFC 2045/2231
// parameters). Parsers are plain functions over the field's value; they never
// throw on bad input: what cannot be read is skipped or left empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// RFC 5322 §2.2.3: removes every CR LF (or bare LF) that is followed by a
// blank or tab; the blank stays.
std::string UnfoldHeaderValue(std::string_view value);

// RFC 2047: decodes encoded words ("=?charset?B|Q?text?=", charset may carry
// an RFC 2231 "*language" suffix) to UTF-8; blanks between two adjacent
// encoded words are dropped; text outside encoded words is converted from
// Windows-1252 when it is not valid UTF-8. A malformed word stays as it is.
std::string DecodeEncodedWords(std::string_view text);

struct TMailAddress {
  std::string Name;     // display name, decoded to UTF-8, quotes and escapes removed
  std::string Address;  // local-part@domain as written (route removed), may be empty
};

// RFC 5322 §3.4 address-list with obs-addr-list: mailboxes with or without
// display names, angle addresses, quoted strings, (nested) comments, groups
// ("Team: a@x, b@y;" gives the members), obsolete routes ("<@a,@b:u@d>"),
// empty list elements. A bare word without "@" is taken as an address.
// A comment after a bare address becomes its name when there is no other.
std::vector<TMailAddress> ParseAddressList(std::string_view value);

// "Name <address>" with the name quoted when it needs to be, or the bare
// address when the name is empty.
std::string FormatAddress(const TMailAddress& address);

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

// A parameter of a structured field (Content-Type, Content-Disposition).
struct TMimeParameter {
  std::string Name;   // lower case
  std::string Value;  // decoded: quotes removed, RFC 2231 continuations joined
                      // and charset-decoded to UTF-8, RFC 2047 words decoded
};

struct TContentType {
  std::string Type;     // lower case, e.g. "text"; empty when the value is unreadable
  std::string Subtype;  // lower case, e.g. "plain"
  std::vector<TMimeParameter> Parameters;

  std::string MediaType() const { return Type + "/" + Subtype; }
  // The parameter's value, or "" (name compared without case).
  std::string Param(std::string_view name) const;
};

// RFC 2045 §5.1 Content-Type value with RFC 2231 parameters.
TContentType ParseContentType(std::string_view value);

// RFC 2183 Content-Disposition: the disposition type in lower case in Type
// (Subtype empty) and its parameters.
TContentType ParseContentDisposition(std::string_view value);

}  // namespace pelmo
