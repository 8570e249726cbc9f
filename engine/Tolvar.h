#pragma once
// TTolvar, the engine: one per process. It owns the accounts, the global
// filter settings, the activity-log settings, the local POP3 server's
// settings, the fetch timer and the status history, and reads and writes the
// global options file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "classify/TolvarFilters.h"
#include "engine/EngineOptions.h"
#include "engine/TolvarAccounts.h"
#include "platform/FolderLock.h"
#include "platform/Published.h"
#include "protocol/Connection.h"
#include "store/TolvarLog.h"
#include "store/PopServer.h"

namespace pelmo {

class TTimer;

// Where the engine keeps its files: the base folder (by default the
// executable's folder) and the executable's name, after which the global
// options, filter and log files are named.
struct TEngineHome {
  std::string BaseFolder;
  std::string ExeName = "pelmo";
};

// What an engine is made for. An inspecting engine loads the base folder to
// show it and acts on nothing: the local POP3 server stays off whatever the
// options say, timer ticks do nothing, and nothing is saved when it ends.
enum class TEngineUse { Run, Inspect };

inline constexpr std::uint32_t kDefaultTimerInterval = 120000;

class TTolvar {
  // First, so that everything below can name files from them.
  const std::string baseFolder_;
  const std::string exeName_;
  const TEngineUse use_;
  // Before everything that reads the options from other threads (the
  // server's sessions, the accounts' fetches), so it outlives them.
  TPublished<TEngineOptions> options_;
  // The base folder is this engine's alone from before the first file is
  // read until after the last one is written: two engines on one folder
  // would store, number and delete the same messages.
  std::unique_ptr<TFolderLock> folderLock_;

  // What the local POP3 server asks of the engine.
  class TPopHost : public TPopServerHost {
   public:
    explicit TPopHost(TTolvar& engine) : engine_(engine) {}
    std::optional<TPopAccount> FindAccount(const std::string& loginName) override;
    void AddStatus(const std::string& text) override;
    bool ProxyEnabled() const override;

   private:
    TTolvar& engine_;
  };
  TPopHost popHost_{*this};

 public:
  // Takes the base folder (creating it when missing), then loads every
  // account and the global options file. Throws TFolderInUse when another
  // engine, in this process or another, holds the folder.
  explicit TTolvar(TEngineHome home, TEngineUse use = TEngineUse::Run);
  // Stops a run and the fetch timer, waiting for a timer-started run to
  // end; saves the options (unless SaveOptionsOnExit is off) and the seen
  // registers, frees everything, and last releases the base folder.
  ~TTolvar();
  TTolvar(const TTolvar&) = delete;
  TTolvar& operator=(const TTolvar&) = delete;

  // Files.
  const std::string& BaseFolder() const { return baseFolder_; }  // ends in '/'
  std::string ExePath() const { return baseFolder_ + exeName_; }
  std::string OptionsFileName() const;  // ".ini"
  std::string FilterFileName() const;   // ".fil"
  std::string LogFileName() const;      // ".log"
  std::string LockFileName() const;     // ".lock": holds the id of the process that has the folder
  TEngineUse Use() const { return use_; }

  // The global options file: the timer, the server's "server" key, and the
  // options of the engine, the log and the global filters. Loading applies
  // the values at once. Saving writes nothing while a run is active and
  // throws TFileError.
  void LoadOptions();
  void SaveOptions();
  // Saves the accounts, the filter settings, the options and the server's
  // settings, with the wait cursor shown. Throws TFileError.
  void ApplyOptions();

  std::uint32_t TimerInterval() const;
  // Stops the timer, sets the interval and restores its enabled state.
  void SetTimerInterval(std::uint32_t ms);
  bool TimerEnabled() const;
  void SetTimerEnabled(bool enabled);

  // The "server" option as last loaded: whether the options ask for the
  // local POP3 server (an inspecting engine does not switch it on).
  bool ServerOption() const { return serverOption_; }

  // The engine's options as a snapshot: a worker takes it once and keeps it
  // for the length of its work, whatever is set meanwhile.
  std::shared_ptr<const TEngineOptions> Options() const { return options_.Current(); }
  // Work that starts afterwards sees the new options; work under way keeps
  // its snapshot. The log's and the global filters' options are set on Log
  // and Filters the same way.
  void SetOptions(TEngineOptions options) { options_.Publish(std::move(options)); }

  // Raises OnStatus with a progress text for the status bar.
  void SetStatusText(const std::string& text);
  // One run over all accounts: the timer is stopped, the log trimmed, each
  // account fetched in turn on a worker thread, OnRunEnd raised and the
  // timer restored. Refused quietly while a run is active. A failed trim and
  // an error that escapes an account's fetch are status-history lines, and
  // the run goes on. Only a throwing handler of the caller's own (OnRunEnd,
  // or a status-line event for a line the run adds) gets out of it; the
  // timer is restored and Busy cleared all the same.
  void RunAccounts();
  // One account's fetch on the calling thread; refused quietly while a run
  // is active.
  void FetchAccount(TTolvarAccount& account);
  // Sets the stop flag of the account list and of every account.
  void StopRun();
  // Set once the engine has begun to close: no new run starts.
  bool Closing() const { return closing_; }
  // Re-filters every account with the fetch timer paused.
  void RefilterAllAccounts();

  // The count text of one fetch or re-filter: the terms whose log option is
  // on and whose count is not negative, joined by single blanks.
  std::string CountSummary(std::int32_t accepted, std::int32_t trashed, std::int32_t quarantined,
                           std::int32_t rejected, std::int32_t purged, std::int32_t errors, bool peekOnly) const;

  // Status history: "dd mmm yyyy hh:nn:ss" + " " + text at the top, at most
  // StatusHistorySize lines (an engine option); raises OnStatusLine and
  // OnStatusHistoryChange. By convention the text is TAB service TAB
  // account TAB description.
  void AddStatus(const std::string& text);
  // Stores the version and adds the start line.
  void SetVersion(const std::string& version);
  // The status history, newest first, each line followed by CR LF.
  std::string StatusHistoryText() const;

  // Opens the connection to a POP3 server; unset, a TCP connection with the
  // usual time-outs. Tests put a scripted peer here.
  std::function<std::unique_ptr<TLineStream>(const std::string& host, std::uint16_t port)> Connector;

  // Events; each may be left unset.
  std::function<void()> OnStatusHistoryChange;
  // Each status-history line as it is added, on the thread that added it
  // (the headless service prints them).
  std::function<void(const std::string&)> OnStatusLine;
  std::function<void(TTolvarAccount&)> OnFilterStart;
  std::function<void(TTolvarAccount&)> OnFilterEnd;
  std::function<void(TTolvarAccount&)> OnFetchStart;
  std::function<void(TTolvarAccount&)> OnFetchEnd;
  std::function<void()> OnRunEnd;
  std::function<void(const std::string&)> OnStatus;
  // One failure of a fetch, on the fetch's thread: a connection or login
  // that failed, incomplete settings, or one message that could not be
  // handled. The text names what failed and why (no account name).
  std::function<void(TTolvarAccount&, const std::string&)> OnFetchError;

  // Off: the engine ends without writing the options file, so that a
  // one-off use (a single run from the command line) leaves the user's
  // settings as they were. The seen registers are written all the same.
  bool SaveOptionsOnExit = true;

  std::string Version;
  // Set only inside RunAccounts.
  std::atomic<bool> Busy{false};

  TTolvarLog Log;
  // The global filter list, with the filter settings of the options file.
  TTolvarFilters Filters;
  // The local POP3 server: created inactive, switched by the "server"
  // option.
  std::unique_ptr<TPopServer> PopServer;

 private:
  void FetchTimerTick();

  bool serverOption_ = false;
  std::atomic<bool> closing_{false};

  mutable std::mutex statusMutex_;
  std::deque<std::string> statusHistory_;

 public:
  // Declared after the folder fields: the accounts read them while they are
  // created and destroyed.
  std::unique_ptr<TTolvarAccounts> Accounts;

 private:
  std::unique_ptr<TTimer> fetchTimer_;
};

}  // namespace pelmo
