// The fetch cycle: one remote mailbox emptied into an account's folders,
// then the follow-up work on them (trash purge, mailbot replies,
// redirection, re-filtering the quarantine, sending the queue).

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "actions/AutomaticResponses.h"
#include "engine/FetchJournal.h"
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
        if (engine.Options()->Pipelining) {
          try {
            pop->Capa();  // tells whether the server pipelines
          } catch (const TPop3Error&) {
            // A capability list too long to take: lock-step, as without one.
            // A reply that is no POP3 closed the session: that is an error.
            if (pop->State() != TPop3State::Transaction) throw;
          }
        }
      } catch (const std::exception& e) {
        writeLog(ErrorLogEntry(name, LogFailureText(e.what())));
        reportError(LogFailureText(e.what()));
        ++c.errors;
        pop.reset();
      }

      if (pop && stream->Connected()) {
        // Settles what an earlier session left unfinished on disk first.
        TFetchBatch batch(*this);
        // The deletions an earlier session asked for and no QUIT committed.
        std::unordered_set<std::uint32_t> unfinished = batch.UnfinishedDeletions();
        std::unordered_set<std::uint32_t> deleted;  // DELE answered +OK in this session
        std::unordered_set<std::uint32_t> refused;  // DELE of a stored message answered -ERR
        bool allKeysKnown = true;                   // no message failed before its key was known
        bool stopped = false;
        const int count = static_cast<int>(pop->Stat().Count);

        // With a server that pipelines, the TOP (and LIST) of the next
        // messages are on their way while this one is judged and stored, and
        // a DELE is settled when its reply comes in; in lock-step every
        // command waits for the reply to the one before, as POP3 began.
        const bool pipelined = pop->Pipelining();
        const int ahead = pipelined ? static_cast<int>(pop->PipelineDepth() / 2) : 0;
        std::map<int, TPop3Client::TTicket> tops, lists;  // sent ahead, by message number
        int nextToSend = 1;
        auto sendAhead = [&](int last) {
          for (; nextToSend <= std::min(last, count); ++nextToSend) {
            tops[nextToSend] = pop->SendTop(static_cast<std::uint64_t>(nextToSend), 0);
            if (pipelined && rejectkb > 0)
              lists[nextToSend] = pop->SendList(static_cast<std::uint64_t>(nextToSend));
          }
        };
        auto takeTicket = [](std::map<int, TPop3Client::TTicket>& tickets, int n) -> std::optional<TPop3Client::TTicket> {
          const auto it = tickets.find(n);
          if (it == tickets.end()) return std::nullopt;
          const auto ticket = it->second;
          tickets.erase(it);
          return ticket;
        };

        // DELE commands on their way, oldest first, and what each settles
        // once the server has answered. A rejected message counts as seen
        // only once its deletion is confirmed, so that a refused DELE is
        // tried again by the next fetch; meanwhile its key counts as seen
        // for the messages after it, as it would in lock-step.
        struct TDeletion {
          TPop3Client::TTicket ticket;
          int number;
          std::uint32_t key;
          bool rejected;
          std::string details;  // names the message in an Error line
        };
        std::deque<TDeletion> deletions;
        std::unordered_map<std::uint32_t, int> rejectedInFlight;
        bool connectionLossLogged = false;
        auto logFailure = [&](int number, const std::string& details) {
          const std::exception_ptr error = std::current_exception();
          try {
            std::rethrow_exception(error);
          } catch (const TConnectionError&) {
            // One line for a lost connection, not one per command it took along.
            if (connectionLossLogged) return;
            connectionLossLogged = true;
          } catch (...) {
          }
          try {
            const std::string why = LogFailureText(ExceptionText(error));
            writeLog(ErrorLogEntry(name, why + " " + details));
            reportError("message " + std::to_string(number) + ": " + why);
          } catch (...) {
          }
        };
        auto sendDele = [&](int n, std::uint32_t k, bool rejected, std::string details) {
          deletions.push_back({pop->SendDele(static_cast<std::uint64_t>(n)), n, k, rejected, std::move(details)});
          if (rejected) ++rejectedInFlight[k];
        };
        auto settle = [&](const TDeletion& d) {
          try {
            pop->TakeDone(d.ticket);
            if (d.rejected) {
              MarkSeen(d.key);
              ++c.rejected;
            } else {
              deleted.insert(d.key);
            }
          } catch (...) {
            // A stored message whose deletion the server refused: the next
            // fetch asks again (its key stays in msgdele).
            try {
              throw;
            } catch (const TPop3Error&) {
              if (!d.rejected) refused.insert(d.key);
            } catch (...) {
            }
            logFailure(d.number, d.details);
          }
          if (d.rejected && --rejectedInFlight[d.key] == 0) rejectedInFlight.erase(d.key);
        };
        // Settles the deletions whose replies are in; with `all`, waits for
        // the rest.
        auto settleDeletions = [&](bool all) {
          while (!deletions.empty() && (all || pop->Ready(deletions.front().ticket))) {
            const TDeletion d = std::move(deletions.front());
            deletions.pop_front();
            settle(d);
          }
        };

        // While one message comes in, the server can already send the next
        // ones: the headers of the next few are read and judged before their
        // turn, and the RETR of each that is to be downloaded goes out behind
        // the current one. The verdict is the one its turn would give as long
        // as the messages in hand cannot change the rules, that is, unless a
        // body rule's match adds Received IP rules. Whether it is seen or to
        // be downloaded at all is still decided in its turn; a RETR it then
        // does not need is read and dropped. A few are enough to keep the
        // server busy, and the texts of as many may wait in the client.
        const bool judgeAhead = pipelined && !engine.Filters.Options()->AutoAddReceived &&
                                !AccountFilters->Options()->AutoAddReceived;
        struct TEarlyHeader {
          int number = 0;
          std::exception_ptr failure;  // taking its TOP or LIST failed: the turn says so
          TMailMessage header;
          std::int64_t size = 0;
          std::string headerText;
          std::uint32_t key = 0;
          TVerdict verdict;
          std::optional<TPop3Client::TTicket> retr;
        };
        constexpr size_t kJudgedAhead = 3;
        std::deque<TEarlyHeader> early;  // the next messages, in order
        auto readEarly = [&](int j) {
          TEarlyHeader h;
          h.number = j;
          std::optional<TPop3Client::TTicket> listAhead = takeTicket(lists, j);
          const auto top = takeTicket(tops, j);
          try {
            h.header.Parse(pop->TakeText(*top), true);
            if (rejectkb > 0) {
              const auto ticket = *listAhead;
              listAhead.reset();
              h.size = static_cast<std::int64_t>(pop->TakeSize(ticket));
            }
            h.headerText = h.header.SaveToStoredText();
            h.key = MessageKey(h.headerText);
            h.verdict = ClassifyMessage(h.headerText, h.size, false);
          } catch (...) {
            h.failure = std::current_exception();
            if (listAhead) {
              try {
                pop->TakeSize(*listAhead);
              } catch (...) {
              }
            }
          }
          return h;
        };

        for (int i = 1; i <= count; ++i) {
          TMailMessage msg;
          std::uint32_t key = 0;
          bool stored = false;  // registered as seen and on its way into a folder
          bool placed = false;  // and in its folder under its number
          // A LIST sent ahead and not answered yet (0: none).
          TPop3Client::TTicket listOwed = 0;
          std::optional<TEarlyHeader> mine;
          if (!early.empty() && early.front().number == i) {
            mine = std::move(early.front());
            early.pop_front();
          }
          // A RETR sent ahead whose text this turn does not take is read
          // and dropped, so that no reply is left owed.
          TScopeExit dropUnused([&] {
            if (!mine || !mine->retr) return;
            try {
              pop->TakeText(*mine->retr);
            } catch (...) {
            }
          });
          try {
            progress("Retrieving header " + std::to_string(i));
            sendAhead(i + ahead);
            if (mine) {
              if (mine->failure) std::rethrow_exception(mine->failure);
              msg = std::move(mine->header);
            } else {
              listOwed = takeTicket(lists, i).value_or(0);
              const auto top = takeTicket(tops, i);
              msg.Parse(pop->TakeText(*top), true);
            }
            settleDeletions(false);
            if (StopFlag) {
              stopped = true;
              break;
            }
            std::int64_t size = 0;
            std::string headerText;
            TVerdict v;
            if (mine) {
              size = mine->size;
              headerText = std::move(mine->headerText);
              key = mine->key;
              v = std::move(mine->verdict);
            } else {
              if (rejectkb > 0) {
                const auto ticket = listOwed ? listOwed : pop->SendList(static_cast<std::uint64_t>(i));
                listOwed = 0;
                size = static_cast<std::int64_t>(pop->TakeSize(ticket));
              }
              headerText = msg.SaveToStoredText();
              key = MessageKey(headerText);
              v = ClassifyMessage(headerText, size, false);
            }
            const bool seen = IsSeen(key) || rejectedInFlight.count(key) != 0;
            // A key is registered only once its message has been dealt with,
            // so that a message whose retrieval or storing fails is tried
            // again by the next fetch.

            if (v.Verdict == -1) {
              if (rejectresponse && !seen) responses.RejectNotice(msg);
              const std::string details = MessageLogDetails(msg);
              writeLog(VerdictLogEntry(name, TLogAction::Rejected, v.Reason, details));
              sendDele(i, key, true, details);  // whatever nodelete says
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
              if (unfinished.erase(key)) sendDele(i, key, false, MessageLogDetails(msg));
              continue;
            }

            progress("Retrieving message " + std::to_string(i));
            // A retrieval that fails half-way throws here: nothing is stored,
            // the server copy stays, and the log line still names the message
            // from its header.
            TPop3Client::TTicket retr = 0;
            if (mine && mine->retr) {
              retr = *mine->retr;
              mine->retr.reset();
            } else {
              retr = pop->SendRetr(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(size));
            }
            for (int next = early.empty() ? i + 1 : early.back().number + 1;
                 judgeAhead && early.size() < kJudgedAhead && next <= count; ++next) {
              TEarlyHeader h = readEarly(next);
              // Seen, or stored before its turn, it will not be downloaded then.
              bool wanted = !h.failure && h.verdict.Verdict != -1 && h.key != key && !IsSeen(h.key) &&
                            rejectedInFlight.count(h.key) == 0;
              for (const auto& e : early) wanted = wanted && e.key != h.key;
              if (wanted) h.retr = pop->SendRetr(static_cast<std::uint64_t>(next), static_cast<std::uint64_t>(h.size));
              early.push_back(std::move(h));
            }
            TMailMessage full;
            full.Parse(pop->TakeText(retr));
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
              const std::string folded = FoldedText(msg);
              second = ClassifyMessage(folded, static_cast<std::int64_t>(folded.size()), true);
              r = second.Verdict;
            }
            TTolvarMessageCollection& folder = r == 1 ? *inbox : r == 0 ? *quarantine : *trash;
            const char* note = r == 1 ? "accepted" : r == 0 ? "" : "trashed";
            // Trashed mail goes on the server whatever nodelete says.
            const bool deleteOnServer = !nodelete || r == -1;
            // Runs when the file is complete and just before it takes its
            // number: from then on the message counts as stored (on disk for
            // good once the batch is committed).
            auto registerStored = [&](const TStagedFile& file) {
              batch.Stored(key, deleteOnServer, file);
              stored = true;
            };
            const auto item = folder.AddMessageUnsynced(msg, note, FetchTempName(key), registerStored);
            placed = true;
            const std::string details = MessageLogDetails(msg);
            if (deleteOnServer) sendDele(i, key, false, details);
            if (v.Verdict == 1 && away) responses.AwayReply(item);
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
              logFailure(i, MessageLogDetails(msg));
            } catch (...) {
            }
            // A LIST sent ahead for a message that failed before it is
            // answered is taken here, so that no reply is left owed.
            if (listOwed) {
              try {
                pop->TakeSize(listOwed);
              } catch (...) {
              }
            }
            if (key == 0) allKeysKnown = false;
            // A message that is registered but could not take its place in
            // the folder (its complete copy waits under its fetch name for
            // the next start) must not be deleted on the server meanwhile.
            if (stored && !placed) batch.Unplaced(key);
            // With the connection gone every later message would fail the
            // same way: the loop ends here.
            if (!stream->Connected()) break;
          }
        }
        // Every DELE is answered before the batch is made durable and the
        // session ends.
        settleDeletions(true);
        const bool sawEveryMessage = allKeysKnown && !stopped;
        // Everything stored reaches the disk, and then its keys, before the
        // server may forget the messages; a connection lost meanwhile does
        // not change that. When it fails there is no QUIT: the server keeps
        // every message, and the journal is settled next time.
        bool durable = true;
        try {
          batch.Commit();
        } catch (const std::exception& e) {
          durable = false;
          const std::string why =
              "Stored messages not saved for good, the server keeps them: " + LogFailureText(e.what());
          engine.AddStatus(StatusLine("FETCH", name, why));
          writeLog(ErrorLogEntry(name, why));
          reportError(why);
          ++c.errors;
        }
        if (durable && stream->Connected()) {
          pop->Quit();
          // What the QUIT committed is done. A key left by an earlier session
          // whose message this one never reached stays for the next fetch;
          // when every message was seen, the rest are gone from the server.
          batch.Committed(deleted, refused, sawEveryMessage);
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
