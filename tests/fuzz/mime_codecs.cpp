// Fuzzes the transfer-encoding and charset codecs: encoders must round-trip
// any bytes, decoders must survive any text, and charset conversion must
// give valid UTF-8 whatever the label says.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/MimeCodecs.h"

using namespace pelmo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A plain code-point decoder to hold IsValidUtf8 against.
bool ReferenceValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) len = 1, cp = b;
    else if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

constexpr const char* kCharsets[] = {
    "utf-8",      "windows-1252", "iso-8859-1", "us-ascii",    "",          "unknown-8bit",
    "shift_jis",  "euc-jp",       "iso-2022-jp", "iso-2022-kr", "gb2312",   "big5",
    "ks_c_5601-1987", "koi8-r",   "utf-7",       "utf-16",      "utf-16le", "ucs-4",
    "utf-32be",   "ibm037",       "iso-8859-15", "tis-620",     "x-mac-roman"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Encoders: any bytes come back unchanged.
  const size_t lineLength = size > 0 ? data[0] % 80 : 76;
  Check(DecodeBase64(EncodeBase64(bytes, lineLength)) == bytes);
  Check(DecodeQuotedPrintable(EncodeQuotedPrintable(bytes)) == bytes);

  // Decoders: junk in, bounded output out.
  Check(DecodeBase64(bytes).size() <= size / 4 * 3 + 2);
  Check(DecodeQEncoding(bytes).size() <= size);
  size_t lineFeeds = 0;
  for (char c : bytes) lineFeeds += c == '\n';
  Check(DecodeQuotedPrintable(bytes).size() <= size + lineFeeds);

  // UTF-8 validity against the reference, and the UTF-8 path keeps valid
  // text as it is.
  const bool valid = IsValidUtf8(bytes);
  Check(valid == ReferenceValidUtf8(bytes));
  Check(IsValidUtf8(ConvertToUtf8(bytes, "utf-8")));
  if (valid) {
    Check(ConvertToUtf8(bytes, "utf-8") == bytes);
    Check(ConvertToUtf8(bytes, "x-unknown") == bytes);
  }

  // Charsets: the first byte picks a known label or takes the next bytes as
  // a label of their own.
  if (size > 0) {
    const size_t pick = data[0];
    constexpr size_t kKnown = sizeof kCharsets / sizeof kCharsets[0];
    std::string_view label, text = bytes.substr(1);
    if (pick < kKnown * 8) {
      label = kCharsets[pick % kKnown];
    } else {
      const size_t labelLength = std::min<size_t>(pick % 24, text.size());
      label = text.substr(0, labelLength);
      text = text.substr(labelLength);
    }
    Check(IsValidUtf8(ConvertToUtf8(text, label)));
  }
  return 0;
}
