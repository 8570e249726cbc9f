#pragma once
// The client side of a POP3 session (RFC 1939) over any line stream. It
// knows nothing of threads or the user interface. Each synchronous call
// (Stat, Top, Retr...) sends one command, waits for its reply and either
// returns what the server gave or throws. The Send*/Take* pairs let a caller
// have several commands on the way at once (RFC 2449 PIPELINING): the
// replies are read in the order the commands were sent.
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
// - A reply that ends the session (a lost connection, a reply that is no
//   POP3) also fails every command sent after it, each with its own name
//   ("RETR 4: Connection closed by host:110"): none of them will get a reply.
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
#include <deque>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // The most bytes of capability lines CAPA takes.
  static constexpr std::uint64_t kMaxCapaLength = 64 * 1024;
  // How many commands may be on the way when the server pipelines. The
  // commands are short (under 50 bytes), so even a full window stays far
  // below any socket buffer: the server can never be stuck writing a reply
  // we do not read while we are stuck writing commands it does not read.
  static constexpr std::size_t kPipelineDepth = 32;

  // Names a command sent with a Send* call, for its Take*.
  using TTicket = std::uint64_t;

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
  // RFC 2449 §5: CAPA, before or after the login. The server's capability
  // lines as it sent them ("TOP", "SASL PLAIN", "PIPELINING"...). A server
  // that answers -ERR knows no CAPA and has none: an empty list, no error.
  // Pipelining() is on from here when the list holds PIPELINING (its first
  // word compared without regard to case) and AllowPipelining did not say
  // no. Throws TPop3Error when the list is longer than kMaxCapaLength (the
  // session goes on) and as any command does.
  std::vector<std::string> Capa();
  // false: stay in lock-step even when the server offers pipelining.
  // Default true.
  void AllowPipelining(bool allowed) { pipeliningAllowed_ = allowed; }
  bool Pipelining() const { return pipeliningOffered_ && pipeliningAllowed_; }
  // The most commands on the way at once (sent or waiting to be sent, their
  // replies not read): kPipelineDepth when pipelining, else 1 (lock-step:
  // every command waits for the reply to the one before).
  std::size_t PipelineDepth() const { return Pipelining() ? kPipelineDepth : 1; }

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
  // RFC 1939 §6: QUIT. Reads the replies still owed first (kept for their
  // Take*), then ends the session and closes the stream; the server removes
  // the messages marked deleted. Does nothing when there is no session.
  // Throws TPop3Error when the server says it could not remove them, and
  // TConnectionError ("QUIT: ...") when the connection is lost before the
  // server confirmed the QUIT, also while reading earlier replies.
  void Quit();

  // Commands without waiting for their replies. Send* queues the command
  // and returns its ticket; Take*(ticket) returns that command's result or
  // throws exactly what the synchronous call would have thrown for it
  // (TPop3Error on -ERR, TPop3MessageTooLarge, TConnectionError...). A
  // failed command fails only its own ticket unless it ended the session.
  //
  // Replies are read in order, as needed: taking a ticket reads (and
  // keeps) the replies to the commands sent before it. When PipelineDepth()
  // commands are on the way, a Send first reads the oldest reply. Queued
  // commands go out together in one write just before a reply is awaited.
  //
  // Send* throws std::logic_error outside the TRANSACTION state (nothing is
  // sent), and, when waiting for room ended the session, the
  // TConnectionError the synchronous call would have thrown.
  //
  // Memory: only replies read ahead of their Take are kept. Those to TOP,
  // LIST and DELE are small, but a caller who sends RETR and takes a ticket
  // sent after it first makes the client hold that whole message text until
  // the RETR ticket is taken.
  //
  // Taking an unknown, already taken or other kind of ticket (TakeSize for
  // a RETR) is a std::logic_error.
  TTicket SendTop(std::uint64_t n, std::uint64_t lines);
  TTicket SendList(std::uint64_t n);
  TTicket SendRetr(std::uint64_t n, std::uint64_t sizeHint = 0);
  TTicket SendDele(std::uint64_t n);
  std::string TakeText(TTicket ticket);    // TOP, RETR
  std::uint64_t TakeSize(TTicket ticket);  // LIST
  void TakeDone(TTicket ticket);           // DELE
  // Whether the ticket's reply has been read already, so that its Take*
  // will not wait for the server.
  bool Ready(TTicket ticket) const;
  // Reads every reply still owed; the results wait for their Take*. Throws
  // nothing that belongs to a ticket.
  void Drain();

 private:
  // How a reply is read and what its result holds.
  enum class TReplyKind { Status, Stat, Size, Text, Capa };
  // A command sent (or waiting to be sent) whose reply was not read yet.
  struct TInFlight {
    TTicket Ticket = 0;
    TReplyKind Kind = TReplyKind::Status;
    // The command as error texts show it.
    std::string Shown;
    // LIST: the message number its reply must name. TOP, RETR: the size
    // the text is expected to have (0: unknown).
    std::uint64_t Number = 0;
    std::uint64_t SizeHint = 0;
    // Blanked out of a reply that goes into an error text (PASS).
    std::string Secret;
  };
  // A reply read, waiting for its Take.
  struct TAnswer {
    TReplyKind Kind = TReplyKind::Status;
    std::string Text;  // after "+OK"; TOP, RETR, CAPA: the text
    std::uint64_t First = 0;
    std::uint64_t Second = 0;
    std::exception_ptr Error;
  };
  // Why the session ended while commands were on the way, so that each of
  // them can fail in the same way under its own name.
  enum class TEnd { None, Aborted, PeerClosed, LineTooLong, Transport, BadReply };

  TTicket Enqueue(TReplyKind kind, std::string_view line, std::string shown, std::uint64_t number = 0,
                  std::uint64_t sizeHint = 0, std::string_view secret = {});
  TAnswer Take(TTicket ticket, TReplyKind kind);
  // The command at the front of the queue: writes what is queued, reads its
  // reply and keeps the result (or the error) for its Take.
  void ReadNext();
  void ReadReply(const TInFlight& command, TAnswer& answer);
  void Flush();
  std::string ReadStatus(std::string_view shown, std::string_view secret = {});
  std::string ReadMultiLine(std::string_view shown, std::uint64_t sizeHint, std::uint64_t limit);
  void SkipRestOfMultiLine(bool atLineStart);
  void RequireState(TPop3State state, std::string_view shown) const;
  // Closes the stream, remembers why, and fails every command on the way.
  void EndSession(TEnd why, std::string text);
  std::exception_ptr EndedError(std::string_view shown) const;
  static TEnd EndOf(const TConnectionError& error);
  [[noreturn]] void LoseConnection(std::string_view shown, const TConnectionError& error);
  [[noreturn]] void ProtocolViolation(std::string_view shown, std::string_view why);

  TLineStream& stream_;
  TPop3State state_ = TPop3State::Disconnected;
  std::string greeting_;
  std::uint64_t maxMessageSize_ = kDefaultMaxMessageSize;
  bool pipeliningOffered_ = false;
  bool pipeliningAllowed_ = true;
  // Command lines queued but not written yet.
  std::string outgoing_;
  // In the order sent: the front is the next reply to come.
  std::deque<TInFlight> inFlight_;
  std::unordered_map<TTicket, TAnswer> answers_;
  TTicket nextTicket_ = 1;
  TEnd end_ = TEnd::None;
  std::string endText_;
};

}  // namespace pelmo
