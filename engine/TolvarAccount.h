#pragma once
// One remote POP3 mailbox and everything kept for it, in its own folder
// under "accounts/": settings (options.ini), reply texts, redirect list,
// mailbot entries, seen register and the four message folders.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classify/Classifier.h"
#include "engine/MailbotRecord.h"
#include "engine/SeenRegister.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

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

class TTolvarAccount {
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
  // each file is replaced atomically. Throws FileError.
  void Save();

  int IndexOf() const;

  TMailbotRecord& AddMailbot(const std::string& name);
  void DeleteMailbot(int index);

  // Judges a message: the header block with the size the server reported,
  // or a whole stored text with its length; bodyOnly applies the body
  // rules alone.
  TVerdict ClassifyMessage(std::string_view text, std::int64_t size, bool bodyOnly);

  // Empties the remote mailbox into the folders, then runs the follow-up
  // work (trash purge, mailbot replies, redirection, re-filtering, sending).
  // Returns at once when the account is busy or takes no part in fetching.
  // A failure outside the handling of one message reaches the caller after
  // the FETCH status line and OnFetchEnd.
  void Fetch(TTolvarLog& log);
  // Marks the trash messages older than the engine's PurgeDays and purges
  // them; returns how many went.
  int PurgeTrash();

  // Classifies one stored message again (inbox index or quarantine index,
  // -1 for none) and moves it by the verdict; returns the last verdict.
  int ReclassifyStored(int inboxIndex, int quarantineIndex, bool bodyOnly);
  // Re-filters every inbox and quarantine message.
  void RefilterAccount();

  // Automatic responses and delivery.
  void RejectReply(const TMailMessage& message);
  void AwayReply(const TMailMessage& message);
  void AwayReplyStored(const TMessageItemPtr& item);
  void MailbotReply(const TMessageItemPtr& item);
  void RedirectMessage(TTolvarMessageCollection& folder, int index);
  void FlushQueue();

  // Sets Busy when it was clear; false when the account was busy already.
  bool TryBeginBusy() {
    bool expected = false;
    return Busy.compare_exchange_strong(expected, true);
  }

  // Seen register. Once the account is loaded, MarkSeen also appends the
  // key to "msgcrc" at once (and throws FileError when it cannot).
  bool IsSeen(std::uint32_t key) const { return SeenRegister.IsSeen(key); }
  void MarkSeen(std::uint32_t key) { SeenRegister.MarkSeen(key); }
  void SaveSeenRegister() const;

  // Messages that a fetch stored and asked the server to delete, whose
  // deletion no QUIT has committed yet: "msgdele", 4-byte keys as in msgcrc.
  // The next fetch deletes them on the server without storing them again.
  std::string PendingDeletionsFile() const { return AccountPath() + "msgdele"; }
  // The name under which a fetch writes a message before it is numbered;
  // a crash leaves it for RecoverInterruptedStores.
  static std::string FetchTempName(std::uint32_t key);
  // Takes in the messages that a crash left complete under their fetch
  // names and already registered as seen; removes the other leftovers.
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

  // Writes at most one line per fetch about automatic responses that this
  // version cannot send yet.
  void NoteResponseNotSent(const std::string& what);

  TTolvarAccounts& owner_;
  std::string accountDir_;
  std::atomic<bool> responsesNoted_{false};
  bool seenFileUnreadable_ = false;  // then it is neither appended to nor rewritten
};

}  // namespace pelmo
