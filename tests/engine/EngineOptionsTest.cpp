/*
 * These tests cover how the engine reads, writes and applies its options. They check the defaults
 * and the exact file written at close, a round trip of every key that keeps a foreign section, and
 * tolerance of odd stored values. They also cover saving while busy, data file names, the timer,
 * count summaries, temporary-file cleanup and options changed during a threaded run. Each test
 * builds a TTolvar over a TempDir home named "pelmo", so the options file is that folder's
 * pelmo.ini.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/TestAccounts.h"
#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "protocol/TcpListener.h"
#include "support/ScriptedStream.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// The exact text an engine with default options writes when it is destroyed. Lines end in CRLF,
// and the sections come in the order options, log, status, filters, each after a blank line. The
// first test compares the whole file, so any change to a default or to key order must be mirrored
// here.
const char kDefaultOptionsFile[] =
    "[options]\r\ntimerinterval=120000\r\ntimerenabled=1\r\nloadonstartup=0\r\nproxyenabled=0\r\ndnshost=\r\n"
    "openingpage=0\r\npurgedays=0\r\ncolor=16634553\r\nserver=0\r\npipelining=1\r\n"
    "\r\n[log]\r\ntrimdays=30\r\naccepted=1\r\ntrashed=1\r\nqueued=1\r\nquarantined=1\r\nrejected=1\r\n"
    "redirected=1\r\nerror=1\r\nautoreply=1\r\nmailbot=1\r\nautoadd=1\r\n"
    "\r\n[status]\r\nsize=1000\r\nfetch=1\r\nfilter=1\r\nsync=1\r\nrdns=1\r\n"
    "\r\n[filters]\r\nenabled=1\r\nautoaddreceived=0\r\ntld=1\r\nreversedns=0\r\ndnshost=a.root-servers.net\r\n"
    "dnstimeout=10\r\nunwantedtld=\r\n";

TEST(EngineOptionsTest, DefaultsWithoutFileAndTheFileTheyWrite) {
  TempDir dir;
  {
    // The inner scope matters: with no file present the defaults apply, and the file is only
    // written when this engine is destroyed at the closing brace.
    TTolvar engine({dir.Path(), "pelmo"});
    EXPECT_TRUE(engine.TimerEnabled());
    EXPECT_EQ(engine.TimerInterval(), 120000u);
    EXPECT_FALSE(engine.PopServer->Active());
    EXPECT_EQ(engine.Options()->WindowColor, 16634553u);
    EXPECT_EQ(engine.Options()->StatusHistorySize, 1000);
    EXPECT_EQ(engine.Log.Options()->TrimDays, 30);
    EXPECT_TRUE(engine.Filters.Options()->Enabled);
    EXPECT_TRUE(engine.Filters.Options()->TldCheck);
    EXPECT_FALSE(engine.Filters.Options()->ReverseDns);
    EXPECT_EQ(engine.Filters.Options()->DnsTimeout, 10);
    EXPECT_EQ(engine.PopServer->Settings().BindAddress, "127.0.0.1");
    EXPECT_EQ(engine.PopServer->Settings().Port, 110);
    // Construction alone writes nothing; the file appears only after destruction.
    EXPECT_FALSE(FileExists(dir.Path() + "pelmo.ini"));
  }
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.ini"), kDefaultOptionsFile);
}

// A port that nothing listens on now.
std::uint16_t FreePort() {
  // Port 0 lets the system pick an unused port, and the number is read back from the listener.
  TTcpListener probe;
  probe.Open("127.0.0.1", 0);
  return probe.Port();
}

TEST(EngineOptionsTest, EveryKeyRoundTripsAndForeignSectionsStay) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  // This section is not one the engine owns; the saved file must still begin with it.
  WriteAll(dir.Path() + "pelmo.ini", "[display]\r\nleft=10\r\n");
  {
    TTolvar engine({dir.Path(), "pelmo"});
    engine.SetTimerInterval(300000);
    engine.SetTimerEnabled(false);
    TEngineOptions options = *engine.Options();
    options.LoadOnStartup = true;
    options.ProxyEnabled = true;
    options.DnsHost = "192.0.2.53";
    options.OpeningPage = 1;
    options.PurgeDays = 7;
    options.WindowColor = 0xFFFFFF;
    options.StatusHistorySize = 50;
    options.StatusSync = false;
    options.Pipelining = false;
    engine.SetOptions(options);
    engine.PopServer->SetPort(port);
    // The server's active state is stored as the "server" option, which switches it on again when
    // the file is reloaded. A free port keeps that activation from failing to bind.
    engine.PopServer->SetActive(true);
    TLogOptions log = *engine.Log.Options();
    log.TrimDays = 90;
    log.LogQueued = false;
    log.LogAutoAdd = false;
    engine.Log.SetOptions(log);
    TFilterOptions filters = *engine.Filters.Options();
    filters.Enabled = false;
    filters.AutoAddReceived = true;
    filters.ReverseDns = true;
    filters.DnsHost = "ns.example.net";
    filters.DnsTimeout = 3;
    filters.UnwantedTlds = "ru cn biz";
    engine.Filters.SetOptions(filters);
    auto settings = engine.PopServer->Settings();
    settings.LogQuit = false;
    engine.PopServer->SetSettings(settings);
    engine.ApplyOptions();
  }
  const std::string saved = ReadAll(dir.Path() + "pelmo.ini");
  // rfind at position 0 tests for a prefix: the foreign section, a blank line, then [options] with
  // the new interval as its first key.
  EXPECT_EQ(saved.rfind("[display]\r\nleft=10\r\n\r\n[options]\r\ntimerinterval=300000\r\n", 0), 0u) << saved;

  // A fresh engine over the same folder, so every value below comes from the file just saved.
  TTolvar engine({dir.Path(), "pelmo"});
  EXPECT_EQ(engine.TimerInterval(), 300000u);
  EXPECT_FALSE(engine.TimerEnabled());
  const auto options = engine.Options();
  const auto log = engine.Log.Options();
  const auto filters = engine.Filters.Options();
  EXPECT_TRUE(options->LoadOnStartup);
  EXPECT_TRUE(options->ProxyEnabled);
  EXPECT_EQ(options->DnsHost, "192.0.2.53");
  EXPECT_EQ(options->OpeningPage, 1);
  EXPECT_EQ(options->PurgeDays, 7);
  EXPECT_EQ(options->WindowColor, 0xFFFFFFu);
  EXPECT_TRUE(engine.PopServer->Active());  // the "server" option switched it on
  EXPECT_EQ(log->TrimDays, 90);
  EXPECT_FALSE(log->LogQueued);
  EXPECT_FALSE(log->LogAutoAdd);
  EXPECT_TRUE(log->LogQuarantined);
  EXPECT_EQ(options->StatusHistorySize, 50);
  EXPECT_FALSE(options->StatusSync);
  EXPECT_FALSE(options->Pipelining);
  EXPECT_FALSE(filters->Enabled);
  EXPECT_TRUE(filters->AutoAddReceived);
  EXPECT_TRUE(filters->ReverseDns);
  EXPECT_EQ(filters->DnsHost, "ns.example.net");
  EXPECT_EQ(filters->DnsTimeout, 3);
  EXPECT_EQ(filters->UnwantedTlds, "ru cn biz");
  EXPECT_EQ(engine.PopServer->Settings().Port, port);
  EXPECT_FALSE(engine.PopServer->Settings().LogQuit);
  // LogFailed was never changed, so this checks that untouched keys keep their defaults through
  // the round trip.
  EXPECT_TRUE(engine.PopServer->Settings().LogFailed);
}

TEST(EngineOptionsTest, OddStoredValues) {
  TempDir dir;
  // Section and key case and the spaces around them do not stop a match. The out-of-range
  // openingpage, the negative interval and port 70000 (above 65535) each fall back to their
  // defaults.
  WriteAll(dir.Path() + "pelmo.ini",
           "[OPTIONS]\r\n TimerEnabled = 0 \r\nopeningpage=300\r\ntimerinterval=-5\r\n"
           "[bind]\r\nport=70000\r\n[status]\r\nfetch=yes\r\n");
  TTolvar engine({dir.Path(), "pelmo"});
  EXPECT_FALSE(engine.TimerEnabled());
  EXPECT_EQ(engine.Options()->OpeningPage, 0);
  EXPECT_EQ(engine.TimerInterval(), 120000u);
  EXPECT_EQ(engine.PopServer->Settings().Port, 110);
  EXPECT_TRUE(engine.Options()->StatusFetch);  // not a number: the default
}

TEST(EngineOptionsTest, SaveWhileBusyWritesNothing) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  // With Busy set, SaveOptions returns without writing, so no file exists afterwards.
  engine.Busy = true;
  engine.SaveOptions();
  EXPECT_FALSE(FileExists(dir.Path() + "pelmo.ini"));
  engine.Busy = false;
}

TEST(EngineOptionsTest, DataFilesAreNamedAfterTheExecutable) {
  TempDir dir;
  // The data file names take the executable's base name with its case kept and its extension
  // replaced.
  TTolvar engine({dir.Path(), "Pelmo.EXE"});
  EXPECT_EQ(engine.OptionsFileName(), dir.Path() + "Pelmo.ini");
  EXPECT_EQ(engine.FilterFileName(), dir.Path() + "Pelmo.fil");
  EXPECT_EQ(engine.LogFileName(), dir.Path() + "Pelmo.log");
}

// Setting the interval must leave the enabled state as it was, in both the off and on cases.
TEST(EngineOptionsTest, TimerIntervalKeepsEnabledState) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  engine.SetTimerEnabled(false);
  engine.SetTimerInterval(5000);
  EXPECT_FALSE(engine.TimerEnabled());
  engine.SetTimerEnabled(true);
  engine.SetTimerInterval(6000);
  EXPECT_TRUE(engine.TimerEnabled());
  EXPECT_EQ(engine.TimerInterval(), 6000u);
}

TEST(EngineOptionsTest, CountSummary) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  // The arguments are counts in the order accepted, trashed, quarantined, rejected, purged,
  // errors. The last flag swaps the Accepted and Quarantined labels for Ok and Unknown.
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, 0, 0, false),
            "Accepted=3 Trashed=0 Quarantined=1 Rejected=2 Purged=0 Errors=0");
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, 0, 0, true), "Ok=3 Trashed=0 Unknown=1 Rejected=2 Purged=0 Errors=0");
  engine.Log.SetOptions({.LogError = false});
  // The designated initializer leaves every other field at its member default. With LogError off,
  // Errors is dropped even at 4, and a count of -1 drops Purged.
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, -1, 4, false), "Accepted=3 Trashed=0 Quarantined=1 Rejected=2");
  engine.Log.SetOptions({.LogAccepted = false, .LogTrashed = false, .LogError = false});
  // Each entry is dropped when its log flag is off or its count is -1, so only Purged=5 is left.
  EXPECT_EQ(engine.CountSummary(3, 0, -1, -1, 5, 0, false), "Purged=5");
  // All counts at -1 leave nothing, not even separators.
  EXPECT_EQ(engine.CountSummary(-1, -1, -1, -1, -1, -1, false), "");
}

TEST(EngineOptionsTest, ClosingDeletesLeftoverDecodedAttachments) {
  TempDir dir;
  TempDir tmp;
  // TMPDIR is pointed at a test folder, and its old value is restored afterwards so later tests
  // see the original environment.
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
  // Only the Ind-prefixed file is removed when the engine closes; keep.tmp has no such prefix and
  // must survive.
  WriteAll(tmp.Path() + "Ind1234.tmp", "x");
  WriteAll(tmp.Path() + "keep.tmp", "x");
  { TTolvar engine({dir.Path(), "pelmo"}); }
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_FALSE(FileExists(tmp.Path() + "Ind1234.tmp"));
  EXPECT_TRUE(FileExists(tmp.Path() + "keep.tmp"));
}

// One mailbox of the run below: every third message accepted by its
// subject, rejected by it, or accepted on its body by a rule of the global
// list (which reads the list's options as it matches).
std::unique_ptr<TLineStream> MailboxOf(const std::string& host, int messages) {
  // The peer refuses CAPA, so the session stays in lock-step. Messages with k%3 == 2 are rejected
  // on the header alone, getting TOP and DELE but no RETR; the others are retrieved.
  auto peer = std::make_unique<test::TScriptedStream>(host + ":110");
  peer->Says("+OK ready").Expects("USER bob\r\n").Says("+OK").Expects("PASS secret\r\n").Says("+OK logged in");
  peer->Expects("CAPA\r\n").Says("-ERR unknown command");
  peer->Expects("STAT\r\n").Says("+OK " + std::to_string(messages) + " 9000");
  for (int k = 1; k <= messages; ++k) {
    const std::string n = std::to_string(k);
    const char* subject = k % 3 == 1 ? "accept-me" : k % 3 == 2 ? "reject-me" : "other";
    const std::string header = "From: sender@example.org\r\nTo: bob@example.net\r\nSubject: " + std::string(subject) +
                               "\r\nMessage-ID: <" + n + "@" + host + ">\r\nDate: Sat, 05 Dec 2026 10:00:00 +0000\r\n";
    peer->Expects("TOP " + n + " 0\r\n").SaysBytes("+OK\r\n" + header + "\r\n.\r\n");
    if (k % 3 != 2)
      peer->Expects("RETR " + n + "\r\n").SaysBytes("+OK\r\n" + header + "\r\nsee global-body\r\n.\r\n");
    peer->Expects("DELE " + n + "\r\n").Says("+OK");
  }
  peer->Expects("QUIT\r\n").Says("+OK bye");
  return peer;
}

// The preferences window may apply options while a run is under way (here
// the run is on a thread of its own, as a timer tick without a front end
// runs it). The fetches, the classification and the log each read the
// options of their own snapshot, so the thread sanitizer finds no race, and
// the mail is judged by the rules alone whatever the options say meanwhile.
TEST(EngineOptionsTest, OptionsAppliedWhileARunClassifiesAndLogs) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  // The timer is off so that no tick can start a second run alongside the one on the thread.
  engine.SetTimerEnabled(false);
  constexpr int kAccounts = 4;
  constexpr int kMessages = 9;
  for (int i = 0; i < kAccounts; ++i) {
    auto& a = engine.Accounts->Add("a" + std::to_string(i));
    a.name = "a" + std::to_string(i);
    a.popserver = a.name + ".example.net";
    a.loginname = "bob";
    a.password = "secret";
    test::UseTestRules(a);
  }
  engine.Filters.AddRuleIfAbsent("global-body", TFilterAction::Accept, TFilterSection::Body);
  // Each connection gets a fresh script for its host instead of a real socket.
  engine.Connector = [](const std::string& host, std::uint16_t) { return MailboxOf(host, kMessages); };

  std::atomic<bool> done{false};
  std::thread run([&] {
    engine.RunAccounts();
    done = true;
  });
  int applied = 0;
  for (; !done; ++applied) {
    // Successive passes flip every option back and forth, so writes keep racing the run's reads.
    const bool odd = applied % 2 == 1;
    TEngineOptions options = *engine.Options();
    options.StatusFetch = odd;
    options.StatusFilter = !odd;
    options.PurgeDays = odd ? 3650 : 0;
    options.StatusHistorySize = odd ? 500 : 1000;
    options.DnsHost = odd ? "192.0.2.53" : "";
    engine.SetOptions(options);
    TLogOptions log = *engine.Log.Options();
    log.TrimDays = odd ? 60 : 30;
    log.LogAccepted = odd;
    log.LogRejected = !odd;
    engine.Log.SetOptions(log);
    TFilterOptions filters = *engine.Filters.Options();
    filters.AutoAddReceived = odd;
    filters.UnwantedTlds = odd ? "ru cn" : "";
    engine.Filters.SetOptions(filters);
    // And all of them at once from the options file, as at start.
    if (applied % 8 == 7) engine.LoadOptions();
  }
  run.join();
  // This shows the loop applied options at least once while the run was active.
  EXPECT_GT(applied, 0);
  EXPECT_FALSE(engine.Busy);
  for (const auto& a : engine.Accounts->Snapshot()) {
    SCOPED_TRACE(a->name);
    // With nine messages, three are accepted by subject and three by the global body rule, giving
    // 6 = 2*9/3. The three rejected ones are never stored, so quarantine and trash stay empty
    // whatever the toggled options were.
    EXPECT_EQ(a->inbox->Count(), 2 * kMessages / 3);
    EXPECT_EQ(a->quarantine->Count(), 0);
    EXPECT_EQ(a->trash->Count(), 0);
  }
  // No message or account may have ended in an error line.
  EXPECT_EQ(engine.Log.LogText().find("\tError - "), std::string::npos) << engine.Log.LogText();
}

}  // namespace
}  // namespace pelmo
