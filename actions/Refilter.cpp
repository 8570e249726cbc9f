#include "actions/Refilter.h"

#include <exception>

#include "platform/UiHooks.h"
#include "protocol/MailMessage.h"
#include "store/LogLines.h"
#include "store/TolvarLog.h"

namespace pelmo {

namespace {

// Copies a stored message, byte for byte, into another folder with a
// Received note, then marks the original deleted and deletes its file at
// once, so that a crash leaves at most this one message in both folders.
// The bytes are the item's own, read under its folder's lock: a purge (a
// POP3 session's QUIT) may renumber the folder at any time. Only one
// folder's lock is held at a time. Sets the message's details for the log as
// soon as they are known. False when the item has left its folder or was
// marked deleted, before the copy or while it was made (the copy is then
// taken back). Throws when the file cannot be read or the copy cannot be
// stored; the original then stays as it was.
bool MoveStored(TTolvarMessageItem& item, TTolvarMessageCollection& target, const std::string& note,
                std::string& details) {
  const auto bytes = item.ReadStoredBytes();
  if (!bytes) return false;
  TMailMessage msg;
  msg.LoadFromStoredText(*bytes);
  details = MessageLogDetails(msg);
  const TMessageItemPtr copy = target.AddMessage(msg, note);
  if (item.MarkDeletedAndDeleteFile()) return true;
  // Deleted meanwhile by whoever else uses the folder: that deletion wins.
  copy->MarkDeletedAndDeleteFile();
  target.PurgeDeleted();
  return false;
}

struct TOutcome {
  int verdict;  // carried out, or the folder the message stays in
  bool moved;
};

// Judges one stored message of the inbox or the quarantine again and moves
// it by the verdict. A file that cannot be read, or a copy that cannot be
// stored, is logged for this message, which stays where it is.
TOutcome Rejudge(TActionAccount& a, TTolvarMessageItem& item, bool fromInbox, bool bodyOnly) {
  const int stays = fromInbox ? 1 : 0;
  TVerdict v;
  bool moved = false;
  std::string details;  // known once the message was read
  TTolvarMessageCollection* target = nullptr;
  try {
    const auto bytes = item.ReadStoredBytes();
    if (!bytes) return {stays, false};
    const std::string text = FoldedText(*bytes);
    v = a.ClassifyMessage(text, static_cast<std::int64_t>(text.size()), bodyOnly);
    if (v.Verdict == -1)
      target = &a.Trash();
    else if (v.Verdict == 0 && fromInbox)
      target = &a.Quarantine();
    else if (v.Verdict == 1 && !fromInbox)
      target = &a.Inbox();
    if (!target) return {v.Verdict, false};
    const char* note = v.Verdict == -1 ? "trashed" : v.Verdict == 0 ? "quarantined" : "accepted";
    moved = MoveStored(item, *target, note, details);
  } catch (const std::exception& e) {
    a.WriteLog(ErrorLogEntry(a.AccountName(), LogFailureText(e.what()) + (details.empty() ? "" : " " + details)));
    return {stays, false};
  }
  if (!moved) return {stays, false};
  const std::string& name = a.AccountName();
  if (v.Verdict == -1)
    a.WriteLog(VerdictLogEntry(name, TLogAction::Trashed, v.Reason, details));
  else if (v.Verdict == 0)
    a.WriteLog(LogEntry(name, TLogAction::Quarantined, details));
  else
    a.WriteLog(VerdictLogEntry(name, TLogAction::Accepted, v.Reason, details));
  return {v.Verdict, true};
}

}  // namespace

int ReclassifyStored(TActionAccount& account, int inboxIndex, int quarantineIndex, bool bodyOnly) {
  int verdict = 0;
  if (const auto item = account.Inbox().GetItem(inboxIndex))
    verdict = Rejudge(account, *item, true, bodyOnly).verdict;
  if (const auto item = account.Quarantine().GetItem(quarantineIndex))
    verdict = Rejudge(account, *item, false, bodyOnly).verdict;
  return verdict;
}

void RefilterFolders(TActionAccount& account, TRefilterCounts& counts) {
  std::exception_ptr failure;

  // A pass judges the items the folder holds at its start, each by itself
  // rather than by position: a POP3 session's QUIT may purge and renumber
  // the inbox meanwhile. Moved items stay listed, marked, until the purge
  // after the pass, which runs whatever happened in it.
  auto pass = [&](TTolvarMessageCollection& folder, bool fromInbox) {
    try {
      for (const auto& item : folder.Snapshot()) {
        ProcessPendingEvents();
        if (account.StopRequested()) break;
        const TOutcome o = Rejudge(account, *item, fromInbox, false);
        if (!o.moved) continue;
        ++(o.verdict == -1 ? counts.trashed : fromInbox ? counts.quarantined : counts.accepted);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      folder.PurgeDeleted();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  pass(account.Inbox(), true);
  if (!account.StopRequested() && !failure) pass(account.Quarantine(), false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pelmo
