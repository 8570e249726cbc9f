/*
 * Converts mailbot entries to and from the text of mailbot.ini. FormatMailbotFile writes each
 * entry as a header, one text line and its file lines, and ParseMailbotFile rebuilds entries from
 * such lines. Names and file paths only have their line breaks turned into blanks, while the text
 * goes through EscapeMailbotText and back through UnescapeMailbotText.
 */
#include "MailbotRecord.h"

#include "platform/AsciiText.h"
#include "platform/TextLines.h"

namespace pelmo {

namespace {

// Names and paths are single lines in the file.
std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

std::string EscapeMailbotText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r' || c == '\n') {
      // A CR LF pair counts as one break, and a lone CR or LF as one too, so "a", CR LF, "b", CR,
      // "c" becomes a\nb\nc with literal backslashes.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeMailbotText(std::string_view stored) {
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] == '\\' && i + 1 < stored.size()) {
      if (stored[i + 1] == 'n') {
        // Every stored break comes back as kCrLf, whatever break the text held before escaping.
        out += kCrLf;
        ++i;
        continue;
      }
      if (stored[i + 1] == '\\') {
        out += '\\';
        ++i;
        continue;
      }
    }
    out += stored[i];  // any other backslash stands for itself
  }
  return out;
}

std::string FormatMailbotFile(const std::vector<TMailbotRecord>& mailbots) {
  std::vector<std::string> lines;
  for (const auto& m : mailbots) {
    lines.push_back("[" + OneLine(m.name) + "]");
    lines.push_back("text=" + EscapeMailbotText(m.text));
    for (const auto& f : m.files) lines.push_back("file=" + OneLine(f));
  }
  return JoinLines(lines);
}

std::vector<TMailbotRecord> ParseMailbotFile(std::string_view bytes) {
  std::vector<TMailbotRecord> out;
  for (const auto& line : SplitLines(bytes)) {
    if (!line.empty() && line.front() == '[') {
      std::string_view name(line);
      name.remove_prefix(1);
      // The name runs to the last "]", so "[a]b]" gives "a]b"; with no "]" the name is the rest of
      // the line.
      const size_t close = name.rfind(']');
      if (close != std::string_view::npos) name = name.substr(0, close);
      out.push_back({std::string(name), {}, {}});
    } else if (!out.empty()) {
      if (StartsWithAscii(line, "text="))
        out.back().text = UnescapeMailbotText(std::string_view(line).substr(5));
      else if (StartsWithAscii(line, "file="))
        out.back().files.push_back(line.substr(5));
    }
  }
  return out;
}

}  // namespace pelmo
