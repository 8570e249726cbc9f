/*
 * Writes, trims and reads back the activity log file. WriteEntry checks a text against the
 * switches of one options snapshot, stamps it with the time, appends it under mutex_ and then
 * fires OnChange outside the lock. LogText, AccountLogText, DailySummary and AccountSummary all
 * read through ReadLinesNewestFirst, which makes sure the file exists, reads it whole under the
 * same lock and reverses it. They then pick lines apart with LogField and ActionOf, and the
 * summaries tally keys with Count. TrimLog rewrites the file without its oldest dated lines, also
 * under the lock and with writing_ raised.
 */
#include "TolvarLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/DateTime.h"
#include "platform/FileDescriptor.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/ScopeExit.h"
#include "platform/TextLines.h"
#include "platform/TextSearch.h"
#include "store/LogLines.h"

namespace pelmo {

namespace {

// The actions a summary counts, in the order it lists them.
constexpr TLogAction kSummaryActions[] = {TLogAction::Accepted,   TLogAction::Ok,        TLogAction::Quarantined,
                                          TLogAction::Trashed,    TLogAction::Queued,    TLogAction::Rejected,
                                          TLogAction::Redirected, TLogAction::Error,     TLogAction::AutoReply,
                                          TLogAction::Mailbot,    TLogAction::AddFilter};

// Counts keys in order of first appearance.
void Count(std::vector<TSummaryRec>& recs, const std::string& key) {
  // A linear scan keeps records in the order their keys first occur; DailySummary reads newest
  // first, so the newest day's records come first.
  for (auto& r : recs)
    if (r.Key == key) {
      ++r.Count;
      return;
    }
  recs.push_back({key, 1});
}

void DropFinalCrLf(std::string& text) {
  // Every summary record ends in CR LF; only the last is taken off, so records are separated but
  // nothing trails.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
}

}  // namespace

std::string LogField(int number, std::string_view line) {
  int field = 1;
  size_t start = 0;
  // i runs one past the end so that the end of the line closes the last field as a separator
  // would. Example: "a b\tc" gives field 1 "a", 2 "b", 3 "c", and 4 "". "a\t\tb" gives an empty
  // field 2.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t' || line[i] == ' ') {
      if (field == number) return std::string(line.substr(start, i - start));
      ++field;
      start = i + 1;
    }
  }
  return std::string();
}

std::string ActionOf(std::string_view line) {
  // In "dd mmm yyyy hh:nn:ss" TAB account TAB action, fields 1 to 4 are the date and time. The
  // first of field 5 or 6 that equals a summary action word exactly is returned. A line with
  // neither gives "", which the summaries count as a key of its own.
  for (const int n : {5, 6}) {
    const std::string f = LogField(n, line);
    for (const TLogAction action : kSummaryActions)
      if (f == LogActionWord(action)) return f;
  }
  return std::string();
}

std::string LogFailureText(std::string text) {
  // The search resumes at the blank just written, which cannot start a CR LF. Example:
  // "a\r\nb\r\n" becomes "a b ". A lone CR or LF is left as it is.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.replace(at, 2, " ");
  return text;
}

TTolvarLog::TTolvarLog(std::string fileName) : fileName_(std::move(fileName)) {}

std::string TTolvarLog::LogFileName() const {
  // O_CREAT without O_TRUNC keeps the content of a file that another writer created between the
  // check and the open; mode 0600 leaves a new file to its owner only.
  if (!FileExists(fileName_)) {
    // Made empty when missing, so that a caller can always open the file.
    const TFileDescriptor created(::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  return fileName_;
}

void TTolvarLog::WriteEntry(const std::string& text) {
  // One snapshot serves the whole call, so a SetOptions made meanwhile cannot mix old and new
  // switches.
  const auto options = Options();
  // Ok is let through by the LogAccepted switch, as Accepted is, and AddFilter by LogAutoAdd.
  const struct {
    TLogAction action;
    bool on;
  } words[] = {{TLogAction::Accepted, options->LogAccepted},     {TLogAction::Ok, options->LogAccepted},
               {TLogAction::Trashed, options->LogTrashed},       {TLogAction::Quarantined, options->LogQuarantined},
               {TLogAction::Rejected, options->LogRejected},     {TLogAction::Redirected, options->LogRedirected},
               {TLogAction::Queued, options->LogQueued},         {TLogAction::Error, options->LogError},
               {TLogAction::AutoReply, options->LogAutoReply},   {TLogAction::Mailbot, options->LogMailbot},
               {TLogAction::AddFilter, options->LogAutoAdd}};
  // A word counts from the second character on: the first is the start of
  // the account name, not an action.
  const std::string_view rest = text.size() > 1 ? std::string_view(text).substr(1) : std::string_view();
  // The match is a substring anywhere in rest, so an action word inside the details also lets the
  // line through. A text with no enabled word touches neither the file nor OnChange.
  const bool wanted =
      std::any_of(std::begin(words), std::end(words), [&](const auto& w) { return w.on && ContainsText(rest, LogActionWord(w.action)); });
  if (!wanted) return;

  // The time is taken before the lock, so it is the moment of the call, not of the append.
  std::string line = FormatLogTime(Now()) + "\t" + text + "\r\n";
  {
    std::lock_guard lock(mutex_);
    // doneWriting lowers writing_ when the block ends, by return or by exception, so Writing()
    // reports only an append in progress.
    writing_ = true;
    const TScopeExit doneWriting([this] { writing_ = false; });
    // A line that does not fit (a full disk) is cut back off whole, so no
    // half line is glued to the next one.
    AppendToFile(fileName_, line);
  }
  // OnChange runs after the lock is released, so a handler can read the log through LogText and
  // the like without blocking on the non-recursive mutex_.
  if (OnChange) OnChange(*this);
}

std::vector<std::string> TTolvarLog::ReadLinesNewestFirst() const {
  // Called outside the lock only to make sure the file exists; its result is not used.
  LogFileName();
  std::lock_guard lock(mutex_);
  auto bytes = ReadFileBytes(fileName_);
  // When ReadFileBytes gives nothing, the result is an empty list rather than an error.
  std::vector<std::string> lines = bytes ? SplitLines(*bytes) : std::vector<std::string>{};
  // The file holds the oldest line first; reversing it gives the newest first.
  std::reverse(lines.begin(), lines.end());
  return lines;
}

std::string TTolvarLog::LogText() const { return JoinLines(ReadLinesNewestFirst()); }

std::string TTolvarLog::AccountLogText(const std::string& name) const {
  std::vector<std::string> kept;
  for (auto& line : ReadLinesNewestFirst())
    if (LogField(5, line) == name) kept.push_back(std::move(line));
  return JoinLines(kept);
}

std::string TTolvarLog::DailySummary() const {
  std::vector<TSummaryRec> recs;
  for (const auto& line : ReadLinesNewestFirst())
    Count(recs, LogField(1, line) + " " + LogField(2, line) + " " + LogField(3, line) + " " + ActionOf(line));
  std::string out;
  for (const auto& r : recs)
    out += LogField(1, r.Key) + " " + LogField(2, r.Key) + " " + LogField(3, r.Key) + "\t" + LogField(4, r.Key) +
           "\t" + std::to_string(r.Count) + "\r\n";
  DropFinalCrLf(out);
  return out;
}

std::string TTolvarLog::AccountSummary() const {
  std::vector<TSummaryRec> recs;
  // The key is "account action"; sorting the whole string groups each account's actions together.
  for (const auto& line : ReadLinesNewestFirst()) Count(recs, LogField(5, line) + " " + ActionOf(line));
  // An empty log gives "", with no Totals block.
  if (recs.empty()) return std::string();
  std::sort(recs.begin(), recs.end(), [](const TSummaryRec& a, const TSummaryRec& b) { return a.Key < b.Key; });

  std::vector<TSummaryRec> totals;
  std::int64_t grand = 0;
  std::string out;
  for (const auto& r : recs) {
    // The account and the action are split at the key's first blank, so field 2 is the action.
    const std::string action = LogField(2, r.Key);
    auto it = std::find_if(totals.begin(), totals.end(), [&](const TSummaryRec& t) { return t.Key == action; });
    if (it == totals.end())
      totals.push_back({action, r.Count});
    else
      it->Count += r.Count;
    grand += r.Count;
    out += LogField(1, r.Key) + "\t" + action + "\t" + std::to_string(r.Count) + "\r\n";
  }
  out += "\r\nTotals";
  for (const auto& t : totals) {
    char pct[32];
    // Each share is the action's count over all counted lines, to one decimal: 1 of 3 gives
    // "33.3%". grand is at least 1 here, because recs is not empty.
    std::snprintf(pct, sizeof pct, "%3.1f%%", grand ? t.Count * 100.0 / static_cast<double>(grand) : 0.0);
    out += "\t" + t.Key + "\t" + std::to_string(t.Count) + " (" + pct + ")\r\n";
  }
  DropFinalCrLf(out);
  return out;
}

void TTolvarLog::TrimLog() {
  // A TrimDays below 1 turns trimming off.
  const std::int32_t trimDays = Options()->TrimDays;
  if (trimDays < 1 || !FileExists(fileName_)) return;
  std::lock_guard lock(mutex_);
  writing_ = true;
  const TScopeExit doneWriting([this] { writing_ = false; });

  auto bytes = ReadFileBytes(fileName_);
  if (!bytes) return;
  const std::vector<std::string> lines = SplitLines(*bytes);
  const TDateParts today = DecodeDateTime(Now());
  // Dates are compared as day numbers, so month and year boundaries need no special handling.
  const std::int64_t todayDays = DaysFromCivil(today.year, today.month, today.day);

  size_t first = 0;
  for (; first < lines.size(); ++first) {
    const std::string_view line = lines[first];
    // The fixed positions follow "dd mmm yyyy": the day at 0 to 1, the month name at 3 to 5, the
    // year at 7 to 10. A non-number reads as 0, so it counts as no date.
    const std::int32_t day = line.size() >= 2 ? StrToIntDef(line.substr(0, 2), 0) : 0;
    const int month = line.size() >= 6 ? MonthFromName(line.substr(3, 3)) : 0;
    const std::int32_t year = line.size() >= 11 ? StrToIntDef(line.substr(7, 4), 0) : 0;
    if (day <= 0 || month == 0 || year <= 0) break;  // no date: trimming stops here
    const bool valid = day <= DaysInMonth(year, month);
    // An impossible date counts as older than any limit.
    if (valid && todayDays - DaysFromCivil(year, month, day) <= trimDays) break;
  }
  // When nothing is old enough, the file is left untouched.
  if (first == 0) return;
  // The lines from the first kept one on replace the file through WriteFileAtomic, while the lock
  // still blocks appends.
  WriteFileAtomic(fileName_, JoinLines(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end())));
}

}  // namespace pelmo
