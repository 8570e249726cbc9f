#pragma once
// A message text prepared once for every rule that is tested against it:
// split into lines, the header's logical lines joined, the markup-stripped
// body and the attachment names made on first use. Rules then only search.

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
  // Lines split at CR LF, LF or CR.
  const std::vector<std::string_view>& Lines() const { return lines_; }
  // Index of the first empty line, or Lines().size() when there is none.
  size_t HeaderEnd() const { return headerEnd_; }
  bool HasBody() const { return headerEnd_ < lines_.size(); }
  size_t BodyStart() const { return headerEnd_ + 1; }

  // Header lines that start with "Subject:", reduced to ASCII letters and
  // blanks; indexes are physical line numbers.
  const std::vector<std::pair<size_t, std::string>>& SubjectLetters() const;
  // The bracketed address of each logical line that starts with "Received:".
  const std::vector<std::string>& ReceivedLineIps() const;
  // The file names taken from the line after each
  // "Content-Disposition: attachment;" line that holds "filename=".
  const std::vector<std::string>& AttachmentNames() const;

  // The text from the body start to the end, as one piece (line breaks
  // included); searching it finds what a line-by-line search finds when the
  // needle holds no line break.
  std::string_view BodyText() const;
  // The same for the text with its markup removed, body start counted in the
  // changed text's lines.
  std::string_view StrippedBodyText() const;
  // All lines of the markup-stripped text.
  std::vector<std::string> StrippedLines() const;

 private:
  std::string_view text_;
  std::vector<std::string_view> lines_;
  size_t headerEnd_ = 0;
  size_t bodyOffset_ = 0;  // byte offset of the body start in text_
  mutable std::optional<std::vector<std::pair<size_t, std::string>>> subjects_;
  mutable std::optional<std::vector<std::string>> receivedIps_;
  mutable std::optional<std::vector<std::string>> attachments_;
  mutable std::optional<std::string> stripped_;
  mutable size_t strippedBodyOffset_ = 0;
};

// Removes markup the way the body rules' second search does: while the first
// "<" comes before the first ">", delete from it through that ">".
std::string StripMarkup(std::string_view text);

}  // namespace pelmo
