/*
 * Keeps the accounts as a list of shared pointers under one mutex. The constructor fills the list
 * from the account folders, and the destructor writes each account's seen register. Methods that
 * only look at the list or set flags hold the lock for their whole loop. RunAll and RefilterAll
 * work on a Snapshot instead, so long fetches and refilters run without the lock, and the accounts
 * stay alive if the list is cleared meanwhile. Nothing keeps alive the pointers that Items and the
 * Find methods return.
 */
#include "TolvarAccounts.h"

#include "engine/Tolvar.h"
#include "engine/WorkerThreads.h"
#include "platform/Files.h"
#include "platform/UiHooks.h"
#include "store/LogLines.h"

namespace pelmo {

TTolvarAccounts::TTolvarAccounts(TTolvar& owner) : owner_(owner) { LoadAll(); }

TTolvarAccounts::~TTolvarAccounts() {
  // One register that cannot be written must not cost the others theirs.
  for (const auto& a : items_) {
    try {
      a->SaveSeenRegister();
    } catch (const TFileError& e) {
      ShowWarning(e.what());
    }
  }
}

std::string TTolvarAccounts::AccountsFolder() const { return owner_.BaseFolder() + "accounts/"; }

void TTolvarAccounts::LoadAll() {
  for (const auto& entry : ListDirectory(AccountsFolder())) {
    if (!entry.isFolder || entry.name.front() == '.') continue;
    // The account is already in the list when Load runs.
    Add(entry.name).Load();
  }
}

TTolvarAccount& TTolvarAccounts::Add(const std::string& folderName) {
  // The account is built before the lock is taken, so its constructor never runs while mutex_ is
  // held.
  auto account = std::make_shared<TTolvarAccount>(*this, folderName);
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(account));
  // The reference points at the account, not at the vector slot, so it stays valid when the list
  // grows later.
  return *items_.back();
}

void TTolvarAccounts::Delete(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  // RemoveTree runs first: if it throws, the erase is skipped and the account stays listed.
  RemoveTree(items_[static_cast<size_t>(index)]->AccountPath());
  items_.erase(items_.begin() + index);
}

TTolvarAccount* TTolvarAccounts::Items(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

int TTolvarAccounts::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

// Compares pointers only; an account not in the list, or null, gives -1.
int TTolvarAccounts::IndexOf(const TTolvarAccount* account) const {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == account) return static_cast<int>(i);
  return -1;
}

std::vector<std::shared_ptr<TTolvarAccount>> TTolvarAccounts::Snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void TTolvarAccounts::RunAll(TTolvarLog& log) {
  // Clearing the flag here drops a StopAll made before the run, which is why Closing is checked as
  // well.
  StopFlag = false;
  for (const auto& account : Snapshot()) {
    // A stop that came before this run began (the engine closing) still
    // counts.
    if (owner_.Closing()) break;
    if (const auto error = RunAndWait([&] { account->Fetch(log); })) {
      const std::string text = ExceptionText(error);
      owner_.AddStatus(StatusLine("FETCH", account->name, "Exception: " + text));
      // Called on this thread once the worker has ended, not on the fetch's thread.
      if (owner_.OnFetchError) owner_.OnFetchError(*account, text);
    }
    // Tested only after the fetch returns, so a stop never ends the loop partway through an
    // account.
    if (StopFlag) break;
  }
}

void TTolvarAccounts::SaveAll() {
  // Count is read on each pass and the lock is not held during Save; an entry removed meanwhile
  // gives null and is skipped.
  for (int i = 0; i < Count(); ++i)
    if (auto* a = Items(i)) a->Save();
}

void TTolvarAccounts::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

void TTolvarAccounts::StopAll() {
  StopFlag = true;
  std::lock_guard lock(mutex_);
  for (const auto& a : items_) a->StopFlag = true;
}

void TTolvarAccounts::SetAllBusy(bool flag) {
  std::lock_guard lock(mutex_);
  for (const auto& a : items_) a->Busy = flag;
}

TTolvarAccount* TTolvarAccounts::FindByLoginName(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : items_)
    if (a->loginname == text) return a.get();
  return nullptr;
}

TTolvarAccount* TTolvarAccounts::FindByName(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : items_)
    if (a->name == text) return a.get();
  return nullptr;
}

void TTolvarAccounts::RefilterAll() {
  // A failure of one account goes to the status history; the others still run.
  for (const auto& account : Snapshot()) {
    try {
      account->RefilterAccount();
    } catch (...) {
      owner_.AddStatus(StatusLine("FILTER", account->name, "Exception: " + ExceptionText(std::current_exception())));
    }
  }
}

}  // namespace pelmo
