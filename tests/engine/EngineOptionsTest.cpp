#include <gtest/gtest.h>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "protocol/TcpListener.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

const char kDefaultOptionsFile[] =
    "[options]\r\ntimerinterval=120000\r\ntimerenabled=1\r\nloadonstartup=0\r\nproxyenabled=0\r\ndnshost=\r\n"
    "openingpage=0\r\npurgedays=0\r\ncolor=16634553\r\nserver=0\r\n"
    "\r\n[log]\r\ntrimdays=30\r\naccepted=1\r\ntrashed=1\r\nqueued=1\r\nquarantined=1\r\nrejected=1\r\n"
    "redirected=1\r\nerror=1\r\nautoreply=1\r\nmailbot=1\r\nautoadd=1\r\n"
    "\r\n[status]\r\nsize=1000\r\nfetch=1\r\nfilter=1\r\nsync=1\r\nrdns=1\r\n"
    "\r\n[filters]\r\nenabled=1\r\nautoaddreceived=0\r\ntld=1\r\nreversedns=0\r\ndnshost=a.root-servers.net\r\n"
    "dnstimeout=10\r\nunwantedtld=\r\n";

TEST(EngineOptionsTest, DefaultsWithoutFileAndTheFileTheyWrite) {
  TempDir dir;
  {
    TTolvar engine({dir.Path(), "pelmo"});
    EXPECT_TRUE(engine.TimerEnabled());
    EXPECT_EQ(engine.TimerInterval(), 120000u);
    EXPECT_FALSE(engine.PopServer->Active());
    EXPECT_EQ(engine.WindowColor, 16634553u);
    EXPECT_EQ(engine.StatusHistorySize, 1000);
    EXPECT_EQ(engine.Log.TrimDays, 30);
    EXPECT_TRUE(engine.Filters.Enabled);
    EXPECT_TRUE(engine.Filters.TldCheck);
    EXPECT_FALSE(engine.Filters.ReverseDns);
    EXPECT_EQ(engine.Filters.DnsTimeout, 10);
    EXPECT_EQ(engine.PopServer->Settings().BindAddress, "127.0.0.1");
    EXPECT_EQ(engine.PopServer->Settings().Port, 110);
    EXPECT_FALSE(FileExists(dir.Path() + "pelmo.ini"));
  }
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.ini"), kDefaultOptionsFile);
}

// A port that nothing listens on now.
std::uint16_t FreePort() {
  TTcpListener probe;
  probe.Open("127.0.0.1", 0);
  return probe.Port();
}

TEST(EngineOptionsTest, EveryKeyRoundTripsAndForeignSectionsStay) {
  TempDir dir;
  const std::uint16_t port = FreePort();
  WriteAll(dir.Path() + "pelmo.ini", "[display]\r\nleft=10\r\n");
  {
    TTolvar engine({dir.Path(), "pelmo"});
    engine.SetTimerInterval(300000);
    engine.SetTimerEnabled(false);
    engine.SetLoadOnStartup(true);
    engine.ProxyEnabled = true;
    engine.DnsHost = "192.0.2.53";
    engine.OpeningPage = 1;
    engine.PurgeDays = 7;
    engine.WindowColor = 0xFFFFFF;
    engine.PopServer->SetPort(port);
    engine.PopServer->SetActive(true);
    engine.Log.TrimDays = 90;
    engine.Log.LogQueued = false;
    engine.Log.LogAutoAdd = false;
    engine.StatusHistorySize = 50;
    engine.StatusSync = false;
    engine.Filters.Enabled = false;
    engine.Filters.AutoAddReceived = true;
    engine.Filters.ReverseDns = true;
    engine.Filters.DnsHost = "ns.example.net";
    engine.Filters.DnsTimeout = 3;
    engine.Filters.UnwantedTlds = "ru cn biz";
    auto settings = engine.PopServer->Settings();
    settings.LogQuit = false;
    engine.PopServer->SetSettings(settings);
    engine.ApplyOptions();
  }
  const std::string saved = ReadAll(dir.Path() + "pelmo.ini");
  EXPECT_EQ(saved.rfind("[display]\r\nleft=10\r\n\r\n[options]\r\ntimerinterval=300000\r\n", 0), 0u) << saved;

  TTolvar engine({dir.Path(), "pelmo"});
  EXPECT_EQ(engine.TimerInterval(), 300000u);
  EXPECT_FALSE(engine.TimerEnabled());
  EXPECT_TRUE(engine.LoadOnStartup());
  EXPECT_TRUE(engine.ProxyEnabled);
  EXPECT_EQ(engine.DnsHost, "192.0.2.53");
  EXPECT_EQ(engine.OpeningPage, 1);
  EXPECT_EQ(engine.PurgeDays, 7);
  EXPECT_EQ(engine.WindowColor, 0xFFFFFFu);
  EXPECT_TRUE(engine.PopServer->Active());  // the "server" option switched it on
  EXPECT_EQ(engine.Log.TrimDays, 90);
  EXPECT_FALSE(engine.Log.LogQueued);
  EXPECT_FALSE(engine.Log.LogAutoAdd);
  EXPECT_TRUE(engine.Log.LogQuarantined);
  EXPECT_EQ(engine.StatusHistorySize, 50);
  EXPECT_FALSE(engine.StatusSync);
  EXPECT_FALSE(engine.Filters.Enabled);
  EXPECT_TRUE(engine.Filters.AutoAddReceived);
  EXPECT_TRUE(engine.Filters.ReverseDns);
  EXPECT_EQ(engine.Filters.DnsHost, "ns.example.net");
  EXPECT_EQ(engine.Filters.DnsTimeout, 3);
  EXPECT_EQ(engine.Filters.UnwantedTlds, "ru cn biz");
  EXPECT_EQ(engine.PopServer->Settings().Port, port);
  EXPECT_FALSE(engine.PopServer->Settings().LogQuit);
  EXPECT_TRUE(engine.PopServer->Settings().LogFailed);
}

TEST(EngineOptionsTest, OddStoredValues) {
  TempDir dir;
  WriteAll(dir.Path() + "pelmo.ini",
           "[OPTIONS]\r\n TimerEnabled = 0 \r\nopeningpage=300\r\ntimerinterval=-5\r\n"
           "[bind]\r\nport=70000\r\n[status]\r\nfetch=yes\r\n");
  TTolvar engine({dir.Path(), "pelmo"});
  EXPECT_FALSE(engine.TimerEnabled());
  EXPECT_EQ(engine.OpeningPage, 0);
  EXPECT_EQ(engine.TimerInterval(), 120000u);
  EXPECT_EQ(engine.PopServer->Settings().Port, 110);
  EXPECT_TRUE(engine.StatusFetch);  // not a number: the default
}

TEST(EngineOptionsTest, SaveWhileBusyWritesNothing) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  engine.Busy = true;
  engine.SaveOptions();
  EXPECT_FALSE(FileExists(dir.Path() + "pelmo.ini"));
  engine.Busy = false;
}

TEST(EngineOptionsTest, DataFilesAreNamedAfterTheExecutable) {
  TempDir dir;
  TTolvar engine({dir.Path(), "Pelmo.EXE"});
  EXPECT_EQ(engine.OptionsFileName(), dir.Path() + "Pelmo.ini");
  EXPECT_EQ(engine.FilterFileName(), dir.Path() + "Pelmo.fil");
  EXPECT_EQ(engine.LogFileName(), dir.Path() + "Pelmo.log");
}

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
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, 0, 0, false),
            "Accepted=3 Trashed=0 Quarantined=1 Rejected=2 Purged=0 Errors=0");
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, 0, 0, true), "Ok=3 Trashed=0 Unknown=1 Rejected=2 Purged=0 Errors=0");
  engine.Log.LogError = false;
  EXPECT_EQ(engine.CountSummary(3, 0, 1, 2, -1, 4, false), "Accepted=3 Trashed=0 Quarantined=1 Rejected=2");
  engine.Log.LogAccepted = false;
  engine.Log.LogTrashed = false;
  EXPECT_EQ(engine.CountSummary(3, 0, -1, -1, 5, 0, false), "Purged=5");
  EXPECT_EQ(engine.CountSummary(-1, -1, -1, -1, -1, -1, false), "");
}

TEST(EngineOptionsTest, ClosingDeletesLeftoverDecodedAttachments) {
  TempDir dir;
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.Path().c_str(), 1);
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

}  // namespace
}  // namespace pelmo
