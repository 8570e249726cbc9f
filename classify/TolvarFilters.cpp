/*
 * Keeps an ordered list of shared filter rules that is read from and written to a filter file.
 * Every rule enters the list through MakeRule, so its Owner is this list. Readers take the shared
 * lock and get copies of the rule pointers, while structural edits take the unique lock. The file
 * is written only after the lock is released. Compiled caches one compiled snapshot under its own
 * mutex, and RecountFromLog rebuilds the counters by cutting activity-log lines with
 * SplitLogFields.
 */
#include "TolvarFilters.h"

#include "classify/RuleMatcher.h"
#include "platform/AsciiText.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "platform/UiHooks.h"

namespace pelmo {

namespace {

bool SameAsciiCase(std::string_view a, std::string_view b) { return SameTextAscii(a, b); }

}  // namespace

TTolvarFilters::TTolvarFilters(std::string fileName, bool isGlobal)
    : fileName_(std::move(fileName)), isGlobal_(isGlobal) {
  LoadFromFile();
}

TFilterItemPtr TTolvarFilters::MakeRule(const TTolvarFilterItem* from) {
  auto rule = std::make_shared<TTolvarFilterItem>(this);
  if (from) {
    // Assign copies the source's Owner too, so it is set back to this list here; otherwise a rule
    // copied from another list would take that list's StatsMutex for its LastUsed.
    rule->Assign(*from);
    rule->Owner = this;
  }
  return rule;
}

void TTolvarFilters::LoadFromFile() {
  // The file is parsed into a local vector and swapped in under the unique lock, so a reader sees
  // either the old list or the whole new one, never a half-read file.
  std::vector<TFilterItemPtr> rules;
  if (const auto bytes = ReadFileBytes(fileName_)) {
    for (const auto& line : SplitLines(*bytes)) {
      auto rule = MakeRule();
      if (rule->ParseLine(line)) rules.push_back(std::move(rule));
    }
  }
  std::unique_lock lock(mutex_);
  items_ = std::move(rules);
}

void TTolvarFilters::SaveToFile() const {
  std::string text;
  {
    // Only the text is built under the shared lock; the file is written after the lock is
    // released, so threads reading the list do not wait on the disk.
    std::shared_lock lock(mutex_);
    for (const auto& rule : items_) {
      text += rule->FormatLine();
      text += kCrLf;
    }
  }
  WriteFileAtomic(fileName_, text);
}

TFilterItemPtr TTolvarFilters::Add() {
  auto rule = MakeRule();
  std::unique_lock lock(mutex_);
  items_.push_back(rule);
  return rule;
}

TFilterItemPtr TTolvarFilters::Append(const TTolvarFilterItem& from) {
  auto rule = MakeRule(&from);
  std::unique_lock lock(mutex_);
  items_.push_back(rule);
  return rule;
}

void TTolvarFilters::UpdateRule(int index, const TTolvarFilterItem& from) {
  // The copy is made before locking; an index out of range discards it and leaves the list
  // unchanged.
  auto rule = MakeRule(&from);
  std::unique_lock lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  items_[static_cast<size_t>(index)] = std::move(rule);
}

int TTolvarFilters::Count() const {
  std::shared_lock lock(mutex_);
  return static_cast<int>(items_.size());
}

TFilterItemPtr TTolvarFilters::Items(int index) const {
  std::shared_lock lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)];
}

int TTolvarFilters::IndexOf(const TTolvarFilterItem* rule) const {
  std::shared_lock lock(mutex_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == rule) return static_cast<int>(i);
  return -1;
}

std::vector<TFilterItemPtr> TTolvarFilters::Rules() const {
  std::shared_lock lock(mutex_);
  return items_;
}

std::shared_ptr<const TCompiledRules> TTolvarFilters::Compiled() const {
  // One thread builds while the others wait for its result; checking a
  // snapshot that is still current costs a look at each rule.
  std::lock_guard compiledLock(compiledMutex_);
  std::vector<TFilterItemPtr> items;
  {
    std::shared_lock lock(mutex_);
    if (compiled_ && compiled_->Describes(items_)) return compiled_;
    items = items_;
  }
  compiled_ = std::make_shared<const TCompiledRules>(items, compiled_.get());
  return compiled_;
}

// The caller must already hold mutex_, shared or unique. The search text is compared ignoring
// ASCII case only, while action and section must be equal.
bool TTolvarFilters::ExistsLocked(std::string_view searchText, TFilterAction action, TFilterSection section) const {
  for (const auto& rule : items_)
    if (rule->Action == action && rule->Section == section && SameAsciiCase(rule->SearchText, searchText))
      return true;
  return false;
}

bool TTolvarFilters::Exists(std::string_view searchText, TFilterAction action, TFilterSection section) const {
  std::shared_lock lock(mutex_);
  return ExistsLocked(searchText, action, section);
}

bool TTolvarFilters::AddRuleIfAbsent(const std::string& searchText, TFilterAction action, TFilterSection section) {
  auto rule = MakeRule();
  rule->Description = searchText;
  rule->SearchText = searchText;
  rule->Action = action;
  rule->Section = section;
  rule->Active = true;
  // The check and the append happen under one unique lock, so two threads adding the same text at
  // once add it only once.
  std::unique_lock lock(mutex_);
  if (ExistsLocked(searchText, action, section)) return false;
  items_.push_back(std::move(rule));
  return true;
}

bool TTolvarFilters::AddIfAbsent(const std::string& searchText, TFilterAction action, TFilterSection section) {
  TWaitCursor wait;
  if (!AddRuleIfAbsent(searchText, action, section)) return false;
  SaveToFile();
  return true;
}

void TTolvarFilters::MarkForDeletion(int index) {
  std::unique_lock lock(mutex_);
  if (index >= 0 && index < static_cast<int>(items_.size())) items_[static_cast<size_t>(index)]->Deleted = true;
}

void TTolvarFilters::ClearMarks() {
  std::unique_lock lock(mutex_);
  for (auto& rule : items_) rule->Deleted = false;
}

bool TTolvarFilters::PurgeMarked() {
  std::unique_lock lock(mutex_);
  const size_t before = items_.size();
  std::erase_if(items_, [](const TFilterItemPtr& rule) { return rule->Deleted; });
  return items_.size() != before;
}

void TTolvarFilters::Snapshot() {
  std::unique_lock lock(mutex_);
  backup_.clear();
  // These are deep copies, so the backup keeps today's field values even if the live rule objects
  // change later. Restore copies again, so one backup can be restored more than once.
  for (const auto& rule : items_) backup_.push_back(MakeRule(rule.get()));
}

void TTolvarFilters::Restore() {
  std::unique_lock lock(mutex_);
  items_.clear();
  for (const auto& rule : backup_) items_.push_back(MakeRule(rule.get()));
}

std::string TTolvarFilters::ExportText(int selector) const {
  std::shared_lock lock(mutex_);
  std::string out;
  for (const auto& rule : items_) {
    // Selector 3 takes every rule; any other selector is compared with the action's enum value.
    if (selector != 3 && static_cast<int>(rule->Action) != selector) continue;
    out += rule->FormatLine();
    out += kCrLf;
  }
  return out;
}

int TTolvarFilters::ImportText(std::string_view text) {
  int added = 0;
  {
    std::unique_lock lock(mutex_);
    for (const auto& line : SplitLines(text)) {
      auto rule = MakeRule();
      if (!rule->ParseLine(line)) continue;
      bool duplicate = false;
      // Unlike Exists, this comparison is case-sensitive. Because each accepted rule joins items_
      // at once, a line repeated within the imported text is added only once.
      for (const auto& other : items_)
        if (other->Action == rule->Action && other->Section == rule->Section && other->SearchText == rule->SearchText) {
          duplicate = true;
          break;
        }
      if (duplicate) continue;
      items_.push_back(std::move(rule));
      ++added;
    }
  }
  // This is called after the unique lock is released, because SaveToFile takes the shared lock of
  // the same non-recursive mutex. The file is written even when nothing was added.
  SaveToFile();
  return added;
}

std::vector<std::string> SplitLogFields(std::string_view line) {
  // The vector always has eight entries, with unfilled ones left empty, so callers may index up to
  // f[7]. Outside a group, each TAB or blank ends a field, so two separators in a row give an
  // empty field: "a", TAB, "b", blank, "c" gives a, b and c.
  std::vector<std::string> f(8);
  size_t fieldStart = 0;
  bool groupOpen = false;
  size_t groupStart = 0;
  size_t k = 0;
  for (size_t p = 0; p < line.size() && k < 8; ++p) {
    const char c = line[p];
    if (c == '(') {
      groupOpen = true;
      groupStart = p;
    } else if (c == ')') {
      f[k++] = std::string(groupOpen ? line.substr(groupStart + 1, p - groupStart - 1) : line.substr(0, p));
      fieldStart = p + 1;
      groupOpen = false;
    } else if ((c == '\t' || c == ' ') && !groupOpen) {
      f[k++] = std::string(line.substr(fieldStart, p - fieldStart));
      fieldStart = p + 1;
    }
  }
  if (k < 8 && fieldStart <= line.size()) f[k] = std::string(line.substr(fieldStart));
  return f;
}

void TTolvarFilters::RecountFromLog(const std::string& logFileName) {
  // This works on a copy of the rule pointers, so the list lock is not held while the log is read.
  // Counts are cleared first, so a missing log leaves every rule at zero with no LastUsed.
  const auto rules = Rules();
  for (const auto& rule : rules) {
    rule->Count = 0;
    rule->SetLastUsed(std::string());
  }
  const auto bytes = ReadFileBytes(logFileName);
  if (!bytes) return;
  const std::string_view prefix = isGlobal_ ? "global:" : "local:";
  auto isDisposition = [](const std::string& w) {
    return w == "Accepted" || w == "Ok" || w == "Trashed" || w == "Rejected";
  };
  for (const auto& line : SplitLines(*bytes)) {
    const auto f = SplitLogFields(line);
    std::string reason;
    // A disposition word in the sixth field puts the reason in the eighth; otherwise, one in the
    // fifth puts it in the seventh. A line with neither keeps an empty reason and is skipped
    // below.
    if (isDisposition(f[5]))
      reason = f[7];
    else if (isDisposition(f[4]))
      reason = f[6];
    // "local:" alone is the reason of a rule without a description.
    if (reason.size() < prefix.size() || reason.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view description = std::string_view(reason).substr(prefix.size());
    for (const auto& rule : rules) {
      if (rule->Description != description) continue;
      ++rule->Count;
      // The first three fields are joined as the LastUsed text. Only the first rule with that
      // description is credited, so a later rule sharing it gets nothing.
      rule->SetLastUsed(f[0] + " " + f[1] + " " + f[2]);
      break;
    }
  }
}

}  // namespace pelmo
