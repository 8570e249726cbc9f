#pragma once
// The transport under a mail session: a stream of text lines to and from one
// peer. Sessions talk to TLineStream only, so an encrypted stream can be put
// in later without touching them; TTcpConnection is the plain TCP one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"
#include "platform/WakePipe.h"

namespace pelmo {

// A transport failure. The text says what was being done and with whom:
// "Connect to pop.example.org:110: Connection refused",
// "Read from 127.0.0.1:11000: timed out after 25000 ms",
// "Connection closed by 127.0.0.1:11000".
class TConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection was stopped on purpose (Abort) while in use, so the caller
// can tell a stop from a fault.
class TConnectionAborted : public TConnectionError {
 public:
  using TConnectionError::TConnectionError;
};

// The peer closed the connection: the end of the stream, not a fault.
class TConnectionClosed : public TConnectionError {
 public:
  using TConnectionError::TConnectionError;
};

// A line longer than the stream's maximum (SetMaxLineLength). The rest of
// that line is left unread, so the stream is of no further use.
class TLineTooLong : public TConnectionError {
 public:
  using TConnectionError::TConnectionError;
};

class TLineStream {
 public:
  virtual ~TLineStream() = default;

  // Appends the next line to `out`, without its end. A line ends with LF,
  // and a CR right before that LF belongs to the end; any other CR is kept.
  // Throws TConnectionError when the wait times out or the read fails,
  // TConnectionClosed when the peer closes, and (on a stream with a maximum
  // line length) TLineTooLong; `out` may then hold part of a line.
  virtual void ReadLineAppend(std::string& out) = 0;
  std::string ReadLine();

  // Appends at most `max` bytes of the next line to `out` (without its end)
  // and returns true when that was the rest of the line, its end taken too.
  // Returns false when the line goes on: the next call goes on with it. So
  // a reader can take a line of any length in bounded pieces, or skip one.
  // Errors as ReadLineAppend. A stream that cannot split lines takes the
  // whole line at once and returns true (this default): the caller must
  // still check the length it got.
  virtual bool ReadLinePart(std::string& out, std::size_t max);

  // Sends all of `bytes` or throws TConnectionError.
  virtual void Write(std::string_view bytes) = 0;
  // `text` followed by CR LF, sent in one Write.
  void WriteLine(std::string_view text);

  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  // Who the peer is, for error texts: "host:port".
  virtual std::string PeerText() const = 0;
};

// A line stream over a source of bytes: the line splitting shared by every
// transport. Subclasses deliver raw bytes through ReadSome.
class TBufferedLineStream : public TLineStream {
 public:
  void ReadLineAppend(std::string& out) override;
  // Never takes more than `max` bytes of a line, and ignores
  // SetMaxLineLength: the caller sets the bound.
  bool ReadLinePart(std::string& out, std::size_t max) override;

  // The most bytes a line may hold, its line end not counted; a longer one
  // throws TLineTooLong from ReadLineAppend as soon as it is seen, so a peer
  // cannot make the reader hold an endless line. 0, the default, sets no
  // limit.
  void SetMaxLineLength(std::size_t bytes) { maxLineLength_ = bytes; }

 protected:
  // Reads at least one byte into buf (at most size bytes) and returns the
  // count, or returns 0 when the peer closed the connection. Throws
  // TConnectionError on a time-out or failure.
  virtual std::size_t ReadSome(char* buf, std::size_t size) = 0;
  // Drops bytes read but not yet handed out (on close or reconnect).
  void DiscardBuffered();
  // How many bytes were read from the peer but not yet handed out.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  [[noreturn]] void ThrowTooLong() const;

  static constexpr std::size_t kBufferSize = 64 * 1024;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t maxLineLength_ = 0;
};

class TTcpConnection : public TBufferedLineStream {
 public:
  static constexpr int kDefaultTimeoutMs = 60000;

  TTcpConnection();
  // Takes over a connected socket that a listener accepted (TTcpListener),
  // from the peer at peerAddress:peerPort (closed with the object, or at
  // once when the constructor fails).
  TTcpConnection(TFileDescriptor acceptedSocket, const std::string& peerAddress, std::uint16_t peerPort);
  ~TTcpConnection() override;
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Resolves `host` (a name, an IPv4 address or an IPv6 address) and tries
  // each address in turn until one accepts, waiting at most connectTimeoutMs
  // for each. Closes any earlier connection first. Throws TConnectionError
  // naming host and port.
  void Connect(const std::string& host, std::uint16_t port, int connectTimeoutMs = kDefaultTimeoutMs);

  // How long a read or write waits for the peer before it fails (ms, > 0).
  void SetTimeout(int ms) { timeoutMs_ = ms > 0 ? ms : kDefaultTimeoutMs; }
  int Timeout() const { return timeoutMs_; }

  void Write(std::string_view bytes) override;
  void Close() override;
  bool Connected() const override;
  std::string PeerText() const override { return peer_; }
  // The peer's IP address alone ("127.0.0.1", "::1"); set for an accepted
  // socket, empty for an outgoing connection.
  const std::string& PeerAddress() const { return peerAddress_; }

  // May be called from any thread, also before Connect: makes a connect,
  // read or write that is waiting, and every later one, fail at once with
  // TConnectionAborted. A host name lookup under way cannot be cut short;
  // the connect after it fails. An aborted connection object stays aborted
  // (a stop that comes just before Connect must not be lost); use a new one.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 protected:
  std::size_t ReadSome(char* buf, std::size_t size) override;

 private:
  enum class TWait { Read, Write };
  // Waits until the socket is ready; throws on time-out or Abort.
  void WaitFor(TWait what, int timeoutMs, const char* doing);
  [[noreturn]] void ThrowAborted(const char* doing) const;
  void CloseSocket();

  std::string peer_;
  std::string peerAddress_;
  int timeoutMs_ = kDefaultTimeoutMs;
  // The socket is created and closed by the owning thread only; the mutex
  // keeps Abort from shutting down a number that was closed and reused.
  mutable std::mutex socketMutex_;
  std::atomic<int> socket_{-1};
  // Abort wakes it and nothing drains it, so every wait on the socket,
  // the ones after the Abort too, ends at once.
  TWakePipe wake_;
  std::atomic<bool> aborted_{false};
};

}  // namespace pelmo
