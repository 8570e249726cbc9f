#pragma once
// The messages of one folder (an account's inbox, quarantine, trash or
// queue), numbered without gaps: item k is the file number k+1.
//
// A collection is shared by the fetch thread, the local POP3 server's
// sessions and the main thread. One lock orders every change and every file
// access by position, so that a scan, an add, a purge and a renumber never
// interleave and nobody opens a file while it is being renamed. Items are
// shared: a holder keeps its item alive after the collection dropped it.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/TolvarMessageItem.h"

namespace pelmo {

using TMessageItemPtr = std::shared_ptr<TTolvarMessageItem>;

// Puts "Received: <note> by Pelmo; <date> <zone>" before the message's first
// Received line and reloads it from the result: what AddMessage
// does with its note. A message without Received lines, or one that cannot
// be stamped, is left as it is.
void StampReceived(TMailMessage& message, const std::string& note);

// A message file that AddMessageUnsynced has written complete under its
// temporary name and that is about to take its number.
struct TStagedFile {
  std::string FolderPath;  // ends in '/'
  std::string TempName;
  std::string Name;        // the number it takes, "00005.msg"
  std::string_view Bytes;  // what the file holds
};

class TTolvarMessageCollection {
 public:
  // Creates the folder (with its parents) and scans it; an empty path gives
  // a collection without a folder.
  explicit TTolvarMessageCollection(std::string folderPath);
  virtual ~TTolvarMessageCollection();
  TTolvarMessageCollection(const TTolvarMessageCollection&) = delete;
  TTolvarMessageCollection& operator=(const TTolvarMessageCollection&) = delete;

  const std::string& FolderPath() const { return folderPath_; }

  // Takes in every "*.msg" file of the folder in name order, renumbers, and
  // fires OnChange. The first scan also removes the temporary files that a
  // crash left behind while a message file was replaced ("*.msg.*.tmp").
  void Load();
  // Drops all items, then Load.
  void Reload();

  // Stores a copy of the message as the next file. A non-empty note first
  // stamps the given message with "Received: <note> by Pelmo; <date> <zone>"
  // before its first Received line. Fires OnChange.
  TMessageItemPtr AddMessage(TMailMessage& message, const std::string& note);
  // As AddMessage, for a message whose arrival must be recorded elsewhere
  // exactly when it lands (the fetch's seen register): the file is first
  // written complete as `tempName` in the folder, then beforeCommit runs,
  // then the file takes its number. A crash in between leaves the complete
  // temporary file for TakeInFile. When beforeCommit throws, nothing is
  // stored and the error goes on.
  TMessageItemPtr AddMessage(TMailMessage& message, const std::string& note, const std::string& tempName,
                             const std::function<void()>& beforeCommit);
  // As the AddMessage above, without flushing anything to disk: for a fetch
  // that makes all its new files durable at once (TFolderBarrier) before
  // it lets the server forget them. beforeCommit learns what was written.
  TMessageItemPtr AddMessageUnsynced(TMailMessage& message, const std::string& note, const std::string& tempName,
                                     const std::function<void(const TStagedFile&)>& beforeCommit);
  // Takes in a file of the folder (a message that a crash left under a
  // temporary name) as the next message; fires OnChange.
  TMessageItemPtr TakeInFile(const std::string& name);

  TMessageItemPtr GetItem(int index) const;
  int Count() const;
  // The items as they stand now.
  std::vector<TMessageItemPtr> Snapshot() const;
  struct TSizedItem {
    TMessageItemPtr Item;
    std::int64_t Size = 0;
  };
  // The items not marked deleted (those are on their way out: a re-filter
  // may have moved one and deleted its file already), each with its size
  // (as GetSize), taken in one step: what a POP3 session offers.
  std::vector<TSizedItem> SizedSnapshot() const;

  // Deletes the message's file and closes the gap. No notification.
  void Delete(int index);
  // Removes every marked message; renumbers and fires OnChange when any was
  // removed. Returns whether any was.
  virtual bool PurgeDeleted();
  // Marks those of the given items deleted that are still in this folder
  // (one that has left it meanwhile is no longer the caller's to touch) and
  // purges, in one step. Returns whether anything was removed.
  bool MarkDeletedAndPurge(const std::vector<TMessageItemPtr>& items);
  // Brings the file names in line with the positions. A target name taken
  // by a file the collection does not know is first moved aside to the next
  // free number, never overwritten.
  void Renumber();

  std::int64_t TotalSize() const;
  // Fires the change notification on the calling thread, outside the lock.
  void DoChange();
  // Sets (or with an empty function clears) the change notification, fired
  // after a scan, an added message and a purge that removed something.
  void SetOnChange(std::function<void(TTolvarMessageCollection&)> handler);

  // For the items: the position of one of them.
  int IndexOfItem(const TTolvarMessageItem* item) const;

 private:
  // The items lock the folder for their file access.
  friend class TTolvarMessageItem;

  TMessageItemPtr AddLocked();
  // The common part of the adds: stamps the message, takes a number, and
  // has `write` put the stored bytes in that item's file; when it throws,
  // the item goes again and the error reaches the caller.
  TMessageItemPtr AddStored(TMailMessage& message, const std::string& note,
                            const std::function<void(const std::string& file, const std::string& stored)>& write);
  bool PurgeLocked();
  void RenumberLocked();
  std::int64_t SizeAtLocked(size_t index) const;
  void RemoveAtLocked(size_t index);

  const std::string folderPath_;
  mutable std::recursive_mutex mutex_;
  std::vector<TMessageItemPtr> items_;
  std::function<void(TTolvarMessageCollection&)> onChange_;
};

}  // namespace pelmo
