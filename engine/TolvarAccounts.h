#pragma once
// The ordered list of accounts, one folder each under "accounts/".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TolvarAccount.h"

namespace pelmo {

class TTolvar;

class TTolvarAccounts {
 public:
  // Loads every account found on disk.
  explicit TTolvarAccounts(TTolvar& owner);
  // Writes every account's seen register, then frees the accounts.
  ~TTolvarAccounts();
  TTolvarAccounts(const TTolvarAccounts&) = delete;
  TTolvarAccounts& operator=(const TTolvarAccounts&) = delete;

  TTolvar& Owner() const { return owner_; }
  // The folder holding the account folders, ending in '/'.
  std::string AccountsFolder() const;

  // Every folder of "accounts/" whose name does not begin with ".", in name
  // order: added and loaded.
  void LoadAll();
  TTolvarAccount& Add(const std::string& folderName);
  // Removes the account's folder with everything in it, then the account.
  // An index outside the list does nothing. Throws TFileError when the
  // folder cannot be removed; the account then stays.
  void Delete(int index);

  TTolvarAccount* Items(int index) const;
  int Count() const;
  int IndexOf(const TTolvarAccount* account) const;

  // The accounts as they stand now; a holder keeps them alive while the
  // list is cleared or reloaded meanwhile.
  std::vector<std::shared_ptr<TTolvarAccount>> Snapshot() const;

  // One fetch per account in list order, each on a worker thread while this
  // thread waits; ends early when StopFlag is set. An error that escapes a
  // fetch goes to the status history and the run goes on.
  void RunAll(TTolvarLog& log);
  void RefilterAll();

  void SaveAll();
  // Frees every account without saving anything.
  void Clear();
  void StopAll();
  void SetAllBusy(bool flag);

  // Exact comparisons: letter case counts.
  TTolvarAccount* FindByLoginName(const std::string& text) const;
  TTolvarAccount* FindByName(const std::string& text) const;

  std::atomic<bool> StopFlag{false};

 private:
  TTolvar& owner_;
  mutable std::mutex mutex_;  // guards the list; accounts guard their own state
  std::vector<std::shared_ptr<TTolvarAccount>> items_;
};

}  // namespace pelmo
