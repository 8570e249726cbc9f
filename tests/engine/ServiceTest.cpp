// The engine as a long-running service uses it: one engine per base folder,
// runs that never throw, a clean end in the middle of a timer-started run,
// and uses that must leave the user's files alone.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/TolvarUnit.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Timer.h"
#include "platform/UiHooks.h"
#include "protocol/TcpListener.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

using namespace std::chrono_literals;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

constexpr auto kDeadline = 20s;

// A count the test can wait for.
class TSignal {
 public:
  void Raise() {
    std::lock_guard lock(m_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kDeadline, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

bool StatusHas(const TTolvar& engine, const std::string& text) {
  return engine.StatusHistoryText().find(text) != std::string::npos;
}

TEST(ServiceTest, OneEngineAtATimeOnABaseFolder) {
  TempDir dir;
  auto first = std::make_unique<TTolvar>(TEngineHome{dir.Path(), "pelmo"});
  EXPECT_EQ(first->LockFileName(), dir.Path() + "pelmo.lock");
  const std::string inUse = "Base folder " + dir.Path() + " is in use by process " + std::to_string(getpid());
  for (const TEngineUse use : {TEngineUse::Run, TEngineUse::Inspect}) {
    try {
      TTolvar second({dir.Path(), "pelmo"}, use);
      ADD_FAILURE() << "a second engine took the folder";
    } catch (const TFolderInUse& e) {
      EXPECT_EQ(e.what(), inUse);
      EXPECT_EQ(e.HolderPid(), getpid());
    }
  }
  // The refused engines read and wrote nothing of the folder.
  EXPECT_FALSE(FileExists(dir.Path() + "pelmo.ini"));
  EXPECT_FALSE(FileExists(dir.Path() + "pelmo.log"));

  first.reset();
  EXPECT_TRUE(FileExists(dir.Path() + "pelmo.ini"));  // written before the folder was let go
  TTolvar again({dir.Path(), "pelmo"});
}

TEST(ServiceTest, MissingBaseFolderIsCreated) {
  TempDir dir;
  const std::string home = dir.Path() + "new/home/";
  { TTolvar engine({home, "pelmo"}); }
  EXPECT_TRUE(DirectoryExists(home));
  EXPECT_TRUE(FileExists(home + "pelmo.ini"));
}

// Lowers the file-size limit of this process for its lifetime: a write past
// it fails with EFBIG, a disk-full stand-in that works for root too.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST(ServiceTest, RunWhoseLogTrimFailsGoesOnAndSaysSo) {
  TempDir dir;
  TTolvar engine({dir.Path(), "pelmo"});
  // One line old enough to be trimmed, then more recent ones than the limit
  // lets the trim write back.
  std::string log = "01 Jan 2000 10:00:00\tOld\tAccepted - old\r\n";
  for (int i = 0; i < 200; ++i) log += FormatLogTime(Now()) + "\tNew\tAccepted - a recent line of the log\r\n";
  WriteAll(engine.LogFileName(), log);
  ASSERT_TRUE(engine.TimerEnabled());
  bool runEnded = false;
  engine.OnRunEnd = [&] { runEnded = true; };
  {
    TFileSizeLimit limit(1024);
    EXPECT_NO_THROW(engine.RunAccounts());
  }
  EXPECT_TRUE(runEnded);
  EXPECT_TRUE(StatusHas(engine, "\tPELMO\t\tThe log could not be trimmed: ")) << engine.StatusHistoryText();
  EXPECT_TRUE(StatusHas(engine, "File too large")) << engine.StatusHistoryText();
  EXPECT_FALSE(engine.Busy);
  EXPECT_TRUE(engine.TimerEnabled());
  EXPECT_EQ(ReadAll(engine.LogFileName()), log);
}

// The run's own errors never leave it, but an event handler of the caller's
// may throw out of it: the engine is then still left as the run found it,
// not busy and with its timer on, and the next run runs.
TEST(ServiceTest, AHandlerThatThrowsOutOfARunLeavesTheEngineFree) {
  const struct {
    const char* name;
    bool runEndThrows;  // else the status-line handler throws on the run's failure lines
  } rows[] = {
      {"run end", true},
      {"status line about a connector that threw a non-exception", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    TTolvar engine({dir.Path(), "pelmo"});
    auto& account = engine.Accounts->Add("odd");
    account.name = "odd";
    account.popserver = "odd.example.net";
    account.loginname = "bob";
    account.password = "secret";
    int connects = 0;
    engine.Connector = [&](const std::string&, std::uint16_t) -> std::unique_ptr<TLineStream> {
      ++connects;
      throw 42;
    };
    bool fail = true;
    int runEnds = 0;
    engine.OnRunEnd = [&] {
      ++runEnds;
      if (fail && row.runEndThrows) throw std::runtime_error("run end handler failed");
    };
    engine.OnStatusLine = [&](const std::string& line) {
      const bool runFailure = line.find("\tException: ") != std::string::npos ||
                              line.find("\tPELMO\t\tThe run ended early") != std::string::npos;
      if (fail && !row.runEndThrows && runFailure) throw std::runtime_error("status line handler failed");
    };
    ASSERT_TRUE(engine.TimerEnabled());

    EXPECT_THROW(engine.RunAccounts(), std::runtime_error);
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(engine.Busy);
    EXPECT_TRUE(engine.TimerEnabled());

    fail = false;
    EXPECT_NO_THROW(engine.RunAccounts());
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(runEnds, row.runEndThrows ? 2 : 1);
    EXPECT_TRUE(StatusHas(engine, "\tFETCH\todd\tException: unknown error")) << engine.StatusHistoryText();
    EXPECT_FALSE(engine.Busy);
    EXPECT_TRUE(engine.TimerEnabled());
  }
}

// Without a front end the timer's tick runs the whole run on the timer's own
// thread. Destroying the engine meanwhile must stop the run, wait for it,
// and only then free the timer and the accounts.
TEST(ServiceTest, EngineDestroyedDuringATimerRunWithoutFrontEnd) {
  SetUiHooks({});
  TempDir dir;
  auto engine = std::make_unique<TTolvar>(TEngineHome{dir.Path(), "pelmo"});
  auto& account = engine->Accounts->Add("slow");
  account.name = "slow";
  account.popserver = "slow.example.net";
  account.loginname = "bob";
  account.password = "secret";
  TSignal connecting;
  std::atomic<bool> stoppedInTime{false};
  engine->Connector = [&](const std::string& host, std::uint16_t) -> std::unique_ptr<TLineStream> {
    connecting.Raise();
    // A server that does not answer; the wait ends when the fetch is
    // stopped (or, without a stop, after two seconds).
    for (int i = 0; i < 400 && !account.StopFlag; ++i) std::this_thread::sleep_for(5ms);
    stoppedInTime = account.StopFlag.load();
    throw TConnectionError("Connect to " + host + ": no answer");
  };
  engine->SetTimerInterval(10);
  ASSERT_TRUE(connecting.WaitFor(1));
  engine.reset();
  EXPECT_TRUE(stoppedInTime);
  EXPECT_EQ(connecting.Count(), 1);
  // The run was over before the options were saved: the timer's state is
  // the one the run restored.
  const std::string ini = ReadAll(dir.Path() + "pelmo.ini");
  EXPECT_NE(ini.find("timerinterval=10\r\ntimerenabled=1\r\n"), std::string::npos) << ini;
}

TEST(ServiceTest, OneOffRunLeavesTheOptionsFileAsItWas) {
  TempDir dir;
  const std::string ini = "; written by hand\r\n[options]\r\ntimerenabled=1\r\n";
  WriteAll(dir.Path() + "pelmo.ini", ini);
  {
    TTolvar engine({dir.Path(), "pelmo"});
    engine.SaveOptionsOnExit = false;
    engine.SetTimerEnabled(false);
    engine.RunAccounts();
  }
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.ini"), ini);
}

// The file's inode: a file replaced by a save gets a new one.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A port that nothing listens on now.
std::uint16_t FreePort() {
  TTcpListener probe;
  probe.Open("127.0.0.1", 0);
  return probe.Port();
}

TEST(ServiceTest, InspectingEngineShowsTheSettingsAndActsOnNothing) {
  SetUiHooks({});
  TempDir dir;
  const std::uint16_t port = FreePort();
  const std::string ini = "[options]\r\nserver=1\r\ntimerenabled=1\r\ntimerinterval=10\r\n[bind]\r\nipaddress=127.0.0.1\r\nport=" +
                          std::to_string(port) + "\r\n";
  WriteAll(dir.Path() + "pelmo.ini", ini);
  ForceDirectories(dir.Path() + "accounts/home");
  const std::string options = "[options]\r\nname=Home\r\npopserver=pop.example.net\r\nloginname=bob\r\npassword=" +
                              ScramblePassword("secret") + "\r\nenablefetch=1\r\n";
  WriteAll(dir.Path() + "accounts/home/options.ini", options);
  const std::string seen("\x01\x00\x00\x00", 4);
  WriteAll(dir.Path() + "accounts/home/msgcrc", seen);
  const ino_t iniInode = Inode(dir.Path() + "pelmo.ini");
  const ino_t seenInode = Inode(dir.Path() + "accounts/home/msgcrc");
  std::atomic<int> connects{0};
  {
    TTolvar engine({dir.Path(), "pelmo"}, TEngineUse::Inspect);
    engine.Connector = [&](const std::string& host, std::uint16_t) -> std::unique_ptr<TLineStream> {
      ++connects;
      throw TConnectionError("Connect to " + host + ": refused");
    };
    EXPECT_TRUE(engine.ServerOption());
    EXPECT_FALSE(engine.PopServer->Active());
    EXPECT_EQ(engine.PopServer->Settings().Port, port);
    EXPECT_TRUE(engine.TimerEnabled());
    EXPECT_EQ(engine.TimerInterval(), 10u);
    TTcpListener probe;
    EXPECT_NO_THROW(probe.Open("127.0.0.1", port));  // nobody took the server's port

    // Ticks come and fetch nothing; a second timer is the yardstick.
    TSignal reference;
    {
      TTimer yardstick([&] { reference.Raise(); }, 10, true);
      ASSERT_TRUE(reference.WaitFor(10));
    }
    EXPECT_EQ(connects, 0);
    ASSERT_EQ(engine.Accounts->Count(), 1);
    EXPECT_EQ(engine.Accounts->Items(0)->name, "Home");
  }
  // Nothing was written back: not even the same bytes again.
  EXPECT_EQ(ReadAll(dir.Path() + "pelmo.ini"), ini);
  EXPECT_EQ(Inode(dir.Path() + "pelmo.ini"), iniInode);
  EXPECT_EQ(ReadAll(dir.Path() + "accounts/home/options.ini"), options);
  EXPECT_EQ(ReadAll(dir.Path() + "accounts/home/msgcrc"), seen);
  EXPECT_EQ(Inode(dir.Path() + "accounts/home/msgcrc"), seenInode);
}

}  // namespace
}  // namespace pelmo
