#pragma once
// A message text prepared once for every rule that is tested against it:
// the header split into lines; all lines, the markup-stripped body and the
// attachment names made on first use. Rules then only search.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmo {

class TClassifyText {
 public:
  // Keeps a view of the text: the text must outlive this object.
  explicit TClassifyText(std::string_view text);

  std::string_view Text() const { return text_; }
  // Lines split at CR LF, LF or CR (split on first use).
  const std::vector<std::string_view>& Lines() const;
  // The lines before the first empty line: the first HeaderEnd() of Lines().
  const std::vector<std::string_view>& HeaderLines() const { return headerLines_; }
  // Index of the first empty line, or Lines().size() when there is none.
  size_t HeaderEnd() const { return headerLines_.size(); }
  bool HasBody() const { return hasBody_; }
  size_t BodyStart() const { return HeaderEnd() + 1; }

  // Header lines that start with "Subject:", reduced to ASCII letters and
  // blanks; indexes are physical line numbers.
  const std::vector<std::pair<size_t, std::string>>& SubjectLetters() const;
  // The bracketed address of each logical line that starts with "Received:".
  const std::vector<std::string>& ReceivedLineIps() const;
  // The file names taken from the line after each
  // "Content-Disposition: attachment;" line that holds "filename=".
  const std::vector<std::string>& AttachmentNames() const;

  // The lines, header and body, that start with prefix (compared as
  // StartsWithText does), in text order; what Lines() would give, found
  // without splitting the text.
  std::vector<std::string_view> LinesStartingWith(std::string_view prefix) const;

  // The text from the body start to the end, as one piece (line breaks
  // included); searching it finds what a line-by-line search finds when the
  // needle holds no line break.
  std::string_view BodyText() const;
  // The same for the text with its markup removed, body start counted in the
  // changed text's lines.
  std::string_view StrippedBodyText() const;
  // The points in StrippedBodyText() where markup was removed, ascending,
  // each strictly inside it (0 < point < size).
  const std::vector<size_t>& StrippedBodyCuts() const;
  // All lines of the markup-stripped text.
  std::vector<std::string> StrippedLines() const;

 private:
  std::string_view text_;
  std::vector<std::string_view> headerLines_;
  mutable std::optional<std::vector<std::string_view>> lines_;
  bool hasBody_ = false;
  size_t bodyOffset_ = 0;  // byte offset of the body start in text_
  mutable std::optional<std::vector<std::pair<size_t, std::string>>> subjects_;
  mutable std::optional<std::vector<std::string>> receivedIps_;
  mutable std::optional<std::vector<std::string>> attachments_;
  mutable std::optional<std::string> stripped_;
  mutable size_t strippedBodyOffset_ = 0;
  mutable std::vector<size_t> strippedBodyCuts_;
};

// Removes markup the way the body rules' second search does: while the first
// "<" comes before the first ">", delete from it through that ">". With
// cuts, the positions in the result where something was removed are
// appended to it (ascending; a position once for adjacent removals).
std::string StripMarkup(std::string_view text, std::vector<size_t>* cuts = nullptr);

}  // namespace pelmo
