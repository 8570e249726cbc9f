#include "HeaderAnalysis.h"

#include <algorithm>
#include <cstring>

#include "platform/TextLines.h"
#include "platform/UpperCase.h"

namespace pelmo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDigitsAndDots(std::string_view text) {
  for (char c : text)
    if (!IsDigit(c) && c != '.') return false;
  return true;
}

// A part of an address: one or more ASCII digits, nothing else (no sign, no
// blanks). A value that does not fit a signed 32-bit integer is treated as
// not a number, so an absurdly long part can never wrap around into a
// plausible octet.
std::optional<int32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// For every byte, the bytes that fold to the same capital. In Windows-1252
// each capital has at most one small letter, so two candidates suffice and
// the search can look for the needle's first byte with memchr; a table that
// ever folded three bytes together falls back to a plain table scan.
struct FoldVariants {
  std::array<unsigned char, 256> lo{};
  std::array<unsigned char, 256> hi{};
  std::array<bool, 256> many{};
};

FoldVariants BuildFoldVariants() {
  const auto& t = UpperTable();
  FoldVariants f;
  for (int b = 0; b < 256; ++b) {
    int members = 0;
    for (int c = 0; c < 256; ++c) {
      if (t[c] != t[b]) continue;
      if (members == 0) f.lo[b] = static_cast<unsigned char>(c);
      f.hi[b] = static_cast<unsigned char>(c);
      ++members;
    }
    f.many[b] = members > 2;
  }
  return f;
}

const FoldVariants& Variants() {
  static const FoldVariants variants = BuildFoldVariants();
  return variants;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

const unsigned char* FindByte(const unsigned char* from, unsigned char b,
                              const unsigned char* end) {
  return static_cast<const unsigned char*>(std::memchr(from, b, static_cast<std::size_t>(end - from)));
}

// One side of a wildcard comparison: the base and the extension, each padded
// with "?" to kPartWidth, read position by position without building the
// padded text. A part longer than kPartWidth keeps its full length.
constexpr std::size_t kPartWidth = 255;
constexpr std::size_t kComparedPositions = 2 * kPartWidth;

struct WildcardExpansion {
  std::string_view base;
  std::string_view ext;
  std::size_t baseWidth = kPartWidth;

  char At(std::size_t i) const {
    if (i < baseWidth) return i < base.size() ? base[i] : '?';
    i -= baseWidth;
    return i < ext.size() ? ext[i] : '?';
  }
};

WildcardExpansion ExpandWildcardName(std::string_view s) {
  // A name without a dot gets an extension no real extension can equal, so
  // a pattern without a dot matches only names without a dot.
  static constexpr char kNoExtension[1] = {'\0'};
  WildcardExpansion e;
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

// Case-insensitive substring search used by every filter rule on every line.
std::size_t FindText(std::string_view haystack, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0 || n > haystack.size()) return npos;
  const auto& t = UpperTable();
  const unsigned char* h = Bytes(haystack);
  const unsigned char* nd = Bytes(needle);
  const unsigned char* end = h + (haystack.size() - n) + 1;  // past the last possible start

  auto restMatches = [&](const unsigned char* p) {
    for (std::size_t i = 1; i < n; ++i)
      if (t[p[i]] != t[nd[i]]) return false;
    return true;
  };

  const FoldVariants& v = Variants();
  const unsigned char first = nd[0];
  if (v.many[first]) {
    const unsigned char up = t[first];
    for (const unsigned char* p = h; p < end; ++p)
      if (t[*p] == up && restMatches(p)) return static_cast<std::size_t>(p - h);
    return npos;
  }

  const unsigned char lo = v.lo[first];
  const unsigned char hi = v.hi[first];
  if (lo == hi) {
    for (const unsigned char* p = FindByte(h, lo, end); p; p = FindByte(p + 1, lo, end))
      if (restMatches(p)) return static_cast<std::size_t>(p - h);
    return npos;
  }

  // Two spellings of the first byte: keep the next occurrence of each and
  // try whichever comes first.
  const unsigned char* pLo = FindByte(h, lo, end);
  const unsigned char* pHi = FindByte(h, hi, end);
  while (pLo || pHi) {
    const bool takeLo = pLo && (!pHi || pLo < pHi);
    const unsigned char* p = takeLo ? pLo : pHi;
    if (restMatches(p)) return static_cast<std::size_t>(p - h);
    if (takeLo)
      pLo = FindByte(pLo + 1, lo, end);
    else
      pHi = FindByte(pHi + 1, hi, end);
  }
  return npos;
}

// Case-insensitive "contains" for rule texts and addresses.
bool ContainsText(std::string_view haystack, std::string_view needle) {
  return FindText(haystack, needle) != npos;
}

// Case-insensitive "starts with" for header names.
bool StartsWithText(std::string_view haystack, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0 || n > haystack.size()) return false;
  const auto& t = UpperTable();
  const unsigned char* h = Bytes(haystack);
  const unsigned char* nd = Bytes(needle);
  for (std::size_t i = 0; i < n; ++i)
    if (t[h[i]] != t[nd[i]]) return false;
  return true;
}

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
std::optional<std::string> ExtractBracketedIp(std::string_view line) {
  // Positions here are 1-based like the scan they describe: s is the first
  // digit after the latest opening bracket, 0 while none has been seen. A
  // dropped candidate leaves s where it is.
  std::size_t s = 0;
  for (std::size_t p = 2; p <= line.size(); ++p) {
    const char c = line[p - 1];
    const char prev = line[p - 2];
    if (IsDigit(c) && (prev == '(' || prev == '[')) {
      s = p;
      continue;
    }
    if ((c == ')' || c == ']') && IsDigit(prev)) {
      const std::size_t first = s == 0 ? 1 : s;
      const std::string_view candidate = line.substr(first - 1, p - first);
      if (!candidate.empty() && IsDigitsAndDots(candidate)) return std::string(candidate);
    }
  }
  return std::nullopt;
}

// Lists the relay addresses of a header for the Received-line tests.
std::string CollectReceivedIps(const std::vector<std::string>& lines, bool allLines) {
  std::string result;
  for (const std::string& line : lines) {
    if (!StartsWithText(line, "Received: from ")) continue;
    if (auto ip = ExtractBracketedIp(line)) {
      result += *ip;
      result += ',';
    }
    if (!allLines) break;
  }
  if (!result.empty() && result.back() == ',') result.pop_back();
  return result;
}

// Checks that a text begins with a dotted quad.
IpAddressCheck IsValidIpAddress(std::string_view text) {
  std::size_t n = 0;
  int dots = 0;
  while (n < text.size() && (IsDigit(text[n]) || text[n] == '.')) {
    if (text[n] == '.') ++dots;
    ++n;
  }
  IpAddressCheck r;
  r.cleaned = std::string(text.substr(0, n));
  if (dots != 3) return r;
  // Only digits and dots are left, so a part is a number exactly when it is
  // not empty.
  const std::string_view c = r.cleaned;
  r.valid = c.front() != '.' && c.back() != '.' && c.find("..") == npos;
  return r;
}

// Reads an address or a wildcard pattern into four octets.
IpPatternParse ParseIpPattern(std::string_view text) {
  IpPatternParse r;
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
  if (text.empty() || (text[0] != '*' && !IsDigit(text[0]))) return std::nullopt;
  std::size_t cut = 1;
  while (cut < text.size() && (text[cut] == '*' || text[cut] == '.' || IsDigit(text[cut]))) ++cut;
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
IpCompareResult CompareIpPatterns(std::string_view a, std::string_view b) {
  IpCompareResult r;
  const IpPatternParse pa = ParseIpPattern(a);
  const IpPatternParse pb = ParseIpPattern(b);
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
  const WildcardExpansion x = ExpandWildcardName(name);
  const WildcardExpansion y = ExpandWildcardName(pattern);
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
