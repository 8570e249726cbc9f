#include "ClassifyText.h"

#include <algorithm>

#include "classify/HeaderAnalysis.h"
#include "platform/AsciiText.h"
#include "platform/TextLines.h"
#include "platform/TextSearch.h"

namespace pelmo {

namespace {

// Byte offset where line number `line` starts in text (line breaks CR LF,
// LF or CR), or text.size() when the text has fewer lines.
size_t OffsetOfLine(std::string_view text, size_t line) {
  size_t i = 0;
  for (size_t n = 0; n < line; ++n) {
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    if (i >= text.size()) return text.size();
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
  }
  return std::min(i, text.size());
}

// Where the line after the one that holds position pos starts, or
// text.size().
size_t NextLineStart(std::string_view text, size_t pos) {
  pos = std::min(text.find_first_of("\r\n", pos), text.size());
  if (pos < text.size() && text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
  return std::min(pos + 1, text.size());
}

// The line that starts at position start.
std::string_view LineAt(std::string_view text, size_t start) {
  return text.substr(start, std::min(text.find_first_of("\r\n", start), text.size()) - start);
}

bool IsFoldedLine(std::string_view line) { return !line.empty() && (line.front() == '\t' || line.front() == ' '); }

}  // namespace

std::string StripMarkup(std::string_view text, std::vector<size_t>* cuts) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t a = text.find('<', pos);
    const size_t z = text.find('>', pos);
    // Everything before the first "<" and the first ">" stays; once a ">"
    // comes first (or either is missing), the rest stays as it is.
    if (a == std::string_view::npos || z == std::string_view::npos || a > z) break;
    out.append(text, pos, a - pos);
    if (cuts && (cuts->empty() || cuts->back() != out.size())) cuts->push_back(out.size());
    pos = z + 1;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

TClassifyText::TClassifyText(std::string_view text) : text_(text) {
  // Only the header is split now: most questions are about the header, and
  // splitting a long body costs as much as searching it.
  size_t pos = 0;
  while (pos < text_.size() && text_[pos] != '\r' && text_[pos] != '\n') pos = NextLineStart(text_, pos);
  headerLines_ = SplitLineViews(text_.substr(0, pos));
  hasBody_ = pos < text_.size();
  bodyOffset_ = hasBody_ ? NextLineStart(text_, pos) : text_.size();
}

const std::vector<std::string_view>& TClassifyText::Lines() const {
  if (!lines_) lines_ = SplitLineViews(text_);
  return *lines_;
}

const std::vector<std::pair<size_t, std::string>>& TClassifyText::SubjectLetters() const {
  if (subjects_) return *subjects_;
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < headerLines_.size(); ++i) {
    if (!StartsWithText(headerLines_[i], "Subject:")) continue;
    std::string letters;
    for (const char c : headerLines_[i])
      if (c == ' ' || IsAsciiAlpha(c)) letters += c;
    out.emplace_back(i, std::move(letters));
  }
  subjects_ = std::move(out);
  return *subjects_;
}

const std::vector<std::string>& TClassifyText::ReceivedLineIps() const {
  if (receivedIps_) return *receivedIps_;
  std::vector<std::string> out;
  // Only a line that starts a header can start with "Received:" (a folded
  // line starts with a blank), and the joined line starts with it exactly
  // when the physical line does, since the name holds no blank. Joining
  // just those lines keeps a header of thousands of folded lines linear.
  std::string joined;
  const auto& lines = headerLines_;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWithText(lines[i], "Received:")) continue;
    joined.assign(lines[i]);
    for (size_t k = i + 1; k < lines.size() && IsFoldedLine(lines[k]); ++k) {
      joined += ' ';
      joined.append(lines[k].substr(1));
    }
    if (auto ip = ExtractBracketedIp(joined)) out.push_back(std::move(*ip));
  }
  receivedIps_ = std::move(out);
  return *receivedIps_;
}

const std::vector<std::string>& TClassifyText::AttachmentNames() const {
  if (attachments_) return *attachments_;
  std::vector<std::string> out;
  for (const auto line : LinesStartingWith("Content-Disposition: attachment;")) {
    const size_t next = NextLineStart(text_, static_cast<size_t>(line.data() - text_.data()) + line.size());
    if (next >= text_.size()) continue;  // the last line
    std::string_view name = LineAt(text_, next);
    if (!ContainsText(name, "filename=")) continue;
    // The whole next line is the name unless quotes say otherwise.
    if (const size_t q = name.find('"'); q != std::string_view::npos) {
      name.remove_prefix(q + 1);
      name = name.substr(0, name.find('"'));
    }
    out.emplace_back(name);
  }
  attachments_ = std::move(out);
  return *attachments_;
}

std::vector<std::string_view> TClassifyText::LinesStartingWith(std::string_view prefix) const {
  std::vector<std::string_view> out;
  if (prefix.empty() || prefix.find_first_of("\r\n") != std::string_view::npos) return out;
  // Found by searching rather than by splitting the text: the search is for
  // the prefix from its first byte that is no letter (rarer in text than a
  // letter, and absent from base64 when it is no digit, '+' or '/'), then
  // the rest is compared and the match must start a line.
  size_t skip = 0;
  while (skip < prefix.size() && IsAsciiAlpha(prefix[skip])) ++skip;
  if (skip == prefix.size()) skip = 0;
  const std::string_view head = prefix.substr(0, skip), tail = prefix.substr(skip);
  for (size_t from = skip; from < text_.size();) {
    const size_t hit = FindText(text_.substr(from), tail);
    if (hit == std::string_view::npos) break;
    const size_t start = from + hit - skip;
    from += hit + 1;
    if (start > 0 && text_[start - 1] != '\r' && text_[start - 1] != '\n') continue;
    if (!head.empty() && !StartsWithText(text_.substr(start), head)) continue;
    out.push_back(LineAt(text_, start));
  }
  return out;
}

std::string_view TClassifyText::BodyText() const { return text_.substr(bodyOffset_); }

std::string_view TClassifyText::StrippedBodyText() const {
  if (!stripped_) {
    std::vector<size_t> cuts;
    stripped_ = StripMarkup(text_, &cuts);
    strippedBodyOffset_ = OffsetOfLine(*stripped_, BodyStart());
    const size_t size = stripped_->size() - strippedBodyOffset_;
    for (const size_t cut : cuts)
      if (cut > strippedBodyOffset_ && cut - strippedBodyOffset_ < size)
        strippedBodyCuts_.push_back(cut - strippedBodyOffset_);
  }
  return std::string_view(*stripped_).substr(strippedBodyOffset_);
}

const std::vector<size_t>& TClassifyText::StrippedBodyCuts() const {
  StrippedBodyText();
  return strippedBodyCuts_;
}

std::vector<std::string> TClassifyText::StrippedLines() const {
  StrippedBodyText();
  std::vector<std::string> out;
  for (const auto line : SplitLineViews(*stripped_)) out.emplace_back(line);
  return out;
}

}  // namespace pelmo
