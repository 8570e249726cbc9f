#pragma once
// The client side of a POP3 session (RFC 1939) over any line stream. It
// knows nothing of threads or the user interface: each call sends one
// command, waits for its reply and either returns what the server gave or
// throws.
//
// Errors:
// - TPop3Error: the server answered "-ERR", or something that is no POP3
//   reply. The text is "<command>: <reply>", e.g. "RETR 3: -ERR no such
//   message"; a password never appears in it. After "-ERR" the session goes
//   on; after a reply that is no POP3 the connection is closed (State() is
//   Closed).
// - TPop3MessageTooLarge (a TPop3Error): the text of a RETR or TOP passed
//   MaxMessageSize(). The rest of the reply was read and thrown away, so
//   the session goes on: the caller can skip that message and still send
//   DELE or QUIT for others.
// - TConnectionError (or TConnectionAborted): the transport failed. The text
//   starts with the command, e.g. "RETR 3: Connection closed by host:110";
//   the connection is closed and nothing read so far is returned.
// - std::logic_error: a command called in a state where POP3 does not allow it.
//
// Memory: a broken or hostile server cannot make the client hold more than
// about MaxMessageSize() for a reply. Lines are read in bounded pieces
// (TLineStream::ReadLinePart), so even a single endless line is skipped
// with the rest of its message and does not close the connection (unless
// the stream cannot split lines). A status line longer than
// kMaxStatusLength has no business in POP3: it closes the connection.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/Connection.h"

namespace pelmo {

// RFC 1939 §3: the AUTHORIZATION and TRANSACTION states of a session, plus
// before the greeting (Disconnected) and after QUIT or a lost connection
// (Closed). The UPDATE state lasts only while QUIT is answered.
enum class TPop3State { Disconnected, Authorization, Transaction, Closed };
const char* Pop3StateText(TPop3State state);

class TPop3Error : public std::runtime_error {
 public:
  TPop3Error(std::string command, std::string reply);
  // The command as shown: "RETR 3", "PASS" (never its argument), "greeting".
  const std::string& Command() const { return command_; }
  // The server's reply line (a password in it replaced by "***"), or a
  // description of what was wrong with it.
  const std::string& Reply() const { return reply_; }

 private:
  std::string command_;
  std::string reply_;
};

// The text of a multi-line reply was longer than the client's limit. Text:
// "RETR 3: message larger than 67108864 bytes".
class TPop3MessageTooLarge : public TPop3Error {
 public:
  TPop3MessageTooLarge(std::string command, std::uint64_t limit);
  std::uint64_t Limit() const { return limit_; }

 private:
  std::uint64_t limit_;
};

struct TPop3Stat {
  std::uint64_t Count = 0;
  std::uint64_t Octets = 0;
};

class TPop3Client {
 public:
  // The default MaxMessageSize(): generous for mail, small for memory.
  static constexpr std::uint64_t kDefaultMaxMessageSize = std::uint64_t{64} << 20;
  // The longest status line taken, its line end not counted.
  static constexpr std::size_t kMaxStatusLength = 64 * 1024;

  explicit TPop3Client(TLineStream& stream) : stream_(stream) {}
  TPop3Client(const TPop3Client&) = delete;
  TPop3Client& operator=(const TPop3Client&) = delete;

  // The most bytes a text returned by Retr or Top may hold (as returned:
  // dot-stuffing undone, CR LF line ends); a longer one throws
  // TPop3MessageTooLarge. At least 1.
  void SetMaxMessageSize(std::uint64_t bytes) { maxMessageSize_ = std::max<std::uint64_t>(bytes, 1); }
  std::uint64_t MaxMessageSize() const { return maxMessageSize_; }

  TPop3State State() const { return state_; }
  // The greeting's text after "+OK" (with an APOP time stamp, if any).
  const std::string& Greeting() const { return greeting_; }

  // Reads the greeting on a stream that has just connected; it must be +OK.
  void Connect();
  // RFC 1939 §7: USER name, then PASS string.
  void Login(std::string_view user, std::string_view password);
  // RFC 1939 §5: STAT.
  TPop3Stat Stat();
  // RFC 1939 §5: LIST msg. The size of message n in octets.
  std::uint64_t List(std::uint64_t n);
  // RFC 1939 §7: TOP msg n. The header, the empty line and the first `lines`
  // lines of the body, as received (see Retr).
  std::string Top(std::uint64_t n, std::uint64_t lines);
  // RFC 1939 §5: RETR msg. The message exactly as received, dot-stuffing
  // undone (RFC 1939 §3), every line followed by CR LF. sizeHint (the size
  // from LIST, if known) only lets the text be allocated once. Throws
  // TPop3MessageTooLarge past MaxMessageSize().
  std::string Retr(std::uint64_t n, std::uint64_t sizeHint = 0);
  // RFC 1939 §5: DELE msg.
  void Dele(std::uint64_t n);
  // RFC 1939 §5: NOOP.
  void Noop();
  // RFC 1939 §5: RSET.
  void Rset();
  // RFC 1939 §6: QUIT. Ends the session and closes the stream; the server
  // removes the messages marked deleted. Does nothing when there is no
  // session. Throws TPop3Error when the server says it could not remove them.
  void Quit();

 private:
  // Sends `line`, reads the status reply and returns its text after "+OK".
  // `shown` is the command as error texts show it; `secret`, if not empty,
  // is blanked out of a reply that would go into an error text.
  std::string Command(std::string_view line, std::string_view shown, std::string_view secret = {});
  std::string ReadStatus(std::string_view shown, std::string_view secret = {});
  std::string ReadMultiLine(std::string_view shown, std::uint64_t sizeHint);
  void SkipRestOfMultiLine(bool atLineStart);
  void RequireState(TPop3State state, std::string_view shown) const;
  [[noreturn]] void LoseConnection(std::string_view shown, const TConnectionError& error);
  [[noreturn]] void ProtocolViolation(std::string_view shown, std::string_view why);

  TLineStream& stream_;
  TPop3State state_ = TPop3State::Disconnected;
  std::string greeting_;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
};

}  // namespace pelmo
