// Fuzzes the header field readers with the whole input as a field value.
// Besides crashes and undefined behaviour it checks what every result must
// satisfy: decoded text is UTF-8, a well-formed mailbox survives being
// written and read again, and a date survives being written and read again.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AsciiText.h"
#include "protocol/HeaderFields.h"
#include "protocol/MimeCodecs.h"

using namespace pelmo;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsAtext(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

// RFC 5322 §3.2.3 dot-atom-text.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s)
    if (c != '.' && !IsAtext(c)) return false;
  return true;
}

bool IsWellFormedAddress(std::string_view a) {
  const size_t at = a.find('@');
  return at != std::string_view::npos && IsDotAtom(a.substr(0, at)) && IsDotAtom(a.substr(at + 1));
}

bool IsLowerAscii(std::string_view s) { return AsciiLower(s) == s; }

void CheckDateRoundTrip(std::int64_t seconds, int zone) {
  const std::string text = FormatMailDate(seconds, zone);
  const auto back = ParseMailDate(text);
  Check(back.has_value());
  Check(back->UnixSeconds == seconds);
  Check(back->ZoneMinutes == zone);
}

void CheckStructured(const TContentType& ct) {
  Check(IsLowerAscii(ct.Type) && IsLowerAscii(ct.Subtype));
  std::vector<std::string> seen;
  for (const TMimeParameter& p : ct.Parameters) {
    Check(!p.Name.empty() && IsLowerAscii(p.Name));
    // The boundary is kept as written; every other value is decoded text.
    if (p.Name != "boundary") Check(IsValidUtf8(p.Value));
    for (const std::string& name : seen) Check(name != p.Name);
    seen.push_back(p.Name);
    Check(ct.Param(p.Name) == p.Value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string unfolded = UnfoldHeaderValue(bytes);
  Check(unfolded.size() <= bytes.size());
  if (bytes.find('\n') == std::string_view::npos) Check(unfolded == bytes);

  const std::string decoded = DecodeEncodedWords(bytes);
  Check(IsValidUtf8(decoded));
  if (bytes.find("=?") == std::string_view::npos && IsValidUtf8(bytes)) Check(decoded == bytes);

  for (const TMailAddress& a : ParseAddressList(bytes)) {
    Check(!a.Name.empty() || !a.Address.empty());
    Check(IsValidUtf8(a.Name));
    Check(a.Name.find_first_of("\r\n") == std::string::npos);
    if (!IsWellFormedAddress(a.Address) || a.Name.find("=?") != std::string::npos) continue;
    const auto back = ParseAddressList(FormatAddress(a));
    Check(back.size() == 1);
    Check(back[0].Name == a.Name && back[0].Address == a.Address);
  }

  if (const auto date = ParseMailDate(bytes)) CheckDateRoundTrip(date->UnixSeconds, date->ZoneMinutes);
  // A moment and zone taken from the input's first bytes, kept between
  // 1900-01-02 and 9999-12-30 (the years a Date field can hold).
  if (size >= 10) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, data, 8);
    const std::int64_t first = -2208902400;  // 1900-01-02 00:00:00 UTC
    const std::int64_t last = 253402128000;  // 9999-12-30 00:00:00 UTC
    const std::int64_t seconds = first + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(last - first));
    const int zone = static_cast<int>((data[8] | (data[9] << 8)) % (2 * 1439 + 1)) - 1439;
    CheckDateRoundTrip(seconds, zone);
  }

  const TContentType ct = ParseContentType(bytes);
  CheckStructured(ct);
  Check(ct.Type.empty() == ct.Subtype.empty());
  const TContentType cd = ParseContentDisposition(bytes);
  CheckStructured(cd);
  Check(cd.Subtype.empty());
  return 0;
}
