/*
 * Splits byte text into lines through one scanner, ForEachLine, which reports each line as an
 * offset and length, so SplitLines and SplitLineViews give the same lines as copies or as views;
 * SplitMessageLines instead picks one separator for the whole text.
 */
#include "TextLines.h"

namespace pelmo {

namespace {

// Calls line(start, length) for each line of text, split at CR LF, LF or a
// lone CR; a line end at the very end adds no empty line.
template <class F>
void ForEachLine(std::string_view text, F&& line) {
  size_t start = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      line(start, i - start);
      // CR LF counts as one line end: the LF is skipped so it does not close an empty line, e.g.
      // "a\r\nb" gives "a" and "b", not "a", "", "b".
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  // Text after the last line end is the final line; when the text ends in a line end, start equals
  // n and no empty line is added.
  if (start < n) line(start, n - start);
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](size_t start, size_t length) { lines.emplace_back(text.substr(start, length)); });
  return lines;
}

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 48 + 1);
  ForEachLine(text, [&](size_t start, size_t length) { lines.push_back(text.substr(start, length)); });
  return lines;
}

std::vector<std::string_view> SplitMessageLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::string_view sep = "\r\n";
  // CR LF wins if it occurs anywhere, else LF, else CR; text with no line end at all gives one
  // line, and empty text gives none.
  if (text.find(sep) == std::string_view::npos) sep = text.find('\n') != std::string_view::npos ? "\n" : "\r";
  lines.reserve(text.size() / 40 + 1);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + sep.size();
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 2;
  std::string out;
  out.reserve(total);
  for (const auto& l : lines) {
    out += l;
    out += kCrLf;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

}  // namespace pelmo
