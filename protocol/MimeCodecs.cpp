#include "MimeCodecs.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/AsciiText.h"

namespace pelmo {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Hex digit value, or -1. Both cases are accepted: RFC 2045 §6.7 asks for
// upper case but says a robust decoder should take lower case too.
constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  return t;
}
constexpr std::array<int8_t, 256> kHex = MakeHexTable();

int HexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

constexpr char kHexUpper[] = "0123456789ABCDEF";

void AppendEscape(std::string& out, unsigned char byte) {
  const char esc[3] = {'=', kHexUpper[byte >> 4], kHexUpper[byte & 0xF]};
  out.append(esc, 3);
}

// True when text[i] starts a valid "=XX" escape (text[i] is '=').
bool IsEscapeAt(std::string_view text, size_t i) {
  return i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Scans eight bytes at a time: most mail text is ASCII, and this check sits
// in front of every conversion.
bool IsAscii(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) return false;
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p)
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else {
    // Only BMP code points reach here (the Windows-1252 table).
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  }
}

// Length of the well-formed UTF-8 sequence at p (Unicode 15 table 3-7:
// no overlongs, no surrogates, nothing above U+10FFFF), or 0 when the bytes
// there are not one. When 0, *subpart is the length of the maximal subpart
// (the longest prefix that could still have been the start of a valid
// sequence, at least 1), which is what one U+FFFD replaces.
size_t Utf8SequenceLength(const unsigned char* p, size_t n, size_t* subpart) {
  const unsigned char b0 = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;        // overlong
    else if (b0 == 0xED) hi = 0x9F;   // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;        // overlong
    else if (b0 == 0xF4) hi = 0x8F;   // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < len && i < n; ++i) {
    const unsigned char b = p[i];
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (i == len) return len;
  *subpart = i;
  return 0;
}

// Copies valid UTF-8 and replaces each maximal ill-formed subpart with one
// U+FFFD (the Unicode "best practice" also followed by the WHATWG decoder).
void AppendSanitizedUtf8(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0, runStart = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t subpart = 0;
    const size_t len = Utf8SequenceLength(p + i, n - i, &subpart);
    if (len) {
      i += len;
      continue;
    }
    out.append(bytes.data() + runStart, i - runStart);
    out += kReplacement;
    i += subpart;
    runStart = i;
  }
  out.append(bytes.data() + runStart, n - runStart);
}

// Windows-1252 0x80-0x9F. The five holes (0x81, 0x8D, 0x8F, 0x90, 0x9D) map
// to the C1 controls of the same value, as the WHATWG index does, so every
// byte has a character and Latin-1 text with real C1 bytes survives.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  size_t runStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) continue;
    out.append(bytes.data() + runStart, i - runStart);
    AppendUtf8(out, b < 0xA0 ? kCp1252High[b - 0x80] : b);
    runStart = i + 1;
  }
  out.append(bytes.data() + runStart, bytes.size() - runStart);
  return out;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendSanitizedUtf8(out, bytes);
  return out;
}

// How a charset label is decoded.
enum class TDecoder { Utf8, Cp1252, Auto, Iconv };

struct TCharset {
  TDecoder decoder;
  std::string iconvName;  // for TDecoder::Iconv
};

// Trims, lower-cases, drops quotes and an RFC 2231 §5 "*language" suffix,
// then resolves the aliases that real mail uses, including the labels that
// habitually lie about the bytes.
TCharset ResolveCharset(std::string_view label) {
  std::string name;
  name.reserve(label.size());
  for (char c : label) {
    if (c == '"' || c == '\'') continue;
    if (c == '*') break;
    name += AsciiLowerChar(c);
  }
  const size_t first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {TDecoder::Auto, {}};
  name = name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);

  if (name == "utf-8" || name == "utf8") return {TDecoder::Utf8, {}};
  // Latin-1 and ASCII labels: mail from Windows machines puts cp1252 bytes
  // under both, and the C1 range of real Latin-1 is never text (HTML5 makes
  // the same call).
  static constexpr std::string_view kCp1252Labels[] = {
      "windows-1252", "cp1252",        "x-cp1252",   "iso-8859-1", "iso8859-1",
      "iso_8859-1",   "iso_8859-1:1987", "latin1",   "latin-1",    "l1",
      "cp819",        "ibm819",        "iso-ir-100", "csisolatin1", "us-ascii",
      "ascii",        "us",            "ansi_x3.4-1968", "iso646-us", "csascii"};
  for (auto l : kCp1252Labels)
    if (name == l) return {TDecoder::Cp1252, {}};
  if (name == "x-unknown" || name == "unknown-8bit" || name == "unknown" || name == "x-user-defined")
    return {TDecoder::Auto, {}};
  // Supersets that decode what the narrower label's senders really send.
  if (name == "ks_c_5601-1987" || name == "ks_c_5601" || name == "ksc5601" || name == "euc-kr" ||
      name == "windows-949" || name == "cp949")
    return {TDecoder::Iconv, "CP949"};
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936" || name == "euc-cn" ||
      name == "gb18030" || name == "csgb2312")
    return {TDecoder::Iconv, "GB18030"};
  // glibc's SHIFT_JIS turns 0x5C and 0x7E into U+00A5 and U+203E; senders
  // mean the Windows code page, which keeps them (as HTML5 decodes it).
  if (name == "shift_jis" || name == "shift-jis" || name == "sjis" || name == "x-sjis" ||
      name == "ms_kanji" || name == "csshiftjis" || name == "windows-31j" || name == "ms932")
    return {TDecoder::Iconv, "CP932"};
  if (name == "big5") return {TDecoder::Iconv, "BIG5-HKSCS"};
  // RFC 1556 "-i"/"-e" mark the text direction, not a different code page.
  if (name == "iso-8859-8-i" || name == "iso-8859-8-e") return {TDecoder::Iconv, "ISO-8859-8"};
  if (name == "iso-8859-6-i" || name == "iso-8859-6-e") return {TDecoder::Iconv, "ISO-8859-6"};
  if (name == "x-mac-roman" || name == "mac") return {TDecoder::Iconv, "MACINTOSH"};
  if (name == "tis-620" || name == "iso-8859-11") return {TDecoder::Iconv, "CP874"};
  // Same story as Latin-1: the C1 range is the Windows code page's.
  if (name == "iso-8859-9" || name == "latin5") return {TDecoder::Iconv, "CP1254"};
  // Only plain names go to iconv: glibc reads "//" and "," as conversion
  // options, and a label is never longer than this.
  if (name.size() > 40) return {TDecoder::Auto, {}};
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                    c == '.' || c == ':' || c == '+';
    if (!ok) return {TDecoder::Auto, {}};
  }
  return {TDecoder::Iconv, name};
}

// iconv descriptors are not thread-safe and costly to open, so each thread
// keeps its own, per charset name.
class TIconvCache {
 public:
  struct TEntry {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    // Decodes every ASCII byte to itself, so pure ASCII input needs no
    // conversion. False for UTF-7, UTF-16, ISO-2022-*, HZ, EBCDIC...
    bool asciiCompatible = false;
  };

  TIconvCache() = default;
  TIconvCache(const TIconvCache&) = delete;
  TIconvCache& operator=(const TIconvCache&) = delete;
  ~TIconvCache() { Clear(); }

  // Nullptr when iconv does not know the charset.
  const TEntry* Get(const std::string& name) {
    if (auto it = entries_.find(name); it != entries_.end())
      return it->second.cd == reinterpret_cast<iconv_t>(-1) ? nullptr : &it->second;
    // Labels come from mail; a stream of invented names must not grow the
    // cache without bound.
    if (entries_.size() >= 64) Clear();
    TEntry e;
    e.cd = iconv_open("UTF-8", name.c_str());
    if (e.cd != reinterpret_cast<iconv_t>(-1)) e.asciiCompatible = MapsAsciiToItself(e.cd);
    auto& stored = entries_.emplace(name, e).first->second;
    return stored.cd == reinterpret_cast<iconv_t>(-1) ? nullptr : &stored;
  }

 private:
  // Decodes each probe and compares. Single bytes alone do not show a
  // stateful charset (glibc's ISO-2022-JP passes a stray ESC through), so
  // the probes include the shifts of ISO-2022-JP/KR/CN, UTF-7 and HZ.
  static bool MapsAsciiToItself(iconv_t cd) {
    char allAscii[128];
    for (int i = 0; i < 128; ++i) allAscii[i] = static_cast<char>(i);
    const std::string_view probes[] = {
        std::string_view(allAscii, sizeof allAscii),
        "\x1b$B!!\x1b(B",
        "\x1b$)C\x0e!!\x0f",
        "\x1b$)A\x0e!!\x0f",
        "+AGE-",
        "~{!!~}",
    };
    for (std::string_view probe : probes)
      if (!DecodesToItself(cd, probe)) return false;
    return true;
  }

  static bool DecodesToItself(iconv_t cd, std::string_view probe) {
    char result[128 * 4 + 16];
    char* in = const_cast<char*>(probe.data());
    size_t inLeft = probe.size();
    char* out = result;
    size_t outLeft = sizeof result;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    const bool flushed = iconv(cd, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return rc != static_cast<size_t>(-1) && flushed && inLeft == 0 &&
           std::string_view(result, static_cast<size_t>(out - result)) == probe;
  }

  void Clear() {
    for (auto& [name, e] : entries_)
      if (e.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(e.cd);
    entries_.clear();
  }

  std::unordered_map<std::string, TEntry> entries_;
};

TIconvCache& ThreadIconvCache() {
  thread_local TIconvCache cache;
  return cache;
}

// Converts piecewise: a byte iconv rejects becomes U+FFFD and is skipped, an
// incomplete sequence at the end becomes one U+FFFD.
std::string IconvToUtf8(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  size_t used = 0;
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  bool flushing = false;
  for (;;) {
    if (out.size() - used < 16) out.resize(out.size() * 2);
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                               : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    used = static_cast<size_t>(outPtr - out.data());
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // emit whatever a stateful decoder still holds
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) break;
    out.resize(std::max(out.size(), used + 16));
    std::memcpy(out.data() + used, kReplacement, 3);
    used += 3;
    if (errno == EILSEQ && inLeft > 0) {
      ++in;
      --inLeft;
    } else {
      // EINVAL: the input ends inside a sequence.
      inLeft = 0;
      flushing = true;
    }
  }
  out.resize(used);
  // glibc may pass through what UTF-8 cannot hold (UCS-4 above U+10FFFF,
  // lone UTF-16 surrogates in some decoders); the promise is valid UTF-8.
  if (!IsValidUtf8(out)) return SanitizeUtf8(out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// RFC 2045 §6.8 Base64 Content-Transfer-Encoding

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kBase64Skip = -1;
constexpr int8_t kBase64Pad = -2;

constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kBase64Skip;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  t['='] = kBase64Pad;
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

}  // namespace

std::string DecodeBase64(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  uint32_t acc = 0;
  int held = 0;  // sextets in acc
  while (i < n) {
    // Whole groups of four alphabet characters, the bulk of any body: a
    // negative table entry in any of them sets the sign bit of the OR.
    if (held == 0) {
      while (i + 4 <= n) {
        const int a = kBase64[src[i]], b = kBase64[src[i + 1]], c = kBase64[src[i + 2]],
                  d = kBase64[src[i + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
        dst += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const int v = kBase64[src[i++]];
    if (v == kBase64Pad) break;
    if (v == kBase64Skip) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      dst[0] = static_cast<unsigned char>(acc >> 16);
      dst[1] = static_cast<unsigned char>(acc >> 8);
      dst[2] = static_cast<unsigned char>(acc);
      dst += 3;
      held = 0;
      acc = 0;
    }
  }
  // A short last group: two sextets hold one whole byte, three hold two, a
  // lone sextet holds none.
  if (held == 2) {
    *dst++ = static_cast<unsigned char>(acc >> 4);
  } else if (held == 3) {
    *dst++ = static_cast<unsigned char>(acc >> 10);
    *dst++ = static_cast<unsigned char>(acc >> 2);
  }
  out.resize(static_cast<size_t>(dst - reinterpret_cast<unsigned char*>(out.data())));
  return out;
}

std::string EncodeBase64(std::string_view bytes, size_t lineLength) {
  const size_t chars = (bytes.size() + 2) / 3 * 4;
  const size_t breaks = (lineLength > 0 && chars > 0) ? (chars - 1) / lineLength : 0;
  std::string out;
  out.resize(chars + 2 * breaks);
  char* dst = out.data();
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t column = 0;
  auto put = [&](char c) {
    if (lineLength > 0 && column == lineLength) {
      *dst++ = '\r';
      *dst++ = '\n';
      column = 0;
    }
    *dst++ = c;
    ++column;
  };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(src[i]) << 16) | (uint32_t(src[i + 1]) << 8) | src[i + 2];
    put(kBase64Alphabet[v >> 18]);
    put(kBase64Alphabet[(v >> 12) & 0x3F]);
    put(kBase64Alphabet[(v >> 6) & 0x3F]);
    put(kBase64Alphabet[v & 0x3F]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = (uint32_t(src[i]) << 16) | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0);
    put(kBase64Alphabet[v >> 18]);
    put(kBase64Alphabet[(v >> 12) & 0x3F]);
    put(rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=');
    put('=');
  }
  return out;
}

// ---------------------------------------------------------------------------
// RFC 2045 §6.7 Quoted-Printable Content-Transfer-Encoding

namespace {

// Decodes "=XX" escapes in one line's text (no line breaks in it); any other
// "=" is kept as written.
void AppendUnescaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(text.data() + i, text.size() - i);
      break;
    }
    out.append(text.data() + i, eq - i);
    if (IsEscapeAt(text, eq)) {
      out += static_cast<char>(HexValue(text[eq + 1]) * 16 + HexValue(text[eq + 2]));
      i = eq + 3;
    } else {
      out += '=';
      i = eq + 1;
    }
  }
}

}  // namespace

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool hardBreak = end != std::string_view::npos;
    if (!hardBreak) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = hardBreak ? end + 1 : text.size();
    if (hardBreak && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Rule 3: blanks at the end of an encoded line were added in transport.
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    // Rule 5: a final "=" is a soft line break. That holds for the last line
    // of the input too, where it only ends the data.
    if (!line.empty() && line.back() == '=') {
      line.remove_suffix(1);
      AppendUnescaped(out, line);
      continue;
    }
    AppendUnescaped(out, line);
    if (hardBreak) out += "\r\n";
  }
  return out;
}

// Lines of at most 76 characters. A CR LF pair in the input is a hard line
// break; a lone CR or LF is escaped (=0D, =0A) so that the decoder, which
// reads a bare LF as a line break and writes CR LF, gives back the same
// bytes. A blank or tab that would end a line (before a hard break or at the
// end of the data) is escaped, because decoders drop trailing blanks; one
// before a soft break is safe, as the "=" follows it. "=", control
// characters, DEL and 8-bit bytes are escaped; a leading "." is left to the
// store's dot-stuffing.
std::string EncodeQuotedPrintable(std::string_view bytes) {
  constexpr size_t kMaxLine = 76;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8 + 16);
  size_t column = 0;
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\r' && i + 1 < n && bytes[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    const bool endsLine = i + 1 == n || (bytes[i + 1] == '\r' && i + 2 < n && bytes[i + 2] == '\n');
    bool literal = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !endsLine);
    const size_t width = literal ? 1 : 3;
    // The last token of a line may use column 76; any other leaves room for
    // the soft-break "=".
    const size_t limit = endsLine ? kMaxLine : kMaxLine - 1;
    if (column + width > limit) {
      out += "=\r\n";
      column = 0;
    }
    if (literal)
      out += static_cast<char>(b);
    else
      AppendEscape(out, b);
    column += width;
  }
  return out;
}

// RFC 2047 §4.2 "Q" encoding.
std::string DecodeQEncoding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';  // always 0x20, whatever the charset (§4.2 rule 2)
    } else if (c == '=' && IsEscapeAt(text, i)) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// RFC 2047 §5 (3): the characters a "Q" encoded word may hold as they are in
// any place, a phrase included.
bool IsQLiteral(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
         c == '+' || c == '-' || c == '/';
}

// Bytes of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// A word that can stand in a header as written: printable ASCII that does
// not look like the start of an encoded word.
bool IsPlainWord(std::string_view word) {
  for (const char c : word)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  return word.find("=?") == std::string_view::npos;
}

}  // namespace

// RFC 2047 §4.2 and §5 (3).
std::string EncodeWord(std::string_view utf8, size_t maxWordLength) {
  constexpr std::string_view kOpen = "=?UTF-8?Q?";
  constexpr std::string_view kClose = "?=";
  const size_t room = std::max<size_t>(maxWordLength, kOpen.size() + kClose.size() + 12) - kOpen.size() - kClose.size();
  std::string out;
  std::string word;
  size_t i = 0;
  while (i < utf8.size()) {
    // One character at a time, so that no word splits one.
    const size_t length = std::min(Utf8SequenceLength(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    std::string encoded;
    for (size_t k = i; k < i + length; ++k) {
      const auto b = static_cast<unsigned char>(utf8[k]);
      if (b == ' ')
        encoded += '_';
      else if (IsQLiteral(b))
        encoded += static_cast<char>(b);
      else
        AppendEscape(encoded, b);
    }
    if (!word.empty() && word.size() + encoded.size() > room) {
      if (!out.empty()) out += ' ';
      out.append(kOpen).append(word).append(kClose);
      word.clear();
    }
    word += encoded;
    i += length;
  }
  if (!word.empty() || out.empty()) {
    if (!out.empty()) out += ' ';
    out.append(kOpen).append(word).append(kClose);
  }
  return out;
}

// RFC 2047 §5 (1): each run of words that cannot stand as written becomes
// encoded words, the blanks inside the run with it (blanks between two
// encoded words are dropped on reading); every other byte stays.
std::string EncodeEncodedWords(std::string_view utf8, size_t maxWordLength) {
  struct TWord {
    size_t Begin, End;
    bool Plain;
  };
  std::vector<TWord> words;
  for (size_t i = 0; i < utf8.size();) {
    if (utf8[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = utf8.find(' ', i);
    if (end == std::string_view::npos) end = utf8.size();
    words.push_back({i, end, IsPlainWord(utf8.substr(i, end - i))});
    i = end;
  }
  std::string out;
  size_t done = 0;  // bytes of utf8 written
  for (size_t w = 0; w < words.size(); ++w) {
    if (words[w].Plain) continue;
    size_t last = w;
    while (last + 1 < words.size() && !words[last + 1].Plain) ++last;
    out.append(utf8.substr(done, words[w].Begin - done));
    out += EncodeWord(utf8.substr(words[w].Begin, words[last].End - words[w].Begin), maxWordLength);
    done = words[last].End;
    w = last;
  }
  out.append(utf8.substr(done));
  return out;
}

// ---------------------------------------------------------------------------
// Character sets

std::string ConvertToUtf8(std::string_view bytes, std::string_view charset) {
  const TCharset cs = ResolveCharset(charset);
  const bool ascii = IsAscii(bytes);
  switch (cs.decoder) {
    case TDecoder::Utf8:
      if (ascii || IsValidUtf8(bytes)) return std::string(bytes);
      return SanitizeUtf8(bytes);
    case TDecoder::Cp1252:
      if (ascii) return std::string(bytes);
      return Cp1252ToUtf8(bytes);
    case TDecoder::Auto:
      if (ascii || IsValidUtf8(bytes)) return std::string(bytes);
      return Cp1252ToUtf8(bytes);
    case TDecoder::Iconv:
      break;
  }
  const TIconvCache::TEntry* entry = ThreadIconvCache().Get(cs.iconvName);
  if (!entry) {
    if (ascii || IsValidUtf8(bytes)) return std::string(bytes);
    return Cp1252ToUtf8(bytes);
  }
  if (ascii && entry->asciiCompatible) return std::string(bytes);
  return IconvToUtf8(entry->cd, bytes);
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // Skip ASCII runs a word at a time.
      while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    size_t subpart = 0;
    const size_t len = Utf8SequenceLength(p + i, n - i, &subpart);
    if (!len) return false;
    i += len;
  }
  return true;
}

}  // namespace pelmo
