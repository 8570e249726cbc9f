#pragma once
// An ordered list of filter rules on its filter file: the global list
// (beside the program) or one account's list.
//
// Rules are shared and never changed in place once in the list: an edit
// replaces the rule (UpdateRule), so a classification that walks Rules()
// meanwhile keeps a consistent view. Structural changes take the list's lock.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classify/FilterOptions.h"
#include "classify/TolvarFilterItem.h"
#include "platform/Published.h"

namespace pelmo {

using TFilterItemPtr = std::shared_ptr<TTolvarFilterItem>;
class TCompiledRules;

class TTolvarFilters {
 public:
  // Loads the file. isGlobal names the list in decision reasons ("global:"
  // rather than "local:"), which the recount from the log relies on.
  TTolvarFilters(std::string fileName, bool isGlobal);
  TTolvarFilters(const TTolvarFilters&) = delete;
  TTolvarFilters& operator=(const TTolvarFilters&) = delete;

  const std::string& FileName() const { return fileName_; }
  bool IsGlobal() const { return isGlobal_; }

  // The filter settings of the options file (the global list's; an
  // account's list keeps the initial values): a snapshot, which stays as it
  // is while a classification uses it and newer options are set.
  std::shared_ptr<const TFilterOptions> Options() const { return options_.Current(); }
  void SetOptions(TFilterOptions options) { options_.Publish(std::move(options)); }

  // Replaces the rules by the file's; a missing file gives no rules. Lines
  // whose fifth field is not a number (empty lines too) are skipped.
  void LoadFromFile();
  // Rewrites the file atomically. Throws TFileError.
  void SaveToFile() const;

  // Appends a blank rule.
  TFilterItemPtr Add();
  // Appends a copy of the rule (owned by this list).
  TFilterItemPtr Append(const TTolvarFilterItem& rule);
  // Replaces rule index by a copy of the given one.
  void UpdateRule(int index, const TTolvarFilterItem& rule);
  int Count() const;
  TFilterItemPtr Items(int index) const;
  int IndexOf(const TTolvarFilterItem* rule) const;
  // The rules as they stand now, for a classification to walk.
  std::vector<TFilterItemPtr> Rules() const;
  // The rules as they stand now, compiled for matching a message in one
  // pass. Built when the list (or a rule's Active, Action, Section or
  // SearchText) changed since the last call, else the same snapshot.
  std::shared_ptr<const TCompiledRules> Compiled() const;

  // Same action, same section, search text equal ignoring ASCII case.
  bool Exists(std::string_view searchText, TFilterAction action, TFilterSection section) const;
  // Appends an active rule named after its search text unless it Exists,
  // then saves the list (wait cursor shown). False when it existed.
  bool AddIfAbsent(const std::string& searchText, TFilterAction action, TFilterSection section);
  // The same without saving: the rules classification adds itself.
  bool AddRuleIfAbsent(const std::string& searchText, TFilterAction action, TFilterSection section);

  void MarkForDeletion(int index);
  void ClearMarks();
  bool PurgeMarked();

  // Copies of the rules for the editor's Cancel, and back.
  void Snapshot();
  void Restore();

  // FormatLine of every rule whose action value is the selector (0 to 2),
  // or of every rule for 3; one per line.
  std::string ExportText(int selector) const;
  // Adds the rules of a text, skipping a rule equal (case counts) to one
  // already in the list; saves; returns how many were added.
  int ImportText(std::string_view text);

  // Rebuilds Count and LastUsed from the activity log: a line whose reason
  // is "local:X" (an account list) or "global:X" (the global list) credits
  // the first rule of this list whose description is X.
  void RecountFromLog(const std::string& logFileName);

  // For the rules: guards their LastUsed text.
  std::mutex& StatsMutex() const { return statsMutex_; }

 private:
  TFilterItemPtr MakeRule(const TTolvarFilterItem* from = nullptr);
  bool ExistsLocked(std::string_view searchText, TFilterAction action, TFilterSection section) const;

  const std::string fileName_;
  const bool isGlobal_;
  TPublished<TFilterOptions> options_;
  mutable std::shared_mutex mutex_;
  mutable std::mutex statsMutex_;
  std::vector<TFilterItemPtr> items_;
  std::vector<TFilterItemPtr> backup_;
  // Taken before mutex_ when both are held.
  mutable std::mutex compiledMutex_;
  mutable std::shared_ptr<const TCompiledRules> compiled_;
};

// Up to eight fields of an activity-log line, cut at TABs and blanks, a
// parenthesised group (blanks included) being one field.
std::vector<std::string> SplitLogFields(std::string_view line);

}  // namespace pelmo
