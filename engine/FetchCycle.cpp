// The fetch cycle: one remote mailbox emptied into an account's folders,
// then the follow-up work on them (trash purge, mailbot replies,
// redirection, re-filtering the quarantine, sending the queue).

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "actions/AutomaticResponses.h"
#include "engine/Tolvar.h"
#include "engine/TolvarAccount.h"
#include "engine/WorkerThreads.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/ScopeExit.h"
#include "protocol/Connection.h"
#include "protocol/MailMessage.h"
#include "protocol/Pop3Client.h"
#include "store/LogLines.h"
#include "store/TolvarMessageItem.h"

namespace pelmo {

namespace {

constexpr int kConnectTimeoutMs = 15000;
constexpr int kReadTimeoutMs = 25000;

struct TFetchCounts {
  std::int32_t accepted = 0, quarantined = 0, rejected = 0, trashed = 0, purged = 0, errors = 0;
};

}  // namespace

int TTolvarAccount::PurgeTrash() {
  TTolvar& engine = Engine();
  const std::int32_t purgeDays = engine.Options()->PurgeDays;  // one value for the whole purge
  if (purgeDays <= 0) return 0;
  engine.SetStatusText("[" + name + "] Purging trash");
  int purged = 0;
  const TDateTime now = Now();
  for (const auto& item : trash->Snapshot()) {
    std::optional<TMailMessage> header;
    try {
      header = item->ReadHeader();
    } catch (const std::exception&) {
      continue;  // a file that cannot be read stays
    }
    if (header && now - header->Date() > purgeDays) {
      item->SetDeleted(true);
      ++purged;
    }
  }
  trash->PurgeDeleted();
  return purged;
}

namespace {

// The stored messages whose deletion on the server was asked for and not
// yet committed by a QUIT, kept in a file (in the seen register's format)
// so that a fetch cut before its QUIT can finish the job next time instead
// of storing them again.
class TPendingDeletions {
 public:
  explicit TPendingDeletions(std::string path) : path_(std::move(path)) {
    keys_.LoadFromFile(path_);
    keys_.AttachFile(path_);
  }
  std::unordered_set<std::uint32_t> Keys() const {
    const auto keys = keys_.Keys();
    return {keys.begin(), keys.end()};
  }
  // On disk at once: before the message it names takes its place in a folder.
  void Add(std::uint32_t key) { keys_.MarkSeen(key); }
  void Sync() const { keys_.Sync(); }
  // For a message that could not take its place after all.
  void Drop(std::uint32_t key) {
    std::vector<std::uint32_t> rest;
    for (const std::uint32_t k : keys_.Keys())
      if (k != key) rest.push_back(k);
    Keep(rest);
  }
  // After a QUIT: the deletions it committed are done; the others stay,
  // unless every message on the server was seen (then they are gone).
  void Committed(const std::unordered_set<std::uint32_t>& deleted, bool sawEveryMessage) {
    std::vector<std::uint32_t> rest;
    if (!sawEveryMessage)
      for (const std::uint32_t k : keys_.Keys())
        if (!deleted.count(k)) rest.push_back(k);
    Keep(rest);
  }

 private:
  void Keep(const std::vector<std::uint32_t>& keys) {
    // Attached again whatever happens: a key added later must reach the file.
    struct TReattach {
      TSeenRegister& keys;
      const std::string& path;
      ~TReattach() { keys.AttachFile(path); }
    } reattach{keys_, path_};
    keys_.AttachFile({});
    keys_.Clear();
    for (const std::uint32_t k : keys) keys_.MarkSeen(k);
    if (keys.empty())
      DeleteFileIfExists(path_);
    else
      keys_.SaveToFile(path_);
  }

  std::string path_;
  TSeenRegister keys_;
};

}  // namespace

bool TTolvarAccount::FetchMailbox(TTolvarLog& log, TAutomaticResponses& responses, std::int32_t& accepted) {
  TScopeExit notBusy([this] { Busy = false; });
  TTolvar& engine = Engine();
  StopFlag = false;

  TFetchCounts c;
  std::exception_ptr failure;
  bool followUp = true;
  auto progress = [&](const std::string& text) { engine.SetStatusText("[" + name + "] " + text); };
  auto reportError = [&](const std::string& text) {
    if (engine.OnFetchError) engine.OnFetchError(*this, text);
  };
  // The log must not decide the fate of a message: a line that cannot be
  // written (a full disk) is reported once and the fetch goes on, so that
  // the session still ends with QUIT.
  bool logFailed = false;
  auto writeLog = [&](const std::string& line) {
    try {
      log.WriteEntry(line);
    } catch (const std::exception& e) {
      if (logFailed) return;
      logFailed = true;
      engine.AddStatus(StatusLine("FETCH", name, LogFailureText(e.what())));
      reportError(LogFailureText(e.what()));
    }
  };

  try {
    // Inside the try: a start handler that throws ends the fetch as any
    // failure does, with the FETCH line and OnFetchEnd.
    if (engine.OnFetchStart) engine.OnFetchStart(*this);
    if (loginname.empty() || password.empty() || popserver.empty() || popport == 0) {
      writeLog(ErrorLogEntry(name, "Account information is missing"));
      reportError("Account information is missing");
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
        // A broken server must not fill the memory; a message over the limit
        // fails alone and the session goes on. Room for what the account's
        // own size limit lets through.
        const auto sizeLimit = static_cast<std::uint64_t>(std::max<std::int64_t>(RejectSizeLimit(), 0));
        pop->SetMaxMessageSize(
            std::max<std::uint64_t>(TPop3Client::kDefaultMaxMessageSize, sizeLimit + sizeLimit / 16 + (1u << 20)));
        pop->Connect();
        pop->Login(loginname, password);
      } catch (const std::exception& e) {
        writeLog(ErrorLogEntry(name, LogFailureText(e.what())));
        reportError(LogFailureText(e.what()));
        ++c.errors;
        pop.reset();
      }

      if (pop && stream->Connected()) {
        TPendingDeletions pending(PendingDeletionsFile());
        // The deletions an earlier session asked for and no QUIT committed.
        std::unordered_set<std::uint32_t> unfinished = pending.Keys();
        std::unordered_set<std::uint32_t> deleted;  // DELE answered +OK in this session
        bool allKeysKnown = true;                   // no message failed before its key was known
        bool stopped = false;
        const int count = static_cast<int>(pop->Stat().Count);
        for (int i = 1; i <= count; ++i) {
          TMailMessage msg;
          std::uint32_t key = 0;
          bool stored = false;  // registered as seen and on its way into a folder
          bool placed = false;  // and in its folder under its number
          try {
            progress("Retrieving header " + std::to_string(i));
            msg.Parse(pop->Top(i, 0), true);
            if (StopFlag) {
              stopped = true;
              break;
            }
            const std::int64_t size = rejectkb > 0 ? static_cast<std::int64_t>(pop->List(i)) : 0;
            const std::string headerText = msg.SaveToStoredText();
            key = MessageKey(headerText);
            const bool seen = IsSeen(key);
            const TVerdict v = ClassifyMessage(headerText, size, false);
            // A key is registered only once its message has been dealt with,
            // so that a message whose retrieval or storing fails is tried
            // again by the next fetch.

            if (v.Verdict == -1) {
              if (rejectresponse && !seen) responses.RejectNotice(msg);
              writeLog(VerdictLogEntry(name, TLogAction::Rejected, v.Reason, MessageLogDetails(msg)));
              pop->Dele(i);  // whatever nodelete says
              MarkSeen(key);
              ++c.rejected;
              continue;
            }
            if (nodownload) {
              if (seen) continue;
              if (away) responses.AwayReply(msg);
              writeLog(VerdictLogEntry(name, TLogAction::Ok, v.Reason, MessageLogDetails(msg)));
              MarkSeen(key);
              ++c.accepted;
              continue;
            }
            if (seen) {
              // Stored by an earlier fetch that was cut before its QUIT:
              // finish the deletion, store nothing again. Only keys left by
              // an earlier session count, each for one message: a second
              // message with the same header text is not the stored one.
              if (unfinished.erase(key)) {
                pop->Dele(i);
                deleted.insert(key);
              }
              continue;
            }

            progress("Retrieving message " + std::to_string(i));
            // A retrieval that fails half-way throws here: nothing is stored,
            // the server copy stays, and the log line still names the message
            // from its header.
            TMailMessage full;
            full.Parse(pop->Retr(i));
            msg = std::move(full);
            // A message no rule decided on its header gets its second look,
            // on the whole text, before it is stored: it is written once,
            // straight into the folder it ends in, carrying the quarantine's
            // stamp under the stamp of that folder (as a move would leave
            // it), so that a cut can never leave it in two folders.
            int r = v.Verdict;
            TVerdict second;
            if (v.Verdict == 0) {
              StampReceived(msg, "quarantined");
              const std::string folded = FoldedText(msg.SaveToStoredText());
              second = ClassifyMessage(folded, static_cast<std::int64_t>(folded.size()), true);
              r = second.Verdict;
            }
            TTolvarMessageCollection& folder = r == 1 ? *inbox : r == 0 ? *quarantine : *trash;
            const char* note = r == 1 ? "accepted" : r == 0 ? "" : "trashed";
            // Trashed mail goes on the server whatever nodelete says.
            const bool deleteOnServer = !nodelete || r == -1;
            // Runs when the file is complete on disk and just before it takes
            // its number: from then on the message counts as stored.
            auto registerStored = [&] {
              if (deleteOnServer) pending.Add(key);
              MarkSeen(key);
              stored = true;
            };
            const auto item = folder.AddMessage(msg, note, FetchTempName(key), registerStored);
            placed = true;
            if (deleteOnServer) {
              pop->Dele(i);
              deleted.insert(key);
            }
            if (v.Verdict == 1 && away) responses.AwayReply(item);
            const std::string details = MessageLogDetails(msg);
            if (v.Verdict == 1) {
              writeLog(VerdictLogEntry(name, TLogAction::Accepted, v.Reason, details));
              ++c.accepted;
            } else {
              writeLog(LogEntry(name, TLogAction::Quarantined, details));
              if (r == -1) writeLog(VerdictLogEntry(name, TLogAction::Trashed, second.Reason, details));
              if (r == 1) writeLog(VerdictLogEntry(name, TLogAction::Accepted, second.Reason, details));
              if (r == -1) {
                ++c.trashed;
                if (rejectresponse) responses.RejectNotice(msg);
              } else {
                ++(r == 0 ? c.quarantined : c.accepted);
                if (away) responses.AwayReply(msg);
              }
            }
          } catch (...) {
            // Nothing that goes wrong with one message may keep the session
            // from its QUIT, the handling of the failure included.
            try {
              const std::string why = LogFailureText(ExceptionText(std::current_exception()));
              writeLog(ErrorLogEntry(name, why + " " + MessageLogDetails(msg)));
              reportError("message " + std::to_string(i) + ": " + why);
            } catch (...) {
            }
            if (key == 0) allKeysKnown = false;
            // A message that is registered but could not take its place in
            // the folder (its complete copy waits under its fetch name for
            // the next start) must not be deleted on the server meanwhile.
            if (stored && !placed) {
              try {
                pending.Drop(key);
              } catch (...) {
                // Then it is deleted on the server next time and its copy
                // waits under its fetch name for the next start: not lost.
              }
            }
            // With the connection gone every later message would fail the
            // same way: the loop ends here.
            if (!stream->Connected()) break;
          }
        }
        const bool sawEveryMessage = allKeysKnown && !stopped;
        if (stream->Connected()) {
          // The keys of everything stored reach the disk before the server
          // forgets the messages.
          SeenRegister.Sync();
          pending.Sync();
          pop->Quit();
          // What the QUIT committed is done. A key left by an earlier session
          // whose message this one never reached stays for the next fetch;
          // when every message was seen, the rest are gone from the server.
          pending.Committed(deleted, sawEveryMessage);
        }
      }
      c.purged = PurgeTrash();
    }
  } catch (...) {
    // Reaches the caller (the run reports it).
    failure = std::current_exception();
  }

  if (engine.Options()->StatusFetch)
    engine.AddStatus(StatusLine("FETCH", name,
                                engine.CountSummary(c.accepted, c.trashed, c.quarantined, c.rejected, c.purged,
                                                    c.errors, nodownload)));
  if (engine.OnFetchEnd) engine.OnFetchEnd(*this);
  accepted = c.accepted;
  if (failure) std::rethrow_exception(failure);
  return followUp;
}

void TTolvarAccount::Fetch(TTolvarLog& log) {
  if (!enablefetch) return;
  // One per fetch, so that its note about responses not sent comes once per
  // fetch, with the settings as they are when the fetch starts.
  TAutomaticResponses responses(*this, {MailbotNames(), !RedirectList.empty() || nameredirect});
  std::int32_t accepted = 0;
  if (!TryBeginBusy() || !FetchMailbox(log, responses, accepted)) return;

  auto progress = [&](const std::string& text) { Engine().SetStatusText("[" + name + "] " + text); };
  progress("Processing retrieved messages");
  quarantine->PurgeDeleted();
  if (StopFlag) return;
  if (accepted > 0 && enablemailbot)
    for (const auto& item : inbox->Snapshot())
      if (!item->Deleted) responses.MailbotReply(item);
  if (enableredirect) {
    for (int i = 0; i < inbox->Count(); ++i) responses.Redirect(*inbox, i);
    if (redirectquarantined)
      for (int i = 0; i < quarantine->Count(); ++i) responses.Redirect(*quarantine, i);
  }
  inbox->PurgeDeleted();
  if (quarantine->Count() > 0 && enablefilters) RefilterAccount();
  if (queue->Count() > 0 && enablesend) responses.FlushQueue();
  progress("Done");
}

}  // namespace pelmo
