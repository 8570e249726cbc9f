#pragma once
// Small text and address routines shared by every classification test:
// header values, IP addresses and IP patterns, the top-level domain of an
// address and wildcard file names (the Received-line addresses come from
// the protocol layer).
// All are stateless functions over byte strings; malformed input never throws
// but shows as a flag or an empty result. Header names are matched with the
// case-insensitive search of TextSearch.h, included here for the rules that
// use both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TextSearch.h"     // FindText, ContainsText, StartsWithText
#include "protocol/ReceivedLines.h"  // ExtractBracketedIp, CollectReceivedIps

namespace pelmo {

// ---------------------------------------------------------------------------
// Header values and Received lines.

// The value of the first line of text that starts with name (case-insensitive,
// name includes its colon), trimmed; empty when no line matches. Folded
// continuation lines are not joined.
std::string ExtractHeaderValue(std::string_view text, std::string_view name);

// The addresses of a comma-separated list such as CollectReceivedIps gives,
// in order, empty entries left out.
std::vector<std::string> SplitAddressList(std::string_view commaList);

// ---------------------------------------------------------------------------
// IP addresses and patterns. An octet of 255 is a wildcard, -1 a part that is
// not a number.

using TIpOctets = std::array<int32_t, 4>;
inline constexpr int32_t kIpAnyOctet = 255;
inline constexpr int32_t kIpNotANumber = -1;

struct TIpAddressCheck {
  bool valid = false;
  std::string cleaned;  // the leading run of digits and dots
};

struct TIpPatternParse {
  bool ok = false;
  TIpOctets octets{kIpAnyOctet, kIpAnyOctet, kIpAnyOctet, kIpAnyOctet};
};

struct TIpCompareResult {
  bool match = false;
  std::string prefix;  // e.g. "192.168.1.*"; empty when the first octets differ
  int count = 0;       // octets in the common prefix
};

// Whether text starts with a dotted quad of decimal numbers (no range check).
TIpAddressCheck IsValidIpAddress(std::string_view text);

// Octets of an address or a pattern such as "192.168.*"; on failure the
// octets read so far are kept and the failing one is -1.
TIpPatternParse ParseIpPattern(std::string_view text);

// A user's pattern in its stored four-part form ("10.*" -> "10.255.255.255");
// nothing when it is not a usable pattern.
std::optional<std::string> NormalizeIpPattern(std::string_view text);

// Whether two addresses or patterns match (255 on either side is a wildcard),
// and their common leading octets as a pattern.
TIpCompareResult CompareIpPatterns(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Domains and file names.

// The last dot-separated label of a header line, or of its first <...> part.
std::string ExtractTopLevelDomain(std::string_view line);

// Whether an attachment file name matches a pattern with "*" and "?"
// (case-sensitive; either side may carry wildcards).
bool MatchWildcardName(std::string_view name, std::string_view pattern);

}  // namespace pelmo
