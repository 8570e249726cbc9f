// Re-filtering of stored messages: an account's inbox and quarantine judged
// again (after a rule change, or on its body right after a quarantine) and
// moved by the new verdict.

#include <exception>

#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"
#include "engine/WorkerThreads.h"
#include "platform/UiHooks.h"
#include "protocol/MailMessage.h"

namespace pelmo {

std::string MessageLogDetails(const TMailMessage& m);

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
  msg.RawMode = true;
  msg.LoadFromStoredText(*bytes);
  details = MessageLogDetails(msg);
  const TMessageItemPtr copy = target.AddMessage(msg, note);
  copy->ClearMessage();  // on disk now; the parsed form would only take memory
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
TOutcome Rejudge(TTolvarAccount& a, TTolvarMessageItem& item, bool fromInbox, bool bodyOnly) {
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
      target = a.trash.get();
    else if (v.Verdict == 0 && fromInbox)
      target = a.quarantine.get();
    else if (v.Verdict == 1 && !fromInbox)
      target = a.inbox.get();
    if (!target) return {v.Verdict, false};
    const char* note = v.Verdict == -1 ? "trashed" : v.Verdict == 0 ? "quarantined" : "accepted";
    moved = MoveStored(item, *target, note, details);
  } catch (const std::exception& e) {
    a.Engine().Log.WriteEntry(a.name + "\tError - " + a.name + " - " + LogFailureText(e.what()) +
                              (details.empty() ? "" : " " + details));
    return {stays, false};
  }
  if (!moved) return {stays, false};
  TTolvarLog& log = a.Engine().Log;
  if (v.Verdict == -1)
    log.WriteEntry(a.name + "\tTrashed - (" + v.Reason + ") " + details);
  else if (v.Verdict == 0)
    log.WriteEntry(a.name + "\tQuarantined - " + details);
  else
    log.WriteEntry(a.name + "\tAccepted - (" + v.Reason + ") " + details);
  return {v.Verdict, true};
}

}  // namespace

int TTolvarAccount::ReclassifyStored(int inboxIndex, int quarantineIndex, bool bodyOnly) {
  int verdict = 0;
  if (const auto item = inbox->GetItem(inboxIndex)) verdict = Rejudge(*this, *item, true, bodyOnly).verdict;
  if (const auto item = quarantine->GetItem(quarantineIndex))
    verdict = Rejudge(*this, *item, false, bodyOnly).verdict;
  return verdict;
}

void TTolvarAccount::RefilterAccount() {
  if (!enablefilters || StopFlag || !TryBeginBusy()) return;
  TTolvar& engine = Engine();
  if (engine.OnFilterStart) engine.OnFilterStart(*this);
  std::int32_t trashed = 0, quarantined = 0, accepted = 0;
  std::exception_ptr failure;

  // A pass judges the items the folder holds at its start, each by itself
  // rather than by position: a POP3 session's QUIT may purge and renumber
  // the inbox meanwhile. Moved items stay listed, marked, until the purge
  // after the pass, which runs whatever happened in it.
  auto pass = [&](TTolvarMessageCollection& folder, bool fromInbox) {
    try {
      for (const auto& item : folder.Snapshot()) {
        ProcessPendingEvents();
        if (StopFlag) break;
        const TOutcome o = Rejudge(*this, *item, fromInbox, false);
        if (!o.moved) continue;
        ++(o.verdict == -1 ? trashed : fromInbox ? quarantined : accepted);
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
  pass(*inbox, true);
  if (!StopFlag && !failure) pass(*quarantine, false);

  try {
    if (engine.StatusFilter)
      engine.AddStatus("\tFILTER\t" + name + "\t" +
                       engine.CountSummary(accepted, trashed, quarantined, -1, -1, -1, false));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (engine.OnFilterEnd) engine.OnFilterEnd(*this);
  Busy = false;
  if (failure) std::rethrow_exception(failure);
}

void TTolvarAccounts::RefilterAll() {
  // A failure of one account goes to the status history; the others still run.
  for (const auto& account : Snapshot()) {
    try {
      account->RefilterAccount();
    } catch (...) {
      owner_.AddStatus("\tFILTER\t" + account->name + "\tException: " + ExceptionText(std::current_exception()));
    }
  }
}

}  // namespace pelmo
