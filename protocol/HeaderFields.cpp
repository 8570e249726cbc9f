/*
 * Helpers for header field values: trimming linear space, scanning possibly nested comments, and
 * removing the line breaks of folded lines.
 */
#include "HeaderFields.h"

#include "protocol/HeaderSyntax.h"

namespace pelmo {

namespace header_syntax {

std::string_view TrimLinearSpace(std::string_view text) {
  while (!text.empty() && IsLinearSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsLinearSpace(text.back())) text.remove_suffix(1);
  return text;
}

size_t ScanComment(std::string_view s, size_t pos, std::string* content) {
  int depth = 0;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    // A backslash as the last character is treated as an ordinary character; otherwise the escaped
    // character is copied without its backslash.
    if (c == '\\' && i + 1 < s.size()) {
      ++i;
      if (content && depth > 0) *content += s[i];
      continue;
    }
    if (c == '(') {
      // Only the outermost parentheses are left out of the content; nested ones are copied.
      if (depth++ == 0) continue;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
    if (content && c != '\r' && c != '\n') *content += c;
  }
  return npos;
}

}  // namespace header_syntax

// RFC 5322 §2.2.3 unfolding.
std::string UnfoldHeaderValue(std::string_view value) {
  using header_syntax::IsBlank;
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Skipping CR here and LF on the loop step turns "a\r\n b" into "a b"; a line break at the
    // very end stays.
    if (value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && IsBlank(value[i + 2])) {
      ++i;
      continue;
    }
    if (value[i] == '\n' && i + 1 < value.size() && IsBlank(value[i + 1])) continue;
    out += value[i];
  }
  return out;
}

}  // namespace pelmo
