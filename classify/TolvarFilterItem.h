#pragma once
// One filter rule: where to look in a message, what to look for, and whether
// a match accepts or rejects the message.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "classify/FilterTypes.h"

namespace pelmo {

class TTolvarFilters;
class TClassifyText;

// Receives activity-log lines ("account TAB AddFilter - (address) ").
using TLogWriter = std::function<void(const std::string&)>;

class TTolvarFilterItem {
 public:
  explicit TTolvarFilterItem(TTolvarFilters* owner = nullptr) : Owner(owner) {}
  TTolvarFilterItem(const TTolvarFilterItem& other) { Assign(other); }
  TTolvarFilterItem& operator=(const TTolvarFilterItem& other) {
    Assign(other);
    return *this;
  }

  // Copies every field, the owner and the deletion mark included.
  void Assign(const TTolvarFilterItem& other);

  // The filter-file line: five quoted fields joined by commas.
  std::string FormatLine() const;
  // Reads the five fields of a filter-file line; Count, LastUsed and Deleted
  // stay. False (and nothing changed) when the fifth field is no number.
  bool ParseLine(std::string_view line);

  // Tests the rule against a prepared message; a match raises the counters
  // and, for a body rule of a list that auto-adds, adds Received IP rules
  // (their log lines go to log): Test, then NoteMessageMatch.
  bool MatchesMessage(const std::string& accountName, const TClassifyText& text, const TLogWriter& log = {});
  // The same on a plain text.
  bool MatchesMessage(const std::string& accountName, std::string_view text, const TLogWriter& log = {});

  // Whether the rule matches the message; nothing is recorded.
  bool Test(const TClassifyText& text) const;
  // What a match of the message records: NoteMatch and the auto-added
  // Received IP rules.
  void NoteMessageMatch(const std::string& accountName, const TClassifyText& text, const TLogWriter& log = {});

  // Records a match: one more in Count, today in LastUsed.
  void NoteMatch();
  std::string LastUsed() const;
  void SetLastUsed(std::string date);

  TTolvarFilters* Owner = nullptr;
  std::string Description;
  TFilterAction Action = TFilterAction::None;
  TFilterSection Section = TFilterSection::None;
  std::string SearchText;
  bool Active = false;
  std::atomic<std::int32_t> Count{0};
  bool Deleted = false;

 private:
  std::string lastUsed_;  // "dd mmm yyyy"; guarded by the owner's lock
};

}  // namespace pelmo
