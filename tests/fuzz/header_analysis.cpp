// Fuzzes the header-analysis routines. The input is split at its first NUL
// byte or newline into two texts for the two-argument routines. Besides
// looking for crashes and undefined behaviour, the fast case-insensitive
// search and the allocation-free wildcard match are checked against plain
// reference versions, and a few properties every result must have are
// asserted.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "classify/HeaderAnalysis.h"
#include "platform/TextLines.h"
#include "platform/UpperCase.h"

namespace {

// Aborting makes the fuzzer record the input as a failure.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Brute-force case-insensitive search.
std::size_t ReferenceFind(std::string_view h, std::string_view n) {
  // An empty needle gives npos here, not 0 as std::string::find would. FindText must agree, and so
  // must ContainsText and StartsWithText through it.
  if (n.empty() || n.size() > h.size()) return std::string_view::npos;
  // Upper-casing both texts lets a plain find act as a case-insensitive search.
  const std::string uh = pelmo::UpperText(h);
  const std::string un = pelmo::UpperText(n);
  return uh.find(un);
}

// The wildcard expansion built as real padded strings.
std::string ReferenceExpand(std::string_view s) {
  // Splits at the last dot, and the dot stays with the extension. A name with no dot gets a
  // one-byte NUL extension, so it never equals a name with an empty extension. If the extension
  // holds a backslash or a colon, that dot belongs to a path, so the extension is dropped and the
  // base keeps the whole text.
  std::string base(s), ext;
  const std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos) {
    ext = std::string(1, '\0');
  } else {
    ext = std::string(s.substr(dot));
    if (ext.find_first_of("\\:") != std::string::npos)
      ext.clear();
    else
      base = std::string(s.substr(0, dot));
  }
  // Cutting each part at its first '*' and padding with '?' makes the star match anything to the
  // end of that part.
  if (auto star = base.find('*'); star != std::string::npos) base.resize(star);
  if (auto star = ext.find('*'); star != std::string::npos) ext.resize(star);
  // Each part is padded to 255 bytes. For example, "*.exe" becomes 255 '?' plus ".exe" and 251
  // '?', which matches "a.exe" at every position.
  if (base.size() < 255) base.append(255 - base.size(), '?');
  if (ext.size() < 255) ext.append(255 - ext.size(), '?');
  return base + ext;
}

// When neither side has a wildcard, the names must be exactly equal, with case counted.
bool ReferenceMatch(std::string_view name, std::string_view pattern) {
  if (name.find_first_of("*?") == std::string_view::npos &&
      pattern.find_first_of("*?") == std::string_view::npos)
    return name == pattern;
  const std::string x = ReferenceExpand(name), y = ReferenceExpand(pattern);
  // Positions holding '?' on either side match anything. Any other differing byte fails the match.
  for (std::size_t i = 0; i < 510; ++i)
    if (x[i] != '?' && y[i] != '?' && x[i] != y[i]) return false;
  return true;
}

bool DigitsAndDots(std::string_view s) {
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

void OneText(std::string_view text) {
  // Any IP that is extracted must be non-empty and made only of digits and dots.
  if (auto ip = pelmo::ExtractBracketedIp(text)) Check(!ip->empty() && DigitsAndDots(*ip));

  const pelmo::TIpAddressCheck v = pelmo::IsValidIpAddress(text);
  // The cleaned address must be a leading part of the input.
  Check(text.substr(0, v.cleaned.size()) == v.cleaned && DigitsAndDots(v.cleaned));

  const pelmo::TIpPatternParse p = pelmo::ParseIpPattern(text);
  // Every octet is -1 or greater.
  for (int32_t o : p.octets) Check(o >= -1);

  if (auto norm = pelmo::NormalizeIpPattern(text)) {
    // A normalised pattern always reads back as four octets below 256.
    const pelmo::TIpPatternParse back = pelmo::ParseIpPattern(*norm);
    Check(back.ok);
    for (int32_t o : back.octets) Check(o >= 0 && o < 256);
  }

  const std::string tld = pelmo::ExtractTopLevelDomain(text);
  // A top-level domain never contains a dot.
  Check(tld.find('.') == std::string::npos);

  const std::vector<std::string> lines = pelmo::SplitLines(text);
  const std::string all = pelmo::CollectReceivedIps(lines, true);
  const std::string first = pelmo::CollectReceivedIps(lines, false);
  // The list of all IPs must begin with the first-only list, and neither list may start or end
  // with a comma.
  Check(all.compare(0, first.size(), first) == 0);
  Check(all.empty() || (all.back() != ',' && all.front() != ','));
}

void TwoTexts(std::string_view a, std::string_view b) {
  const std::size_t found = pelmo::FindText(a, b);
  Check(found == ReferenceFind(a, b));
  Check(pelmo::ContainsText(a, b) == (found != std::string_view::npos));
  Check(pelmo::StartsWithText(a, b) == (found == 0));

  const std::string value = pelmo::ExtractHeaderValue(a, b);
  // An extracted header value must already be trimmed of blanks.
  Check(value == std::string(pelmo::TrimBlanks(value)));

  const pelmo::TIpCompareResult ab = pelmo::CompareIpPatterns(a, b);
  const pelmo::TIpCompareResult ba = pelmo::CompareIpPatterns(b, a);
  // Comparing IP patterns must give the same answer whichever side comes first.
  Check(ab.match == ba.match && ab.prefix == ba.prefix && ab.count == ba.count);
  Check(ab.count >= 0 && ab.count <= 4);

  Check(pelmo::MatchWildcardName(a, b) == ReferenceMatch(a, b));
  // The wildcard match must be symmetric as well as agree with the reference.
  Check(pelmo::MatchWildcardName(a, b) == pelmo::MatchWildcardName(b, a));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The two-character view is needed because a plain literal would end at its NUL byte.
  const std::size_t split = input.find_first_of(std::string_view("\0\n", 2));
  const std::string_view a = input.substr(0, split);
  const std::string_view b =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  // The whole input and its first part both go through the single-text checks. The pair is then
  // tried in both orders.
  OneText(input);
  OneText(a);
  TwoTexts(a, b);
  TwoTexts(b, a);
  return 0;
}
