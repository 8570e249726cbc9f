/*
 * Keeps one folder's messages as an ordered list of items, each backed by a file whose name
 * MessageFileName derives from the item's position. After every removal or scan, RenumberLocked
 * renames files so that positions and names match again. Adds reserve the next position's name in
 * AddLocked; AddStored then writes the text and takes the item off again on failure, while
 * TakeInFile renames an existing file in instead. mutex_ is held while items_ or the items' names
 * change. Items that leave the list have owner_ cleared, and DoChange calls the handler after the
 * lock is released.
 */
#include "TolvarMessageCollection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/TextSearch.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/TransferForm.h"

namespace pelmo {

namespace {

// The zone of the Received stamp: "+hhmm" / "-hhmm" for the offset in force
// now, daylight saving included, so the stamp names the right moment.
std::string ZoneText() {
  const int bias = TimeZoneBias(LocalToUnix(Now()));  // minutes, UTC minus local
  const int a = bias < 0 ? -bias : bias;
  char buf[16];
  // bias is UTC minus local, so a positive bias gives '-'. A bias of -60 gives "+0100", and a bias
  // of 300 gives "-0500".
  std::snprintf(buf, sizeof buf, "%c%02d%02d", bias > 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

// The stamp goes on top of the first Received field: a field of its own,
// straight into the header, without making the whole text anew.
void StampReceivedOrThrow(TMailMessage& message, const std::string& note) {
  // Only the first Received field gets the stamp, inserted just above it at index i. A message
  // with no Received field is left unstamped.
  for (size_t i = 0; i < message.Fields.size(); ++i) {
    if (!StartsWithText(message.Fields[i].Text, "Received:")) continue;
    message.InsertFieldLine(i, "Received: " + note + " by Pelmo; " + FormatMessageDate(Now()) + " " + ZoneText());
    return;
  }
}

}  // namespace

void StampReceived(TMailMessage& message, const std::string& note) {
  try {
    StampReceivedOrThrow(message, note);
  } catch (const std::exception&) {
    // A stamp that cannot be made leaves the message unstamped.
  }
}

TTolvarMessageCollection::TTolvarMessageCollection(std::string folderPath) : folderPath_(std::move(folderPath)) {
  // An empty path skips creating, cleaning and scanning; the collection starts empty and fires no
  // change.
  if (folderPath_.empty()) return;
  try {
    ForceDirectories(folderPath_);
  } catch (const TFileError&) {
    // A folder that cannot be created scans as empty.
  }
  // Only here, before anyone writes to the folder: a later rescan could
  // meet a file being written right now.
  DeleteMatchingFiles(folderPath_, "*.msg.*.tmp");
  Load();
}

TTolvarMessageCollection::~TTolvarMessageCollection() {
  std::lock_guard lock(mutex_);
  // Items can outlive the collection through shared pointers held elsewhere; clearing owner_
  // leaves none pointing at it.
  for (auto& item : items_) item->owner_ = nullptr;
}

void TTolvarMessageCollection::Load() {
  {
    std::lock_guard lock(mutex_);
    if (!folderPath_.empty()) {
      for (const auto& entry : ListDirectory(folderPath_)) {
        // Folders and names not matching "*.msg" are skipped, among them the ".tmp" staging files.
        if (entry.isFolder || !MatchFilePattern(entry.name, "*.msg")) continue;
        auto item = std::make_shared<TTolvarMessageItem>(this);
        item->fileName_ = folderPath_ + entry.name;
        items_.push_back(std::move(item));
      }
    }
    // Found items keep their listed names until here; RenumberLocked then renames files so that
    // item i holds MessageFileName(i).
    RenumberLocked();
  }
  // Called after the lock is released, because a handler may call back into the collection and
  // mutex_ is not recursive.
  DoChange();
}

void TTolvarMessageCollection::Reload() {
  {
    std::lock_guard lock(mutex_);
    // Old items are detached before the rescan, so holders of old pointers see that those items
    // are no longer owned.
    for (auto& item : items_) item->owner_ = nullptr;
    items_.clear();
  }
  Load();
}

TMessageItemPtr TTolvarMessageCollection::AddLocked() {
  auto item = std::make_shared<TTolvarMessageItem>(this);
  // The new item's position is items_.size(): with 3 items, its name is MessageFileName(3).
  const std::string name = folderPath_ + MessageFileName(static_cast<int>(items_.size()));
  // A file put there by hand since the last scan is not ours to overwrite.
  if (!folderPath_.empty() && FileExists(name)) {
    int next = static_cast<int>(items_.size()) + 1;
    std::string aside;
    // The stray file goes to the first free number above the new position: with 3 items and files
    // 3 and 4 both present, file 3 becomes 5.
    do aside = folderPath_ + MessageFileName(next++);
    while (FileExists(aside));
    std::rename(name.c_str(), aside.c_str());
  }
  items_.push_back(item);
  item->fileName_ = name;
  return item;
}

TMessageItemPtr TTolvarMessageCollection::AddMessage(TMailMessage& message, const std::string& note) {
  return AddMessage(message, note, std::string(), nullptr);
}

TMessageItemPtr TTolvarMessageCollection::AddStored(
    TMailMessage& message, const std::string& note,
    const std::function<void(const std::string& file, const std::string& stored)>& write) {
  // The stamp is made before the text is converted, so the stored form carries it; an empty note
  // means no stamp.
  if (!note.empty()) StampReceived(message, note);
  // The conversion is done before the lock is taken.
  const std::string stored = ToTransferForm(message.Text());
  TMessageItemPtr item;
  {
    std::lock_guard lock(mutex_);
    item = AddLocked();
    try {
      const std::string file = item->GetFileName();
      // write runs under mutex_, and so does the beforeCommit of both AddMessage variants; calling
      // back into the collection from them would block on the non-recursive lock.
      write(file, stored);
      item->fileName_ = file;
      // Caching the written length spares SizeAtLocked a file lookup.
      item->cachedSize_ = static_cast<std::int64_t>(stored.size());
    } catch (...) {
      // Nothing half-stored: the item goes again and the error reaches the caller.
      RemoveAtLocked(items_.size() - 1);
      throw;
    }
  }
  DoChange();
  return item;
}

TMessageItemPtr TTolvarMessageCollection::AddMessage(TMailMessage& message, const std::string& note,
                                                     const std::string& tempName,
                                                     const std::function<void()>& beforeCommit) {
  return AddStored(message, note, [&](const std::string& file, const std::string& stored) {
    // Without a temporary name or a folder, beforeCommit runs first and the text goes straight to
    // its final name; otherwise it is staged at the temporary name in the folder.
    if (tempName.empty() || folderPath_.empty()) {
      if (beforeCommit) beforeCommit();
      WriteFileAtomic(file, stored);
    } else {
      WriteFileCommitted(file, stored, folderPath_ + tempName, beforeCommit);
    }
  });
}

TMessageItemPtr TTolvarMessageCollection::AddMessageUnsynced(
    TMailMessage& message, const std::string& note, const std::string& tempName,
    const std::function<void(const TStagedFile&)>& beforeCommit) {
  // Unlike AddMessage, this needs both a folder and a temporary name and has no direct-write
  // fallback.
  if (folderPath_.empty() || tempName.empty()) throw TFileError("Cannot store a message without a folder");
  return AddStored(message, note, [&](const std::string& file, const std::string& stored) {
    // beforeCommit receives the folder, the temporary name, the final name relative to the folder,
    // and the text.
    const TStagedFile staged{folderPath_, tempName, file.substr(folderPath_.size()), stored};
    WriteFileUnsynced(file, stored, folderPath_ + tempName, [&] {
      if (beforeCommit) beforeCommit(staged);
    });
  });
}

TMessageItemPtr TTolvarMessageCollection::TakeInFile(const std::string& name) {
  TMessageItemPtr item;
  {
    std::lock_guard lock(mutex_);
    item = AddLocked();
    if (std::rename((folderPath_ + name).c_str(), item->fileName_.c_str()) != 0) {
      // errno is read right after rename, before any other call can change it.
      const std::string reason = std::strerror(errno);
      // pop_back rather than RemoveAtLocked: nothing was written at the item's name, so no file is
      // deleted.
      items_.back()->owner_ = nullptr;
      items_.pop_back();
      throw TFileError("Cannot take in " + folderPath_ + name + ": " + reason);
    }
  }
  DoChange();
  return item;
}

TMessageItemPtr TTolvarMessageCollection::GetItem(int index) const {
  std::lock_guard lock(mutex_);
  // An index out of range gives null rather than an error.
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)];
}

int TTolvarMessageCollection::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

std::vector<TMessageItemPtr> TTolvarMessageCollection::Snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<TTolvarMessageCollection::TSizedItem> TTolvarMessageCollection::SizedSnapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<TSizedItem> view;
  view.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->Deleted) view.push_back({items_[i], SizeAtLocked(i)});
  return view;
}

int TTolvarMessageCollection::IndexOfItem(const TTolvarMessageItem* item) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == item) return static_cast<int>(i);
  return -1;
}

void TTolvarMessageCollection::RemoveAtLocked(size_t index) {
  // The file goes first; the item is then detached and erased.
  DeleteFileIfExists(items_[index]->GetFileName());
  items_[index]->owner_ = nullptr;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TTolvarMessageCollection::Delete(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  RemoveAtLocked(static_cast<size_t>(index));
  // Later items move down one position, and their files are renamed to match.
  RenumberLocked();
}

bool TTolvarMessageCollection::PurgeDeleted() {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = PurgeLocked();
  }
  if (removed) DoChange();
  return removed;
}

bool TTolvarMessageCollection::MarkDeletedAndPurge(const std::vector<TMessageItemPtr>& items) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& item : items)
      if (item && item->Owner() == this) item->Deleted = true;
    removed = PurgeLocked();
  }
  if (removed) DoChange();
  return removed;
}

bool TTolvarMessageCollection::PurgeLocked() {
  // Files first, then one pass to close the gaps: each remaining file is
  // renamed once, however many messages were marked.
  bool removed = false;
  std::vector<TMessageItemPtr> kept;
  kept.reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    auto& item = items_[i];
    if (item->Deleted) {
      // The file is named by position, relying on item i holding MessageFileName(i), which
      // RenumberLocked restores after every change.
      DeleteFileIfExists(folderPath_ + MessageFileName(static_cast<int>(i)));
      item->owner_ = nullptr;
      removed = true;
    } else {
      kept.push_back(std::move(item));
    }
  }
  items_ = std::move(kept);
  // Renumbering runs only when something left. Kept files 0, 2 and 4 become 0, 1 and 2: file 2 is
  // renamed to 1, then file 4 to 2.
  if (removed) RenumberLocked();
  return removed;
}

void TTolvarMessageCollection::Renumber() {
  std::lock_guard lock(mutex_);
  RenumberLocked();
}

void TTolvarMessageCollection::RenumberLocked() {
  if (folderPath_.empty()) return;
  // Which item holds which file now; a target held by another item waits
  // until that item has moved out.
  std::unordered_map<std::string, size_t> holder;
  // Only items not already at their target enter holder; items in place are never moved.
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i]->fileName_ != folderPath_ + MessageFileName(static_cast<int>(i)))
      holder.emplace(items_[i]->fileName_, i);
  if (holder.empty()) return;

  // Free names start at the item count, above every target name.
  int nextFree = static_cast<int>(items_.size());
  auto freeName = [&] {
    std::string name;
    do name = folderPath_ + MessageFileName(nextFree++);
    while (FileExists(name) || holder.count(name));
    return name;
  };
  auto move = [&](size_t i, const std::string& to) {
    auto& item = *items_[i];
    holder.erase(item.fileName_);
    // The name is updated even when the item's file is gone, so the item simply takes its new
    // name.
    if (FileExists(item.fileName_)) std::rename(item.fileName_.c_str(), to.c_str());
    item.fileName_ = to;
  };

  for (;;) {
    bool pending = false, progress = false;
    size_t firstPending = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
      const std::string target = folderPath_ + MessageFileName(static_cast<int>(i));
      if (items_[i]->fileName_ == target) continue;
      if (auto h = holder.find(target); h != holder.end() && h->second != i) {
        if (!pending) firstPending = i;
        pending = true;
        continue;
      }
      // A file there that no item holds is not ours to overwrite.
      if (FileExists(target) && FileExists(items_[i]->fileName_)) std::rename(target.c_str(), freeName().c_str());
      move(i, target);
      progress = true;
    }
    if (!pending) return;
    // Items waiting on each other in a ring: one steps aside to break it.
    if (!progress) {
      // Example: item 0 holds file 1 and item 1 holds file 0. Item 0 steps aside to name 2, then
      // item 1 moves to 1, then item 0 moves to 0.
      const std::string aside = freeName();
      move(firstPending, aside);
      // Recorded in holder, so freeName never hands this name out again even when no file was
      // moved there.
      holder.emplace(aside, firstPending);
    }
  }
}

std::int64_t TTolvarMessageCollection::SizeAtLocked(size_t index) const {
  auto& item = *items_[index];
  std::int64_t size = item.cachedSize_;
  // -1 marks a size not yet known; a missing or unreadable file counts as 0, and that 0 is cached.
  if (size == -1) {
    // The position is known here; asking the item would search for it.
    size = FileSize(folderPath_ + MessageFileName(static_cast<int>(index)));
    if (size < 0) size = 0;
    item.cachedSize_ = size;
  }
  return size;
}

std::int64_t TTolvarMessageCollection::TotalSize() const {
  std::lock_guard lock(mutex_);
  std::int64_t total = 0;
  // Unlike SizedSnapshot, the total includes items marked Deleted.
  for (size_t i = 0; i < items_.size(); ++i) total += SizeAtLocked(i);
  return total;
}

void TTolvarMessageCollection::SetOnChange(std::function<void(TTolvarMessageCollection&)> handler) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(handler);
}

void TTolvarMessageCollection::DoChange() {
  std::function<void(TTolvarMessageCollection&)> handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied under the lock and called outside it, so a SetOnChange made meanwhile
    // applies from the next change.
    handler = onChange_;
  }
  if (handler) handler(*this);
}

}  // namespace pelmo
