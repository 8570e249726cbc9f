#pragma once
// Small text and address routines shared by every classification test:
// header values, the bracketed addresses of Received lines, IP addresses and
// IP patterns, the top-level domain of an address, wildcard file names, and
// the case-insensitive search. All are stateless functions over byte strings;
// malformed input never throws but shows as a flag or an empty result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

// ---------------------------------------------------------------------------
// Case-insensitive search. Bytes are compared through UpperTable(), so the
// accented Windows-1252 letters fold as well as A to Z. An empty needle is
// never found: a rule with an empty search text or an account without an
// address must not match every message.

// Position (0-based) of the first occurrence of needle in haystack, or npos.
std::size_t FindText(std::string_view haystack, std::string_view needle);

// Whether needle occurs anywhere in haystack.
bool ContainsText(std::string_view haystack, std::string_view needle);

// Whether haystack begins with needle.
bool StartsWithText(std::string_view haystack, std::string_view needle);

// ---------------------------------------------------------------------------
// Header values and Received lines.

// The value of the first line of text that starts with name (case-insensitive,
// name includes its colon), trimmed; empty when no line matches. Folded
// continuation lines are not joined.
std::string ExtractHeaderValue(std::string_view text, std::string_view name);

// The first run of digits and dots enclosed in brackets on one line; "(" and
// "[" open, ")" and "]" close, and the kinds may be mixed. The text is
// returned unchecked (a bare number too); IPv6 literals and host names yield
// nothing.
std::optional<std::string> ExtractBracketedIp(std::string_view line);

// The addresses found on the "Received: from " lines, most recent hop first,
// joined by ","; only the first such line when allLines is false.
std::string CollectReceivedIps(const std::vector<std::string>& lines, bool allLines);

// The addresses of a comma-separated list such as CollectReceivedIps gives,
// in order, empty entries left out.
std::vector<std::string> SplitAddressList(std::string_view commaList);

// ---------------------------------------------------------------------------
// IP addresses and patterns. An octet of 255 is a wildcard, -1 a part that is
// not a number.

using IpOctets = std::array<int32_t, 4>;
inline constexpr int32_t kIpAnyOctet = 255;
inline constexpr int32_t kIpNotANumber = -1;

struct IpAddressCheck {
  bool valid = false;
  std::string cleaned;  // the leading run of digits and dots
};

struct IpPatternParse {
  bool ok = false;
  IpOctets octets{kIpAnyOctet, kIpAnyOctet, kIpAnyOctet, kIpAnyOctet};
};

struct IpCompareResult {
  bool match = false;
  std::string prefix;  // e.g. "192.168.1.*"; empty when the first octets differ
  int count = 0;       // octets in the common prefix
};

// Whether text starts with a dotted quad of decimal numbers (no range check).
IpAddressCheck IsValidIpAddress(std::string_view text);

// Octets of an address or a pattern such as "192.168.*"; on failure the
// octets read so far are kept and the failing one is -1.
IpPatternParse ParseIpPattern(std::string_view text);

// A user's pattern in its stored four-part form ("10.*" -> "10.255.255.255");
// nothing when it is not a usable pattern.
std::optional<std::string> NormalizeIpPattern(std::string_view text);

// Whether two addresses or patterns match (255 on either side is a wildcard),
// and their common leading octets as a pattern.
IpCompareResult CompareIpPatterns(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Domains and file names.

// The last dot-separated label of a header line, or of its first <...> part.
std::string ExtractTopLevelDomain(std::string_view line);

// Whether an attachment file name matches a pattern with "*" and "?"
// (case-sensitive; either side may carry wildcards).
bool MatchWildcardName(std::string_view name, std::string_view pattern);

}  // namespace pelmo
