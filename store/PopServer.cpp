#include "store/PopServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/IniFile.h"
#include "platform/TextLines.h"
#include "platform/UiHooks.h"
#include "protocol/Connection.h"
#include "protocol/MailMessage.h"
#include "protocol/TcpListener.h"

namespace pelmo {

namespace {

constexpr std::string_view kStoredEnd = "\r\n.\r\n";
// How much of a message file goes out in one write.
constexpr std::size_t kChunkSize = 1024 * 1024;

std::string ExceptionLine(const std::string& text) { return "\tPOP3\t\tException: " + text; }

// RFC 1939 §3: a keyword and its arguments, separated by blanks.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Decimal digits only (so "-1" and "+1" are no numbers); a value too big
// for 64 bits reads as the largest one, which names no message and asks
// TOP for every line.
std::optional<std::uint64_t> ParseNumber(std::string_view word) {
  if (word.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : fd_(fd) {}
  ~TFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Appends up to `count` bytes read from fd at `offset`; fewer only at the
// end of the file.
void ReadAt(int fd, std::uint64_t offset, std::size_t count, std::string& out, const std::string& name) {
  const std::size_t start = out.size();
  out.resize(start + count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, out.data() + start + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      out.resize(start);
      throw std::runtime_error("Read from message file " + name + ": " + std::strerror(error));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(start + done);
}

// A file the store wrote holds the message in transfer form, terminator
// included. A file copied into the folder by hand may hold plain message
// text (LF line ends, unstuffed lines, no "." line): it is brought into
// transfer form here, by the same rule the message layer reads it with.
struct TTransferLines {
  std::vector<std::string_view> Lines;  // without the terminator
  bool Stuffed = false;                 // the lines are already dot-stuffed
};

TTransferLines TransferLines(std::string_view file) {
  TTransferLines result;
  result.Lines = SplitMessageLines(file);
  if (!result.Lines.empty() && result.Lines.back() == ".") {
    result.Lines.pop_back();
    result.Stuffed = true;
  }
  return result;
}

void AppendTransferLine(std::string& out, std::string_view line, bool stuffed) {
  // RFC 1939 §3: a line that begins with the termination octet is stuffed.
  if (!stuffed && !line.empty() && line.front() == '.') out += '.';
  out += line;
  out += "\r\n";
}

std::string TransferForm(std::string_view file) {
  const TTransferLines t = TransferLines(file);
  std::string out;
  out.reserve(file.size() + file.size() / 16 + 8);
  for (const auto line : t.Lines) AppendTransferLine(out, line, t.Stuffed);
  out += ".\r\n";
  return out;
}

// Whether a whole file is in transfer form, its last line the terminator.
bool InTransferForm(std::string_view file) {
  return file == ".\r\n" || (file.size() >= kStoredEnd.size() && file.substr(file.size() - kStoredEnd.size()) == kStoredEnd);
}

}  // namespace

struct TPopServer::TSessionSlot {
  std::unique_ptr<TTcpConnection> Connection;
  std::thread Thread;
  std::atomic<bool> Finished{false};
};

// One client connection: RFC 1939 §3 AUTHORIZATION, then TRANSACTION, and
// UPDATE at QUIT.
class TPopServer::TSession {
 public:
  TSession(TPopServer& server, TTcpConnection& connection) : server_(server), connection_(connection) {}

  // Serves the client until QUIT; throws when the connection fails.
  void Run();

 private:
  void Handle(const std::string& line);
  void Reply(std::string_view text) { connection_.WriteLine(text); }
  void Status(const std::string& event) { server_.Status("\tPOP3\t" + userName_ + "\t" + event); }

  void User(std::string_view name);
  void Pass(std::string_view password);
  void Stat();
  void List(std::string_view number);
  void Retr(std::string_view number);
  void Top(std::string_view number, std::string_view lines);
  void Dele(std::string_view number);
  void Rset();
  void Quit();

  void TakeView();
  // The session's message with that number, or null when the number names
  // none or the message has left the folder since login.
  TMessageItemPtr Find(std::string_view word, std::uint64_t& number) const;
  // Opens the message's file while the folder cannot rename it; the
  // descriptor stays valid whatever renames follow. -1 with `gone` set: the
  // message has left the folder; -1 alone: its file is missing.
  int OpenFile(const TTolvarMessageItem& item, bool& gone, std::string& name) const;

  TPopServer& server_;
  TTcpConnection& connection_;
  std::string userName_;
  bool transaction_ = false;
  bool quit_ = false;
  TPopAccount account_;
  // The inbox as it stood at login: message n is view_[n - 1] for the whole
  // session, with its size then, and the session's own deletion mark.
  std::vector<TMessageItemPtr> view_;
  std::vector<std::int64_t> sizes_;
  std::vector<bool> deleted_;
};

void TPopServer::TSession::Run() {
  connection_.SetTimeout(server_.idleTimeoutMs_);
  connection_.SetMaxLineLength(kMaxCommandLength);
  if (server_.Settings().LogConnections) server_.Status("\tPOP3\t\tConnection from " + connection_.PeerAddress());
  Reply(server_.Greeting());
  std::string line;
  while (!quit_) {
    line.clear();
    connection_.ReadLineAppend(line);
    Handle(line);
  }
}

void TPopServer::TSession::Handle(const std::string& line) {
  const auto words = SplitWords(line);
  const std::string_view command = words.empty() ? std::string_view() : words[0];
  const auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view(); };
  const auto is = [&](std::string_view name) { return SameTextAscii(command, name); };

  if (is("USER")) return User(arg(1));
  if (is("PASS")) return Pass(arg(1));
  if (is("QUIT")) return Quit();
  // RFC 1939 §5: NOOP. Answered in either state.
  if (is("NOOP")) return Reply("+OK NOOP");
  // RFC 1939 §7: APOP name digest. Not offered (the greeting carries no
  // timestamp to digest), so it is refused.
  if (is("APOP")) return Reply(transaction_ ? "-ERR Wrong State" : "-ERR Command Not Handled: APOP");

  const bool transactionCommand =
      is("STAT") || is("LIST") || is("RETR") || is("TOP") || is("DELE") || is("UIDL") || is("RSET");
  if (!transactionCommand) return Reply("-ERR Unknown Command");
  if (!transaction_) return Reply("-ERR Please login first");
  if (is("STAT")) return Stat();
  if (is("LIST")) return List(arg(1));
  if (is("RETR")) return Retr(arg(1));
  if (is("TOP")) return Top(arg(1), arg(2));
  if (is("DELE")) return Dele(arg(1));
  if (is("RSET")) return Rset();
  // RFC 1939 §7: UIDL [msg]. Optional; not offered, so clients fall back to
  // plain retrieval.
  return Reply("-ERR Command Not Handled: UIDL");
}

// RFC 1939 §7: USER name
void TPopServer::TSession::User(std::string_view name) {
  // After login the name would only relabel the session's status lines.
  if (transaction_) return Reply("-ERR Wrong State");
  userName_ = std::string(name);
  Reply("+OK Password required");
}

// RFC 1939 §7: PASS string
void TPopServer::TSession::Pass(std::string_view password) {
  if (transaction_) return Reply("-ERR Wrong State");
  const TPopServerSettings settings = server_.Settings();
  std::optional<TPopAccount> account = server_.host_.FindAccount(userName_);
  if (!account) {
    Status("No such account name");
    return Reply("-ERR Login failed");
  }
  if (account->Password != password) {
    if (settings.LogFailed) Status("Invalid password");
    return Reply("-ERR Login failed");
  }
  transaction_ = true;
  account_ = std::move(*account);
  if (settings.LogSuccessful) Status("Connected");
  // Proxy mode: the client is to see what reached the real server a moment
  // ago, so the fetch runs to its end before the view is taken.
  if (account_.Fetch && server_.host_.ProxyEnabled()) {
    try {
      account_.Fetch();
    } catch (const std::exception& e) {
      // The mail already in the inbox is still worth serving.
      server_.Status(ExceptionLine(e.what()));
    }
  }
  TakeView();
  Reply("+OK Login OK");
}

void TPopServer::TSession::TakeView() {
  TTolvarMessageCollection* inbox = account_.Inbox;
  if (!inbox) return;
  std::lock_guard lock(inbox->Mutex());
  // A message marked deleted is on its way out (a re-filter may have moved
  // it and deleted its file already): not offered.
  view_.clear();
  for (auto& item : inbox->Snapshot())
    if (!item->Deleted) view_.push_back(std::move(item));
  // Sizes every item in one pass, so each GetSize below is a cached value.
  inbox->TotalSize();
  sizes_.clear();
  sizes_.reserve(view_.size());
  for (const auto& item : view_) sizes_.push_back(item->GetSize());
  deleted_.assign(view_.size(), false);
}

// RFC 1939 §5: STAT. Messages the session marked deleted still count.
void TPopServer::TSession::Stat() {
  std::int64_t total = 0;
  for (const auto size : sizes_) total += size;
  Reply("+OK " + std::to_string(view_.size()) + " " + std::to_string(total));
}

// RFC 1939 §5: LIST [msg]
void TPopServer::TSession::List(std::string_view word) {
  // With an argument the answer is that one scan line: clients (fetchmail,
  // curl) read one line here, and a whole listing would be taken as the
  // replies to their next commands.
  if (!word.empty()) {
    std::uint64_t number = 0;
    if (!Find(word, number)) return Reply("-ERR Invalid Message Number");
    return Reply("+OK " + std::to_string(number) + " " + std::to_string(sizes_[number - 1]));
  }
  std::int64_t total = 0;
  for (const auto size : sizes_) total += size;
  std::string out = "+OK " + std::to_string(view_.size()) + " " + std::to_string(total) + "\r\n";
  for (std::size_t i = 0; i < view_.size(); ++i) {
    out += std::to_string(i + 1) + " " + std::to_string(sizes_[i]) + "\r\n";
  }
  out += ".\r\n";
  connection_.Write(out);
}

TMessageItemPtr TPopServer::TSession::Find(std::string_view word, std::uint64_t& number) const {
  const auto n = ParseNumber(word);
  if (!n || *n < 1 || *n > view_.size()) return nullptr;
  number = *n;
  const TMessageItemPtr& item = view_[*n - 1];
  if (item->Owner() != account_.Inbox) return nullptr;
  return item;
}

int TPopServer::TSession::OpenFile(const TTolvarMessageItem& item, bool& gone, std::string& name) const {
  std::lock_guard lock(account_.Inbox->Mutex());
  gone = item.Owner() != account_.Inbox;
  if (gone) return -1;
  name = item.FileName();
  return ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
}

// RFC 1939 §5: RETR msg
void TPopServer::TSession::Retr(std::string_view word) {
  std::uint64_t number = 0;
  const TMessageItemPtr item = Find(word, number);
  if (!item) return Reply("-ERR Invalid Message Number");
  bool gone = false;
  std::string name;
  const TFileDescriptor file(OpenFile(*item, gone, name));
  if (gone) return Reply("-ERR Invalid Message Number");
  if (file.Get() < 0) return Reply("-ERR Message file not found");
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return Reply("-ERR Message file not found");
  const auto size = static_cast<std::uint64_t>(info.st_size);

  // Most files are small: read whole, they go out in one write together
  // with the status line. Of a big one only the end is looked at first.
  std::string bytes;
  bool storedForm = false;
  if (size <= kChunkSize) {
    ReadAt(file.Get(), 0, static_cast<std::size_t>(size), bytes, name);
    if (bytes.size() != size) throw std::runtime_error("Message file " + name + " shrank while being read");
    storedForm = InTransferForm(bytes);
  } else {
    std::string tail;
    ReadAt(file.Get(), size - kStoredEnd.size(), kStoredEnd.size(), tail, name);
    storedForm = tail == kStoredEnd;
  }
  if (!storedForm) {
    if (size > kChunkSize) {
      bytes.clear();
      ReadAt(file.Get(), 0, static_cast<std::size_t>(size), bytes, name);
    }
    const std::string text = TransferForm(bytes);
    connection_.Write("+OK " + std::to_string(text.size()) + "\r\n" + text);
  } else if (size <= kChunkSize) {
    connection_.Write("+OK " + std::to_string(size) + "\r\n" + bytes);
  } else {
    // The file as it stands, in big pieces; the status line has promised
    // `size` bytes, so a file that comes up short ends the session.
    std::string chunk = "+OK " + std::to_string(size) + "\r\n";
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size - sent));
      const std::size_t before = chunk.size();
      ReadAt(file.Get(), sent, want, chunk, name);
      if (chunk.size() - before != want) throw std::runtime_error("Message file " + name + " shrank while being sent");
      connection_.Write(chunk);
      sent += want;
      chunk.clear();
    }
  }
  Status("Retrieved message " + std::to_string(number));
}

// RFC 1939 §7: TOP msg n
void TPopServer::TSession::Top(std::string_view numberWord, std::string_view linesWord) {
  std::uint64_t number = 0;
  const TMessageItemPtr item = Find(numberWord, number);
  if (!item) return Reply("-ERR Invalid Message Number");
  const auto wanted = ParseNumber(linesWord);
  if (!wanted) return Reply("-ERR Invalid Syntax");
  bool gone = false;
  std::string name;
  const TFileDescriptor file(OpenFile(*item, gone, name));
  if (gone) return Reply("-ERR Invalid Message Number");
  if (file.Get() < 0) return Reply("-ERR Message file not found");
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return Reply("-ERR Message file not found");
  std::string bytes;
  ReadAt(file.Get(), 0, static_cast<std::size_t>(info.st_size), bytes, name);

  const TTransferLines t = TransferLines(bytes);
  std::string out = "+OK\r\n";
  std::size_t i = 0;
  // The header and the empty line after it, then at most `wanted` body lines.
  while (i < t.Lines.size()) {
    const std::string_view line = t.Lines[i++];
    AppendTransferLine(out, line, t.Stuffed);
    if (line.empty()) break;
  }
  for (std::uint64_t sent = 0; i < t.Lines.size() && sent < *wanted; ++sent) {
    AppendTransferLine(out, t.Lines[i++], t.Stuffed);
  }
  out += ".\r\n";
  connection_.Write(out);
}

// RFC 1939 §5: DELE msg. Only marks, for this session's QUIT to carry out.
void TPopServer::TSession::Dele(std::string_view word) {
  std::uint64_t number = 0;
  const TMessageItemPtr item = Find(word, number);
  if (!item) return Reply("-ERR Invalid Message Number");
  deleted_[number - 1] = true;
  Status("Deleted message " + std::to_string(number));
  Reply("+OK");
}

// RFC 1939 §5: RSET. Unmarks what this session marked.
void TPopServer::TSession::Rset() {
  deleted_.assign(view_.size(), false);
  Reply("+OK Reset");
}

// RFC 1939 §6: QUIT, and the UPDATE state after a login.
void TPopServer::TSession::Quit() {
  if (transaction_) {
    if (server_.Settings().LogQuit) Status("Quit");
    if (TTolvarMessageCollection* inbox = account_.Inbox) {
      {
        std::lock_guard lock(inbox->Mutex());
        for (std::size_t i = 0; i < view_.size(); ++i) {
          // A message that has left the folder meanwhile is not for this
          // session to touch any more.
          if (deleted_[i] && view_[i]->Owner() == inbox) view_[i]->SetDeleted(true);
        }
      }
      inbox->PurgeDeleted();
    }
  }
  Reply("+OK Closing communication channel");
  quit_ = true;
}

TPopServer::TPopServer(TPopServerHost& host) : host_(host), greeting_("+OK Pelmo") {}

TPopServer::~TPopServer() {
  std::lock_guard lock(switchMutex_);
  SwitchLocked(false);
}

void TPopServer::Status(const std::string& text) {
  try {
    host_.AddStatus(text);
  } catch (...) {
    // A status history that cannot take a line must not end a session.
  }
}

TPopServerSettings TPopServer::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void TPopServer::SetSettings(const TPopServerSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_.LogConnections = settings.LogConnections;
    settings_.LogSuccessful = settings.LogSuccessful;
    settings_.LogFailed = settings.LogFailed;
    settings_.LogQuit = settings.LogQuit;
  }
  SetBindAddress(settings.BindAddress);
  SetPort(settings.Port);
}

void TPopServer::LoadSettings(const TIniFile& ini) {
  TPopServerSettings settings;
  settings.Load(ini);
  SetSettings(settings);
}

void TPopServer::SaveSettings(TIniFile& ini) const { Settings().Save(ini); }

void TPopServer::SetGreeting(const std::string& version) {
  std::lock_guard lock(mutex_);
  greeting_ = "+OK Pelmo (v" + version + ")";
}

std::string TPopServer::Greeting() const {
  std::lock_guard lock(mutex_);
  return greeting_;
}

void TPopServer::SetActive(bool value) {
  std::lock_guard lock(switchMutex_);
  SwitchLocked(value);
}

void TPopServer::SetBindAddress(const std::string& address) {
  std::lock_guard lock(switchMutex_);
  SetAddressAndPortLocked(address, Settings().Port);
}

void TPopServer::SetPort(std::uint16_t port) {
  std::lock_guard lock(switchMutex_);
  SetAddressAndPortLocked(Settings().BindAddress, port);
}

void TPopServer::SetAddressAndPortLocked(const std::string& address, std::uint16_t port) {
  const TPopServerSettings current = Settings();
  if (address == current.BindAddress && port == current.Port) return;
  const bool wasActive = active_;
  SwitchLocked(false);
  {
    std::lock_guard lock(mutex_);
    settings_.BindAddress = address;
    settings_.Port = port;
  }
  SwitchLocked(wasActive);
}

void TPopServer::SwitchLocked(bool value) {
  if (value == active_) return;
  const TPopServerSettings settings = Settings();
  const std::string where = settings.BindAddress + " port " + std::to_string(settings.Port);
  if (!value) {
    Status("\tPOP3\t\tServer deactivated");
    listener_->Wake();
    acceptThread_.join();
    listener_.reset();
    EndAllSessions();
    listeningPort_ = 0;
    active_ = false;
    return;
  }

  Status("\tPOP3\t\tServer activated on " + where);
  try {
    auto listener = std::make_unique<TTcpListener>();
    listener->Open(settings.BindAddress, settings.Port);
    listeningPort_ = listener->Port();
    listener_ = std::move(listener);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    active_ = true;
  } catch (const std::exception& e) {
    listener_.reset();
    listeningPort_ = 0;
    ShowWarning("Unable to bind " + settings.BindAddress + " on port " + std::to_string(settings.Port) + "\r\n\r\n" +
                e.what());
    Status("\tPOP3\t\tServer error on " + where + e.what());
  }
}

void TPopServer::AcceptLoop() {
  while (auto connection = listener_->Accept()) {
    ReapFinishedSessions();
    StartSession(std::move(connection));
  }
}

void TPopServer::StartSession(std::unique_ptr<TTcpConnection> connection) {
  auto slot = std::make_unique<TSessionSlot>();
  slot->Connection = std::move(connection);
  TSessionSlot* raw = slot.get();
  std::lock_guard lock(sessionsMutex_);
  try {
    raw->Thread = std::thread([this, raw] { RunSession(*raw); });
  } catch (const std::exception& e) {
    // No thread to be had: this client is turned away, the server goes on.
    Status(ExceptionLine(e.what()));
    return;
  }
  sessions_.push_back(std::move(slot));
}

void TPopServer::RunSession(TSessionSlot& slot) {
  TTcpConnection& connection = *slot.Connection;
  try {
    TSession session(*this, connection);
    session.Run();
  } catch (const TConnectionAborted&) {
    // The server is stopping.
  } catch (const TConnectionClosed&) {
    // The client went away; RFC 1939 §6: no UPDATE state without QUIT.
  } catch (const TLineTooLong& e) {
    try {
      connection.WriteLine("-ERR Command line too long");
    } catch (...) {
    }
    Status(ExceptionLine(e.what()));
  } catch (const std::exception& e) {
    Status(ExceptionLine(e.what()));
  } catch (...) {
    Status(ExceptionLine("unknown error"));
  }
  connection.Close();
  slot.Finished = true;
}

void TPopServer::ReapFinishedSessions() {
  std::lock_guard lock(sessionsMutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->Finished) {
      (*it)->Thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void TPopServer::EndAllSessions() {
  std::list<std::unique_ptr<TSessionSlot>> sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
  for (auto& slot : sessions) slot->Connection->Abort();
  for (auto& slot : sessions) slot->Thread.join();
}

}  // namespace pelmo
