#include "protocol/Pop3Client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/AsciiText.h"
#include "platform/TextLines.h"

namespace pelmo {

namespace {

// A server's reply goes into error texts and logs; a hostile or broken one
// must not fill them. RFC 2449 §4 caps a status line at 512 octets.
constexpr std::size_t kShownReplyLength = 512;
// The most that a size announced by the server may make us allocate ahead.
constexpr std::uint64_t kMaxReserve = 256u << 20;

std::string Shorten(std::string_view reply) {
  if (reply.size() <= kShownReplyLength) return std::string(reply);
  return std::string(reply.substr(0, kShownReplyLength)) + "...";
}

std::string Redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// Reads a decimal number after optional blanks; it must end the text or be
// followed by a blank (servers may add text after the numbers they owe).
bool TakeNumber(std::string_view& text, std::uint64_t& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return text.empty() || text.front() == ' ';
}

bool CannotBeSent(std::string_view argument) {
  return argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

const char* Pop3StateText(TPop3State state) {
  switch (state) {
    case TPop3State::Disconnected:
      return "Disconnected";
    case TPop3State::Authorization:
      return "Authorization";
    case TPop3State::Transaction:
      return "Transaction";
    case TPop3State::Closed:
      return "Closed";
  }
  return "Unknown";
}

TPop3Error::TPop3Error(std::string command, std::string reply)
    : std::runtime_error(command + ": " + reply), command_(std::move(command)), reply_(std::move(reply)) {}

TPop3MessageTooLarge::TPop3MessageTooLarge(std::string command, std::uint64_t limit)
    : TPop3Error(std::move(command), "message larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}

void TPop3Client::Connect() {
  if (state_ != TPop3State::Disconnected && state_ != TPop3State::Closed) {
    throw std::logic_error(std::string("Connect: a session is already open (") + Pop3StateText(state_) + ")");
  }
  state_ = TPop3State::Disconnected;
  // What a server offered is news for each session.
  pipeliningOffered_ = false;
  end_ = TEnd::None;
  endText_.clear();
  const std::string shown = "Greeting from " + stream_.PeerText();
  try {
    greeting_ = ReadStatus(shown);
  } catch (const TPop3Error&) {
    // A server that refuses the session closes it (RFC 1939 §4).
    state_ = TPop3State::Closed;
    stream_.Close();
    throw;
  }
  state_ = TPop3State::Authorization;
}

void TPop3Client::Login(std::string_view user, std::string_view password) {
  RequireState(TPop3State::Authorization, "USER");
  // A line break would end the command early and send the rest as a
  // command of its own.
  if (CannotBeSent(user)) throw TPop3Error("USER", "the user name contains a line break or NUL");
  if (CannotBeSent(password)) throw TPop3Error("PASS", "the password contains a line break or NUL");
  const std::string userCommand = "USER " + std::string(user);
  // RFC 1939 §7: USER name
  Take(Enqueue(TReplyKind::Status, userCommand, userCommand), TReplyKind::Status);
  // RFC 1939 §7: PASS string
  Take(Enqueue(TReplyKind::Status, "PASS " + std::string(password), "PASS", 0, 0, password), TReplyKind::Status);
  state_ = TPop3State::Transaction;
}

std::vector<std::string> TPop3Client::Capa() {
  if (state_ != TPop3State::Authorization) RequireState(TPop3State::Transaction, "CAPA");
  // RFC 2449 §5: CAPA -> a multi-line list, one capability a line
  const TAnswer answer = Take(Enqueue(TReplyKind::Capa, "CAPA", "CAPA"), TReplyKind::Capa);
  std::vector<std::string> lines;
  bool pipelining = false;
  for (const std::string_view line : SplitMessageLines(answer.Text)) {
    if (line.empty()) continue;
    // RFC 2449 §6.6: PIPELINING takes no arguments; case does not matter.
    if (SameTextAscii(line.substr(0, line.find(' ')), "PIPELINING")) pipelining = true;
    lines.emplace_back(line);
  }
  pipeliningOffered_ = pipelining;
  return lines;
}

TPop3Stat TPop3Client::Stat() {
  RequireState(TPop3State::Transaction, "STAT");
  // RFC 1939 §5: STAT -> "+OK nn mm"
  const TAnswer answer = Take(Enqueue(TReplyKind::Stat, "STAT", "STAT"), TReplyKind::Stat);
  return {answer.First, answer.Second};
}

std::uint64_t TPop3Client::List(std::uint64_t n) { return TakeSize(SendList(n)); }

std::string TPop3Client::Top(std::uint64_t n, std::uint64_t lines) { return TakeText(SendTop(n, lines)); }

std::string TPop3Client::Retr(std::uint64_t n, std::uint64_t sizeHint) { return TakeText(SendRetr(n, sizeHint)); }

void TPop3Client::Dele(std::uint64_t n) { TakeDone(SendDele(n)); }

void TPop3Client::Noop() {
  RequireState(TPop3State::Transaction, "NOOP");
  // RFC 1939 §5: NOOP
  Take(Enqueue(TReplyKind::Status, "NOOP", "NOOP"), TReplyKind::Status);
}

void TPop3Client::Rset() {
  RequireState(TPop3State::Transaction, "RSET");
  // RFC 1939 §5: RSET
  Take(Enqueue(TReplyKind::Status, "RSET", "RSET"), TReplyKind::Status);
}

void TPop3Client::Quit() {
  if (state_ == TPop3State::Disconnected || state_ == TPop3State::Closed) return;
  try {
    // RFC 1939 §6: QUIT (in TRANSACTION it enters the UPDATE state). It
    // goes out after the commands still on the way, whose replies come
    // first; a connection lost while they are read fails the QUIT too, so
    // that no caller takes deletions for committed that were not.
    Take(Enqueue(TReplyKind::Status, "QUIT", "QUIT"), TReplyKind::Status);
  } catch (const TPop3Error&) {
    // "-ERR some deleted messages not removed": the session is over all the same.
    state_ = TPop3State::Closed;
    stream_.Close();
    throw;
  }
  state_ = TPop3State::Closed;
  stream_.Close();
}

TPop3Client::TTicket TPop3Client::SendTop(std::uint64_t n, std::uint64_t lines) {
  std::string shown = "TOP " + std::to_string(n) + " " + std::to_string(lines);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §7: TOP msg n
  const std::string line = shown;
  return Enqueue(TReplyKind::Text, line, std::move(shown));
}

TPop3Client::TTicket TPop3Client::SendList(std::uint64_t n) {
  std::string shown = "LIST " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: LIST msg -> "+OK msg size"
  const std::string line = shown;
  return Enqueue(TReplyKind::Size, line, std::move(shown), n);
}

TPop3Client::TTicket TPop3Client::SendRetr(std::uint64_t n, std::uint64_t sizeHint) {
  std::string shown = "RETR " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: RETR msg
  const std::string line = shown;
  return Enqueue(TReplyKind::Text, line, std::move(shown), n, sizeHint);
}

TPop3Client::TTicket TPop3Client::SendDele(std::uint64_t n) {
  std::string shown = "DELE " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: DELE msg
  const std::string line = shown;
  return Enqueue(TReplyKind::Status, line, std::move(shown), n);
}

std::string TPop3Client::TakeText(TTicket ticket) { return std::move(Take(ticket, TReplyKind::Text).Text); }

std::uint64_t TPop3Client::TakeSize(TTicket ticket) { return Take(ticket, TReplyKind::Size).First; }

void TPop3Client::TakeDone(TTicket ticket) { Take(ticket, TReplyKind::Status); }

bool TPop3Client::Ready(TTicket ticket) const {
  if (answers_.count(ticket)) return true;
  for (const TInFlight& command : inFlight_) {
    if (command.Ticket == ticket) return false;
  }
  throw std::logic_error("POP3 ticket " + std::to_string(ticket) + " is unknown or was taken already");
}

void TPop3Client::Drain() {
  while (!inFlight_.empty()) ReadNext();
}

TPop3Client::TTicket TPop3Client::Enqueue(TReplyKind kind, std::string_view line, std::string shown,
                                          std::uint64_t number, std::uint64_t sizeHint, std::string_view secret) {
  // Never more on the way than the window: in lock-step the command before
  // must be answered first.
  while (inFlight_.size() >= PipelineDepth()) {
    ReadNext();
    if (state_ == TPop3State::Closed) std::rethrow_exception(EndedError(shown));
  }
  outgoing_.append(line);
  outgoing_.append(kCrLf);
  const TTicket ticket = nextTicket_++;
  inFlight_.push_back({ticket, kind, std::move(shown), number, sizeHint, std::string(secret)});
  return ticket;
}

TPop3Client::TAnswer TPop3Client::Take(TTicket ticket, TReplyKind kind) {
  auto found = answers_.find(ticket);
  if (found == answers_.end()) {
    const auto waiting = std::find_if(inFlight_.begin(), inFlight_.end(),
                                      [&](const TInFlight& command) { return command.Ticket == ticket; });
    if (waiting == inFlight_.end()) {
      throw std::logic_error("POP3 ticket " + std::to_string(ticket) + " is unknown or was taken already");
    }
    if (waiting->Kind != kind) throw std::logic_error(waiting->Shown + ": taken as the wrong kind of reply");
    // Every reply before this one comes first; a session that ends on the
    // way fails this ticket too, so the loop ends either way.
    while ((found = answers_.find(ticket)) == answers_.end()) ReadNext();
  } else if (found->second.Kind != kind) {
    throw std::logic_error("POP3 ticket " + std::to_string(ticket) + ": taken as the wrong kind of reply");
  }
  TAnswer answer = std::move(found->second);
  answers_.erase(found);
  if (answer.Error) std::rethrow_exception(answer.Error);
  return answer;
}

void TPop3Client::ReadNext() {
  Flush();
  if (inFlight_.empty()) return;  // the write failed and ended the session
  TInFlight command = std::move(inFlight_.front());
  inFlight_.pop_front();
  TAnswer answer;
  answer.Kind = command.Kind;
  try {
    ReadReply(command, answer);
  } catch (...) {
    // A reply that ended the session has failed the commands after it too.
    answer.Error = std::current_exception();
  }
  answers_[command.Ticket] = std::move(answer);
}

void TPop3Client::ReadReply(const TInFlight& command, TAnswer& answer) {
  const std::string& shown = command.Shown;
  if (command.Kind == TReplyKind::Capa) {
    try {
      ReadStatus(shown);
    } catch (const TPop3Error&) {
      // RFC 2449 §5: a server without CAPA answers -ERR: no capabilities.
      if (state_ == TPop3State::Closed) throw;
      return;
    }
    try {
      answer.Text = ReadMultiLine(shown, 0, kMaxCapaLength);
    } catch (const TPop3MessageTooLarge&) {
      throw TPop3Error(shown, "capability list longer than " + std::to_string(kMaxCapaLength) + " bytes");
    }
    return;
  }
  answer.Text = ReadStatus(shown, command.Secret);
  std::string_view text = answer.Text;
  switch (command.Kind) {
    case TReplyKind::Status:
    case TReplyKind::Capa:
      return;
    case TReplyKind::Stat:
      if (!TakeNumber(text, answer.First) || !TakeNumber(text, answer.Second)) {
        ProtocolViolation(shown, "reply without a message count and size: \"+OK " + Shorten(answer.Text) + "\"");
      }
      return;
    case TReplyKind::Size: {
      std::uint64_t number = 0;
      if (!TakeNumber(text, number) || !TakeNumber(text, answer.First) || number != command.Number) {
        ProtocolViolation(shown,
                          "reply without this message's number and size: \"+OK " + Shorten(answer.Text) + "\"");
      }
      return;
    }
    case TReplyKind::Text: {
      // Many servers announce the size: "+OK 1234 octets".
      std::uint64_t sizeHint = command.SizeHint;
      std::uint64_t announced = 0;
      if (TakeNumber(text, announced)) sizeHint = std::max(sizeHint, announced);
      answer.Text = ReadMultiLine(shown, sizeHint, maxMessageSize_);
      return;
    }
  }
}

void TPop3Client::Flush() {
  if (outgoing_.empty()) return;
  try {
    stream_.Write(outgoing_);
  } catch (const TConnectionError& e) {
    // Every command on the way fails, each under its own name.
    EndSession(EndOf(e), e.what());
    return;
  }
  outgoing_.clear();
}

// RFC 1939 §3: a status line starts with "+OK" or "-ERR".
std::string TPop3Client::ReadStatus(std::string_view shown, std::string_view secret) {
  std::string reply;
  bool ended = false;
  try {
    ended = stream_.ReadLinePart(reply, kMaxStatusLength);
  } catch (const TConnectionError& e) {
    LoseConnection(shown, e);
  }
  if (!ended || reply.size() > kMaxStatusLength) {
    ProtocolViolation(shown, "status line longer than " + std::to_string(kMaxStatusLength) + " bytes: \"" +
                                 Shorten(Redact(reply, secret)) + "\"");
  }
  if (StartsWithAscii(reply, "+OK")) {
    std::string_view text(reply);
    text.remove_prefix(3);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return std::string(text);
  }
  if (StartsWithAscii(reply, "-ERR")) throw TPop3Error(std::string(shown), Shorten(Redact(reply, secret)));
  ProtocolViolation(shown, "unexpected reply \"" + Shorten(Redact(reply, secret)) + "\"");
}

// RFC 1939 §3: a multi-line response ends with a line holding only "."; any
// other line that starts with "." had one more "." put in front.
std::string TPop3Client::ReadMultiLine(std::string_view shown, std::uint64_t sizeHint, std::uint64_t limit) {
  std::string text;
  if (sizeHint > 0) {
    // A little extra for line ends the server may count differently; never
    // more than a text may hold, whatever the server announced.
    const std::uint64_t expected = std::min(sizeHint, limit);
    text.reserve(static_cast<std::size_t>(std::min({expected + expected / 32 + 64, limit, kMaxReserve})));
  }
  try {
    for (;;) {
      // Lines are read straight onto the end of the text: no copy per line.
      const std::size_t start = text.size();
      // A line may hold what is left but its CR LF, plus a stuffing dot;
      // the end line "." can always be read.
      const std::uint64_t left = limit - start;
      const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(left > 1 ? left - 1 : 1, SIZE_MAX));
      const bool ended = stream_.ReadLinePart(text, most);
      if (ended && text.size() > start && text[start] == '.') {
        if (text.size() == start + 1) {
          text.resize(start);
          return text;
        }
        text.erase(start, 1);
      }
      if (!ended || text.size() + 2 > limit) {
        // Give the memory back before reading on: the rest may be long.
        std::string().swap(text);
        SkipRestOfMultiLine(ended);
        break;
      }
      text.append("\r\n", 2);
    }
  } catch (const TConnectionError& e) {
    LoseConnection(shown, e);
  } catch (const std::exception& e) {
    // Whatever stopped the read mid-response, the rest of it is still on
    // the way, so no later reply could be told from it.
    EndSession(TEnd::BadReply, std::string(shown) + ": " + e.what());
    throw;
  } catch (...) {
    EndSession(TEnd::BadReply, std::string(shown));
    throw;
  }
  // The whole reply was read: the session can go on with the next command.
  throw TPop3MessageTooLarge(std::string(shown), limit);
}

// Reads and drops the rest of a multi-line response in bounded pieces, up
// to and with its end line ".". atLineStart: the next byte starts a line
// (false: the rest of a line comes first).
void TPop3Client::SkipRestOfMultiLine(bool atLineStart) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  for (;;) {
    piece.clear();
    const bool ended = stream_.ReadLinePart(piece, kPiece);
    if (atLineStart && ended && piece == ".") return;
    atLineStart = ended;
  }
}

void TPop3Client::RequireState(TPop3State state, std::string_view shown) const {
  if (state_ != state) {
    throw std::logic_error(std::string(shown) + ": not allowed in the " + Pop3StateText(state_) + " state");
  }
}

TPop3Client::TEnd TPop3Client::EndOf(const TConnectionError& error) {
  if (dynamic_cast<const TConnectionAborted*>(&error)) return TEnd::Aborted;
  if (dynamic_cast<const TConnectionClosed*>(&error)) return TEnd::PeerClosed;
  if (dynamic_cast<const TLineTooLong*>(&error)) return TEnd::LineTooLong;
  return TEnd::Transport;
}

void TPop3Client::EndSession(TEnd why, std::string text) {
  state_ = TPop3State::Closed;
  if (end_ == TEnd::None) {
    end_ = why;
    endText_ = std::move(text);
  }
  outgoing_.clear();
  try {
    stream_.Close();
  } catch (...) {
  }
  while (!inFlight_.empty()) {
    TAnswer answer;
    answer.Kind = inFlight_.front().Kind;
    answer.Error = EndedError(inFlight_.front().Shown);
    answers_[inFlight_.front().Ticket] = std::move(answer);
    inFlight_.pop_front();
  }
}

// The same kind of error for every command the end caught, so that a
// caller can still tell a stop or a peer that went away from a fault.
std::exception_ptr TPop3Client::EndedError(std::string_view shown) const {
  const std::string text = std::string(shown) + ": " + endText_;
  switch (end_) {
    case TEnd::Aborted:
      return std::make_exception_ptr(TConnectionAborted(text));
    case TEnd::PeerClosed:
      return std::make_exception_ptr(TConnectionClosed(text));
    case TEnd::LineTooLong:
      return std::make_exception_ptr(TLineTooLong(text));
    case TEnd::Transport:
      return std::make_exception_ptr(TConnectionError(text));
    case TEnd::None:
    case TEnd::BadReply:
      break;
  }
  return std::make_exception_ptr(
      TConnectionError(std::string(shown) + ": connection closed after an unusable reply: " + endText_));
}

void TPop3Client::LoseConnection(std::string_view shown, const TConnectionError& error) {
  EndSession(EndOf(error), error.what());
  std::rethrow_exception(EndedError(shown));
}

void TPop3Client::ProtocolViolation(std::string_view shown, std::string_view why) {
  EndSession(TEnd::BadReply, std::string(shown) + ": " + std::string(why));
  throw TPop3Error(std::string(shown), std::string(why));
}

}  // namespace pelmo
