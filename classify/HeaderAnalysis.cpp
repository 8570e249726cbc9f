#include "HeaderAnalysis.h"

#include <algorithm>

#include "platform/AsciiText.h"
#include "platform/TextLines.h"

namespace pelmo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// A part of an address: one or more ASCII digits, nothing else (no sign, no
// blanks). A value that does not fit a signed 32-bit integer is treated as
// not a number, so an absurdly long part can never wrap around into a
// plausible octet.
std::optional<int32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// One side of a wildcard comparison: the base and the extension, each padded
// with "?" to kPartWidth, read position by position without building the
// padded text. A part longer than kPartWidth keeps its full length.
constexpr std::size_t kPartWidth = 255;
constexpr std::size_t kComparedPositions = 2 * kPartWidth;

struct TWildcardExpansion {
  std::string_view base;
  std::string_view ext;
  std::size_t baseWidth = kPartWidth;

  char At(std::size_t i) const {
    if (i < baseWidth) return i < base.size() ? base[i] : '?';
    i -= baseWidth;
    return i < ext.size() ? ext[i] : '?';
  }
};

TWildcardExpansion ExpandWildcardName(std::string_view s) {
  // A name without a dot gets an extension no real extension can equal, so
  // a pattern without a dot matches only names without a dot.
  static constexpr char kNoExtension[1] = {'\0'};
  TWildcardExpansion e;
  e.base = s;
  const std::size_t dot = s.rfind('.');
  if (dot == npos) {
    e.ext = std::string_view(kNoExtension, 1);
  } else {
    e.ext = s.substr(dot);
    // A dot followed by a path separator or drive colon is in a folder name,
    // not an extension.
    if (e.ext.find_first_of("\\:") != npos)
      e.ext = {};
    else
      e.base = s.substr(0, dot);
  }
  e.base = e.base.substr(0, e.base.find('*'));
  e.ext = e.ext.substr(0, e.ext.find('*'));
  e.baseWidth = std::max(e.base.size(), kPartWidth);
  return e;
}

}  // namespace

// Reads one header's value off the raw header text.
std::string ExtractHeaderValue(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (StartsWithText(line, name)) return std::string(TrimBlanks(line.substr(name.size())));
    // Step over the line end: CR LF, a lone LF or a lone CR.
    start = end;
    if (start < text.size())
      start += (text[start] == '\r' && start + 1 < text.size() && text[start + 1] == '\n') ? 2 : 1;
  }
  return {};
}

// Pulls the relay's address out of one Received line.
// Checks that a text begins with a dotted quad.
TIpAddressCheck IsValidIpAddress(std::string_view text) {
  std::size_t n = 0;
  int dots = 0;
  while (n < text.size() && (IsAsciiDigit(text[n]) || text[n] == '.')) {
    if (text[n] == '.') ++dots;
    ++n;
  }
  TIpAddressCheck r;
  r.cleaned = std::string(text.substr(0, n));
  if (dots != 3) return r;
  // Only digits and dots are left, so a part is a number exactly when it is
  // not empty.
  const std::string_view c = r.cleaned;
  r.valid = c.front() != '.' && c.back() != '.' && c.find("..") == npos;
  return r;
}

// Reads an address or a wildcard pattern into four octets.
TIpPatternParse ParseIpPattern(std::string_view text) {
  TIpPatternParse r;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.', pos);
    if (dot == npos) {
      // The last part is lenient: junk (or a number beyond 32 bits) reads as
      // 0, an empty part or "*" leaves the wildcard.
      const std::string_view part = text.substr(pos);
      if (!part.empty() && part != "*") r.octets[i] = ParseDecimal(part).value_or(0);
      r.ok = true;
      return r;
    }
    const std::string_view part = text.substr(pos, dot - pos);
    if (part != "*") {
      const auto value = ParseDecimal(part);
      if (!value) {
        r.octets[i] = kIpNotANumber;
        return r;
      }
      r.octets[i] = *value;
    }
    pos = dot + 1;
  }
  r.ok = true;  // anything after the fourth part is ignored
  return r;
}

// Turns a user's IP pattern into the four-part form stored in a rule.
std::optional<std::string> NormalizeIpPattern(std::string_view text) {
  if (text.empty() || (text[0] != '*' && !IsAsciiDigit(text[0]))) return std::nullopt;
  std::size_t cut = 1;
  while (cut < text.size() && (text[cut] == '*' || text[cut] == '.' || IsAsciiDigit(text[cut]))) ++cut;
  std::string_view kept = text.substr(0, cut);
  if (kept.back() == '.') kept.remove_suffix(1);

  std::string out;
  out.reserve(kept.size() + 16);
  for (char c : kept) {
    if (c == '*')
      out += "255";
    else
      out += c;
  }

  // Only the first four parts are checked; anything after them stays in the
  // text as it is.
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    const std::size_t dot = out.find('.', pos);
    const std::string_view part =
        std::string_view(out).substr(pos, dot == npos ? npos : dot - pos);
    const auto value = ParseDecimal(part);  // beyond 32 bits: not a number, so not below 256
    if (!value || *value >= 256) return std::nullopt;
    ++parts;
    if (dot == npos) break;
    pos = dot + 1;
  }
  for (; parts < 4; ++parts) out += ".255";
  return out;
}

// Matches an address against a pattern and reports how far they agree.
TIpCompareResult CompareIpPatterns(std::string_view a, std::string_view b) {
  TIpCompareResult r;
  const TIpPatternParse pa = ParseIpPattern(a);
  const TIpPatternParse pb = ParseIpPattern(b);
  if (!pa.ok || !pb.ok) return r;

  r.match = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const int32_t x = pa.octets[i], y = pb.octets[i];
    if (x != kIpAnyOctet && y != kIpAnyOctet && x != y) r.match = false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const int32_t x = pa.octets[i], y = pb.octets[i];
    if (x == kIpAnyOctet || y == kIpAnyOctet || x != y) break;
    if (r.count > 0) r.prefix += '.';
    r.prefix += std::to_string(x);
    ++r.count;
  }
  if (!r.prefix.empty() && r.count < 4) r.prefix += ".*";
  return r;
}

// Cuts the top-level domain out of an address header line.
std::string ExtractTopLevelDomain(std::string_view line) {
  if (const std::size_t lt = line.find('<'); lt != npos) line.remove_prefix(lt + 1);
  if (const std::size_t gt = line.find('>'); gt != npos) line = line.substr(0, gt);
  if (const std::size_t dot = line.rfind('.'); dot != npos) line.remove_prefix(dot + 1);
  return std::string(line);
}

// Matches an attachment's file name against a rule's wildcard pattern.
bool MatchWildcardName(std::string_view name, std::string_view pattern) {
  if (name.find_first_of("*?") == npos && pattern.find_first_of("*?") == npos)
    return name == pattern;
  const TWildcardExpansion x = ExpandWildcardName(name);
  const TWildcardExpansion y = ExpandWildcardName(pattern);
  for (std::size_t i = 0; i < kComparedPositions; ++i) {
    const char a = x.At(i), b = y.At(i);
    if (a != '?' && b != '?' && a != b) return false;
  }
  return true;
}

std::vector<std::string> SplitAddressList(std::string_view commaList) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < commaList.size()) {
    size_t comma = commaList.find(',', start);
    if (comma == std::string_view::npos) comma = commaList.size();
    if (comma > start) out.emplace_back(commaList.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace pelmo
