// The fetch cycle: one remote mailbox emptied into an account's folders.

#include <exception>

#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"
#include "platform/DateTime.h"
#include "protocol/Connection.h"
#include "protocol/MailMessage.h"
#include "protocol/Pop3Client.h"

namespace pelmo {

namespace {

constexpr int kConnectTimeoutMs = 15000;
constexpr int kReadTimeoutMs = 25000;

struct TFetchCounts {
  std::int32_t accepted = 0, quarantined = 0, rejected = 0, trashed = 0, purged = 0, errors = 0;
};

// A failure text on one line: every CR LF becomes one blank.
std::string OneLine(std::string text) {
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
    text.replace(at, 2, " ");
  return text;
}

}  // namespace

// "Date: ... From: ... Subject: ..." of a message, for the log.
std::string MessageLogDetails(const TMailMessage& m) {
  return "Date: " + FormatMessageDate(m.Date()) + " From: " + FormatAddress(m.From()) + " Subject: " + m.Subject();
}

TTolvar& TTolvarAccount::Engine() const { return owner_.Owner(); }

int TTolvarAccount::PurgeTrash() {
  TTolvar& engine = Engine();
  if (engine.PurgeDays <= 0) return 0;
  engine.SetStatusText("[" + name + "] Purging trash");
  int purged = 0;
  const TDateTime now = Now();
  for (const auto& item : trash->Snapshot()) {
    TMailMessage header;
    header.RawMode = true;
    try {
      const std::string file = item->FileName();
      header.LoadFromFile(file, true);
    } catch (const std::exception&) {
      continue;  // a file that cannot be read stays
    }
    if (now - header.Date() > engine.PurgeDays) {
      item->SetDeleted(true);
      ++purged;
    }
  }
  trash->PurgeDeleted();
  return purged;
}

void TTolvarAccount::Fetch(TTolvarLog& log) {
  if (!enablefetch || !TryBeginBusy()) return;
  TTolvar& engine = Engine();
  StopFlag = false;
  if (engine.OnFetchStart) engine.OnFetchStart(*this);

  TFetchCounts c;
  std::exception_ptr failure;
  bool followUp = true;
  auto progress = [&](const std::string& text) { engine.SetStatusText("[" + name + "] " + text); };

  try {
    if (loginname.empty() || password.empty() || popserver.empty() || popport == 0) {
      log.WriteEntry(name + "\tError - " + name + " - Account information is missing");
      ++c.errors;
      followUp = false;
    } else {
      std::unique_ptr<TLineStream> stream;
      std::unique_ptr<TPop3Client> pop;
      try {
        if (engine.Connector) {
          stream = engine.Connector(popserver, popport);
        } else {
          auto tcp = std::make_unique<TTcpConnection>();
          tcp->SetTimeout(kReadTimeoutMs);
          tcp->Connect(popserver, popport, kConnectTimeoutMs);
          stream = std::move(tcp);
        }
        pop = std::make_unique<TPop3Client>(*stream);
        pop->Connect();
        pop->Login(loginname, password);
      } catch (const std::exception& e) {
        log.WriteEntry(name + "\tError - " + name + " - " + OneLine(e.what()));
        ++c.errors;
        pop.reset();
      }

      if (pop && stream->Connected()) {
        const int count = static_cast<int>(pop->Stat().Count);
        for (int i = 1; i <= count; ++i) {
          TMailMessage msg;
          msg.RawMode = true;
          try {
            progress("Retrieving header " + std::to_string(i));
            msg.Parse(pop->Top(i, 0), true);
            if (StopFlag) break;
            const std::int64_t size = rejectkb > 0 ? static_cast<std::int64_t>(pop->List(i)) : 0;
            const std::string headerText = msg.SaveToStoredText();
            const std::uint32_t key = MessageKey(headerText);
            const bool seen = IsSeen(key);
            MarkSeen(key);
            const TVerdict v = ClassifyMessage(headerText, size, false);

            if (v.Verdict == -1) {
              if (rejectresponse && !seen) RejectReply(msg);
              log.WriteEntry(name + "\tRejected - (" + v.Reason + ") " + MessageLogDetails(msg));
              pop->Dele(i);  // whatever nodelete says
              ++c.rejected;
              continue;
            }
            if (nodownload) {
              if (seen) continue;
              if (away) AwayReply(msg);
              log.WriteEntry(name + "\tOk - (" + v.Reason + ") " + MessageLogDetails(msg));
              ++c.accepted;
              continue;
            }
            if (seen) continue;

            progress("Retrieving message " + std::to_string(i));
            // A retrieval that fails half-way throws here: nothing is stored,
            // the server copy stays, and the log line still names the message
            // from its header.
            TMailMessage full;
            full.RawMode = true;
            full.Parse(pop->Retr(i));
            msg = std::move(full);
            if (v.Verdict == 1) {
              const auto item = inbox->AddMessage(msg, "accepted");
              if (!nodelete) pop->Dele(i);
              if (away) AwayReplyStored(item);
              log.WriteEntry(name + "\tAccepted - (" + v.Reason + ") " + MessageLogDetails(msg));
              ++c.accepted;
            } else if (v.Verdict == 0) {
              quarantine->AddMessage(msg, "quarantined");
              log.WriteEntry(name + "\tQuarantined - " + MessageLogDetails(msg));
              const int r = ReclassifyStored(-1, quarantine->Count() - 1, true);
              if (r == -1 || !nodelete) pop->Dele(i);
              if (r == -1) {
                ++c.trashed;
                if (rejectresponse) RejectReply(msg);
              } else {
                ++(r == 0 ? c.quarantined : c.accepted);
                if (away) AwayReply(msg);
              }
            }
          } catch (const std::exception& e) {
            log.WriteEntry(name + "\tError - " + name + " - " + OneLine(e.what()) + " " + MessageLogDetails(msg));
            // With the connection gone every later message would fail the
            // same way: the loop ends here.
            if (!stream->Connected()) break;
          }
        }
        if (stream->Connected()) pop->Quit();
      }
      c.purged = PurgeTrash();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (engine.StatusFetch)
    engine.AddStatus("\tFETCH\t" + name + "\t" +
                     engine.CountSummary(c.accepted, c.trashed, c.quarantined, c.rejected, c.purged, c.errors,
                                         nodownload));
  if (engine.OnFetchEnd) engine.OnFetchEnd(*this);
  Busy = false;
  if (failure) std::rethrow_exception(failure);
  if (!followUp) return;

  progress("Processing retrieved messages");
  quarantine->PurgeDeleted();
  if (StopFlag) return;
  if (c.accepted > 0 && enablemailbot)
    for (const auto& item : inbox->Snapshot())
      if (!item->Deleted) MailbotReply(item);
  if (enableredirect) {
    for (int i = 0; i < inbox->Count(); ++i) RedirectMessage(*inbox, i);
    if (redirectquarantined)
      for (int i = 0; i < quarantine->Count(); ++i) RedirectMessage(*quarantine, i);
  }
  inbox->PurgeDeleted();
  if (quarantine->Count() > 0 && enablefilters) RefilterAccount();
  if (queue->Count() > 0 && enablesend) FlushQueue();
  progress("Done");
}

}  // namespace pelmo
