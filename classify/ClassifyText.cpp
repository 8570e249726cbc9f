#include "ClassifyText.h"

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

bool IsFoldedLine(std::string_view line) { return !line.empty() && (line.front() == '\t' || line.front() == ' '); }

}  // namespace

std::string StripMarkup(std::string_view text) {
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
    pos = z + 1;
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

TClassifyText::TClassifyText(std::string_view text) : text_(text), lines_(SplitLineViews(text)) {
  headerEnd_ = 0;
  while (headerEnd_ < lines_.size() && !lines_[headerEnd_].empty()) ++headerEnd_;
  bodyOffset_ = BodyStart() < lines_.size() ? static_cast<size_t>(lines_[BodyStart()].data() - text_.data())
                                            : text_.size();
}

const std::vector<std::pair<size_t, std::string>>& TClassifyText::SubjectLetters() const {
  if (subjects_) return *subjects_;
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < headerEnd_; ++i) {
    if (!StartsWithText(lines_[i], "Subject:")) continue;
    std::string letters;
    for (const char c : lines_[i])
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
  for (size_t i = 0; i < headerEnd_; ++i) {
    if (!StartsWithText(lines_[i], "Received:")) continue;
    joined.assign(lines_[i]);
    for (size_t k = i + 1; k < headerEnd_ && IsFoldedLine(lines_[k]); ++k) {
      joined += ' ';
      joined.append(lines_[k].substr(1));
    }
    if (auto ip = ExtractBracketedIp(joined)) out.push_back(std::move(*ip));
  }
  receivedIps_ = std::move(out);
  return *receivedIps_;
}

const std::vector<std::string>& TClassifyText::AttachmentNames() const {
  if (attachments_) return *attachments_;
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < lines_.size(); ++i) {
    if (!StartsWithText(lines_[i], "Content-Disposition: attachment;")) continue;
    std::string_view name = lines_[i + 1];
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

std::string_view TClassifyText::BodyText() const { return text_.substr(bodyOffset_); }

std::string_view TClassifyText::StrippedBodyText() const {
  if (!stripped_) {
    stripped_ = StripMarkup(text_);
    strippedBodyOffset_ = OffsetOfLine(*stripped_, BodyStart());
  }
  return std::string_view(*stripped_).substr(strippedBodyOffset_);
}

std::vector<std::string> TClassifyText::StrippedLines() const {
  StrippedBodyText();
  std::vector<std::string> out;
  for (const auto line : SplitLineViews(*stripped_)) out.emplace_back(line);
  return out;
}

}  // namespace pelmo
