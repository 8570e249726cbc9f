#pragma once
// An account as the mail actions see it: its folders, its judgement, and
// where its lines go. The actions sit below the engine; the engine's account
// implements this, so the actions never learn about the engine, its events,
// its busy flag or its other accounts.

#include <cstdint>
#include <string>
#include <string_view>

#include "classify/Classifier.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

class TActionAccount {
 public:
  virtual ~TActionAccount() = default;

  // The name that the account's log and status lines carry.
  virtual const std::string& AccountName() const = 0;

  virtual TTolvarMessageCollection& Inbox() = 0;
  virtual TTolvarMessageCollection& Quarantine() = 0;
  virtual TTolvarMessageCollection& Trash() = 0;
  virtual TTolvarMessageCollection& Queue() = 0;

  // Judges a message: the header block with the size the server reported,
  // or a whole stored text with its length; bodyOnly applies the body rules
  // alone.
  virtual TVerdict ClassifyMessage(std::string_view text, std::int64_t size, bool bodyOnly) = 0;

  // Appends an activity-log entry (store/LogLines.h builds them); throws
  // TFileError when the log cannot be written.
  virtual void WriteLog(const std::string& entry) = 0;
  // Adds a status-history line (StatusLine in store/LogLines.h).
  virtual void AddStatus(const std::string& line) = 0;

  // Set when the user stopped the work: a long action ends after the
  // message in hand.
  virtual bool StopRequested() const = 0;
};

}  // namespace pelmo
