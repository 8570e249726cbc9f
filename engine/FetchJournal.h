#pragma once
// How a fetch keeps its stored messages safe without a disk flush per
// message.
//
// A message stored by a fetch is written under its fetch name and renamed
// to its number without a flush, its key kept in memory only; the
// account's journal ("msgnew") gets a record of it. Before QUIT the batch
// is committed: one flush of the file system makes the new files and their
// folders durable, then the keys go to the pending deletions ("msgdele",
// for the messages to be deleted on the server) and to the seen register
// ("msgcrc"), each flushed, and the journal is removed. Only then may the
// server forget the messages: a key never reaches the disk before its file.
//
// A journal that is there therefore means that no QUIT committed the
// deletions of its messages: the server still has them all. Recovery (at
// account load, and when a fetch finds one left by a failed commit) checks each
// record's file by size and CRC-32: a whole file gets its key registered
// for good (the next fetch deletes the server copy without storing it
// again); a file lost or cut short by a power cut has its key dropped, so
// the message is fetched again. A kill leaves the files complete (the page
// cache survives it): nothing is fetched twice. A record whose key is in
// msgcrc already was settled by a commit that got that far.
//
// What can give a duplicate, never a loss: after a power cut a record lost
// while its file survived; a file deleted (by a mail client through the
// local server) between its storing and a recovery.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/SeenRegister.h"
#include "platform/Files.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

class TTolvarAccount;

// One stored message as the journal holds it.
struct TJournalRecord {
  std::uint32_t Key = 0;
  bool DeleteOnServer = false;
  std::string Folder;  // relative to the account folder ("inbox/") or absolute
  std::string Name;    // the number it took, "00005.msg"
  std::int64_t Size = 0;
  std::uint32_t Crc = 0;     // of the stored bytes
  std::uint64_t Inode = 0;   // finds the file when a purge renumbered it
};

// A record as one CR LF ended line that carries its own check, and the
// records of a journal file: a torn or damaged line is skipped.
std::string FormatJournalRecord(const TJournalRecord& record);
std::vector<TJournalRecord> ParseJournal(std::string_view bytes);

// The deletions a fetch asked for whose QUIT has not committed them yet,
// kept in "msgdele" (4-byte keys as in msgcrc) so that the next fetch
// deletes those messages on the server instead of storing them again.
class TPendingDeletions {
 public:
  explicit TPendingDeletions(std::string path);
  std::unordered_set<std::uint32_t> Keys() const;
  // Appends the keys not there yet and flushes the file. Throws TFileError.
  void Save(const std::vector<std::uint32_t>& keys);
  // After a QUIT: the deletions it committed are done; the others stay,
  // unless every message on the server was seen (then they are gone). A
  // deletion the server refused in this session always stays, so that the
  // next fetch asks again.
  void Committed(const std::unordered_set<std::uint32_t>& deleted, const std::unordered_set<std::uint32_t>& refused,
                 bool sawEveryMessage);

 private:
  std::string path_;
  TSeenRegister keys_;
};

// Checks every record of the account's journal, registers for good the keys
// of whole files and drops the others, then empties the journal. Throws
// TFileError when the files or keys cannot be made durable (the journal then
// stays). Returns the number of messages whose files were lost.
int RecoverFetchJournal(TTolvarAccount& account);

// The messages one fetch session stores.
class TFetchBatch {
 public:
  // Recovers what an earlier session left in the journal (throws TFileError
  // when that fails) and reads the pending deletions.
  explicit TFetchBatch(TTolvarAccount& account);
  TFetchBatch(const TFetchBatch&) = delete;
  TFetchBatch& operator=(const TFetchBatch&) = delete;

  // The deletions an earlier session asked for and no QUIT committed.
  std::unordered_set<std::uint32_t> UnfinishedDeletions() const { return pending_.Keys(); }
  // For AddMessageUnsynced: the file is complete under its fetch name. Its
  // record goes to the journal; its key counts as seen from now on.
  void Stored(std::uint32_t key, bool deleteOnServer, const TStagedFile& file);
  // A message that was recorded but could not take its number: its copy
  // waits under its fetch name for the next start, and its server copy is
  // not deleted meanwhile.
  void Unplaced(std::uint32_t key) noexcept;
  // Makes the stored files durable, then their keys, and empties the
  // journal; with nothing stored, flushes the keys appended to the seen
  // register. Throws TFileError; the journal then stays for recovery.
  void Commit();
  // After the QUIT.
  void Committed(const std::unordered_set<std::uint32_t>& deleted, const std::unordered_set<std::uint32_t>& refused,
                 bool sawEveryMessage) {
    pending_.Committed(deleted, refused, sawEveryMessage);
  }

 private:
  TTolvarAccount& account_;
  TFolderBarrier barrier_;  // opened before this session writes anything
  bool recovered_;          // an earlier session's journal was settled, before
  TPendingDeletions pending_;  // the pending deletions are read
  std::vector<std::uint32_t> keys_;     // stored in this session, in order
  std::vector<std::uint32_t> deletes_;  // of them, to be deleted on the server
};

}  // namespace pelmo
