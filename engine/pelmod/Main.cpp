// pelmod: Pelmo without a window. It loads the engine from its base folder
// as the window program does, applies the options (fetch timer, local POP3
// server), runs fetch runs on the timer on its main thread, prints every
// status-history line as it is added, and on SIGINT, SIGTERM or SIGHUP shuts
// down in the window's closing order: stop the run, then free the engine,
// which saves the options and the seen registers.
//
// Exit status: 0 all went well; 1 an account or a message failed (--once);
// 2 bad command line; 3 the base folder is in use by another process;
// 4 could not start, or could not save at the end.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/TextLines.h"
#include "platform/UiHooks.h"

#ifndef PELMO_VERSION
#define PELMO_VERSION "0.0.0.0"
#endif

namespace {

enum TExitStatus : int {
  kExitOk = 0,
  kExitFetchFailed = 1,
  kExitUsage = 2,
  kExitFolderInUse = 3,
  kExitCannotStartOrSave = 4,
};

enum class TMode { Service, Once, Check };

void Usage(std::ostream& out) {
  out << "Usage: pelmod [--home DIR] [--once | --check] [--version] [--help]\n"
         "Runs Pelmo without a window: fetches all accounts on the fetch timer and serves\n"
         "the inboxes through the local POP3 server, as set in pelmo.ini.\n"
         "  --home DIR  keep all files in DIR instead of the executable's folder\n"
         "  --once      one run over all accounts, then exit; the options are left as they were\n"
         "  --check     show the accounts and settings as Pelmo reads them, then exit;\n"
         "              fetches nothing, serves nothing, saves no options (loading\n"
         "              still tidies what a crash left, as every start does)\n"
         "  --version   show the version\n"
         "  --help      show this text\n"
         "Stop it with Ctrl-C, SIGTERM or SIGHUP.\n"
         "Exit status: 0 all went well; 1 an account or a message failed (--once);\n"
         "2 bad command line; 3 the base folder is in use by another process;\n"
         "4 could not start, or could not save at the end.\n";
}

// The main thread's queue: timer ticks and other work posted from other
// threads run here, one after the other.
class TMainLoop {
 public:
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(fn));
    }
    wake_.notify_one();
  }
  void Quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
  }
  // Runs what is queued now (called while the main thread waits for a fetch).
  void ProcessPending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
        if (quit_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// Takes the stop signals on a thread of its own with sigwait (every thread
// has them blocked) and calls onStop for the first one. Finish, which the
// destructor calls too, ends and joins that thread: a joinable thread left
// behind by an exception would end the process through std::terminate.
class TStopSignals {
 public:
  TStopSignals(const sigset_t& signals, std::function<void()> onStop)
      : signals_(signals), onStop_(std::move(onStop)) {
    thread_ = std::thread([this] {
      int sig = 0;
      sigwait(&signals_, &sig);
      if (!finishing_) onStop_();
    });
  }
  ~TStopSignals() { Finish(); }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // After it returns onStop is not running and never will.
  void Finish() {
    if (!thread_.joinable()) return;
    finishing_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes the wait when no signal came
    thread_.join();
  }

 private:
  const sigset_t signals_;
  const std::function<void()> onStop_;
  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

const char* OnOff(bool value) { return value ? "on" : "off"; }

// "120 s" for 120000 ms; "1.5 s" for 1500.
std::string Seconds(std::uint32_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03u", ms % 1000);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text + " s";
}

// What --check prints: the engine's view of the base folder, in the words of
// the option keys, with what each setting means for the mail.
void PrintCheck(const pelmo::TTolvar& engine, std::ostream& out) {
  out << "pelmod " << PELMO_VERSION << ": base folder " << engine.BaseFolder() << "\n";
  out << "Options file: " << engine.OptionsFileName()
      << (pelmo::FileExists(engine.OptionsFileName()) ? "" : " (missing: every option has its default)") << "\n";
  out << "Fetch timer: " << OnOff(engine.TimerEnabled()) << ", every " << Seconds(engine.TimerInterval())
      << " (timerenabled=" << (engine.TimerEnabled() ? 1 : 0) << ", timerinterval=" << engine.TimerInterval()
      << ")\n";
  const auto server = engine.PopServer->Settings();
  const bool proxy = engine.Options()->ProxyEnabled;
  out << "Local POP3 server: " << OnOff(engine.ServerOption());
  if (engine.ServerOption())
    out << ", " << server.BindAddress << ":" << server.Port << ", proxy " << OnOff(proxy)
        << " (server=1, [bind] ipaddress, port; proxyenabled=" << (proxy ? 1 : 0) << ")";
  else
    out << " (server=0: the mail client cannot collect anything)";
  out << "\n";
  out << "Global filter rules: " << engine.Filters.Count() << " in " << engine.FilterFileName() << "\n";

  const auto accounts = engine.Accounts->Snapshot();
  out << accounts.size() << " account(s) in " << engine.Accounts->AccountsFolder() << "\n";
  for (const auto& a : accounts) {
    out << "\nAccount \"" << a->name << "\" (folder " << a->AccountDir() << ")\n";
    out << "  enablefetch=" << (a->enablefetch ? 1 : 0)
        << (a->enablefetch ? "  fetched on every run" : "  never fetched (a missing key counts as 0)") << "\n";
    out << "  server " << (a->popserver.empty() ? "(none)" : a->popserver) << ":" << a->popport << ", login "
        << (a->loginname.empty() ? "not set" : "set") << ", password " << (a->password.empty() ? "not set" : "set")
        << "\n";
    if (a->enablefetch && (a->popserver.empty() || a->loginname.empty() || a->password.empty()))
      out << "  ! every fetch fails: the server, login or password is missing\n";
    out << "  enablefilters=" << (a->enablefilters ? 1 : 0);
    if (!a->enablefilters) {
      out << "  no rule and no built-in test runs: every message goes to the inbox\n";
    } else {
      out << "  account rules: " << a->AccountFilters->Count() << "\n";
      out << "  built-in tests: rejectownemail=" << (a->rejectownemail ? 1 : 0)
          << " rejectinvalidrecipient=" << (a->rejectinvalidrecipient ? 1 : 0)
          << " rejectolddates=" << (a->rejectolddates ? 1 : 0) << " rejectillegalips=" << (a->rejectillegalips ? 1 : 0)
          << " rejectkb=" << a->rejectkb << (a->rejectkb > 0 ? "" : " (no size limit)") << "\n";
      if (a->email.empty() && (a->rejectownemail || a->rejectinvalidrecipient))
        out << "  ! " << (a->rejectownemail && a->rejectinvalidrecipient ? "rejectownemail and rejectinvalidrecipient do"
                          : a->rejectownemail                          ? "rejectownemail does"
                                                                       : "rejectinvalidrecipient does")
            << " nothing: email is empty\n";
      if (a->rejectolddates)
        out << "  rejectolddates rejects mail dated more than five years back, and mail without a readable Date\n";
      out << "  mail no rule decides goes to the quarantine, which the local POP3 server does not serve\n";
    }
    out << "  nodelete=" << (a->nodelete ? 1 : 0) << " nodownload=" << (a->nodownload ? 1 : 0) << "  on the server: ";
    if (!a->enablefilters)
      out << (a->nodownload ? "nothing is downloaded, nothing deleted\n"
              : a->nodelete ? "nothing is deleted\n"
                            : "every message is deleted once it is kept here\n");
    else if (a->nodownload)
      out << "nothing is downloaded; rejected mail is deleted, the rest stays\n";
    else if (a->nodelete)
      out << "rejected and trashed mail is deleted, mail kept in the inbox or quarantine stays\n";
    else
      out << "rejected mail is deleted, and every other message once it is kept here\n";
    out << "  stored now: inbox " << a->inbox->Count() << ", quarantine " << a->quarantine->Count() << ", trash "
        << a->trash->Count() << "\n";
    if (engine.ServerOption()) {
      if (a->loginname.empty())
        out << "  ! no login name: a mail client cannot collect this inbox from the local server\n";
      else
        out << "  the mail client collects the inbox from the local server as \"" << a->loginname << "\"\n";
    }
  }
}

// The failure text on one line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  pelmo::TEngineHome home;
  home.BaseFolder = pelmo::ExecutableFolder();
  home.ExeName = "pelmo";  // the window program's files, so both can take turns on them
  TMode mode = TMode::Service;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string error;
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return kExitOk;
    } else if (arg == "--version") {
      std::cout << "pelmod " << PELMO_VERSION << "\n";
      return kExitOk;
    } else if (arg == "--home") {
      if (i + 1 < argc)
        home.BaseFolder = argv[++i];
      else
        error = "--home needs a folder";
    } else if (arg == "--once" || arg == "--check") {
      const TMode wanted = arg == "--once" ? TMode::Once : TMode::Check;
      if (mode != TMode::Service && mode != wanted)
        error = "--once and --check exclude each other";
      else
        mode = wanted;
    } else {
      error = "unknown argument " + arg;
    }
    if (!error.empty()) {
      std::cerr << "pelmod: " << error << "\n";
      Usage(std::cerr);
      return kExitUsage;
    }
  }

  if (mode == TMode::Check) {
    // A look only: a missing folder is not created.
    if (!pelmo::DirectoryExists(home.BaseFolder)) {
      std::cerr << "pelmod: the base folder " << home.BaseFolder << " does not exist\n";
      return kExitCannotStartOrSave;
    }
    try {
      const pelmo::TTolvar engine(home, pelmo::TEngineUse::Inspect);
      PrintCheck(engine, std::cout);
    } catch (const pelmo::TFolderInUse& e) {
      std::cerr << "pelmod: " << e.what() << "\n";
      return kExitFolderInUse;
    } catch (const std::exception& e) {
      std::cerr << "pelmod: " << e.what() << "\n";
      return kExitCannotStartOrSave;
    }
    return kExitOk;
  }

  // The stop signals are taken by one thread with sigwait; every other
  // thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::mutex printMutex;
  // Warnings while the engine closes are failures to save.
  std::atomic<bool> closing{false};
  std::atomic<bool> saveFailed{false};
  TMainLoop loop;
  pelmo::TUiHooks hooks;
  hooks.PostToMainThread = [&loop](std::function<void()> fn) { loop.Post(std::move(fn)); };
  hooks.ProcessPendingEvents = [&loop] { loop.ProcessPending(); };
  hooks.ShowWarning = [&](const std::string& text) {
    if (closing) saveFailed = true;
    std::lock_guard lock(printMutex);
    std::cerr << "pelmod: " << text << std::endl;
  };
  pelmo::SetUiHooks(hooks);

  int status = kExitOk;
  std::atomic<int> failures{0};
  try {
    pelmo::ForceDirectories(home.BaseFolder);
    auto engine = std::make_unique<pelmo::TTolvar>(home);
    engine->OnStatusLine = [&printMutex](const std::string& line) {
      std::lock_guard lock(printMutex);
      std::cout << line << std::endl;
    };
    // On the fetch's thread.
    engine->OnFetchError = [&](pelmo::TTolvarAccount& account, const std::string& reason) {
      ++failures;
      std::lock_guard lock(printMutex);
      std::cerr << "pelmod: " << account.name << " (" << account.popserver << ":" << account.popport
                << "): " << OneLine(reason) << std::endl;
    };
    {
      // Lines the engine wrote while it started (the server's activation),
      // oldest first.
      auto lines = pelmo::SplitLines(engine->StatusHistoryText());
      std::lock_guard lock(printMutex);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) std::cout << *it << std::endl;
    }
    engine->SetVersion(PELMO_VERSION);
    {
      std::lock_guard lock(printMutex);
      std::cout << "pelmod " << PELMO_VERSION << ": " << engine->Accounts->Count() << " account(s) in "
                << engine->BaseFolder() << ", options in " << engine->OptionsFileName() << std::endl;
    }

    std::atomic<bool> stopRequested{false};
    TStopSignals signalWaiter(stopSignals, [&] {
      stopRequested = true;
      engine->StopRun();  // a fetch under way stops after its current header
      loop.Quit();
    });

#ifdef __GLIBC__
    // A fetch frees what it held, but the allocator keeps the pages; a
    // service that runs for weeks gives them back after every run.
    engine->OnRunEnd = [] { malloc_trim(0); };
#endif
    if (mode == TMode::Once) {
      // One run only, and the saved options stay as they were: the timer
      // is switched off for this process alone.
      engine->SaveOptionsOnExit = false;
      engine->SetTimerEnabled(false);
      if (!stopRequested) engine->RunAccounts();
    } else {
      loop.Run();
    }
    // The signal thread must be gone before the engine it stops.
    signalWaiter.Finish();
    // Closing order: stop any run, then free the engine (the options and
    // the seen registers are written as it goes).
    engine->StopRun();
    closing = true;
    engine.reset();
  } catch (const pelmo::TFolderInUse& e) {
    std::lock_guard lock(printMutex);
    std::cerr << "pelmod: " << e.what() << std::endl;
    status = kExitFolderInUse;
  } catch (const std::exception& e) {
    std::lock_guard lock(printMutex);
    std::cerr << "pelmod: " << e.what() << std::endl;
    status = kExitCannotStartOrSave;
  }
  pelmo::SetUiHooks({});
  if (status == kExitOk && saveFailed) status = kExitCannotStartOrSave;
  if (status == kExitOk && mode == TMode::Once && failures > 0) status = kExitFetchFailed;
  return status;
}
