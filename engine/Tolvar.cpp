#include "Tolvar.h"

#include <algorithm>

#include "engine/WorkerThreads.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "platform/TextLines.h"
#include "platform/Timer.h"
#include "platform/UiHooks.h"

namespace pelmo {

namespace {

// One name whatever the executable is called: the accounts under the folder
// are shared by every program that opens it.
std::unique_ptr<TFolderLock> TakeBaseFolder(const std::string& folder) {
  ForceDirectories(folder);
  return std::make_unique<TFolderLock>(folder, "pelmo.lock");
}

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
    } catch (const FileError& e) {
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
  const TIniFile ini(OptionsFileName());
  const std::int32_t interval = ini.ReadInteger("options", "timerinterval", kDefaultTimerInterval);
  SetTimerInterval(interval > 0 ? static_cast<std::uint32_t>(interval) : kDefaultTimerInterval);
  SetTimerEnabled(ini.ReadBool("options", "timerenabled", true));
  loadOnStartup_ = ini.ReadBool("options", "loadonstartup", false);
  ProxyEnabled = ini.ReadBool("options", "proxyenabled", false);
  DnsHost = ini.ReadString("options", "dnshost", "");
  const std::int32_t page = ini.ReadInteger("options", "openingpage", 0);
  OpeningPage = (page >= 0 && page <= 255) ? static_cast<std::uint8_t>(page) : 0;
  PurgeDays = ini.ReadInteger("options", "purgedays", 0);
  WindowColor = static_cast<std::uint32_t>(
      ini.ReadInteger("options", "color", static_cast<std::int32_t>(kDefaultWindowColor)));
  serverOption_ = ini.ReadBool("options", "server", PopServer->Active());
  if (use_ == TEngineUse::Run) PopServer->SetActive(serverOption_);

  Log.TrimDays = ini.ReadInteger("log", "trimdays", 30);
  Log.LogAccepted = ini.ReadBool("log", "accepted", true);
  Log.LogTrashed = ini.ReadBool("log", "trashed", true);
  Log.LogQuarantined = ini.ReadBool("log", "quarantined", true);
  Log.LogQueued = ini.ReadBool("log", "queued", true);
  Log.LogRejected = ini.ReadBool("log", "rejected", true);
  Log.LogRedirected = ini.ReadBool("log", "redirected", true);
  Log.LogError = ini.ReadBool("log", "error", true);
  Log.LogAutoReply = ini.ReadBool("log", "autoreply", true);
  Log.LogMailbot = ini.ReadBool("log", "mailbot", true);
  Log.LogAutoAdd = ini.ReadBool("log", "autoadd", true);

  StatusHistorySize = ini.ReadInteger("status", "size", 1000);
  StatusFetch = ini.ReadBool("status", "fetch", true);
  StatusFilter = ini.ReadBool("status", "filter", true);
  StatusSync = ini.ReadBool("status", "sync", true);
  StatusRdns = ini.ReadBool("status", "rdns", true);

  Filters.Enabled = ini.ReadBool("filters", "enabled", true);
  Filters.AutoAddReceived = ini.ReadBool("filters", "autoaddreceived", false);
  Filters.TldCheck = ini.ReadBool("filters", "tld", true);
  Filters.ReverseDns = ini.ReadBool("filters", "reversedns", false);
  Filters.DnsHost = ini.ReadString("filters", "dnshost", kDefaultReverseDnsHost);
  Filters.DnsTimeout = ini.ReadInteger("filters", "dnstimeout", 10);
  Filters.UnwantedTlds = ini.ReadString("filters", "unwantedtld", "");
}

void TTolvar::SaveOptions() {
  if (Busy) return;
  TIniFile ini(OptionsFileName());  // read afresh: other sections are kept
  ini.WriteInteger("options", "timerinterval", TimerInterval());
  ini.WriteBool("options", "timerenabled", TimerEnabled());
  ini.WriteBool("options", "loadonstartup", loadOnStartup_);
  ini.WriteBool("options", "proxyenabled", ProxyEnabled);
  ini.WriteString("options", "dnshost", DnsHost);
  ini.WriteInteger("options", "openingpage", OpeningPage);
  ini.WriteInteger("options", "purgedays", PurgeDays);
  ini.WriteInteger("options", "color", WindowColor);
  ini.WriteBool("options", "server", PopServer->Active());

  ini.WriteInteger("log", "trimdays", Log.TrimDays);
  ini.WriteBool("log", "accepted", Log.LogAccepted);
  ini.WriteBool("log", "trashed", Log.LogTrashed);
  ini.WriteBool("log", "queued", Log.LogQueued);
  ini.WriteBool("log", "quarantined", Log.LogQuarantined);
  ini.WriteBool("log", "rejected", Log.LogRejected);
  ini.WriteBool("log", "redirected", Log.LogRedirected);
  ini.WriteBool("log", "error", Log.LogError);
  ini.WriteBool("log", "autoreply", Log.LogAutoReply);
  ini.WriteBool("log", "mailbot", Log.LogMailbot);
  ini.WriteBool("log", "autoadd", Log.LogAutoAdd);

  ini.WriteInteger("status", "size", StatusHistorySize.load());
  ini.WriteBool("status", "fetch", StatusFetch);
  ini.WriteBool("status", "filter", StatusFilter);
  ini.WriteBool("status", "sync", StatusSync);
  ini.WriteBool("status", "rdns", StatusRdns);

  ini.WriteBool("filters", "enabled", Filters.Enabled);
  ini.WriteBool("filters", "autoaddreceived", Filters.AutoAddReceived);
  ini.WriteBool("filters", "tld", Filters.TldCheck);
  ini.WriteBool("filters", "reversedns", Filters.ReverseDns);
  ini.WriteString("filters", "dnshost", Filters.DnsHost);
  ini.WriteInteger("filters", "dnstimeout", Filters.DnsTimeout);
  ini.WriteString("filters", "unwantedtld", Filters.UnwantedTlds);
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

void TTolvar::SetLoadOnStartup(bool value) { loadOnStartup_ = value; }

void TTolvar::SetStatusText(const std::string& text) {
  if (OnStatus) OnStatus(text);
}

void TTolvar::StopRun() { Accounts->StopAll(); }

std::string TTolvar::CountSummary(std::int32_t accepted, std::int32_t trashed, std::int32_t quarantined,
                                  std::int32_t rejected, std::int32_t purged, std::int32_t errors,
                                  bool peekOnly) const {
  std::string out;
  auto term = [&](bool on, const char* label, std::int32_t count) {
    if (!on || count < 0) return;
    if (!out.empty()) out += ' ';
    out += label;
    out += std::to_string(count);
  };
  term(Log.LogAccepted, peekOnly ? "Ok=" : "Accepted=", accepted);
  term(Log.LogTrashed, "Trashed=", trashed);
  term(Log.LogQuarantined, peekOnly ? "Unknown=" : "Quarantined=", quarantined);
  term(Log.LogRejected, "Rejected=", rejected);
  term(true, "Purged=", purged);
  term(Log.LogError, "Errors=", errors);
  return out;
}

void TTolvar::AddStatus(const std::string& text) {
  const std::string line = FormatLogTime(Now()) + " " + text;
  {
    std::lock_guard lock(statusMutex_);
    statusHistory_.push_front(line);
    while (!statusHistory_.empty() && statusHistory_.size() > static_cast<size_t>(std::max(StatusHistorySize.load(), 0)))
      statusHistory_.pop_back();
  }
  if (OnStatusLine) OnStatusLine(line);
  if (OnStatusHistoryChange) OnStatusHistoryChange();
}

void TTolvar::SetVersion(const std::string& version) {
  Version = version;
  AddStatus("\tPELMO\t\tPelmo v" + version + " initiated");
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

bool TTolvar::TPopHost::ProxyEnabled() const { return engine_.ProxyEnabled; }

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
  // Nothing may escape: the timer's tick and the service have nobody above
  // them to catch it. A log that cannot be trimmed still takes new lines.
  try {
    Log.TrimLog();
  } catch (...) {
    AddStatus("\tPELMO\t\tThe log could not be trimmed: " + ExceptionText(std::current_exception()));
  }
  try {
    Accounts->RunAll(Log);
  } catch (...) {
    AddStatus("\tPELMO\t\tThe run ended early: " + ExceptionText(std::current_exception()));
  }
  if (OnRunEnd) OnRunEnd();
  // Re-enabling restarts the countdown: the next tick comes a full interval
  // after the run.
  SetTimerEnabled(timerWasOn);
  Busy = false;
}

void TTolvar::FetchAccount(TTolvarAccount& account) {
  if (Busy) return;
  account.Fetch(Log);
}

void TTolvar::RefilterAllAccounts() {
  const bool timerWasOn = TimerEnabled();
  SetTimerEnabled(false);
  try {
    Accounts->RefilterAll();
  } catch (...) {
    SetTimerEnabled(timerWasOn);
    throw;
  }
  SetTimerEnabled(timerWasOn);
}

}  // namespace pelmo
