#pragma once
// The lexical pieces the header field grammars share: blanks, comments and
// the shape of an RFC 2047 encoded word, which the address reader needs to
// keep such a word in one piece. Internal to the protocol library; callers
// use HeaderFields.h.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::header_syntax {

inline constexpr size_t npos = std::string_view::npos;

inline constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline constexpr bool IsLinearSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Blanks, tabs and line ends removed at both ends.
std::string_view TrimLinearSpace(std::string_view text);

// RFC 5322 §3.2.2 comment starting at s[pos] == '(': nested comments and
// quoted-pairs. Returns the index past the closing ")", or npos when the
// comment is never closed. The content (pairs unescaped, nested parentheses
// kept, CR and LF dropped) goes to *content when given.
size_t ScanComment(std::string_view s, size_t pos, std::string* content);

struct TEncodedWord {
  std::string_view charset;  // the language suffix removed
  char encoding = 'Q';       // 'B' or 'Q'
  std::string_view text;
  size_t end = 0;  // index just past the closing "?="
};

// RFC 2047 §2 encoded-word at s[pos], or nothing when what starts there is
// not a well-formed one.
std::optional<TEncodedWord> MatchEncodedWord(std::string_view s, size_t pos);

}  // namespace pelmo::header_syntax
