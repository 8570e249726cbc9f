// Re-filtering of stored messages: an account's inbox and quarantine judged
// again (after a rule change, or on its body right after a quarantine) and
// moved by the new verdict.

#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"
#include "platform/UiHooks.h"
#include "protocol/MailMessage.h"

namespace pelmo {

std::string MessageLogDetails(const TMailMessage& m);

namespace {

// Copies a stored message, byte for byte, into another folder with a
// Received note and marks the original deleted; returns the copy's details
// for the log.
std::string MoveStored(TTolvarMessageItem& item, TTolvarMessageCollection& target, const std::string& note) {
  TMailMessage msg;
  msg.RawMode = true;
  msg.LoadFromFile(item.FileName());
  const std::string details = MessageLogDetails(msg);
  target.AddMessage(msg, note);
  item.SetDeleted(true);
  return details;
}

}  // namespace

int TTolvarAccount::ReclassifyStored(int inboxIndex, int quarantineIndex, bool bodyOnly) {
  TTolvarLog& log = Engine().Log;
  int verdict = 0;
  if (const auto item = inbox->GetItem(inboxIndex)) {
    const std::string text = item->GetFoldedText();
    const TVerdict v = ClassifyMessage(text, static_cast<std::int64_t>(text.size()), bodyOnly);
    verdict = v.Verdict;
    if (v.Verdict == -1)
      log.WriteEntry(name + "\tTrashed - (" + v.Reason + ") " + MoveStored(*item, *trash, "trashed"));
    else if (v.Verdict == 0)
      log.WriteEntry(name + "\tQuarantined - " + MoveStored(*item, *quarantine, "quarantined"));
  }
  if (const auto item = quarantine->GetItem(quarantineIndex)) {
    const std::string text = item->GetFoldedText();
    const TVerdict v = ClassifyMessage(text, static_cast<std::int64_t>(text.size()), bodyOnly);
    verdict = v.Verdict;
    if (v.Verdict == -1)
      log.WriteEntry(name + "\tTrashed - (" + v.Reason + ") " + MoveStored(*item, *trash, "trashed"));
    else if (v.Verdict == 1)
      log.WriteEntry(name + "\tAccepted - (" + v.Reason + ") " + MoveStored(*item, *inbox, "accepted"));
  }
  return verdict;
}

void TTolvarAccount::RefilterAccount() {
  if (!enablefilters || StopFlag || !TryBeginBusy()) return;
  TTolvar& engine = Engine();
  if (engine.OnFilterStart) engine.OnFilterStart(*this);
  std::int32_t trashed = 0, quarantined = 0, accepted = 0;
  try {
    // Indexes stay valid for the whole pass: moved messages are only marked,
    // and the purge after the pass removes them.
    const int inboxCount = inbox->Count();
    for (int i = 0; i < inboxCount; ++i) {
      ProcessPendingEvents();
      if (StopFlag) break;
      const int v = ReclassifyStored(i, -1, false);
      if (v == -1) ++trashed;
      if (v == 0) ++quarantined;
    }
    inbox->PurgeDeleted();
    if (!StopFlag) {
      const int quarantineCount = quarantine->Count();
      for (int i = 0; i < quarantineCount; ++i) {
        ProcessPendingEvents();
        if (StopFlag) break;
        const int v = ReclassifyStored(-1, i, false);
        if (v == -1) ++trashed;
        if (v == 1) ++accepted;
      }
      quarantine->PurgeDeleted();
    }
  } catch (...) {
    if (engine.OnFilterEnd) engine.OnFilterEnd(*this);
    Busy = false;
    throw;
  }
  if (engine.StatusFilter)
    engine.AddStatus("\tFILTER\t" + name + "\t" + engine.CountSummary(accepted, trashed, quarantined, -1, -1, -1, false));
  if (engine.OnFilterEnd) engine.OnFilterEnd(*this);
  Busy = false;
}

void TTolvarAccounts::RefilterAll() {
  for (const auto& account : Snapshot()) account->RefilterAccount();
}

}  // namespace pelmo
