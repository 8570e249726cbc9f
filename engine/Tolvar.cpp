#include "Tolvar.h"

#include <algorithm>

#include "engine/WorkerThreads.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/IniKeys.h"
#include "platform/Paths.h"
#include "platform/ScopeExit.h"
#include "platform/TextLines.h"
#include "platform/Timer.h"
#include "platform/UiHooks.h"
#include "store/LogLines.h"

namespace pelmo {

namespace {

// One name whatever the executable is called: the accounts under the folder
// are shared by every program that opens it.
std::unique_ptr<TFolderLock> TakeBaseFolder(const std::string& folder) {
  ForceDirectories(folder);
  return std::make_unique<TFolderLock>(folder, "pelmo.lock");
}

// Everything the engine keeps in the global options file, as one value for
// the key table. The initial values are the defaults of missing keys.
struct TGlobalOptions {
  std::uint32_t TimerInterval = kDefaultTimerInterval;
  bool TimerEnabled = true;
  bool Server = false;
  TEngineOptions Engine;
  TLogOptions Log;
  TFilterOptions Filters;
};

template <auto... Path>
constexpr auto Field = &IniMember<TGlobalOptions, Path...>;

// In the order SaveOptions writes them.
const TIniKey<TGlobalOptions> kOptionKeys[] = {
    {"options", "timerinterval", Field<&TGlobalOptions::TimerInterval>, 1},
    {"options", "timerenabled", Field<&TGlobalOptions::TimerEnabled>},
    {"options", "loadonstartup", Field<&TGlobalOptions::Engine, &TEngineOptions::LoadOnStartup>},
    {"options", "proxyenabled", Field<&TGlobalOptions::Engine, &TEngineOptions::ProxyEnabled>},
    {"options", "dnshost", Field<&TGlobalOptions::Engine, &TEngineOptions::DnsHost>},
    {"options", "openingpage", Field<&TGlobalOptions::Engine, &TEngineOptions::OpeningPage>, 0, 255},
    {"options", "purgedays", Field<&TGlobalOptions::Engine, &TEngineOptions::PurgeDays>},
    {"options", "color", Field<&TGlobalOptions::Engine, &TEngineOptions::WindowColor>},
    {"options", "server", Field<&TGlobalOptions::Server>},
    {"options", "pipelining", Field<&TGlobalOptions::Engine, &TEngineOptions::Pipelining>},

    {"log", "trimdays", Field<&TGlobalOptions::Log, &TLogOptions::TrimDays>},
    {"log", "accepted", Field<&TGlobalOptions::Log, &TLogOptions::LogAccepted>},
    {"log", "trashed", Field<&TGlobalOptions::Log, &TLogOptions::LogTrashed>},
    {"log", "queued", Field<&TGlobalOptions::Log, &TLogOptions::LogQueued>},
    {"log", "quarantined", Field<&TGlobalOptions::Log, &TLogOptions::LogQuarantined>},
    {"log", "rejected", Field<&TGlobalOptions::Log, &TLogOptions::LogRejected>},
    {"log", "redirected", Field<&TGlobalOptions::Log, &TLogOptions::LogRedirected>},
    {"log", "error", Field<&TGlobalOptions::Log, &TLogOptions::LogError>},
    {"log", "autoreply", Field<&TGlobalOptions::Log, &TLogOptions::LogAutoReply>},
    {"log", "mailbot", Field<&TGlobalOptions::Log, &TLogOptions::LogMailbot>},
    {"log", "autoadd", Field<&TGlobalOptions::Log, &TLogOptions::LogAutoAdd>},

    {"status", "size", Field<&TGlobalOptions::Engine, &TEngineOptions::StatusHistorySize>},
    {"status", "fetch", Field<&TGlobalOptions::Engine, &TEngineOptions::StatusFetch>},
    {"status", "filter", Field<&TGlobalOptions::Engine, &TEngineOptions::StatusFilter>},
    {"status", "sync", Field<&TGlobalOptions::Engine, &TEngineOptions::StatusSync>},
    {"status", "rdns", Field<&TGlobalOptions::Engine, &TEngineOptions::StatusRdns>},

    {"filters", "enabled", Field<&TGlobalOptions::Filters, &TFilterOptions::Enabled>},
    {"filters", "autoaddreceived", Field<&TGlobalOptions::Filters, &TFilterOptions::AutoAddReceived>},
    {"filters", "tld", Field<&TGlobalOptions::Filters, &TFilterOptions::TldCheck>},
    {"filters", "reversedns", Field<&TGlobalOptions::Filters, &TFilterOptions::ReverseDns>},
    {"filters", "dnshost", Field<&TGlobalOptions::Filters, &TFilterOptions::DnsHost>},
    {"filters", "dnstimeout", Field<&TGlobalOptions::Filters, &TFilterOptions::DnsTimeout>},
    {"filters", "unwantedtld", Field<&TGlobalOptions::Filters, &TFilterOptions::UnwantedTlds>},
};

}  // namespace

TTolvar::TTolvar(TEngineHome home, TEngineUse use)
    : baseFolder_(WithTrailingSlash(home.BaseFolder.empty() ? ExecutableFolder() : home.BaseFolder)),
      exeName_(home.ExeName.empty() ? ExecutableName() : home.ExeName),
      use_(use),
      folderLock_(TakeBaseFolder(baseFolder_)),
      Log(DataFilePath(ExePath(), ".log")),
      Filters(DataFilePath(ExePath(), ".fil"), true) {
  RestrictToOwner({OptionsFileName(), FilterFileName(), LogFileName(), baseFolder_ + "accounts/"});
  Accounts = std::make_unique<TTolvarAccounts>(*this);
  PopServer = std::make_unique<TPopServer>(popHost_);
  PopServer->LoadSettings(TIniFile(OptionsFileName()));
  fetchTimer_ = std::make_unique<TTimer>([this] { FetchTimerTick(); }, kDefaultTimerInterval, true);
  LoadOptions();
}

TTolvar::~TTolvar() {
  // Without a front end a timer tick runs the whole run on the timer's own
  // thread: it must be over before anything it uses goes, the timer
  // included (the run restores the timer's state when it ends).
  closing_ = true;
  StopRun();  // a run under way stops after its current header
  fetchTimer_->Stop();
  OnFilterStart = nullptr;
  OnFilterEnd = nullptr;
  OnFetchStart = nullptr;
  OnFetchEnd = nullptr;
  OnRunEnd = nullptr;
  if (SaveOptionsOnExit && use_ == TEngineUse::Run) {
    try {
      SaveOptions();
    } catch (const TFileError& e) {
      ShowWarning(e.what());
    }
  }
  PopServer.reset();  // deactivated first: its sessions use the accounts
  {
    std::lock_guard lock(statusMutex_);
    statusHistory_.clear();
  }
  fetchTimer_.reset();
  if (use_ == TEngineUse::Inspect) Accounts->Clear();  // nothing to write back
  Accounts.reset();  // writes every seen register
  // Decoded attachments the message layer left in the temporary folder.
  if (use_ == TEngineUse::Run) DeleteMatchingFiles(TempFolder(), "Ind*.tmp");
  // The folder lock goes last, with the members.
}

std::string TTolvar::OptionsFileName() const { return DataFilePath(ExePath(), ".ini"); }
std::string TTolvar::FilterFileName() const { return DataFilePath(ExePath(), ".fil"); }
std::string TTolvar::LogFileName() const { return DataFilePath(ExePath(), ".log"); }
std::string TTolvar::LockFileName() const { return folderLock_->Path(); }

void TTolvar::LoadOptions() {
  TGlobalOptions values;
  values.Server = PopServer->Active();  // without the key the server stays as it is
  LoadIniKeys(TIniFile(OptionsFileName()), kOptionKeys, values);
  SetTimerInterval(values.TimerInterval);
  SetTimerEnabled(values.TimerEnabled);
  SetOptions(std::move(values.Engine));
  Log.SetOptions(std::move(values.Log));
  Filters.SetOptions(std::move(values.Filters));
  serverOption_ = values.Server;
  if (use_ == TEngineUse::Run) PopServer->SetActive(serverOption_);
}

void TTolvar::SaveOptions() {
  if (Busy) return;
  TGlobalOptions values{TimerInterval(), TimerEnabled(), PopServer->Active(), *Options(), *Log.Options(),
                        *Filters.Options()};
  TIniFile ini(OptionsFileName());  // read afresh: other sections are kept
  SaveIniKeys(ini, kOptionKeys, std::move(values));
  ini.UpdateFile();
}

void TTolvar::ApplyOptions() {
  TWaitCursor wait;
  Accounts->SaveAll();
  Filters.SaveToFile();
  SaveOptions();
  TIniFile ini(OptionsFileName());
  PopServer->SaveSettings(ini);
  ini.UpdateFile();
}

std::uint32_t TTolvar::TimerInterval() const { return fetchTimer_->Interval(); }

void TTolvar::SetTimerInterval(std::uint32_t ms) {
  const bool enabled = fetchTimer_->Enabled();
  fetchTimer_->SetEnabled(false);
  fetchTimer_->SetInterval(ms);
  fetchTimer_->SetEnabled(enabled);
}

bool TTolvar::TimerEnabled() const { return fetchTimer_->Enabled(); }
void TTolvar::SetTimerEnabled(bool enabled) { fetchTimer_->SetEnabled(enabled); }

void TTolvar::SetStatusText(const std::string& text) {
  if (OnStatus) OnStatus(text);
}

void TTolvar::StopRun() { Accounts->StopAll(); }

std::string TTolvar::CountSummary(std::int32_t accepted, std::int32_t trashed, std::int32_t quarantined,
                                  std::int32_t rejected, std::int32_t purged, std::int32_t errors,
                                  bool peekOnly) const {
  const auto log = Log.Options();
  std::string out;
  auto term = [&](bool on, const char* label, std::int32_t count) {
    if (!on || count < 0) return;
    if (!out.empty()) out += ' ';
    out += label;
    out += std::to_string(count);
  };
  term(log->LogAccepted, peekOnly ? "Ok=" : "Accepted=", accepted);
  term(log->LogTrashed, "Trashed=", trashed);
  term(log->LogQuarantined, peekOnly ? "Unknown=" : "Quarantined=", quarantined);
  term(log->LogRejected, "Rejected=", rejected);
  term(true, "Purged=", purged);
  term(log->LogError, "Errors=", errors);
  return out;
}

void TTolvar::AddStatus(const std::string& text) {
  const std::string line = FormatLogTime(Now()) + " " + text;
  const auto size = static_cast<size_t>(std::max(Options()->StatusHistorySize, 0));
  {
    std::lock_guard lock(statusMutex_);
    statusHistory_.push_front(line);
    while (!statusHistory_.empty() && statusHistory_.size() > size) statusHistory_.pop_back();
  }
  if (OnStatusLine) OnStatusLine(line);
  if (OnStatusHistoryChange) OnStatusHistoryChange();
}

void TTolvar::SetVersion(const std::string& version) {
  Version = version;
  AddStatus(StatusLine("PELMO", "", "Pelmo v" + version + " initiated"));
  if (PopServer) PopServer->SetGreeting(version);
}

std::optional<TPopAccount> TTolvar::TPopHost::FindAccount(const std::string& loginName) {
  for (const auto& account : engine_.Accounts->Snapshot()) {
    if (account->loginname != loginName) continue;
    TPopAccount found;
    found.Keep = account;
    found.Inbox = account->inbox.get();
    found.Password = account->password;
    found.Fetch = [account, &engine = engine_] { account->Fetch(engine.Log); };
    return found;
  }
  return std::nullopt;
}

void TTolvar::TPopHost::AddStatus(const std::string& text) { engine_.AddStatus(text); }

bool TTolvar::TPopHost::ProxyEnabled() const { return engine_.Options()->ProxyEnabled; }

std::string TTolvar::StatusHistoryText() const {
  std::lock_guard lock(statusMutex_);
  std::string out;
  for (const auto& line : statusHistory_) {
    out += line;
    out += kCrLf;
  }
  return out;
}

void TTolvar::FetchTimerTick() {
  if (use_ == TEngineUse::Run) RunAccounts();
}

void TTolvar::RunAccounts() {
  if (closing_) return;
  bool expected = false;
  if (!Busy.compare_exchange_strong(expected, true)) return;
  const bool timerWasOn = TimerEnabled();
  SetTimerEnabled(false);
  // On every way out, a throwing event handler's too: a run left Busy
  // would refuse every later one, and the timer would never tick again.
  // Re-enabling restarts the countdown: the next tick comes a full interval
  // after the run.
  const TScopeExit endRun([&] {
    SetTimerEnabled(timerWasOn);
    Busy = false;
  });
  // Nothing of the run's own may escape: the timer's tick and the service
  // have nobody above them to catch it. A log that cannot be trimmed still
  // takes new lines.
  try {
    Log.TrimLog();
  } catch (...) {
    AddStatus(StatusLine("PELMO", "", "The log could not be trimmed: " + ExceptionText(std::current_exception())));
  }
  try {
    Accounts->RunAll(Log);
  } catch (...) {
    AddStatus(StatusLine("PELMO", "", "The run ended early: " + ExceptionText(std::current_exception())));
  }
  if (OnRunEnd) OnRunEnd();
}

void TTolvar::FetchAccount(TTolvarAccount& account) {
  if (Busy) return;
  account.Fetch(Log);
}

void TTolvar::RefilterAllAccounts() {
  const bool timerWasOn = TimerEnabled();
  SetTimerEnabled(false);
  const TScopeExit restoreTimer([&] { SetTimerEnabled(timerWasOn); });
  Accounts->RefilterAll();
}

}  // namespace pelmo
