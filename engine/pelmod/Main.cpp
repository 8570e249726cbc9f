// pelmod: Pelmo without a window. It loads the engine from its base folder
// as the window program does, applies the options (fetch timer, local POP3
// server), runs fetch runs on the timer on its main thread, prints every
// status-history line as it is added, and on SIGINT or SIGTERM shuts down
// in the window's closing order: stop the run, then free the engine, which
// saves the options and the seen registers.

#include <pthread.h>
#include <signal.h>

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

void Usage(std::ostream& out) {
  out << "Usage: pelmod [--home DIR] [--once] [--help]\n"
         "Runs Pelmo without a window: fetches all accounts on the fetch timer and serves\n"
         "the inboxes through the local POP3 server, as set in pelmo.ini.\n"
         "  --home DIR  keep all files in DIR instead of the executable's folder\n"
         "  --once      one run over all accounts, then save and exit\n"
         "  --help      show this text\n"
         "Stop it with Ctrl-C or SIGTERM.\n";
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

}  // namespace

int main(int argc, char** argv) {
  pelmo::TEngineHome home;
  home.BaseFolder = pelmo::ExecutableFolder();
  home.ExeName = "pelmo";  // the window program's files, so both can take turns on them
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--home" && i + 1 < argc) {
      home.BaseFolder = argv[++i];
    } else if (arg == "--once") {
      once = true;
    } else {
      std::cerr << "pelmod: unknown argument " << arg << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait; every other
  // thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TMainLoop loop;
  pelmo::TUiHooks hooks;
  hooks.PostToMainThread = [&loop](std::function<void()> fn) { loop.Post(std::move(fn)); };
  hooks.ProcessPendingEvents = [&loop] { loop.ProcessPending(); };
  hooks.ShowWarning = [](const std::string& text) { std::cerr << "pelmod: " << text << std::endl; };
  pelmo::SetUiHooks(hooks);

  int status = 0;
  try {
    pelmo::ForceDirectories(home.BaseFolder);
    std::mutex printMutex;
    auto engine = std::make_unique<pelmo::TTolvar>(home);
    engine->OnStatusLine = [&printMutex](const std::string& line) {
      std::lock_guard lock(printMutex);
      std::cout << line << std::endl;
    };
    {
      // Lines the engine wrote while it started (the server's activation),
      // oldest first.
      auto lines = pelmo::SplitLines(engine->StatusHistoryText());
      std::lock_guard lock(printMutex);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) std::cout << *it << std::endl;
    }
    engine->SetVersion(PELMO_VERSION);
    std::cout << "pelmod " << PELMO_VERSION << ": " << engine->Accounts->Count() << " account(s) in "
              << engine->BaseFolder() << ", options in " << engine->OptionsFileName() << std::endl;

    std::mutex engineMutex;  // the signal thread never meets a half-freed engine
    bool shuttingDown = false;
    std::thread signalWaiter([&] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      std::lock_guard lock(engineMutex);
      if (shuttingDown) return;
      engine->StopRun();  // a fetch under way stops after its current header
      loop.Quit();
    });

    if (once) {
      engine->SetTimerEnabled(false);
      engine->RunAccounts();
    } else {
      loop.Run();
    }
    {
      std::lock_guard lock(engineMutex);
      shuttingDown = true;
    }
    // Wake the signal thread if no signal came.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    // Closing order: stop any run, then free the engine (the options and
    // the seen registers are written as it goes).
    engine->StopRun();
    engine.reset();
  } catch (const std::exception& e) {
    std::cerr << "pelmod: " << e.what() << std::endl;
    status = 1;
  }
  pelmo::SetUiHooks({});
  return status;
}
