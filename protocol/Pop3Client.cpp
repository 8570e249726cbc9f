#include "protocol/Pop3Client.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "platform/AsciiText.h"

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
  Command(userCommand, userCommand);
  // RFC 1939 §7: PASS string
  Command("PASS " + std::string(password), "PASS", password);
  state_ = TPop3State::Transaction;
}

TPop3Stat TPop3Client::Stat() {
  RequireState(TPop3State::Transaction, "STAT");
  // RFC 1939 §5: STAT -> "+OK nn mm"
  const std::string reply = Command("STAT", "STAT");
  std::string_view text = reply;
  TPop3Stat stat;
  if (!TakeNumber(text, stat.Count) || !TakeNumber(text, stat.Octets)) {
    ProtocolViolation("STAT", "reply without a message count and size: \"+OK " + Shorten(reply) + "\"");
  }
  return stat;
}

std::uint64_t TPop3Client::List(std::uint64_t n) {
  const std::string shown = "LIST " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: LIST msg -> "+OK msg size"
  const std::string reply = Command(shown, shown);
  std::string_view text = reply;
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  if (!TakeNumber(text, number) || !TakeNumber(text, size) || number != n) {
    ProtocolViolation(shown, "reply without this message's number and size: \"+OK " + Shorten(reply) + "\"");
  }
  return size;
}

std::string TPop3Client::Top(std::uint64_t n, std::uint64_t lines) {
  const std::string shown = "TOP " + std::to_string(n) + " " + std::to_string(lines);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §7: TOP msg n
  const std::string reply = Command(shown, shown);
  std::string_view text = reply;
  std::uint64_t announced = 0;
  if (!TakeNumber(text, announced)) announced = 0;
  return ReadMultiLine(shown, announced);
}

std::string TPop3Client::Retr(std::uint64_t n, std::uint64_t sizeHint) {
  const std::string shown = "RETR " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: RETR msg
  const std::string reply = Command(shown, shown);
  // Many servers announce the size: "+OK 1234 octets".
  std::string_view text = reply;
  std::uint64_t announced = 0;
  if (TakeNumber(text, announced)) sizeHint = std::max(sizeHint, announced);
  return ReadMultiLine(shown, sizeHint);
}

void TPop3Client::Dele(std::uint64_t n) {
  const std::string shown = "DELE " + std::to_string(n);
  RequireState(TPop3State::Transaction, shown);
  // RFC 1939 §5: DELE msg
  Command(shown, shown);
}

void TPop3Client::Noop() {
  RequireState(TPop3State::Transaction, "NOOP");
  // RFC 1939 §5: NOOP
  Command("NOOP", "NOOP");
}

void TPop3Client::Rset() {
  RequireState(TPop3State::Transaction, "RSET");
  // RFC 1939 §5: RSET
  Command("RSET", "RSET");
}

void TPop3Client::Quit() {
  if (state_ == TPop3State::Disconnected || state_ == TPop3State::Closed) return;
  try {
    // RFC 1939 §6: QUIT (in TRANSACTION it enters the UPDATE state)
    Command("QUIT", "QUIT");
  } catch (const TPop3Error&) {
    // "-ERR some deleted messages not removed": the session is over all the same.
    state_ = TPop3State::Closed;
    stream_.Close();
    throw;
  }
  state_ = TPop3State::Closed;
  stream_.Close();
}

std::string TPop3Client::Command(std::string_view line, std::string_view shown, std::string_view secret) {
  try {
    stream_.WriteLine(line);
  } catch (const TConnectionError& e) {
    LoseConnection(shown, e);
  }
  return ReadStatus(shown, secret);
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
std::string TPop3Client::ReadMultiLine(std::string_view shown, std::uint64_t sizeHint) {
  std::string text;
  if (sizeHint > 0) {
    // A little extra for line ends the server may count differently; never
    // more than a text may hold, whatever the server announced.
    const std::uint64_t expected = std::min(sizeHint, maxMessageSize_);
    text.reserve(static_cast<std::size_t>(std::min({expected + expected / 32 + 64, maxMessageSize_, kMaxReserve})));
  }
  try {
    for (;;) {
      // Lines are read straight onto the end of the text: no copy per line.
      const std::size_t start = text.size();
      // A line may hold what is left but its CR LF, plus a stuffing dot;
      // the end line "." can always be read.
      const std::uint64_t left = maxMessageSize_ - start;
      const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(left > 1 ? left - 1 : 1, SIZE_MAX));
      const bool ended = stream_.ReadLinePart(text, most);
      if (ended && text.size() > start && text[start] == '.') {
        if (text.size() == start + 1) {
          text.resize(start);
          return text;
        }
        text.erase(start, 1);
      }
      if (!ended || text.size() + 2 > maxMessageSize_) {
        // Give the memory back before reading on: the rest may be long.
        std::string().swap(text);
        SkipRestOfMultiLine(ended);
        break;
      }
      text.append("\r\n", 2);
    }
  } catch (const TConnectionError& e) {
    LoseConnection(shown, e);
  } catch (...) {
    // Whatever stopped the read mid-response, the rest of it is still on
    // the way, so no later reply could be told from it.
    state_ = TPop3State::Closed;
    stream_.Close();
    throw;
  }
  // The whole reply was read: the session can go on with the next command.
  throw TPop3MessageTooLarge(std::string(shown), maxMessageSize_);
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

void TPop3Client::LoseConnection(std::string_view shown, const TConnectionError& error) {
  state_ = TPop3State::Closed;
  try {
    stream_.Close();
  } catch (...) {
  }
  // The same kind of error, so that a caller can still tell a stop or a
  // peer that went away from a fault.
  const std::string text = std::string(shown) + ": " + error.what();
  if (dynamic_cast<const TConnectionAborted*>(&error)) throw TConnectionAborted(text);
  if (dynamic_cast<const TConnectionClosed*>(&error)) throw TConnectionClosed(text);
  if (dynamic_cast<const TLineTooLong*>(&error)) throw TLineTooLong(text);
  throw TConnectionError(text);
}

void TPop3Client::ProtocolViolation(std::string_view shown, std::string_view why) {
  state_ = TPop3State::Closed;
  try {
    stream_.Close();
  } catch (...) {
  }
  throw TPop3Error(std::string(shown), std::string(why));
}

}  // namespace pelmo
