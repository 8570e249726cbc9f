#pragma once
// One remote POP3 mailbox and everything kept for it, in its own folder
// under "accounts/": settings (options.ini), reply texts, redirect list,
// mailbot entries, seen register and the four message folders.
//
// Its operations: the settings and files here (TolvarAccount.cpp), the fetch
// in FetchCycle.cpp; re-filtering and the automatic responses are in actions/,
// which sees the account through TActionAccount.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "actions/ActionAccount.h"
#include "classify/Classifier.h"
#include "engine/MailbotRecord.h"
#include "engine/SeenRegister.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

class TAutomaticResponses;
class TTolvarAccounts;
class TTolvar;
class TTolvarLog;

inline constexpr const char* kDefaultAwayText =
    "I'm away from the office right now and won't be able to respond to your email right away. However "
    "I'll reply as soon as I get back.";
inline constexpr const char* kDefaultRejectText = "Your email was rejected by the spam filter.";

// Passwords are stored scrambled with a fixed key so that options.ini does
// not show them at a glance; this is no encryption.
std::string ScramblePassword(std::string_view password);
std::string UnscramblePassword(std::string_view stored);

class TTolvarAccount : public TActionAccount {
 public:
  // Creates the account folder and its message folders. An empty folder
  // name gets a new GUID in braces.
  TTolvarAccount(TTolvarAccounts& owner, std::string folderName);
  TTolvarAccount(const TTolvarAccount&) = delete;
  TTolvarAccount& operator=(const TTolvarAccount&) = delete;

  TTolvarAccounts& Owner() const { return owner_; }
  TTolvar& Engine() const;
  const std::string& AccountDir() const { return accountDir_; }
  // The account folder, ending in '/'.
  std::string AccountPath() const;
  std::string InboxPath() const { return AccountPath() + "inbox/"; }
  std::string QuarantinePath() const { return AccountPath() + "quarantine/"; }
  std::string TrashPath() const { return AccountPath() + "trash/"; }
  std::string QueuePath() const { return AccountPath() + "queue/"; }

  // Reads the account's files and rescans its folders; does nothing when
  // its folder is gone.
  void Load();
  // Writes options.ini, away.txt, reject.txt, redirect.txt and mailbot.ini;
  // each file is replaced atomically. Throws TFileError.
  void Save();

  int IndexOf() const;

  TMailbotRecord& AddMailbot(const std::string& name);
  void DeleteMailbot(int index);

  // Judges a message: the header block with the size the server reported,
  // or a whole stored text with its length; bodyOnly applies the body
  // rules alone. The account's and the global rules, the built-in tests the
  // settings switch on; a line the log cannot take is a status line.
  TVerdict ClassifyMessage(std::string_view text, std::int64_t size, bool bodyOnly) override;

  // The rest of what the actions see: the name, the folders, the engine's
  // log and status history, the stop flag.
  const std::string& AccountName() const override { return name; }
  TTolvarMessageCollection& Inbox() override { return *inbox; }
  TTolvarMessageCollection& Quarantine() override { return *quarantine; }
  TTolvarMessageCollection& Trash() override { return *trash; }
  TTolvarMessageCollection& Queue() override { return *queue; }
  void WriteLog(const std::string& entry) override;
  void AddStatus(const std::string& line) override;
  bool StopRequested() const override { return StopFlag; }

  // Empties the remote mailbox into the folders, then runs the follow-up
  // work (trash purge, mailbot replies, redirection, re-filtering, sending).
  // Returns at once when the account is busy or takes no part in fetching.
  // A failure outside the handling of one message (an OnFetchStart handler
  // that throws included) reaches the caller after the FETCH status line
  // and OnFetchEnd; the account is free again on every way out.
  void Fetch(TTolvarLog& log);
  // Marks the trash messages older than the engine's PurgeDays and purges
  // them; returns how many went.
  int PurgeTrash();

  // Re-filters every inbox and quarantine message (RefilterFolders), as one
  // piece of work of the account: refused when it is busy, stopped or has
  // its filters off; OnFilterStart, the FILTER status line and OnFilterEnd
  // around it. A failure reaches the caller after them; the account is free
  // again on every way out. One stored message is judged again with
  // ReclassifyStored (actions/Refilter.h).
  void RefilterAccount();

  // Sets Busy when it was clear; false when the account was busy already.
  bool TryBeginBusy() {
    bool expected = false;
    return Busy.compare_exchange_strong(expected, true);
  }

  // Seen register. Once the account is loaded, MarkSeen also appends the
  // key to "msgcrc" at once (and throws TFileError when it cannot); a fetch
  // registers stored messages in memory first (TFetchBatch).
  bool IsSeen(std::uint32_t key) const { return SeenRegister.IsSeen(key); }
  void MarkSeen(std::uint32_t key) { SeenRegister.MarkSeen(key); }
  void SaveSeenRegister() const;

  // Messages that a fetch stored and asked the server to delete, whose
  // deletion no QUIT has committed yet: "msgdele", 4-byte keys as in msgcrc.
  // The next fetch deletes them on the server without storing them again.
  std::string PendingDeletionsFile() const { return AccountPath() + "msgdele"; }
  // The messages a fetch stored and has not yet made durable (FetchJournal.h).
  std::string FetchJournalFile() const { return AccountPath() + "msgnew"; }
  // The name under which a fetch writes a message before it is numbered;
  // a crash leaves it for RecoverInterruptedStores.
  static std::string FetchTempName(std::uint32_t key);
  // Takes in the messages that a crash left complete under their fetch
  // names and already registered as seen; removes the other leftovers.
  // Runs after the journal's recovery, which registers those that are whole.
  void RecoverInterruptedStores();

  // The size limit in bytes (0 = none), in 64 bits: rejectkb * 1024 does not
  // fit 32 bits for large values.
  std::int64_t RejectSizeLimit() const { return static_cast<std::int64_t>(rejectkb) * 1024; }

  std::atomic<bool> StopFlag{false};
  std::atomic<bool> Busy{false};
  TSeenRegister SeenRegister;

  // Settings; the names are the options.ini keys.
  std::string name;
  std::string email;
  std::string popserver;
  std::uint16_t popport = 110;
  std::string loginname;
  std::string password;
  bool enablesend = true;
  bool senddirect = true;
  std::string smtpserver;
  std::int32_t smtpport = 25;
  std::string smtploginname;
  std::string smtppassword;
  bool enablemailbot = false;
  bool enablefetch = true;
  bool nodownload = false;
  bool nodelete = false;
  bool enablefilters = true;
  std::int32_t rejectkb = 0;
  bool rejectownemail = false;
  bool rejectinvalidrecipient = false;
  bool rejectolddates = false;
  bool rejectillegalips = false;
  bool enableredirect = false;
  bool nameredirect = false;
  bool redirectquarantined = false;
  bool redirectdelete = false;
  bool away = false;
  bool rejectresponse = false;

  std::string AwayText = kDefaultAwayText;
  std::string RejectText = kDefaultRejectText;
  std::vector<std::string> RedirectList;
  std::vector<TMailbotRecord> Mailbots;

  // The account's own filter list, on its "filters" file.
  std::unique_ptr<TTolvarFilters> AccountFilters;

  // The four message folders.
  std::unique_ptr<TTolvarMessageCollection> inbox;
  std::unique_ptr<TTolvarMessageCollection> quarantine;
  std::unique_ptr<TTolvarMessageCollection> trash;
  std::unique_ptr<TTolvarMessageCollection> queue;

 private:
  void LoadOptions();
  void SaveOptions();
  void LoadSeenRegister();
  void CreateCollections();
  std::vector<std::string> MailbotNames() const;

  // The session part of a fetch, with the account busy: clears Busy on
  // every way out, so that the follow-up work (which re-filters the
  // account) and the caller see it free. Returns whether the follow-up
  // runs; sets `accepted` to the number of messages accepted.
  bool FetchMailbox(TTolvarLog& log, TAutomaticResponses& responses, std::int32_t& accepted);

  TTolvarAccounts& owner_;
  std::string accountDir_;
  bool seenFileUnreadable_ = false;  // then it is neither appended to nor rewritten
};

}  // namespace pelmo
