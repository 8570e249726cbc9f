#include "TolvarFilterItem.h"

#include "classify/ClassifyText.h"
#include "classify/HeaderAnalysis.h"
#include "classify/TolvarFilters.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "platform/TextSearch.h"

namespace pelmo {

namespace {

// Field n (from 1) of a filter-file line: skip n-1 '",' pairs, take up to
// the next pair's quote, drop the first and the last character. A line with
// fewer fields repeats its last one.
std::string_view LineField(std::string_view line, int n) {
  for (int k = 1; k < n; ++k) {
    const size_t pair = line.find("\",");
    if (pair != std::string_view::npos) line.remove_prefix(pair + 2);
  }
  const size_t pair = line.find("\",");
  std::string_view field = pair == std::string_view::npos ? line : line.substr(0, pair + 1);
  if (field.size() < 2) return std::string_view();
  return field.substr(1, field.size() - 2);
}

// Section prefixes of the header rules.
std::string_view SectionPrefix(TFilterSection s) {
  switch (s) {
    case TFilterSection::From: return "From:";
    case TFilterSection::To: return "To:";
    case TFilterSection::CC: return "CC:";
    case TFilterSection::Subject: return "Subject:";
    case TFilterSection::Received: return "Received:";
    case TFilterSection::ReplyTo: return "Reply-To:";
    default: return std::string_view();
  }
}

// A needle without line breaks is found in a multi-line text exactly where a
// line-by-line search finds it; one with a line break is in no line at all.
bool ContainsInLines(std::string_view text, std::string_view needle) {
  if (needle.find_first_of("\r\n") != std::string_view::npos) return false;
  return ContainsText(text, needle);
}

bool IsFoldedLine(std::string_view line) { return !line.empty() && (line.front() == '\t' || line.front() == ' '); }

// Header line i with the folded lines that follow it, each joined as one
// blank and the line without its first character; at most `limit` bytes are
// joined. The result views the line itself when nothing is joined, else
// `buffer`.
std::string_view LogicalLine(const std::vector<std::string_view>& lines, size_t end, size_t i, std::string& buffer,
                             size_t limit = std::string::npos) {
  if (i + 1 >= end || !IsFoldedLine(lines[i + 1]) || lines[i].size() >= limit) return lines[i];
  buffer.assign(lines[i]);
  for (size_t k = i + 1; k < end && IsFoldedLine(lines[k]) && buffer.size() < limit; ++k) {
    buffer += ' ';
    buffer.append(lines[k].substr(1));
  }
  return buffer;
}

}  // namespace

TFilterAction FilterActionFromName(std::string_view name) {
  for (size_t i = 0; i < kFilterActionNames.size(); ++i)
    if (kFilterActionNames[i] == name) return static_cast<TFilterAction>(i);
  return TFilterAction::None;
}

TFilterSection FilterSectionFromName(std::string_view name) {
  for (size_t i = 0; i < kFilterSectionNames.size(); ++i)
    if (kFilterSectionNames[i] == name) return static_cast<TFilterSection>(i);
  return TFilterSection::None;
}

void TTolvarFilterItem::Assign(const TTolvarFilterItem& other) {
  if (this == &other) return;
  Owner = other.Owner;
  Description = other.Description;
  Action = other.Action;
  Section = other.Section;
  SearchText = other.SearchText;
  Active = other.Active;
  Count = other.Count.load();
  Deleted = other.Deleted;
  lastUsed_ = other.LastUsed();
}

std::string TTolvarFilterItem::FormatLine() const {
  return "\"" + Description + "\",\"" + std::string(FilterActionName(Action)) + "\",\"" +
         std::string(FilterSectionName(Section)) + "\",\"" + SearchText + "\",\"" + (Active ? "1" : "0") + "\"";
}

bool TTolvarFilterItem::ParseLine(std::string_view line) {
  // Two different defaults tell a number from none: every 32-bit value,
  // the lowest included, is a number.
  const std::string_view field = LineField(line, 5);
  const std::int32_t active = StrToIntDef(field, 0);
  if (active == 0 && StrToIntDef(field, 1) != 0) return false;
  Description = std::string(LineField(line, 1));
  Action = FilterActionFromName(LineField(line, 2));
  Section = FilterSectionFromName(LineField(line, 3));
  SearchText = std::string(LineField(line, 4));
  Active = active != 0;
  return true;
}

std::string TTolvarFilterItem::LastUsed() const {
  if (!Owner) return lastUsed_;
  std::lock_guard lock(Owner->StatsMutex());
  return lastUsed_;
}

void TTolvarFilterItem::SetLastUsed(std::string date) {
  if (!Owner) {
    lastUsed_ = std::move(date);
    return;
  }
  std::lock_guard lock(Owner->StatsMutex());
  lastUsed_ = std::move(date);
}

void TTolvarFilterItem::NoteMatch() {
  ++Count;
  SetLastUsed(FormatLogTime(Now()).substr(0, 11));
}

bool TTolvarFilterItem::MatchesMessage(const std::string& accountName, std::string_view text, const TLogWriter& log) {
  const TClassifyText prepared(text);
  return MatchesMessage(accountName, prepared, log);
}

bool TTolvarFilterItem::MatchesMessage(const std::string& accountName, const TClassifyText& text,
                                       const TLogWriter& log) {
  if (!Test(text)) return false;
  NoteMessageMatch(accountName, text, log);
  return true;
}

void TTolvarFilterItem::NoteMessageMatch(const std::string& accountName, const TClassifyText& text,
                                         const TLogWriter& log) {
  NoteMatch();
  if (Section == TFilterSection::Body && Owner && Owner->Options()->AutoAddReceived) {
    // The addresses of the text as the match saw it: after the markup
    // was stripped when the second search decided.
    const bool plain = text.HasBody() && ContainsInLines(text.BodyText(), SearchText);
    std::vector<std::string> lines;
    if (plain) {
      for (const auto l : text.Lines()) lines.emplace_back(l);
    } else {
      lines = text.StrippedLines();
    }
    for (const auto& ip : SplitAddressList(CollectReceivedIps(lines, true))) {
      if (Owner->AddRuleIfAbsent(ip, TFilterAction::Reject, TFilterSection::ReceivedIp) && log)
        log(accountName + "\tAddFilter - (" + ip + ") ");
    }
  }
}

bool TTolvarFilterItem::Test(const TClassifyText& text) const {
  // An empty search text finds nothing in any section: read as an IP
  // pattern it would be all wildcards, and as a file name it would equal an
  // empty quoted name, so a blank rule would reject whole streams of mail.
  if (Section != TFilterSection::None && SearchText.empty()) return false;
  switch (Section) {
    case TFilterSection::None:
      return true;

    case TFilterSection::HeaderPresent:
      for (size_t i = 0; i < text.HeaderEnd(); ++i)
        if (StartsWithText(text.HeaderLines()[i], SearchText)) return true;
      return false;

    case TFilterSection::Body:
      if (!text.HasBody()) return false;
      return ContainsInLines(text.BodyText(), SearchText) || ContainsInLines(text.StrippedBodyText(), SearchText);

    case TFilterSection::Attachment:
      for (const auto& name : text.AttachmentNames())
        if (MatchWildcardName(name, SearchText)) return true;
      return false;

    case TFilterSection::ReceivedIp:
      for (const auto& ip : text.ReceivedLineIps())
        if (CompareIpPatterns(SearchText, ip).match) return true;
      return false;

    default:
      break;
  }
  // The other header sections: the logical line (the line joined with the
  // folded lines after it) must start with the section's prefix (any line
  // for Present In Any Header) and contain the search text, header name
  // included. Every line, a folded one too, has a logical line of its own,
  // but joining each of them would cost the square of a long folded header;
  // what they can add is worked out below instead.
  const bool anyHeader = Section == TFilterSection::AnyHeader;
  const std::string_view prefix = SectionPrefix(Section);
  if (!anyHeader && prefix.empty()) return false;
  const auto& lines = text.HeaderLines();
  const size_t end = text.HeaderEnd();
  std::string buffer;
  for (size_t i = 0; i < end; ++i) {
    // A prefix holds no blank, so the joined line starts with it exactly
    // when the physical line does; a folded line never does.
    if (anyHeader ? (i > 0 && IsFoldedLine(lines[i])) : !StartsWithText(lines[i], prefix)) continue;
    if (ContainsText(LogicalLine(lines, end, i, buffer), SearchText)) return true;
  }
  if (anyHeader) {
    // A folded line's own logical line is the tail of the one it belongs
    // to, except that it keeps its first character where the joined line
    // has a blank. So it adds a match only at its very start, and only when
    // that character is a TAB.
    for (size_t i = 1; i < end; ++i) {
      if (!IsFoldedLine(lines[i]) || lines[i].front() == ' ') continue;
      if (!StartsWithText(lines[i].substr(0, 1), std::string_view(SearchText).substr(0, 1))) break;
      if (StartsWithText(LogicalLine(lines, end, i, buffer, SearchText.size()), SearchText)) return true;
    }
  }
  // A subject written with dots or digits between its letters gets a second
  // chance on its letters alone.
  if (Section == TFilterSection::Subject)
    for (const auto& [index, letters] : text.SubjectLetters())
      if (ContainsText(letters, SearchText)) return true;
  return false;
}

}  // namespace pelmo
