#include "TextSearch.h"

#include <array>
#include <cstring>

#include "platform/UpperCase.h"

namespace pelmo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// For every byte, the bytes that fold to the same capital. In Windows-1252
// each capital has at most one small letter, so two candidates suffice and
// the search can look for the needle's first byte with memchr; a table that
// ever folded three bytes together falls back to a plain table scan.
struct TFoldVariants {
  std::array<unsigned char, 256> lo{};
  std::array<unsigned char, 256> hi{};
  std::array<bool, 256> many{};
};

TFoldVariants BuildFoldVariants() {
  const auto& t = UpperTable();
  TFoldVariants f;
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

const TFoldVariants& Variants() {
  static const TFoldVariants variants = BuildFoldVariants();
  return variants;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

const unsigned char* FindByte(const unsigned char* from, unsigned char b,
                              const unsigned char* end) {
  return static_cast<const unsigned char*>(std::memchr(from, b, static_cast<std::size_t>(end - from)));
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

  const TFoldVariants& v = Variants();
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

}  // namespace pelmo
