// Fuzzes the message parser as the store and the fetch use it: header-only
// and whole, raw and decoded, from plain text and from the stored form.
// Checks that the stored form is a fixed point: saving what was loaded from
// a stored text gives that text back.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/MailMessage.h"

using namespace pelmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (const bool headersOnly : {true, false}) {
    TMailMessage raw;
    raw.RawMode = true;
    raw.LoadFromStoredText(bytes, headersOnly);
    const std::string stored = raw.SaveToStoredText();
    TMailMessage again;
    again.RawMode = true;
    again.LoadFromStoredText(stored, headersOnly);
    if (again.SaveToStoredText() != stored) std::abort();

    TMailMessage decoded;
    decoded.Parse(bytes, headersOnly);
    decoded.Subject();
    decoded.From();
    decoded.To();
    decoded.Date();
    decoded.ContentType();
    decoded.SaveToStoredText();
    decoded.Lines();
  }
  return 0;
}
