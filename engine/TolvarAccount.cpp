#include "TolvarAccount.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <variant>

#include "actions/Refilter.h"
#include "engine/FetchJournal.h"
#include "engine/InfoFiles.h"
#include "engine/Tolvar.h"
#include "engine/TolvarAccounts.h"
#include "engine/WorkerThreads.h"
#include "platform/Files.h"
#include "platform/Guid.h"
#include "platform/IniFile.h"
#include "platform/ScopeExit.h"
#include "platform/TextLines.h"
#include "store/LogLines.h"

namespace pelmo {

namespace {

// Must never change: stored passwords depend on it.
constexpr std::string_view kScrambleKey = "pElMo";
constexpr const char* kSection = "options";

// The options.ini keys in the order they are written and read, with the value
// a key takes when it is missing from the file.
struct TBoolKey {
  bool TTolvarAccount::*field;
  bool missing;
};
struct TStringKey {
  std::string TTolvarAccount::*field;
};
struct TPasswordKey {
  std::string TTolvarAccount::*field;
};
enum class TNumberKey { PopPort, SmtpPort, RejectKb };
struct TOptionKey {
  const char* key;
  std::variant<TStringKey, TPasswordKey, TBoolKey, TNumberKey> kind;
};

const TOptionKey kOptionKeys[] = {
    {"name", TStringKey{&TTolvarAccount::name}},
    {"email", TStringKey{&TTolvarAccount::email}},
    {"popserver", TStringKey{&TTolvarAccount::popserver}},
    {"popport", TNumberKey::PopPort},
    {"loginname", TStringKey{&TTolvarAccount::loginname}},
    {"password", TPasswordKey{&TTolvarAccount::password}},
    {"enablefetch", TBoolKey{&TTolvarAccount::enablefetch, false}},
    {"away", TBoolKey{&TTolvarAccount::away, false}},
    {"rejectresponse", TBoolKey{&TTolvarAccount::rejectresponse, false}},
    {"enablefilters", TBoolKey{&TTolvarAccount::enablefilters, false}},
    {"enablesend", TBoolKey{&TTolvarAccount::enablesend, false}},
    {"senddirect", TBoolKey{&TTolvarAccount::senddirect, false}},
    {"smtpserver", TStringKey{&TTolvarAccount::smtpserver}},
    {"smtpport", TNumberKey::SmtpPort},
    {"smtploginname", TStringKey{&TTolvarAccount::smtploginname}},
    {"smtppassword", TPasswordKey{&TTolvarAccount::smtppassword}},
    {"enableredirect", TBoolKey{&TTolvarAccount::enableredirect, false}},
    {"redirectquarantined", TBoolKey{&TTolvarAccount::redirectquarantined, false}},
    {"redirectdelete", TBoolKey{&TTolvarAccount::redirectdelete, false}},
    {"nameredirect", TBoolKey{&TTolvarAccount::nameredirect, false}},
    {"nodownload", TBoolKey{&TTolvarAccount::nodownload, false}},
    {"enablemailbot", TBoolKey{&TTolvarAccount::enablemailbot, false}},
    {"nodelete", TBoolKey{&TTolvarAccount::nodelete, false}},
    {"rejectkb", TNumberKey::RejectKb},
    {"rejectownemail", TBoolKey{&TTolvarAccount::rejectownemail, false}},
    {"rejectinvalidrecipient", TBoolKey{&TTolvarAccount::rejectinvalidrecipient, false}},
    {"rejectolddates", TBoolKey{&TTolvarAccount::rejectolddates, true}},
    {"rejectillegalips", TBoolKey{&TTolvarAccount::rejectillegalips, true}},
};

template <class... F>
struct TOverloaded : F... {
  using F::operator()...;
};
template <class... F>
TOverloaded(F...) -> TOverloaded<F...>;

// A text file's lines, each followed by CR LF; nothing when it is missing.
std::optional<std::string> ReadTextFile(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  return JoinLines(SplitLines(*bytes));
}

}  // namespace

std::string ScramblePassword(std::string_view password) {
  std::string out;
  out.reserve(password.size() * 4);
  for (size_t i = 0; i < password.size(); ++i) {
    const unsigned v = static_cast<unsigned char>(password[i]) ^
                       static_cast<unsigned char>(kScrambleKey[i % kScrambleKey.size()]);
    char group[8];
    std::snprintf(group, sizeof group, "%04X", v);
    out.insert(0, group, 4);  // the newest group goes in front
  }
  return out;
}

std::string UnscramblePassword(std::string_view stored) {
  std::string out;
  size_t k = 0;
  // Whole groups are taken from the end; a short remainder at the front is
  // ignored, and decoding stops at the first group that is not hexadecimal.
  while (stored.size() >= 4) {
    const std::string_view group = stored.substr(stored.size() - 4);
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(group.data(), group.data() + 4, v, 16);
    if (ec != std::errc() || end != group.data() + 4) break;
    out += static_cast<char>((v & 0xFF) ^ static_cast<unsigned char>(kScrambleKey[k++ % kScrambleKey.size()]));
    stored.remove_suffix(4);
  }
  return out;
}

TTolvarAccount::TTolvarAccount(TTolvarAccounts& owner, std::string folderName)
    : owner_(owner), accountDir_(folderName.empty() ? NewGuidText() : std::move(folderName)) {
  ForceDirectories(AccountPath());
  CreateCollections();
  AccountFilters = std::make_unique<TTolvarFilters>(AccountPath() + "filters", false);
  // Registered keys reach the file as they come, also before Load.
  LoadSeenRegister();
}

void TTolvarAccount::LoadSeenRegister() {
  const std::string file = AccountPath() + "msgcrc";
  SeenRegister.AttachFile({});
  // A register that is there but cannot be read is left alone: written over
  // with what this run sees, every message left on the server (nodelete)
  // would be fetched again.
  seenFileUnreadable_ = !SeenRegister.LoadFromFile(file);
  if (!seenFileUnreadable_) SeenRegister.AttachFile(file);
}

void TTolvarAccount::CreateCollections() {
  inbox = std::make_unique<TTolvarMessageCollection>(InboxPath());
  quarantine = std::make_unique<TTolvarMessageCollection>(QuarantinePath());
  trash = std::make_unique<TTolvarMessageCollection>(TrashPath());
  queue = std::make_unique<TTolvarMessageCollection>(QueuePath());
}

TTolvar& TTolvarAccount::Engine() const { return owner_.Owner(); }

std::string TTolvarAccount::AccountPath() const { return owner_.AccountsFolder() + accountDir_ + "/"; }

int TTolvarAccount::IndexOf() const { return owner_.IndexOf(this); }

TMailbotRecord& TTolvarAccount::AddMailbot(const std::string& mailbotName) {
  Mailbots.push_back({mailbotName, {}, {}});
  return Mailbots.back();
}

void TTolvarAccount::DeleteMailbot(int index) {
  if (index < 0 || index >= static_cast<int>(Mailbots.size())) return;
  Mailbots.erase(Mailbots.begin() + index);
}

void TTolvarAccount::LoadOptions() {
  TInfoFile info(AccountPath() + "options.ini");
  info.BeginUpdate();  // one read of the file for all keys
  for (const auto& k : kOptionKeys) {
    std::visit(TOverloaded{
                   [&](const TStringKey& s) { this->*s.field = info.ReadString(kSection, k.key, ""); },
                   [&](const TPasswordKey& s) {
                     this->*s.field = UnscramblePassword(info.ReadString(kSection, k.key, ""));
                   },
                   [&](const TBoolKey& b) { this->*b.field = info.ReadBool(kSection, k.key, b.missing); },
                   [&](TNumberKey n) {
                     const std::string text = info.ReadString(kSection, k.key, "");
                     switch (n) {
                       case TNumberKey::PopPort: {
                         const std::int32_t v = StrToIntDef(text, 110);
                         popport = (v >= 1 && v <= 65535) ? static_cast<std::uint16_t>(v) : 110;
                         break;
                       }
                       case TNumberKey::SmtpPort:
                         smtpport = StrToIntDef(text, 25);
                         break;
                       case TNumberKey::RejectKb:
                         rejectkb = StrToIntDef(text, 0);
                         break;
                     }
                   },
               },
               k.kind);
  }
  info.EndUpdate();
}

void TTolvarAccount::SaveOptions() {
  TInfoFile info(AccountPath() + "options.ini");
  info.BeginUpdate();
  for (const auto& k : kOptionKeys) {
    std::visit(TOverloaded{
                   [&](const TStringKey& s) { info.WriteString(kSection, k.key, this->*s.field); },
                   [&](const TPasswordKey& s) {
                     info.WriteString(kSection, k.key, ScramblePassword(this->*s.field));
                   },
                   [&](const TBoolKey& b) { info.WriteBool(kSection, k.key, this->*b.field); },
                   [&](TNumberKey n) {
                     const std::int64_t v =
                         n == TNumberKey::PopPort ? popport : n == TNumberKey::SmtpPort ? smtpport : rejectkb;
                     info.WriteString(kSection, k.key, std::to_string(v));
                   },
               },
               k.kind);
  }
  info.EndUpdate();
}

void TTolvarAccount::Load() {
  const std::string path = AccountPath();
  if (!DirectoryExists(path)) return;
  LoadOptions();
  if (auto text = ReadTextFile(path + "away.txt")) AwayText = std::move(*text);
  if (auto text = ReadTextFile(path + "reject.txt")) RejectText = std::move(*text);
  if (auto bytes = ReadFileBytes(path + "redirect.txt")) RedirectList = SplitLines(*bytes);
  CreateCollections();  // so that they show what the folders hold now
  if (auto bytes = ReadFileBytes(path + "mailbot.ini"))
    Mailbots = ParseMailbotFile(*bytes);
  LoadSeenRegister();
  // What a fetch cut before its commit left: its whole files are kept and
  // registered, the others fetched again. A journal that cannot be settled
  // now stays for the next fetch, which tries again before it starts.
  try {
    if (const int lost = RecoverFetchJournal(*this))
      Engine().AddStatus(StatusLine(
          "FETCH", name, std::to_string(lost) + " stored message(s) lost by an interruption, to be fetched again"));
  } catch (const std::exception& e) {
    Engine().AddStatus(StatusLine("FETCH", name, "Stored messages not settled: " + std::string(e.what())));
  }
  RecoverInterruptedStores();
}

std::string TTolvarAccount::FetchTempName(std::uint32_t key) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "fetch-%08x.tmp", static_cast<unsigned>(key));
  return buf;
}

void TTolvarAccount::RecoverInterruptedStores() {
  for (auto* folder : {inbox.get(), quarantine.get(), trash.get(), queue.get()}) {
    for (const auto& entry : ListDirectory(folder->FolderPath())) {
      if (entry.isFolder || !MatchFilePattern(entry.name, "fetch-*.tmp")) continue;
      // A key is registered only once its file is complete on disk, and from
      // then on the server copy may be deleted: such a file is the message
      // and is never thrown away. Any other is half a download, fetched again.
      unsigned key = 0;
      const bool registered = std::sscanf(entry.name.c_str(), "fetch-%8x.tmp", &key) == 1 &&
                              entry.name == FetchTempName(key) && IsSeen(key);
      try {
        if (registered)
          folder->TakeInFile(entry.name);
        else
          DeleteFileIfExists(folder->FolderPath() + entry.name);
      } catch (const TFileError&) {
        // Left where it is for the next start; never served under this name.
      }
    }
  }
}

void TTolvarAccount::Save() {
  const std::string path = AccountPath();
  SaveOptions();
  WriteFileAtomic(path + "away.txt", JoinLines(SplitLines(AwayText)));
  WriteFileAtomic(path + "reject.txt", JoinLines(SplitLines(RejectText)));
  WriteFileAtomic(path + "redirect.txt", JoinLines(RedirectList));
  if (Mailbots.empty())
    DeleteFileIfExists(path + "mailbot.ini");
  else
    WriteFileAtomic(path + "mailbot.ini", FormatMailbotFile(Mailbots));
}

TVerdict TTolvarAccount::ClassifyMessage(std::string_view text, std::int64_t size, bool bodyOnly) {
  TTolvar& engine = owner_.Owner();
  TClassifyAccount a;
  a.Name = name;
  a.Email = email;
  a.StopFlag = &StopFlag;
  a.EnableFilters = enablefilters;
  a.RejectOwnEmail = rejectownemail;
  a.RejectInvalidRecipient = rejectinvalidrecipient;
  a.RejectSizeLimit = RejectSizeLimit();
  a.RejectOldDates = rejectolddates;
  a.RejectIllegalIps = rejectillegalips;
  a.MailbotNames = MailbotNames();
  a.AccountFilters = AccountFilters.get();
  a.GlobalFilters = &engine.Filters;
  // A line the log cannot take (a full disk) must not cost the message its
  // verdict; the status history says why the line is missing.
  a.Log = [&engine, this](const std::string& line) {
    try {
      engine.Log.WriteEntry(line);
    } catch (const std::exception& e) {
      engine.AddStatus(StatusLine("FILTER", name, e.what()));
    }
  };
  return pelmo::ClassifyMessage(a, text, size, bodyOnly);
}

std::vector<std::string> TTolvarAccount::MailbotNames() const {
  std::vector<std::string> names;
  for (const auto& m : Mailbots) names.push_back(m.name);
  return names;
}

void TTolvarAccount::WriteLog(const std::string& entry) { Engine().Log.WriteEntry(entry); }

void TTolvarAccount::AddStatus(const std::string& line) { Engine().AddStatus(line); }

void TTolvarAccount::RefilterAccount() {
  if (!enablefilters || StopFlag || !TryBeginBusy()) return;
  // Every way out frees the account, a start or end handler that throws
  // included: a busy flag left set would refuse all later work on it.
  TScopeExit notBusy([this] { Busy = false; });
  TTolvar& engine = Engine();
  TRefilterCounts counts;
  std::exception_ptr failure;
  try {
    if (engine.OnFilterStart) engine.OnFilterStart(*this);
    RefilterFolders(*this, counts);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (engine.Options()->StatusFilter)
      engine.AddStatus(StatusLine(
          "FILTER", name, engine.CountSummary(counts.accepted, counts.trashed, counts.quarantined, -1, -1, -1, false)));
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (engine.OnFilterEnd) engine.OnFilterEnd(*this);
  if (failure) std::rethrow_exception(failure);
}

void TTolvarAccount::SaveSeenRegister() const {
  if (!seenFileUnreadable_) SeenRegister.SaveToFile(AccountPath() + "msgcrc");
}

}  // namespace pelmo
