#include "FetchJournal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <cstdio>
#include <set>

#include "engine/TolvarAccount.h"
#include "platform/TextLines.h"

namespace pelmo {

namespace {

std::string Hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
  return buf;
}

template <class T>
bool ParseNumber(std::string_view text, T& value, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::optional<TJournalRecord> ParseRecord(std::string_view line) {
  // The check covers everything before its own tab.
  const size_t lastTab = line.rfind('\t');
  std::uint32_t check = 0;
  if (lastTab == std::string_view::npos || !ParseNumber(line.substr(lastTab + 1), check, 16) ||
      Crc32(line.substr(0, lastTab)) != check)
    return std::nullopt;
  const auto f = SplitTabs(line.substr(0, lastTab));
  TJournalRecord r;
  if (f.size() != 7 || !ParseNumber(f[0], r.Key, 16) || (f[1] != "D" && f[1] != "K") || f[2].empty() ||
      f[3].empty() || !ParseNumber(f[4], r.Size, 10) || !ParseNumber(f[5], r.Crc, 16) ||
      !ParseNumber(f[6], r.Inode, 10))
    return std::nullopt;
  r.DeleteOnServer = f[1] == "D";
  r.Folder = f[2];
  r.Name = f[3];
  return r;
}

// Whether the file holds exactly the recorded bytes.
bool IsWhole(const std::string& path, const TJournalRecord& r) {
  if (FileSize(path) != r.Size) return false;
  const auto bytes = ReadFileBytes(path);
  return bytes && static_cast<std::int64_t>(bytes->size()) == r.Size && Crc32(*bytes) == r.Crc;
}

std::string RecordFolder(const TTolvarAccount& a, const TJournalRecord& r) {
  return r.Folder.front() == '/' ? r.Folder : a.AccountPath() + r.Folder;
}

std::vector<std::string> AccountFolders(const TTolvarAccount& a) {
  return {a.AccountPath(), a.InboxPath(), a.QuarantinePath(), a.TrashPath()};
}

// The journal is gone for good before the server may forget its messages.
// Whether the file ends with the line every stored message ends with.
bool EndsAsStored(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  return bytes && bytes->size() >= 5 && bytes->compare(bytes->size() - 5, 5, "\r\n.\r\n") == 0;
}

void RemoveJournal(const TTolvarAccount& account) {
  const std::string path = account.FetchJournalFile();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw TFileError("Cannot delete " + path + ": " + std::strerror(errno));
  SyncFile(account.AccountPath());
}

}  // namespace

std::string FormatJournalRecord(const TJournalRecord& r) {
  const std::string line = Hex32(r.Key) + "\t" + (r.DeleteOnServer ? "D" : "K") + "\t" + r.Folder + "\t" + r.Name +
                           "\t" + std::to_string(r.Size) + "\t" + Hex32(r.Crc) + "\t" + std::to_string(r.Inode);
  return line + "\t" + Hex32(Crc32(line)) + std::string(kCrLf);
}

std::vector<TJournalRecord> ParseJournal(std::string_view bytes) {
  std::vector<TJournalRecord> records;
  // Only whole lines: the last one may have been cut by a crash. A record
  // never holds a zero byte; zeros where a crash lost a write end at the
  // next record, which then still counts.
  for (size_t end; (end = bytes.find(kCrLf)) != std::string_view::npos; bytes.remove_prefix(end + 2)) {
    std::string_view line = bytes.substr(0, end);
    if (const size_t zero = line.rfind('\0'); zero != std::string_view::npos) line.remove_prefix(zero + 1);
    if (auto r = ParseRecord(line)) records.push_back(std::move(*r));
  }
  return records;
}

TPendingDeletions::TPendingDeletions(std::string path) : path_(std::move(path)) {
  keys_.LoadFromFile(path_);
  keys_.AttachFile(path_);
}

std::unordered_set<std::uint32_t> TPendingDeletions::Keys() const {
  const auto keys = keys_.Keys();
  return {keys.begin(), keys.end()};
}

void TPendingDeletions::Save(const std::vector<std::uint32_t>& keys) {
  if (!keys.empty()) keys_.Save(keys);
}

void TPendingDeletions::Committed(const std::unordered_set<std::uint32_t>& deleted,
                                  const std::unordered_set<std::uint32_t>& refused, bool sawEveryMessage) {
  std::vector<std::uint32_t> rest;
  for (const std::uint32_t k : keys_.Keys())
    if (refused.count(k) || (!sawEveryMessage && !deleted.count(k))) rest.push_back(k);
  // Attached again whatever happens: a key added later must reach the file.
  struct TReattach {
    TSeenRegister& keys;
    const std::string& path;
    ~TReattach() { keys.AttachFile(path); }
  } reattach{keys_, path_};
  keys_.AttachFile({});
  keys_.Clear();
  for (const std::uint32_t k : rest) keys_.MarkSeen(k);
  if (rest.empty())
    DeleteFileIfExists(path_);
  else
    keys_.SaveToFile(path_);
}

int RecoverFetchJournal(TTolvarAccount& account) {
  const std::string journal = account.FetchJournalFile();
  if (!FileExists(journal)) return 0;
  const std::string bytes = ReadFileChecked(journal);
  const TFolderBarrier barrier(AccountFolders(account));

  std::vector<std::uint32_t> keys, deletes;
  std::vector<const TJournalRecord*> lost;
  std::set<std::string> whole;  // the files that records were found in
  const std::vector<TJournalRecord> records = ParseJournal(bytes);
  for (const auto& r : records) {
    const std::string folder = RecordFolder(account, r);
    // Saved keys were written after their files were made durable: the
    // commit got that far, whatever became of the file since.
    bool found = account.SeenRegister.IsSaved(r.Key);
    // Under its number, still under its fetch name, or (a purge renumbered
    // the folder since) wherever its inode is now.
    for (int at = 0; !found && at < 3; ++at) {
      const std::string name = at == 0   ? r.Name
                               : at == 1 ? TTolvarAccount::FetchTempName(r.Key)
                                         : (r.Inode ? FindFileByInode(folder, r.Inode) : std::string());
      if (!name.empty() && IsWhole(folder + name, r)) {
        found = true;
        whole.insert(folder + name);
      }
    }
    if (!found) {
      lost.push_back(&r);
      continue;
    }
    keys.push_back(r.Key);
    if (r.DeleteOnServer) deletes.push_back(r.Key);
  }

  std::set<TTolvarMessageCollection*> changed;
  for (const TJournalRecord* r : lost) {
    // Fetched again: the server still has it, as no QUIT followed.
    account.SeenRegister.ForgetUnsaved(r->Key);
    // What a lost write-back leaves of the file (empty or cut short) goes.
    // The file is found by its inode (loading the folder may have renumbered
    // it), and it goes only when it is shorter than recorded, no other record
    // claims it, and it does not end as a stored message ends: an inode
    // number may have been given to another, complete message since, and
    // that one stays. Anything else stays too: a duplicate at worst, never
    // a loss.
    const std::string folder = RecordFolder(account, *r);
    const std::string name = r->Inode ? FindFileByInode(folder, r->Inode) : std::string();
    if (name.empty() || whole.count(folder + name) || FileSize(folder + name) >= r->Size ||
        EndsAsStored(folder + name))
      continue;
    DeleteFileIfExists(folder + name);
    for (auto* c : {account.inbox.get(), account.quarantine.get(), account.trash.get()})
      if (c->FolderPath() == folder && MatchFilePattern(name, "*.msg")) changed.insert(c);
  }
  for (auto* c : changed) c->Reload();

  barrier.Sync();
  TPendingDeletions(account.PendingDeletionsFile()).Save(deletes);
  account.SeenRegister.Save(keys);
  RemoveJournal(account);
  return static_cast<int>(lost.size());
}

namespace {

bool RecoverBeforeFetch(TTolvarAccount& account) {
  if (FileSize(account.FetchJournalFile()) <= 0) return false;
  RecoverFetchJournal(account);
  return true;
}

}  // namespace

TFetchBatch::TFetchBatch(TTolvarAccount& account)
    : account_(account),
      barrier_(AccountFolders(account)),
      recovered_(RecoverBeforeFetch(account)),
      pending_(account.PendingDeletionsFile()) {
  // A message whose rename failed waits under its fetch name; now that its
  // key is registered it takes its place.
  if (recovered_) account_.RecoverInterruptedStores();
}

void TFetchBatch::Stored(std::uint32_t key, bool deleteOnServer, const TStagedFile& file) {
  const std::string base = account_.AccountPath();
  TJournalRecord r;
  r.Key = key;
  r.DeleteOnServer = deleteOnServer;
  r.Folder = file.FolderPath.compare(0, base.size(), base) == 0 ? file.FolderPath.substr(base.size()) : file.FolderPath;
  r.Name = file.Name;
  r.Size = static_cast<std::int64_t>(file.Bytes.size());
  r.Crc = Crc32(file.Bytes);
  r.Inode = FileInode(file.FolderPath + file.TempName);
  AppendToFile(account_.FetchJournalFile(), FormatJournalRecord(r));
  account_.SeenRegister.MarkSeenUnsaved(key);
  keys_.push_back(key);
  if (deleteOnServer) deletes_.push_back(key);
}

void TFetchBatch::Unplaced(std::uint32_t key) noexcept {
  std::erase(deletes_, key);
}

void TFetchBatch::Commit() {
  if (keys_.empty()) {
    // Keys of rejected and left messages were appended as they came.
    account_.SeenRegister.Sync();
    return;
  }
  barrier_.Sync();
  // Deletions first: a key saved in the seen register marks its record as
  // settled (see RecoverFetchJournal), so it comes last.
  pending_.Save(deletes_);
  account_.SeenRegister.Save(keys_);
  RemoveJournal(account_);
  keys_.clear();
  deletes_.clear();
}

}  // namespace pelmo
