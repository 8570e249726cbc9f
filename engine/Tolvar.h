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

#include "classify/FilterOptions.h"
#include "engine/TolvarAccounts.h"
#include "store/LogOptions.h"
#include "store/PopServerSettings.h"

namespace pelmo {

class TTimer;

// Where the engine keeps its files: the base folder (by default the
// executable's folder) and the executable's name, after which the global
// options, filter and log files are named.
struct TEngineHome {
  std::string BaseFolder;
  std::string ExeName = "pelmo";
};

inline constexpr std::uint32_t kDefaultTimerInterval = 120000;
inline constexpr std::uint32_t kDefaultWindowColor = 16634553;  // 0x00BBGGRR

class TTolvar {
 public:
  // Loads every account and the global options file.
  explicit TTolvar(TEngineHome home);
  // Saves the options and the seen registers, then frees everything.
  ~TTolvar();
  TTolvar(const TTolvar&) = delete;
  TTolvar& operator=(const TTolvar&) = delete;

  // Files.
  const std::string& BaseFolder() const { return baseFolder_; }  // ends in '/'
  std::string ExePath() const { return baseFolder_ + exeName_; }
  std::string OptionsFileName() const;  // ".ini"
  std::string FilterFileName() const;   // ".fil"
  std::string LogFileName() const;      // ".log"

  void LoadOptions();
  // Writes nothing while a run is active. Throws FileError.
  void SaveOptions();
  // Saves the accounts, the filter settings, the options and the server's
  // settings, with the wait cursor shown. Throws FileError.
  void ApplyOptions();

  std::uint32_t TimerInterval() const;
  // Stops the timer, sets the interval and restores its enabled state.
  void SetTimerInterval(std::uint32_t ms);
  bool TimerEnabled() const;
  void SetTimerEnabled(bool enabled);

  bool LoadOnStartup() const { return loadOnStartup_; }
  void SetLoadOnStartup(bool value);

  // Raises OnStatus with a progress text for the status bar.
  void SetStatusText(const std::string& text);
  // Sets the stop flag of the account list and of every account.
  void StopRun();

  // The count text of one fetch or re-filter: the terms whose log option is
  // on and whose count is not negative, joined by single blanks.
  std::string CountSummary(std::int32_t accepted, std::int32_t trashed, std::int32_t quarantined,
                           std::int32_t rejected, std::int32_t purged, std::int32_t errors, bool peekOnly) const;

  // The status history, newest first, each line followed by CR LF.
  std::string StatusHistoryText() const;

  // Events; each may be left unset.
  std::function<void()> OnStatusHistoryChange;
  std::function<void(TTolvarAccount&)> OnFilterStart;
  std::function<void(TTolvarAccount&)> OnFilterEnd;
  std::function<void(TTolvarAccount&)> OnFetchStart;
  std::function<void(TTolvarAccount&)> OnFetchEnd;
  std::function<void()> OnRunEnd;
  std::function<void(const std::string&)> OnStatus;

  std::int32_t StatusHistorySize = 1000;
  bool StatusFetch = true;
  bool StatusFilter = true;
  bool StatusSync = true;
  bool StatusRdns = true;
  std::string Version;
  std::uint32_t WindowColor = kDefaultWindowColor;
  std::atomic<bool> Busy{false};
  bool ProxyEnabled = false;
  std::string DnsHost;
  std::uint8_t OpeningPage = 0;
  std::int32_t PurgeDays = 0;

  // Settings held here until their owners (the activity log, the global
  // filter list, the local POP3 server) take them over.
  TLogOptions Log;
  TFilterOptions Filters;
  TPopServerSettings PopServerSettings;
  bool ServerActive = false;

 private:
  void FetchTimerTick();

  const std::string baseFolder_;
  const std::string exeName_;
  bool loadOnStartup_ = false;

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
