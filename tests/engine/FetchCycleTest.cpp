#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "engine/FetchJournal.h"
#include "engine/TolvarUnit.h"
#include "engine/WorkerThreads.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "support/ScriptedStream.h"
#include "support/TestSupport.h"
#include "engine/TestAccounts.h"

namespace pelmo {
namespace {

using test::TScriptedStream;

// Hands the fetch a stream that the test owns, so the script can be checked
// after the fetch has dropped its connection.
class TBorrowedStream : public TLineStream {
 public:
  explicit TBorrowedStream(TLineStream& s) : s_(s) {}
  void ReadLineAppend(std::string& out) override { s_.ReadLineAppend(out); }
  bool ReadLinePart(std::string& out, std::size_t max) override { return s_.ReadLinePart(out, max); }
  void Write(std::string_view bytes) override { s_.Write(bytes); }
  void Close() override { s_.Close(); }
  bool Connected() const override { return s_.Connected(); }
  std::string PeerText() const override { return s_.PeerText(); }

 private:
  TLineStream& s_;
};

std::string Header(const std::string& subject) {
  return "Received: from relay.example.org ([192.0.2.10]) by mx.example.net\r\n"
         "From: sender@example.org\r\nTo: bob@example.net\r\nSubject: " +
         subject + "\r\nDate: Sat, 05 Dec 2026 10:00:00 +0000\r\n";
}

// The server's answer to TOP n 0 and RETR n (dot-stuffed, terminated).
std::string TopReply(const std::string& subject) { return "+OK\r\n" + Header(subject) + "\r\n.\r\n"; }
std::string RetrReply(const std::string& subject, const std::string& body) {
  return "+OK\r\n" + Header(subject) + "\r\n" + body + "\r\n.\r\n";
}

// The peer's part for message n: fetched whole and deleted, or rejected.
TScriptedStream& FetchedAndDeleted(TScriptedStream& p, int n, const std::string& subject, const std::string& body) {
  const std::string k = std::to_string(n);
  return p.Expects("TOP " + k + " 0\r\n")
      .SaysBytes(TopReply(subject))
      .Expects("RETR " + k + "\r\n")
      .SaysBytes(RetrReply(subject, body))
      .Expects("DELE " + k + "\r\n")
      .Says("+OK");
}
TScriptedStream& Rejected(TScriptedStream& p, int n, const std::string& subject) {
  const std::string k = std::to_string(n);
  return p.Expects("TOP " + k + " 0\r\n").SaysBytes(TopReply(subject)).Expects("DELE " + k + "\r\n").Says("+OK");
}

class FetchCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEngine(dir.Path()); }

  void MakeEngine(const std::string& home) {
    engine.reset();
    engine = std::make_unique<TTolvar>(TEngineHome{home, "pelmo"});
    engine->SetTimerEnabled(false);
    engine->Connector = [this](const std::string& host, std::uint16_t) -> std::unique_ptr<TLineStream> {
      auto it = peers.find(host);
      if (it == peers.end()) throw TConnectionError("Connect to " + host + ": refused");
      ++connects[host];
      return std::make_unique<TBorrowedStream>(it->second);
    };
  }

  TTolvarAccount& NewAccount(const std::string& name) {
    auto& a = engine->Accounts->Add(name);
    a.name = name;
    a.popserver = name + ".example.net";
    a.loginname = "bob";
    a.password = "secret";
    test::UseTestRules(a);
    a.AccountFilters->AddRuleIfAbsent("accept-body", TFilterAction::Accept, TFilterSection::Body);
    return a;
  }

  // The server's side of the login. Without `pipelining` it knows no CAPA,
  // and the session stays in lock-step.
  TScriptedStream& Peer(const std::string& account, bool pipelining = false) {
    auto& p = peers[account + ".example.net"];
    p.Says("+OK ready").Expects("USER bob\r\n").Says("+OK").Expects("PASS secret\r\n").Says("+OK logged in");
    if (pipelining)
      p.Expects("CAPA\r\n").SaysLines({"+OK", "TOP", "UIDL", "PIPELINING", "."});
    else
      p.Expects("CAPA\r\n").Says("-ERR unknown command");
    return p;
  }

  std::string LogText() { return engine->Log.LogText(); }

  test::TempDir dir;
  std::map<std::string, TScriptedStream> peers;
  std::map<std::string, int> connects;
  std::unique_ptr<TTolvar> engine;
};

TEST_F(FetchCycleTest, DecisionTable) {
  const struct {
    const char* name;
    const char* subject;  // decides the header verdict
    const char* body;     // decides the second pass of a quarantined message
    bool nodownload;
    bool nodelete;
    bool seen;
    bool retrieved;
    bool deleted;
    const char* storedIn;  // "", "inbox", "quarantine", "trash"
    const char* summary;
    const char* logWord;
  } rows[] = {
      {"reject", "reject-me", "x", false, false, false, false, true, "",
       "Accepted=0 Trashed=0 Quarantined=0 Rejected=1 Purged=0 Errors=0", "\tRejected - (local:reject-me) "},
      {"reject seen nodelete", "reject-me", "x", false, true, true, false, true, "",
       "Accepted=0 Trashed=0 Quarantined=0 Rejected=1 Purged=0 Errors=0", "\tRejected - "},
      {"nodownload seen", "accept-me", "x", true, false, true, false, false, "",
       "Ok=0 Trashed=0 Unknown=0 Rejected=0 Purged=0 Errors=0", ""},
      {"nodownload new", "other", "x", true, false, false, false, false, "",
       "Ok=1 Trashed=0 Unknown=0 Rejected=0 Purged=0 Errors=0", "\tOk - () "},
      {"seen is skipped", "accept-me", "x", false, false, true, false, false, "",
       "Accepted=0 Trashed=0 Quarantined=0 Rejected=0 Purged=0 Errors=0", ""},
      {"accept", "accept-me", "x", false, false, false, true, true, "inbox",
       "Accepted=1 Trashed=0 Quarantined=0 Rejected=0 Purged=0 Errors=0", "\tAccepted - (local:accept-me) "},
      {"accept nodelete", "accept-me", "x", false, true, false, true, false, "inbox",
       "Accepted=1 Trashed=0 Quarantined=0 Rejected=0 Purged=0 Errors=0", "\tAccepted - "},
      {"second pass trash", "other", "buy trash-body", false, true, false, true, true, "trash",
       "Accepted=0 Trashed=1 Quarantined=0 Rejected=0 Purged=0 Errors=0", "\tTrashed - (local:trash-body) "},
      {"second pass stays", "other", "plain", false, false, false, true, true, "quarantine",
       "Accepted=0 Trashed=0 Quarantined=1 Rejected=0 Purged=0 Errors=0", "\tQuarantined - Date: "},
      {"second pass stays nodelete", "other", "plain", false, true, false, true, false, "quarantine",
       "Accepted=0 Trashed=0 Quarantined=1 Rejected=0 Purged=0 Errors=0", "\tQuarantined - "},
      {"second pass accepts", "other", "see accept-body", false, true, false, true, false, "inbox",
       "Accepted=1 Trashed=0 Quarantined=0 Rejected=0 Purged=0 Errors=0", "\tAccepted - (local:accept-body) "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peers.clear();
    test::TempDir fresh;
    MakeEngine(fresh.Path());
    auto& a = NewAccount("acct");
    a.nodownload = row.nodownload;
    a.nodelete = row.nodelete;
    if (row.seen) a.MarkSeen(MessageKey(Header(row.subject) + "\r\n.\r\n"));

    auto& p = Peer("acct");
    p.Expects("STAT\r\n").Says("+OK 1 300").Expects("TOP 1 0\r\n").SaysBytes(TopReply(row.subject));
    if (row.retrieved) p.Expects("RETR 1\r\n").SaysBytes(RetrReply(row.subject, row.body));
    if (row.deleted) p.Expects("DELE 1\r\n").Says("+OK deleted");
    p.Expects("QUIT\r\n").Says("+OK bye");

    a.Fetch(engine->Log);
    EXPECT_TRUE(p.Finished());
    EXPECT_EQ(a.inbox->Count(), std::string(row.storedIn) == "inbox" ? 1 : 0);
    EXPECT_EQ(a.quarantine->Count(), std::string(row.storedIn) == "quarantine" ? 1 : 0);
    EXPECT_EQ(a.trash->Count(), std::string(row.storedIn) == "trash" ? 1 : 0);
    EXPECT_NE(engine->StatusHistoryText().find("\tFETCH\tacct\t" + std::string(row.summary) + "\r\n"),
              std::string::npos)
        << engine->StatusHistoryText();
    const std::string log = LogText();
    if (*row.logWord)
      EXPECT_NE(log.find(row.logWord), std::string::npos) << log;
    else
      EXPECT_EQ(log, "");
    EXPECT_TRUE(a.IsSeen(MessageKey(Header(row.subject) + "\r\n.\r\n")));
    EXPECT_FALSE(a.Busy);
    engine.reset();
  }
}

TEST_F(FetchCycleTest, StoredMessageIsTheRetrievedBytesWithTheStamp) {
  auto& a = NewAccount("acct");
  Peer("acct")
      .Expects("STAT\r\n")
      .Says("+OK 1 300")
      .Expects("TOP 1 0\r\n")
      .SaysBytes(TopReply("accept-me"))
      .Expects("RETR 1\r\n")
      .SaysBytes("+OK\r\n" + Header("accept-me") + "\r\n..dotted\r\n\xFF bytes\rcr\r\n.\r\n")
      .Expects("DELE 1\r\n")
      .Says("+OK")
      .Expects("QUIT\r\n")
      .Says("+OK");
  a.Fetch(engine->Log);
  const std::string stored = test::ReadAll(a.InboxPath() + "00001.msg");
  EXPECT_EQ(stored.rfind("Received: accepted by Pelmo; ", 0), 0u) << stored;
  EXPECT_EQ(stored.substr(stored.find("\r\n") + 2), Header("accept-me") + "\r\n..dotted\r\n\xFF bytes\rcr\r\n.\r\n");
}

TEST_F(FetchCycleTest, FailuresPerMessageAndPerAccount) {
  auto& a = NewAccount("acct");
  // RETR fails half-way for message 1: nothing stored, no DELE; message 2
  // gets a -ERR on TOP; the loop goes on.
  Peer("acct")
      .Expects("STAT\r\n")
      .Says("+OK 3 900")
      .Expects("TOP 1 0\r\n")
      .SaysBytes(TopReply("accept-me"))
      .Expects("RETR 1\r\n")
      .SaysBytes("+OK\r\n" + Header("accept-me") + "\r\npartial bo")
      .Closes();
  a.Fetch(engine->Log);
  EXPECT_TRUE(peers.begin()->second.Finished());
  EXPECT_EQ(a.inbox->Count(), 0);
  EXPECT_EQ(ListDirectory(a.InboxPath()).size(), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("\tacct\tError - acct - RETR 1: "), std::string::npos) << log;
  EXPECT_NE(log.find("Subject: accept-me"), std::string::npos) << log;

  peers.clear();
  Peer("acct")
      .Expects("STAT\r\n")
      .Says("+OK 2 600")
      .Expects("TOP 1 0\r\n")
      .Says("-ERR no such message")
      .Expects("TOP 2 0\r\n")
      .SaysBytes(TopReply("reject-me"))
      .Expects("DELE 2\r\n")
      .Says("+OK")
      .Expects("QUIT\r\n")
      .Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(peers.begin()->second.Finished());
  EXPECT_NE(LogText().find("Error - acct - TOP 1 0: -ERR no such message"), std::string::npos) << LogText();
}

TEST_F(FetchCycleTest, IncompleteSettingsAndLoginFailure) {
  auto& a = NewAccount("acct");
  a.password.clear();
  a.Fetch(engine->Log);
  EXPECT_NE(LogText().find("\tacct\tError - acct - Account information is missing\r\n"), std::string::npos);
  EXPECT_EQ(connects["acct.example.net"], 0);
  EXPECT_NE(engine->StatusHistoryText().find("Errors=1"), std::string::npos);

  // A refused login still runs the follow-up work: the quarantine is
  // re-filtered.
  a.password = "wrong";
  TMailMessage m;
  m.Parse(Header("accept-me") + "\r\nbody\r\n");
  a.quarantine->AddMessage(m, "");
  peers["acct.example.net"]
      .Says("+OK ready")
      .Expects("USER bob\r\n")
      .Says("+OK")
      .Expects("PASS wrong\r\n")
      .Says("-ERR [AUTH] Authentication failed.");
  a.Fetch(engine->Log);
  const std::string log = LogText();
  EXPECT_NE(log.find("Error - acct - PASS: -ERR [AUTH] Authentication failed."), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(a.inbox->Count(), 1);  // moved by the re-filter
  EXPECT_EQ(a.quarantine->Count(), 0);
  EXPECT_NE(engine->StatusHistoryText().find("\tFILTER\tacct\tAccepted=1 Trashed=0 Quarantined=0\r\n"),
            std::string::npos)
      << engine->StatusHistoryText();
}

TEST_F(FetchCycleTest, EmptyMailboxStillPurgesOldTrash) {
  SetClockForTesting([] { return EncodeDateTime(2026, 12, 12, 10, 1, 0); });
  auto& a = NewAccount("acct");
  engine->SetOptions({.PurgeDays = 7});
  for (const char* date : {"Sat, 05 Dec 2026 10:00:00", "Sat, 05 Dec 2026 10:01:00", "Sat, 05 Dec 2026 10:02:00"}) {
    TMailMessage m;
    // Local time, so the boundary does not depend on the zone.
    m.Parse(std::string("Subject: old\r\nDate: ") + date + " " +
            [&] {
              const int bias = TimeZoneBias(LocalToUnix(EncodeDateTime(2026, 12, 5, 10, 0, 0)));
              char z[16];
              std::snprintf(z, sizeof z, "%c%02d%02d", bias > 0 ? '-' : '+', std::abs(bias) / 60, std::abs(bias) % 60);
              return std::string(z);
            }() +
            "\r\n\r\nx\r\n");
    a.trash->AddMessage(m, "");
  }
  Peer("acct").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  SetClockForTesting(nullptr);
  // Seven days and one minute old goes; exactly seven days stays.
  EXPECT_EQ(a.trash->Count(), 2);
  EXPECT_EQ(LogText(), "");
  EXPECT_NE(engine->StatusHistoryText().find("Accepted=0 Trashed=0 Quarantined=0 Rejected=0 Purged=1 Errors=0"),
            std::string::npos);
}

TEST_F(FetchCycleTest, StopDuringARunEndsItAfterTheCurrentHeader) {
  for (const char* n : {"a1", "a2", "a3"}) NewAccount(n);
  Peer("a1").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  Peer("a2")
      .Expects("STAT\r\n")
      .Says("+OK 2 600")
      .Expects("TOP 1 0\r\n")
      .SaysBytes(TopReply("accept-me"))
      .Expects("QUIT\r\n")
      .Says("+OK");
  Peer("a3");
  engine->OnStatus = [this](const std::string& text) {
    if (text == "[a2] Retrieving header 1") engine->StopRun();
  };
  int runEnds = 0;
  engine->OnRunEnd = [&] { ++runEnds; };
  engine->SetTimerEnabled(true);
  engine->RunAccounts();
  EXPECT_EQ(runEnds, 1);
  EXPECT_TRUE(peers["a1.example.net"].Finished());
  EXPECT_TRUE(peers["a2.example.net"].Finished());
  EXPECT_EQ(connects["a3.example.net"], 0);
  EXPECT_TRUE(engine->TimerEnabled());
  EXPECT_FALSE(engine->Busy);
  // The next run starts normally: the stop flags are cleared.
  peers.clear();
  Peer("a1").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  Peer("a2").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  Peer("a3").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  engine->OnStatus = nullptr;
  engine->RunAccounts();
  for (auto& [host, p] : peers) EXPECT_TRUE(p.Finished()) << host;
}

TEST_F(FetchCycleTest, RunsNeverOverlapAndErrorsAreReported) {
  auto& a = NewAccount("a1");
  NewAccount("a2");
  Peer("a1").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  Peer("a2").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  int nested = 0;
  bool timerStoppedDuringRun = true;
  engine->SetTimerEnabled(true);
  engine->OnFetchStart = [&](TTolvarAccount& acc) {
    timerStoppedDuringRun = timerStoppedDuringRun && !engine->TimerEnabled();
    // A second run, a fetch of the busy account and one from the menu are
    // all refused while this run is active.
    engine->RunAccounts();
    acc.Fetch(engine->Log);
    engine->FetchAccount(acc);
    ++nested;
  };
  engine->RunAccounts();
  EXPECT_EQ(nested, 2);
  // The timer is off for the whole run and on again after it: re-enabling
  // restarts its countdown, so the next tick is a full interval away.
  EXPECT_TRUE(timerStoppedDuringRun);
  EXPECT_TRUE(engine->TimerEnabled());
  EXPECT_EQ(connects["a1.example.net"], 1);
  for (auto& [host, p] : peers) EXPECT_TRUE(p.Finished()) << host;

  // An error that escapes a fetch (here: the QUIT fails) is written to the
  // status history, and the run goes on with the next account.
  engine->OnFetchStart = nullptr;
  peers.clear();
  Peer("a1").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("-ERR cannot quit");
  Peer("a2").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  engine->RunAccounts();
  EXPECT_NE(engine->StatusHistoryText().find("\tFETCH\ta1\tException: QUIT: -ERR cannot quit"), std::string::npos)
      << engine->StatusHistoryText();
  EXPECT_TRUE(peers["a2.example.net"].Finished());
  EXPECT_FALSE(a.Busy);
}

TEST_F(FetchCycleTest, RefilterMovesBothWaysWithLogLines) {
  auto& a = NewAccount("acct");
  for (const auto& [subject, folder] :
       std::vector<std::pair<std::string, TTolvarMessageCollection*>>{{"reject-me", a.inbox.get()},
                                                                        {"neutral", a.inbox.get()},
                                                                        {"accept-me", a.quarantine.get()},
                                                                        {"neutral q", a.quarantine.get()}}) {
    TMailMessage m;
    m.Parse(Header(subject) + "\r\nbody\r\n");
    folder->AddMessage(m, "");
  }
  a.RefilterAccount();
  EXPECT_EQ(a.trash->Count(), 1);
  EXPECT_EQ(a.inbox->Count(), 1);       // the accepted one from the quarantine
  EXPECT_EQ(a.quarantine->Count(), 2);  // the neutral inbox message joined the neutral one
  const std::string log = LogText();
  EXPECT_NE(log.find("\tacct\tTrashed - (local:reject-me) Date: "), std::string::npos) << log;
  EXPECT_NE(log.find("\tacct\tQuarantined - Date: "), std::string::npos) << log;
  EXPECT_NE(log.find("\tacct\tAccepted - (local:accept-me) Date: "), std::string::npos) << log;
  EXPECT_NE(test::ReadAll(a.TrashPath() + "00001.msg").find("Received: trashed by Pelmo; "), std::string::npos);
  EXPECT_NE(engine->StatusHistoryText().find("\tFILTER\tacct\tAccepted=1 Trashed=1 Quarantined=1\r\n"),
            std::string::npos);

  a.enablefilters = false;
  a.RefilterAccount();
  EXPECT_EQ(a.quarantine->Count(), 2);
}

// A start or end handler that throws ends the fetch or the re-filter with its
// error, but never leaves the account busy: the next one runs. A start that
// failed is still paired with its end event.
TEST_F(FetchCycleTest, AThrowingEventHandlerLeavesTheAccountFree) {
  const struct {
    const char* name;
    bool refilter;
    bool atStart;  // else the end handler throws
  } rows[] = {
      {"fetch start", false, true},
      {"fetch end", false, false},
      {"filter start", true, true},
      {"filter end", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peers.clear();
    test::TempDir fresh;
    MakeEngine(fresh.Path());
    auto& a = NewAccount("acct");
    int starts = 0, ends = 0;
    bool fail = true;
    auto start = [&](TTolvarAccount&) {
      ++starts;
      if (row.atStart && fail) throw std::runtime_error("start handler failed");
    };
    auto end = [&](TTolvarAccount&) {
      ++ends;
      if (!row.atStart && fail) throw std::runtime_error("end handler failed");
    };
    (row.refilter ? engine->OnFilterStart : engine->OnFetchStart) = start;
    (row.refilter ? engine->OnFilterEnd : engine->OnFetchEnd) = end;
    // Each run has work to do: an empty mailbox to log in to, or a message
    // in the quarantine that the rules accept.
    auto run = [&] {
      if (row.refilter) {
        TMailMessage m;
        m.Parse(Header("accept-me") + "\r\nbody\r\n");
        a.quarantine->AddMessage(m, "");
        a.RefilterAccount();
      } else {
        peers.clear();
        Peer("acct").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
        a.Fetch(engine->Log);
      }
    };

    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(a.Busy);

    fail = false;
    run();
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_FALSE(a.Busy);
    if (row.refilter) {
      EXPECT_EQ(a.quarantine->Count(), 0);
      EXPECT_EQ(a.inbox->Count(), 2);
    } else {
      EXPECT_TRUE(peers.begin()->second.Finished());
    }
    engine.reset();
  }
}

}  // namespace
}  // namespace pelmo

namespace pelmo {
namespace {

// What a message that failed on its way in leaves behind: nothing stored,
// nothing registered, the server copy in place and the session ended with
// QUIT; the next fetch then takes it in once.
TEST_F(FetchCycleTest, AMessageThatFailedIsFetchedAgain) {
  const struct {
    const char* name;
    bool cutDuringRetr;  // else the RETR works and storing fails
  } rows[] = {{"connection cut during RETR", true}, {"inbox cannot be written", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    peers.clear();
    test::TempDir fresh;
    MakeEngine(fresh.Path());
    auto& a = NewAccount("acct");
    std::vector<std::string> failures;
    engine->OnFetchError = [&](TTolvarAccount&, const std::string& text) { failures.push_back(text); };
    auto& p = Peer("acct");
    p.Expects("STAT\r\n").Says("+OK 2 600").Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me"));
    p.Expects("RETR 1\r\n");
    if (row.cutDuringRetr) {
      p.SaysBytes("+OK\r\n" + Header("accept-me") + "\r\npartial bo").Closes();
    } else {
      RemoveTree(a.InboxPath());
      test::WriteAll(a.InboxPath().substr(0, a.InboxPath().size() - 1), "not a folder");
      Rejected(p.SaysBytes(RetrReply("accept-me", "body")), 2, "reject-me").Expects("QUIT\r\n").Says("+OK");
    }
    a.Fetch(engine->Log);
    EXPECT_TRUE(p.Finished());
    EXPECT_FALSE(a.IsSeen(MessageKey(Header("accept-me") + "\r\n.\r\n")));
    EXPECT_EQ(a.inbox->Count(), 0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("message 1: ", 0), 0u) << failures[0];

    if (!row.cutDuringRetr) {
      DeleteFileIfExists(a.InboxPath().substr(0, a.InboxPath().size() - 1));
      ForceDirectories(a.InboxPath());
    }
    peers.clear();
    auto& again = Peer("acct");
    FetchedAndDeleted(again.Expects("STAT\r\n").Says("+OK 1 300"), 1, "accept-me", "body")
        .Expects("QUIT\r\n")
        .Says("+OK");
    a.Fetch(engine->Log);
    EXPECT_TRUE(again.Finished());
    EXPECT_EQ(a.inbox->Count(), 1);
    engine.reset();
  }
}

// A log that cannot be written (a full disk, say) must not keep the session
// from its QUIT: the message is stored and deleted on the server all the same.
TEST_F(FetchCycleTest, AnUnwritableLogDoesNotStopTheSession) {
  auto& a = NewAccount("acct");
  ForceDirectories(engine->LogFileName());  // a folder where the log file should be
  std::vector<std::string> failures;
  engine->OnFetchError = [&](TTolvarAccount&, const std::string& text) { failures.push_back(text); };
  auto& p = Peer("acct");
  FetchedAndDeleted(p.Expects("STAT\r\n").Says("+OK 2 600"), 1, "accept-me", "body");
  Rejected(p, 2, "reject-me").Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(a.inbox->Count(), 1);
  EXPECT_EQ(failures.size(), 1u);  // said once, not once per line
  EXPECT_NE(engine->StatusHistoryText().find("Accepted=1"), std::string::npos);
}

// A fetch cut after it stored and deleted a message but before QUIT: the
// server still has the message. The next fetch (after a restart) deletes it
// there without storing it a second time.
TEST_F(FetchCycleTest, AFetchCutBeforeQuitIsFinishedByTheNext) {
  for (const bool nodelete : {false, true}) {
    SCOPED_TRACE(nodelete ? "nodelete" : "delete");
    peers.clear();
    test::TempDir fresh;
    MakeEngine(fresh.Path());
    auto& a = NewAccount("acct");
    a.nodelete = nodelete;
    a.Save();
    auto& p = Peer("acct");
    p.Expects("STAT\r\n").Says("+OK 1 300").Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me"));
    p.Expects("RETR 1\r\n").SaysBytes(RetrReply("accept-me", "body"));
    if (!nodelete) p.Expects("DELE 1\r\n").Says("+OK");
    p.Expects("QUIT\r\n").Closes();
    // A QUIT that fails ends the session part: the failure reaches the run.
    EXPECT_THROW(a.Fetch(engine->Log), TConnectionError);
    EXPECT_TRUE(p.Finished());
    // What a kill -9 would leave: the files as they are now, no destructor.
    const std::string key = KeyFileBytes(MessageKey(Header("accept-me") + "\r\n.\r\n"));
    EXPECT_EQ(test::ReadAll(a.AccountPath() + "msgcrc"), key);
    EXPECT_EQ(FileExists(a.PendingDeletionsFile()), !nodelete);

    peers.clear();
    MakeEngine(fresh.Path());
    auto& b = *engine->Accounts->Items(0);
    auto& next = Peer("acct");
    next.Expects("STAT\r\n").Says("+OK 1 300").Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me"));
    if (!nodelete) next.Expects("DELE 1\r\n").Says("+OK");
    next.Expects("QUIT\r\n").Says("+OK");
    b.Fetch(engine->Log);
    EXPECT_TRUE(next.Finished());
    EXPECT_EQ(b.inbox->Count(), 1);
    EXPECT_FALSE(FileExists(b.PendingDeletionsFile()));
    engine.reset();
  }
}

// Deletions left by a cut fetch are finished once each and only for the
// stored message: a second message with the same header text stays; a key
// whose message this session never reached stays for the next fetch.
TEST_F(FetchCycleTest, UnfinishedDeletionsAreDoneOnceAndKeptUntilReached) {
  auto& a = NewAccount("acct");
  const std::uint32_t stored = MessageKey(Header("accept-me") + "\r\n.\r\n");
  const std::uint32_t later = MessageKey(Header("accept-me later") + "\r\n.\r\n");
  a.MarkSeen(stored);
  a.MarkSeen(later);
  test::WriteAll(a.PendingDeletionsFile(), KeyFileBytes(stored) + KeyFileBytes(later));

  // Stopped after the first header: the second stored message is not reached.
  engine->OnStatus = [&](const std::string& text) {
    if (text.find("Retrieving header 2") != std::string::npos) a.StopFlag = true;
  };
  auto& p = Peer("acct");
  p.Expects("STAT\r\n").Says("+OK 3 900");
  p.Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me")).Expects("DELE 1\r\n").Says("+OK");
  p.Expects("TOP 2 0\r\n").SaysBytes(TopReply("accept-me"));
  p.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(test::ReadAll(a.PendingDeletionsFile()), KeyFileBytes(later));

  // Every message seen: the same header again is another message and stays;
  // the key reached is done, and nothing is left pending.
  engine->OnStatus = nullptr;
  peers.clear();
  auto& q = Peer("acct");
  q.Expects("STAT\r\n").Says("+OK 2 600");
  q.Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me"));
  q.Expects("TOP 2 0\r\n").SaysBytes(TopReply("accept-me later")).Expects("DELE 2\r\n").Says("+OK");
  q.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(q.Finished());
  EXPECT_FALSE(FileExists(a.PendingDeletionsFile()));
  EXPECT_EQ(a.inbox->Count(), 0);  // nothing stored again
}

// A stop on the last header still leaves that message's deletion for the
// next fetch: stopping is not seeing every message.
TEST_F(FetchCycleTest, AStopOnTheLastHeaderKeepsItsUnfinishedDeletion) {
  auto& a = NewAccount("acct");
  const std::uint32_t stored = MessageKey(Header("accept-me") + "\r\n.\r\n");
  a.MarkSeen(stored);
  test::WriteAll(a.PendingDeletionsFile(), KeyFileBytes(stored));
  engine->OnStatus = [&](const std::string& text) {
    if (text.find("Retrieving header 1") != std::string::npos) a.StopFlag = true;
  };
  auto& p = Peer("acct");
  p.Expects("STAT\r\n").Says("+OK 1 300").Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me"));
  p.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(test::ReadAll(a.PendingDeletionsFile()), KeyFileBytes(stored));
}

// The files a crash leaves in a folder: a message under its fetch name
// whose key was registered is taken in (its server copy may be gone); any
// other leftover goes.
TEST_F(FetchCycleTest, LeftoversOfACrashAreTakenInOrRemoved) {
  auto& a = NewAccount("acct");
  const std::string whole = Header("x") + "\r\nbody\r\n.\r\n";
  a.MarkSeen(0x11111111);
  test::WriteAll(a.InboxPath() + TTolvarAccount::FetchTempName(0x11111111), whole);            // taken in
  test::WriteAll(a.InboxPath() + TTolvarAccount::FetchTempName(0x22222222), whole);            // not registered
  test::WriteAll(a.InboxPath() + TTolvarAccount::FetchTempName(0x33333333), whole.substr(0, 40));  // cut short
  test::WriteAll(a.InboxPath() + "00007.msg.0badf00d.tmp", whole);                              // a replace cut short
  test::WriteAll(a.QuarantinePath() + "00001.msg", whole);

  MakeEngine(dir.Path());
  auto& b = *engine->Accounts->Items(0);
  EXPECT_EQ(b.inbox->Count(), 1);
  EXPECT_EQ(test::ReadAll(b.InboxPath() + "00001.msg"), whole);
  EXPECT_EQ(b.quarantine->Count(), 1);
  EXPECT_EQ(test::FileNames(b.InboxPath()), std::vector<std::string>{"00001.msg"});
}

// A fetch keeps no stored message in memory, and the notes about responses
// this version cannot send come once per fetch, and only when something would
// have been sent.
TEST_F(FetchCycleTest, NothingKeptInMemoryAndOneNotePerFetch) {
  auto& a = NewAccount("acct");
  a.enablemailbot = true;
  a.enableredirect = true;
  a.AddMailbot("price list");
  auto& p = Peer("acct");
  p.Expects("STAT\r\n").Says("+OK 3 900");
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    FetchedAndDeleted(p, i, i == 3 ? "stays" : "accept-me " + n, "body " + n);
  }
  p.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(a.inbox->Count(), 2);
  EXPECT_EQ(a.quarantine->Count(), 1);
  // No mailbot subject and no redirect address: nothing would be sent.
  EXPECT_EQ(LogText().find("not available in this version"), std::string::npos) << LogText();

  a.RedirectList = {"carol@example.org"};
  peers.clear();
  Peer("acct").Expects("STAT\r\n").Says("+OK 0 0").Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);  // nothing accepted, but the inbox is redirected
  const std::string log = LogText();
  EXPECT_NE(log.find("Redirected copy not sent"), std::string::npos) << log;
  size_t notes = 0;
  for (size_t at = log.find("not available"); at != std::string::npos; at = log.find("not available", at + 1)) ++notes;
  EXPECT_EQ(notes, 1u) << log;
}

}  // namespace
}  // namespace pelmo

namespace pelmo {
namespace {

// A full disk in the middle of a fetch (a small tmpfs; mounting needs root).
// The message that does not fit fails alone: no file, not registered, not
// deleted on the server; the one stored before it is deleted there, and the
// session still ends with QUIT.
TEST_F(FetchCycleTest, AFullDiskFailsTheMessageInHandOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no tmpfs can be mounted for the disk-full test";
  test::TempDir mountPoint;
  if (::mount("tmpfs", mountPoint.Path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    const std::string reason = std::strerror(errno);
    if (test::PeersRequired()) FAIL() << "root, but mounting a tmpfs was refused: " << reason;
    GTEST_SKIP() << "mounting a tmpfs was refused (" << reason << ")";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.Path()};

  MakeEngine(mountPoint.Path());
  auto& a = NewAccount("acct");
  std::vector<std::string> failures;
  engine->OnFetchError = [&](TTolvarAccount&, const std::string& text) { failures.push_back(text); };
  const std::string small(100 * 1024, 's'), big(200 * 1024, 'b');
  auto& p = Peer("acct");
  FetchedAndDeleted(p.Expects("STAT\r\n").Says("+OK 3 310000"), 1, "accept-me 1", small)
      .Expects("TOP 2 0\r\n")
      .SaysBytes(TopReply("accept-me 2"))
      .Expects("RETR 2\r\n")
      .SaysBytes(RetrReply("accept-me 2", big));
  Rejected(p, 3, "reject-me").Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(a.inbox->Count(), 1);
  EXPECT_TRUE(a.IsSeen(MessageKey(Header("accept-me 1") + "\r\n.\r\n")));
  EXPECT_FALSE(a.IsSeen(MessageKey(Header("accept-me 2") + "\r\n.\r\n")));
  // No temporary file left taking room.
  EXPECT_EQ(test::FileNames(a.InboxPath()), std::vector<std::string>{"00001.msg"});
  ASSERT_FALSE(failures.empty());
  EXPECT_NE(failures[0].find("No space left on device"), std::string::npos) << failures[0];
  engine.reset();
}

}  // namespace
}  // namespace pelmo

namespace pelmo {
namespace {

std::string Subject(const std::string& storedFile) {
  const std::string bytes = test::ReadAll(storedFile);
  const size_t at = bytes.find("\r\nSubject: ") + 11;
  return bytes.substr(at, bytes.find("\r\n", at) - at);
}

// The subjects of a folder's messages, sorted.
std::vector<std::string> Subjects(TTolvarMessageCollection& folder) {
  std::vector<std::string> out;
  for (const auto& item : folder.Snapshot()) out.push_back(Subject(item->GetFileName()));
  std::sort(out.begin(), out.end());
  return out;
}

// The keys of stored messages reach msgcrc and msgdele only at the commit
// before QUIT: during the session they are in memory, and the journal names
// each stored file.
TEST_F(FetchCycleTest, StoredKeysReachTheDiskOnlyAtTheCommit) {
  auto& a = NewAccount("acct");
  const std::uint32_t k1 = MessageKey(Header("accept-me 1") + "\r\n.\r\n");
  const std::uint32_t k2 = MessageKey(Header("accept-me 2") + "\r\n.\r\n");
  std::optional<std::string> seenDuring, deletionsDuring, journalDuring;
  engine->OnStatus = [&](const std::string& text) {
    if (text != "[acct] Retrieving header 2") return;
    seenDuring = ReadFileBytes(a.AccountPath() + "msgcrc");
    deletionsDuring = ReadFileBytes(a.PendingDeletionsFile());
    journalDuring = ReadFileBytes(a.FetchJournalFile());
  };
  auto& p = Peer("acct");
  FetchedAndDeleted(p.Expects("STAT\r\n").Says("+OK 2 600"), 1, "accept-me 1", "body");
  FetchedAndDeleted(p, 2, "accept-me 2", "body").Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());

  EXPECT_FALSE(seenDuring);
  EXPECT_FALSE(deletionsDuring);
  ASSERT_TRUE(journalDuring);
  const auto records = ParseJournal(*journalDuring);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Key, k1);
  EXPECT_TRUE(records[0].DeleteOnServer);
  EXPECT_EQ(records[0].Folder, "inbox/");
  EXPECT_EQ(records[0].Name, "00001.msg");
  EXPECT_EQ(records[0].Size, FileSize(a.InboxPath() + "00001.msg"));
  EXPECT_EQ(records[0].Crc, Crc32(test::ReadAll(a.InboxPath() + "00001.msg")));

  EXPECT_EQ(test::ReadAll(a.AccountPath() + "msgcrc"), KeyFileBytes(k1) + KeyFileBytes(k2));
  EXPECT_FALSE(FileExists(a.FetchJournalFile()));
  EXPECT_FALSE(FileExists(a.PendingDeletionsFile()));  // the QUIT committed both
}

// A commit that fails (here: msgdele cannot be written) sends no QUIT, so the
// server keeps every message; the fetch says why, and the journal stays. The
// next fetch settles it before it starts, then deletes the messages on the
// server without storing them again.
TEST_F(FetchCycleTest, ACommitThatFailsSendsNoQuit) {
  auto& a = NewAccount("acct");
  std::vector<std::string> failures;
  engine->OnFetchError = [&](TTolvarAccount&, const std::string& text) { failures.push_back(text); };
  ForceDirectories(a.PendingDeletionsFile());
  auto& p = Peer("acct");
  FetchedAndDeleted(p.Expects("STAT\r\n").Says("+OK 2 600"), 1, "accept-me 1", "body 1");
  FetchedAndDeleted(p, 2, "accept-me 2", "body 2");  // and no QUIT
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(a.inbox->Count(), 2);
  EXPECT_EQ(ParseJournal(test::ReadAll(a.FetchJournalFile())).size(), 2u);
  EXPECT_FALSE(FileExists(a.AccountPath() + "msgcrc"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("the server keeps them: Cannot open "), std::string::npos) << failures[0];
  EXPECT_NE(LogText().find("\tError - acct - Stored messages not saved for good"), std::string::npos) << LogText();
  const std::string status = engine->StatusHistoryText();
  EXPECT_NE(status.find("\tFETCH\tacct\tStored messages not saved for good"), std::string::npos) << status;
  EXPECT_NE(status.find("Accepted=2 Trashed=0 Quarantined=0 Rejected=0 Purged=0 Errors=1"), std::string::npos)
      << status;

  RemoveTree(a.PendingDeletionsFile());
  peers.clear();
  auto& next = Peer("acct");
  next.Expects("STAT\r\n").Says("+OK 2 600");
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    next.Expects("TOP " + n + " 0\r\n").SaysBytes(TopReply("accept-me " + n)).Expects("DELE " + n + "\r\n").Says("+OK");
  }
  next.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(next.Finished());
  EXPECT_EQ(Subjects(*a.inbox), (std::vector<std::string>{"accept-me 1", "accept-me 2"}));
  EXPECT_FALSE(FileExists(a.FetchJournalFile()));
  EXPECT_FALSE(FileExists(a.PendingDeletionsFile()));
}

// A power cut before the commit: the journal's last record is torn, and of
// the files one lost its rename, one was cut short, one is gone (and the
// torn record's too). The next start keeps what is whole; the next fetch
// stores exactly the lost ones again and deletes the others on the server
// without storing them twice.
TEST_F(FetchCycleTest, APowerCutBeforeTheCommitLosesNothingAndStoresNothingTwice) {
  auto& a = NewAccount("acct");
  a.Save();
  const std::string inbox = a.InboxPath(), journal = a.FetchJournalFile(), deletions = a.PendingDeletionsFile();
  ForceDirectories(deletions);  // the commit fails: the session ends as if cut before it
  auto& p = Peer("acct");
  p.Expects("STAT\r\n").Says("+OK 5 1500");
  for (int i = 1; i <= 5; ++i) FetchedAndDeleted(p, i, "accept-me " + std::to_string(i), "body");
  a.Fetch(engine->Log);
  ASSERT_TRUE(p.Finished());
  const auto records = ParseJournal(test::ReadAll(journal));
  ASSERT_EQ(records.size(), 5u);
  engine.reset();

  RemoveTree(deletions);
  ASSERT_EQ(std::rename((inbox + "00001.msg").c_str(), (inbox + TTolvarAccount::FetchTempName(records[0].Key)).c_str()),
            0);
  TruncateFile(inbox + "00003.msg", records[2].Size - 7);
  DeleteFileIfExists(inbox + "00004.msg");
  DeleteFileIfExists(inbox + "00005.msg");
  TruncateFile(journal, FileSize(journal) - 9);

  MakeEngine(dir.Path());
  auto& b = *engine->Accounts->Items(0);
  test::UseTestRules(b);
  EXPECT_EQ(Subjects(*b.inbox), (std::vector<std::string>{"accept-me 1", "accept-me 2"}));
  EXPECT_NE(engine->StatusHistoryText().find("\tFETCH\tacct\t2 stored message(s) lost"), std::string::npos)
      << engine->StatusHistoryText();
  EXPECT_FALSE(FileExists(journal));

  auto& next = Peer("acct");
  next.Expects("STAT\r\n").Says("+OK 5 1500");
  for (int i = 1; i <= 2; ++i) {
    const std::string n = std::to_string(i);
    next.Expects("TOP " + n + " 0\r\n").SaysBytes(TopReply("accept-me " + n)).Expects("DELE " + n + "\r\n").Says("+OK");
  }
  for (int i = 3; i <= 5; ++i) FetchedAndDeleted(next, i, "accept-me " + std::to_string(i), "body");
  next.Expects("QUIT\r\n").Says("+OK");
  b.Fetch(engine->Log);
  EXPECT_TRUE(next.Finished());
  EXPECT_EQ(Subjects(*b.inbox),
            (std::vector<std::string>{"accept-me 1", "accept-me 2", "accept-me 3", "accept-me 4", "accept-me 5"}));
  EXPECT_EQ(test::FileNames(inbox).size(), 5u);
}

// With a server that pipelines, the headers of the next messages are asked
// for while one is judged, the next message's RETR goes out behind the one
// in hand when its header says it will be downloaded, and a DELE goes out
// with the next command that waits for a reply; the outcome is the
// lock-step one. A refused DELE of a rejected message leaves it unseen, so
// that the next fetch tries again.
TEST_F(FetchCycleTest, PipelinedSessionAsksAheadAndSettlesDeletionsLater) {
  auto& a = NewAccount("acct");
  auto& p = Peer("acct", true);
  p.Expects("STAT\r\n").Says("+OK 4 1200");
  p.Expects("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\nTOP 4 0\r\n").SaysBytes(TopReply("reject-me"));
  p.Expects("DELE 1\r\n").SaysBytes(TopReply("accept-me"));
  p.Expects("RETR 2\r\n").SaysBytes(TopReply("neutral"));
  p.Expects("RETR 3\r\n")
      .SaysBytes(TopReply("reject-me too") + "-ERR cannot delete\r\n" + RetrReply("accept-me", "body"));
  p.Expects("DELE 2\r\n").SaysBytes(RetrReply("neutral", "plain words"));
  p.Expects("DELE 3\r\nDELE 4\r\n").SaysLines({"+OK", "+OK", "+OK"});
  p.Expects("QUIT\r\n").Says("+OK bye");

  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(Subjects(*a.inbox), std::vector<std::string>{"accept-me"});
  EXPECT_EQ(Subjects(*a.quarantine), std::vector<std::string>{"neutral"});
  EXPECT_FALSE(a.IsSeen(MessageKey(Header("reject-me") + "\r\n.\r\n")));
  EXPECT_TRUE(a.IsSeen(MessageKey(Header("reject-me too") + "\r\n.\r\n")));
  const std::string log = LogText();
  EXPECT_NE(log.find("DELE 1: -ERR cannot delete Date: "), std::string::npos) << log;
  EXPECT_NE(engine->StatusHistoryText().find("\tFETCH\tacct\tAccepted=1 Trashed=0 Quarantined=1 Rejected=1"),
            std::string::npos)
      << engine->StatusHistoryText();
}

// A stop while the next message's RETR is already on its way: that text is
// read and dropped, nothing of it is stored, and the session ends as usual.
TEST_F(FetchCycleTest, AStopDropsTheRetrievalSentAhead) {
  auto& a = NewAccount("acct");
  auto& p = Peer("acct", true);
  p.Expects("STAT\r\n").Says("+OK 3 900");
  p.Expects("TOP 1 0\r\nTOP 2 0\r\nTOP 3 0\r\n").SaysBytes(TopReply("accept-me 1"));
  p.Expects("RETR 1\r\n").SaysBytes(TopReply("accept-me 2"));
  p.Expects("RETR 2\r\n").SaysBytes(TopReply("accept-me 3"));
  p.Expects("RETR 3\r\n").SaysBytes(RetrReply("accept-me 1", "one"));
  p.Expects("DELE 1\r\n").Meanwhile([&] { a.StopFlag = true; }).SaysBytes(RetrReply("accept-me 2", "two"));
  p.Expects("DELE 2\r\n").SaysBytes(RetrReply("accept-me 3", "three")).SaysLines({"+OK", "+OK"});
  p.Expects("QUIT\r\n").Says("+OK bye");

  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(Subjects(*a.inbox), (std::vector<std::string>{"accept-me 1", "accept-me 2"}));
  EXPECT_FALSE(a.IsSeen(MessageKey(Header("accept-me 3") + "\r\n.\r\n")));
}

// A CAPA answered with something that is no POP3 ends the session: the
// fetch says so, as any failed login does.
TEST_F(FetchCycleTest, ACapaReplyThatIsNoPop3IsAnError) {
  auto& a = NewAccount("acct");
  auto& p = peers["acct.example.net"];
  p.Says("+OK ready").Expects("USER bob\r\n").Says("+OK").Expects("PASS secret\r\n").Says("+OK logged in");
  p.Expects("CAPA\r\n").Says("what?");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_NE(engine->StatusHistoryText().find("Errors=1"), std::string::npos) << engine->StatusHistoryText();
  EXPECT_NE(LogText().find("CAPA"), std::string::npos) << LogText();
}

// A stored message whose DELE the server refused stays listed for deletion
// even when every message was seen, so that the next fetch asks again
// instead of leaving the copy on the server for good.
TEST_F(FetchCycleTest, ARefusedDeletionIsAskedForAgain) {
  auto& a = NewAccount("acct");
  auto& p = Peer("acct");
  p.Expects("STAT\r\n").Says("+OK 1 300");
  p.Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me 1")).Expects("RETR 1\r\n");
  p.SaysBytes(RetrReply("accept-me 1", "body")).Expects("DELE 1\r\n").Says("-ERR cannot delete");
  p.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(a.inbox->Count(), 1);

  peers.clear();
  auto& next = Peer("acct");
  next.Expects("STAT\r\n").Says("+OK 1 300");
  next.Expects("TOP 1 0\r\n").SaysBytes(TopReply("accept-me 1")).Expects("DELE 1\r\n").Says("+OK");
  next.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(next.Finished());
  EXPECT_EQ(a.inbox->Count(), 1);
  EXPECT_FALSE(FileExists(a.PendingDeletionsFile()));
}

// Recovery removes what a power cut left of a lost message only under the
// record's own names: an inode number alone may belong to another message
// by now.
TEST_F(FetchCycleTest, RecoveryLeavesAFileItDoesNotOwn) {
  auto& a = NewAccount("acct");
  a.Save();
  TMailMessage m;
  m.Parse(Header("someone else's") + "\r\nhello\r\n");
  a.inbox->AddMessage(m, "");
  const std::string other = a.inbox->Snapshot()[0]->GetFileName();
  TJournalRecord r;
  r.Key = 0x12345678;
  r.DeleteOnServer = true;
  r.Folder = "inbox/";
  r.Name = "00007.msg";
  r.Size = FileSize(other) + 100;
  r.Crc = 1;
  r.Inode = FileInode(other);
  const std::string journal = a.FetchJournalFile();
  AppendToFile(journal, FormatJournalRecord(r));
  MakeEngine(dir.Path());  // the account is loaded anew, and recovers
  EXPECT_TRUE(FileExists(other));
  EXPECT_FALSE(FileExists(journal));
}

// A DELE whose reply the lost connection took: the key stays in msgdele and
// the next fetch deletes the stored message without downloading it again.
TEST_F(FetchCycleTest, APipelinedDeletionLostWithTheConnectionIsFinishedNextTime) {
  auto& a = NewAccount("acct");
  auto& p = Peer("acct", true);
  p.Expects("STAT\r\n").Says("+OK 2 600");
  p.Expects("TOP 1 0\r\nTOP 2 0\r\n").SaysBytes(TopReply("accept-me 1"));
  p.Expects("RETR 1\r\n").SaysBytes(TopReply("accept-me 2"));
  p.Expects("RETR 2\r\n").SaysBytes(RetrReply("accept-me 1", "one"));
  p.Expects("DELE 1\r\n").Closes();
  a.Fetch(engine->Log);
  EXPECT_TRUE(p.Finished());
  EXPECT_EQ(ReadFileBytes(a.PendingDeletionsFile()), KeyFileBytes(MessageKey(Header("accept-me 1") + "\r\n.\r\n")));
  EXPECT_FALSE(FileExists(a.FetchJournalFile()));

  peers.clear();
  auto& next = Peer("acct", true);
  next.Expects("STAT\r\n").Says("+OK 2 600");
  next.Expects("TOP 1 0\r\nTOP 2 0\r\n").SaysBytes(TopReply("accept-me 1"));
  next.Expects("DELE 1\r\n").SaysBytes(TopReply("accept-me 2"));
  next.Expects("RETR 2\r\n").Says("+OK").SaysBytes(RetrReply("accept-me 2", "two"));
  next.Expects("DELE 2\r\n").Says("+OK");
  next.Expects("QUIT\r\n").Says("+OK");
  a.Fetch(engine->Log);
  EXPECT_TRUE(next.Finished());
  EXPECT_EQ(a.inbox->Count(), 2);
  EXPECT_FALSE(FileExists(a.PendingDeletionsFile()));
}

}  // namespace
}  // namespace pelmo
