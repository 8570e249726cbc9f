#include "store/PopServerSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/AsciiText.h"
#include "platform/FileDescriptor.h"
#include "protocol/TransferForm.h"
#include "store/LogLines.h"

namespace pelmo {

namespace {

// How much of a message file goes out in one write.
constexpr std::size_t kChunkSize = 1024 * 1024;
// The end of a file in transfer form: the last line end, the "." line and
// its own. A big file is judged by these bytes alone.
constexpr std::size_t kTransferTailSize = 5;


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
    if (!IsAsciiDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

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

// The file of a message in the session's view, opened while the folder
// cannot rename it: the descriptor keeps this message's bytes whatever the
// folder renames next.
struct TMessageFile {
  TFileDescriptor File;
  std::string Name;
  std::uint64_t Size = 0;
};

// What stands in the way of reading a message's file, as the reply to send.
std::optional<std::string_view> OpenMessageFile(const TTolvarMessageItem& item, TMessageFile& file) {
  auto opened = item.OpenStoredFile();
  if (!opened) return "-ERR Invalid Message Number";  // it has left the folder
  file.File = std::move(opened->File);
  file.Name = std::move(opened->Name);
  struct stat info {};
  if (!file.File.Valid() || ::fstat(file.File.Get(), &info) != 0) return "-ERR Message file not found";
  file.Size = static_cast<std::uint64_t>(info.st_size);
  return std::nullopt;
}

// Bit sets of TPopSessionState.
using TStates = unsigned;
constexpr TStates In(TPopSessionState state) { return 1u << static_cast<unsigned>(state); }
constexpr TStates kBeforeLogin = In(TPopSessionState::Authorization) | In(TPopSessionState::PasswordWanted);
constexpr TStates kLoggedIn = In(TPopSessionState::Transaction);
constexpr TStates kOpen = kBeforeLogin | kLoggedIn;

// What a command's words after the command word must be. Extra words are
// ignored by every rule.
enum class TArgumentRule {
  None,             // nothing is read
  Word,             // the first word, if any
  Message,          // a message number of the view, else "-ERR Invalid Message Number"
  OptionalMessage,  // none, or as Message
  MessageAndCount,  // as Message, then a count, else "-ERR Invalid Syntax"
};

}  // namespace

void AddPopStatus(TPopServerHost& host, const std::string& text) noexcept {
  try {
    host.AddStatus(text);
  } catch (...) {
    // A status history that cannot take a line must not end a session.
  }
}

struct TPopServerSession::TCommand {
  std::string_view Word;
  TStates ValidIn;
  // The reply in the other states.
  std::string_view WrongStateReply;
  TArgumentRule Arguments;
  void (TPopServerSession::*Handler)(const TArguments&);
};

const TPopServerSession::TCommand* TPopServerSession::FindCommand(std::string_view word) {
  using S = TPopServerSession;
  constexpr std::string_view kWrongState = "-ERR Wrong State";
  constexpr std::string_view kLoginFirst = "-ERR Please login first";
  static constexpr TCommand kCommands[] = {
      {"USER", kBeforeLogin, kWrongState, TArgumentRule::Word, &S::User},
      {"PASS", kBeforeLogin, kWrongState, TArgumentRule::Word, &S::Pass},
      {"APOP", kBeforeLogin, kWrongState, TArgumentRule::None, &S::Apop},
      {"NOOP", kOpen, "", TArgumentRule::None, &S::Noop},
      {"QUIT", kOpen, "", TArgumentRule::None, &S::Quit},
      {"STAT", kLoggedIn, kLoginFirst, TArgumentRule::None, &S::Stat},
      {"LIST", kLoggedIn, kLoginFirst, TArgumentRule::OptionalMessage, &S::List},
      {"RETR", kLoggedIn, kLoginFirst, TArgumentRule::Message, &S::Retr},
      {"TOP", kLoggedIn, kLoginFirst, TArgumentRule::MessageAndCount, &S::Top},
      {"DELE", kLoggedIn, kLoginFirst, TArgumentRule::Message, &S::Dele},
      {"RSET", kLoggedIn, kLoginFirst, TArgumentRule::None, &S::Rset},
      {"UIDL", kLoggedIn, kLoginFirst, TArgumentRule::None, &S::Uidl},
  };
  for (const auto& command : kCommands)
    if (SameTextAscii(word, command.Word)) return &command;
  return nullptr;
}

TPopServerSession::TPopServerSession(TLineStream& stream, TPopServerHost& host, TSettingsSource settings)
    : stream_(stream), host_(host), settings_(std::move(settings)) {}

void TPopServerSession::Run(const std::string& greeting, const std::string& clientAddress) {
  try {
    if (settings_().LogConnections) Status(StatusLine("POP3", "", "Connection from " + clientAddress));
    Reply(greeting);
    Serve();
  } catch (const TConnectionAborted&) {
    // The server is stopping.
  } catch (const TConnectionClosed&) {
    // The client went away; RFC 1939 §6: no UPDATE state without QUIT.
  } catch (const TLineTooLong& e) {
    try {
      Reply("-ERR Command line too long");
    } catch (...) {
    }
    Status(StatusLine("POP3", "", std::string("Exception: ") + e.what()));
  } catch (const std::exception& e) {
    Status(StatusLine("POP3", "", std::string("Exception: ") + e.what()));
  } catch (...) {
    Status(StatusLine("POP3", "", "Exception: unknown error"));
  }
  state_ = TPopSessionState::Closed;
  try {
    stream_.Close();
  } catch (...) {
  }
}

void TPopServerSession::Serve() {
  std::string line;
  while (state_ != TPopSessionState::Closed) {
    line.clear();
    // Taken in a bounded piece, so that a client cannot make the session
    // hold an endless line; a stream that cannot split lines hands over
    // the whole line, which is measured all the same.
    if (!stream_.ReadLinePart(line, kMaxCommandLength) || line.size() > kMaxCommandLength) {
      throw TLineTooLong("Line from " + stream_.PeerText() + " longer than " + std::to_string(kMaxCommandLength) +
                         " bytes");
    }
    Handle(line);
  }
}

void TPopServerSession::Handle(const std::string& line) {
  const auto words = SplitWords(line);
  const TCommand* command = FindCommand(words.empty() ? std::string_view() : words[0]);
  if (!command) return Reply("-ERR Unknown Command");
  if ((command->ValidIn & In(state_)) == 0) return Reply(command->WrongStateReply);

  TArguments args;
  args.Word = words.size() > 1 ? words[1] : std::string_view();
  switch (command->Arguments) {
    case TArgumentRule::None:
    case TArgumentRule::Word:
      break;
    case TArgumentRule::OptionalMessage:
      if (args.Word.empty()) break;
      [[fallthrough]];
    case TArgumentRule::Message:
    case TArgumentRule::MessageAndCount:
      args.Item = Find(args.Word, args.Number);
      if (!args.Item) return Reply("-ERR Invalid Message Number");
      if (command->Arguments == TArgumentRule::MessageAndCount) {
        const auto count = ParseNumber(words.size() > 2 ? words[2] : std::string_view());
        if (!count) return Reply("-ERR Invalid Syntax");
        args.Count = *count;
      }
      break;
  }
  (this->*command->Handler)(args);
}

// RFC 1939 §7: USER name
void TPopServerSession::User(const TArguments& args) {
  userName_ = std::string(args.Word);
  state_ = TPopSessionState::PasswordWanted;
  Reply("+OK Password required");
}

// RFC 1939 §7: PASS string. A failed login leaves the session where it was,
// free to try again.
void TPopServerSession::Pass(const TArguments& args) {
  const TPopServerSettings settings = settings_();
  std::optional<TPopAccount> account = host_.FindAccount(userName_);
  if (!account) {
    UserStatus("No such account name");
    return Reply("-ERR Login failed");
  }
  if (account->Password != args.Word) {
    if (settings.LogFailed) UserStatus("Invalid password");
    return Reply("-ERR Login failed");
  }
  state_ = TPopSessionState::Transaction;
  account_ = std::move(*account);
  if (settings.LogSuccessful) UserStatus("Connected");
  // Proxy mode: the client is to see what reached the real server a moment
  // ago, so the fetch runs to its end before the view is taken.
  if (account_.Fetch && host_.ProxyEnabled()) {
    try {
      account_.Fetch();
    } catch (const std::exception& e) {
      // The mail already in the inbox is still worth serving.
      Status(StatusLine("POP3", "", std::string("Exception: ") + e.what()));
    }
  }
  TakeView();
  Reply("+OK Login OK");
}

// RFC 1939 §7: APOP name digest. Not offered (the greeting carries no
// timestamp to digest), so it is refused.
void TPopServerSession::Apop(const TArguments&) { Reply("-ERR Command Not Handled: APOP"); }

// RFC 1939 §5: NOOP
void TPopServerSession::Noop(const TArguments&) { Reply("+OK NOOP"); }

// RFC 1939 §6: QUIT, and the UPDATE state after a login.
void TPopServerSession::Quit(const TArguments&) {
  if (state_ == TPopSessionState::Transaction) {
    if (settings_().LogQuit) UserStatus("Quit");
    if (TTolvarMessageCollection* inbox = account_.Inbox) {
      std::vector<TMessageItemPtr> marked;
      for (std::size_t i = 0; i < view_.size(); ++i)
        if (deleted_[i]) marked.push_back(view_[i]);
      // A message that has left the folder meanwhile is not for this
      // session to touch any more; the inbox sees to that.
      inbox->MarkDeletedAndPurge(marked);
    }
  }
  Reply("+OK Closing communication channel");
  state_ = TPopSessionState::Closed;
}

void TPopServerSession::TakeView() {
  view_.clear();
  sizes_.clear();
  if (TTolvarMessageCollection* inbox = account_.Inbox) {
    // A message marked deleted is on its way out (a re-filter may have
    // moved it and deleted its file already): the snapshot leaves it out.
    for (auto& sized : inbox->SizedSnapshot()) {
      view_.push_back(std::move(sized.Item));
      sizes_.push_back(sized.Size);
    }
  }
  deleted_.assign(view_.size(), false);
}

TMessageItemPtr TPopServerSession::Find(std::string_view word, std::uint64_t& number) const {
  const auto n = ParseNumber(word);
  if (!n || *n < 1 || *n > view_.size()) return nullptr;
  number = *n;
  const TMessageItemPtr& item = view_[*n - 1];
  if (item->Owner() != account_.Inbox) return nullptr;
  return item;
}

// RFC 1939 §5: STAT. Messages the session marked deleted still count.
void TPopServerSession::Stat(const TArguments&) {
  std::int64_t total = 0;
  for (const auto size : sizes_) total += size;
  Reply("+OK " + std::to_string(view_.size()) + " " + std::to_string(total));
}

// RFC 1939 §5: LIST [msg]
void TPopServerSession::List(const TArguments& args) {
  // With an argument the answer is that one scan line: clients (fetchmail,
  // curl) read one line here, and a whole listing would be taken as the
  // replies to their next commands.
  if (args.Item) return Reply("+OK " + std::to_string(args.Number) + " " + std::to_string(sizes_[args.Number - 1]));
  std::int64_t total = 0;
  for (const auto size : sizes_) total += size;
  std::string out = "+OK " + std::to_string(view_.size()) + " " + std::to_string(total) + "\r\n";
  for (std::size_t i = 0; i < view_.size(); ++i) out += std::to_string(i + 1) + " " + std::to_string(sizes_[i]) + "\r\n";
  out += kTransferEnd;
  stream_.Write(out);
}

// RFC 1939 §5: RETR msg
void TPopServerSession::Retr(const TArguments& args) {
  TMessageFile file;
  if (const auto refused = OpenMessageFile(*args.Item, file)) return Reply(*refused);
  const int fd = file.File.Get();
  const std::uint64_t size = file.Size;

  // Most files are small: read whole, they go out in one write together
  // with the status line. Of a big one only the end is looked at first.
  std::string bytes;
  bool transferForm = false;
  if (size <= kChunkSize) {
    ReadAt(fd, 0, static_cast<std::size_t>(size), bytes, file.Name);
    if (bytes.size() != size) throw std::runtime_error("Message file " + file.Name + " shrank while being read");
    transferForm = IsTransferForm(bytes);
  } else {
    std::string tail;
    ReadAt(fd, size - kTransferTailSize, kTransferTailSize, tail, file.Name);
    transferForm = IsTransferForm(tail);
  }
  if (!transferForm) {
    // A file copied into the folder by hand.
    if (size > kChunkSize) {
      bytes.clear();
      ReadAt(fd, 0, static_cast<std::size_t>(size), bytes, file.Name);
    }
    const std::string text = NormalizeTransferForm(bytes);
    stream_.Write("+OK " + std::to_string(text.size()) + "\r\n" + text);
  } else if (size <= kChunkSize) {
    stream_.Write("+OK " + std::to_string(size) + "\r\n" + bytes);
  } else {
    // The file as it stands, in big pieces; the status line has promised
    // `size` bytes, so a file that comes up short ends the session.
    std::string chunk = "+OK " + std::to_string(size) + "\r\n";
    std::uint64_t sent = 0;
    while (sent < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, size - sent));
      const std::size_t before = chunk.size();
      ReadAt(fd, sent, want, chunk, file.Name);
      if (chunk.size() - before != want) throw std::runtime_error("Message file " + file.Name + " shrank while being sent");
      stream_.Write(chunk);
      sent += want;
      chunk.clear();
    }
  }
  UserStatus("Retrieved message " + std::to_string(args.Number));
}

// RFC 1939 §7: TOP msg n
void TPopServerSession::Top(const TArguments& args) {
  TMessageFile file;
  if (const auto refused = OpenMessageFile(*args.Item, file)) return Reply(*refused);
  std::string bytes;
  ReadAt(file.File.Get(), 0, static_cast<std::size_t>(file.Size), bytes, file.Name);

  const TTransferLines t = SplitTransferLines(bytes);
  std::string out = "+OK\r\n";
  std::size_t i = 0;
  // The header and the empty line after it, then at most `Count` body lines.
  while (i < t.Lines.size()) {
    const std::string_view line = t.Lines[i++];
    AppendTransferLine(out, line, t.Stuffed);
    if (line.empty()) break;
  }
  for (std::uint64_t sent = 0; i < t.Lines.size() && sent < args.Count; ++sent) {
    AppendTransferLine(out, t.Lines[i++], t.Stuffed);
  }
  out += kTransferEnd;
  stream_.Write(out);
}

// RFC 1939 §5: DELE msg. Only marks, for this session's QUIT to carry out.
void TPopServerSession::Dele(const TArguments& args) {
  deleted_[args.Number - 1] = true;
  UserStatus("Deleted message " + std::to_string(args.Number));
  Reply("+OK");
}

// RFC 1939 §5: RSET. Unmarks what this session marked.
void TPopServerSession::Rset(const TArguments&) {
  deleted_.assign(view_.size(), false);
  Reply("+OK Reset");
}

// RFC 1939 §7: UIDL [msg]. Optional; not offered, so clients fall back to
// plain retrieval.
void TPopServerSession::Uidl(const TArguments&) { Reply("-ERR Command Not Handled: UIDL"); }

}  // namespace pelmo
