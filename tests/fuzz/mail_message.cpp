// Fuzzes the message parser as the store and the fetch use it: header-only
// and whole, from plain text and from the stored form. Checks that the
// stored form is a fixed point (saving what was loaded from a stored text
// gives that text back), that a parse keeps every line, and that the MIME
// view and its decoding take any input.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/TextLines.h"
#include "protocol/MailMessage.h"
#include "protocol/TransferForm.h"

using namespace pelmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (const bool headersOnly : {true, false}) {
    TMailMessage loaded;
    loaded.LoadFromStoredText(bytes, headersOnly);
    const std::string stored = loaded.SaveToStoredText();
    TMailMessage again;
    again.LoadFromStoredText(stored, headersOnly);
    if (again.SaveToStoredText() != stored) std::abort();

    TMailMessage parsed;
    parsed.Parse(bytes, headersOnly);
    parsed.Subject();
    parsed.From();
    parsed.To();
    parsed.Date();
    parsed.ContentType();
    // A whole text loses nothing: its stored form is the text's, with the
    // empty line after the header added when the text has none.
    if (!headersOnly) {
      const auto lines = SplitMessageLines(bytes);
      std::string expected = ToTransferForm(bytes);
      if (std::find(lines.begin(), lines.end(), std::string_view()) == lines.end())
        expected.insert(expected.size() - kTransferEnd.size(), "\r\n");
      if (parsed.SaveToStoredText() != expected) std::abort();
    }
    parsed.Lines();
    parsed.Preamble();
    for (const auto& part : parsed.Parts()) {
      part.DecodedBytes();
      part.TextLines();
    }
  }
  return 0;
}
