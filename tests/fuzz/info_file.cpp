// Fuzzes the account files read from disk: options.ini lines (read and
// write rules), mailbot.ini and the stored password form.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/InfoFiles.h"
#include "engine/MailbotRecord.h"
#include "engine/TolvarAccount.h"
#include "platform/TextLines.h"

using namespace pelmo;

namespace {

std::string WithCrLfBreaks(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto lines = SplitLines(bytes);
  std::string value;
  FindInfoValue(lines, "options", "name", value);
  // After a write the key reads back as written, once.
  const std::string written = "v" + std::string(bytes.substr(0, 8));
  SetInfoValue(lines, "options", "name", written);
  std::string back;
  if (!FindInfoValue(lines, "options", "name", back)) std::abort();
  std::string expected = written;
  for (char& c : expected)
    if (c == '\r' || c == '\n') c = ' ';
  if (back != expected) std::abort();

  // mailbot.ini: parse, write, parse again gives the same entries.
  const auto bots = ParseMailbotFile(bytes);
  const auto again = ParseMailbotFile(FormatMailbotFile(bots));
  if (again.size() != bots.size()) std::abort();
  for (size_t i = 0; i < bots.size(); ++i) {
    if (again[i].text != bots[i].text || again[i].files.size() != bots[i].files.size()) std::abort();
  }
  // Every kind of line break comes back as CR LF, everything else as it was.
  if (UnescapeMailbotText(EscapeMailbotText(bytes)) != WithCrLfBreaks(bytes)) std::abort();

  // Stored passwords: whatever is stored decodes without harm, and a
  // password survives scrambling.
  UnscramblePassword(bytes);
  if (UnscramblePassword(ScramblePassword(bytes)) != bytes) std::abort();
  return 0;
}
