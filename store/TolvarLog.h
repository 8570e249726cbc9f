#pragma once
// The activity log: one CR LF line per message disposition or account
// action, "dd mmm yyyy hh:nn:ss" TAB account TAB action " - " details,
// appended oldest first, trimmed by age, and read back for the log views and
// the daily and per-account summaries.
//
// Appends, trims and views take one lock, so a view never sees half a line
// and a trim never drops a line appended meanwhile.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Published.h"
#include "store/LogOptions.h"

namespace pelmo {

struct TSummaryRec {
  std::string Key;
  std::int32_t Count = 0;
};

class TTolvarLog {
 public:
  explicit TTolvarLog(std::string fileName);

  // Which actions are written, and how long lines are kept: a snapshot,
  // which each write and each trim takes once. Set from any thread; a write
  // or trim under way keeps the options it began with.
  std::shared_ptr<const TLogOptions> Options() const { return options_.Current(); }
  void SetOptions(TLogOptions options) { options_.Publish(std::move(options)); }

  // The log file's path; creates the file empty when it is missing.
  std::string LogFileName() const;

  // Appends "date TAB text" when an action word whose option is on occurs
  // in the text at its second character or later (case ignored). Fires
  // OnChange after a line was written. Throws TFileError naming the system's
  // reason when the file cannot be written; a line that was written only in
  // part is taken off again.
  void WriteEntry(const std::string& text);

  // All lines, newest first, each followed by CR LF.
  std::string LogText() const;
  // The lines whose account field equals the name exactly, newest first.
  std::string AccountLogText(const std::string& name) const;
  // "dd mmm yyyy" TAB action TAB count per day and action, newest day first.
  std::string DailySummary() const;
  // account TAB action TAB count, sorted, then the totals per action with
  // their share of all lines.
  std::string AccountSummary() const;
  // Removes the leading lines older than TrimDays days; stops at the first
  // line that is recent enough or has no readable date.
  void TrimLog();

  bool Writing() const { return writing_; }

  // Notification after each line written; set it before other threads log.
  std::function<void(TTolvarLog&)> OnChange;

 private:
  std::vector<std::string> ReadLinesNewestFirst() const;

  const std::string fileName_;
  TPublished<TLogOptions> options_;
  mutable std::mutex mutex_;
  std::atomic<bool> writing_{false};
};

// A field of a log line, cut at every TAB and every blank (each separator
// on its own, so two in a row give an empty field), numbered from 1; ""
// beyond the last.
std::string LogField(int number, std::string_view line);

// The action word of a log line (field 5 or else field 6, exact), or "".
std::string ActionOf(std::string_view line);

// A failure text as log lines carry it: every CR LF becomes one blank.
std::string LogFailureText(std::string text);

}  // namespace pelmo
