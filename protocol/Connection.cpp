#include "protocol/Connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace pelmo {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// "host:port", with an IPv6 literal in brackets so the port stays readable.
std::string FormatPeer(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

enum class TReady { Ready, TimedOut, Aborted };

// Waits for `events` on fd or for a byte on the wake pipe, at most timeoutMs
// in all (a signal does not restart the clock).
TReady PollWithWake(int fd, short events, int wakeFd, int timeoutMs, const std::string& doing) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw TConnectionError(doing + ": " + ErrnoText(errno));
    }
    if (fds[1].revents != 0) return TReady::Aborted;
    // An error or hang-up counts as ready: the call that follows reports it.
    if (fds[0].revents != 0) return TReady::Ready;
    if (left <= 0) return TReady::TimedOut;
  }
}

std::string TimedOut(const std::string& doing, int ms) {
  return doing + ": timed out after " + std::to_string(ms) + " ms";
}

// Without a wake pipe (no descriptors left) there is no connection.
TWakePipe MakeWakePipe() {
  try {
    return TWakePipe();
  } catch (const std::system_error& e) {
    throw TConnectionError("Cannot create a connection: " + e.code().message());
  }
}

}  // namespace

std::string TLineStream::ReadLine() {
  std::string line;
  ReadLineAppend(line);
  return line;
}

void TLineStream::WriteLine(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 2);
  bytes.append(text);
  bytes.append("\r\n");
  Write(bytes);
}

void TBufferedLineStream::ReadLineAppend(std::string& out) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  const std::size_t start = out.size();
  for (;;) {
    if (begin_ < end_) {
      const char* from = buffer_.get() + begin_;
      const std::size_t available = end_ - begin_;
      if (const void* lf = std::memchr(from, '\n', available)) {
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
        out.append(from, length);
        begin_ += length + 1;
        // The CR may have come in an earlier read than its LF.
        if (out.size() > start && out.back() == '\r') out.pop_back();
        if (maxLineLength_ != 0 && out.size() - start > maxLineLength_) ThrowTooLong();
        return;
      }
      out.append(from, available);
      // One byte more than the limit may still be the CR of the line end.
      if (maxLineLength_ != 0 && out.size() - start > maxLineLength_ + 1) {
        begin_ = end_ = 0;
        ThrowTooLong();
      }
    }
    begin_ = end_ = 0;
    const std::size_t got = ReadSome(buffer_.get(), kBufferSize);
    if (got == 0) throw TConnectionClosed("Connection closed by " + PeerText());
    end_ = got;
  }
}

bool TLineStream::ReadLinePart(std::string& out, std::size_t) {
  ReadLineAppend(out);
  return true;
}

bool TBufferedLineStream::ReadLinePart(std::string& out, std::size_t max) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  // Taking nothing would leave the caller asking for ever.
  if (max == 0) max = 1;
  std::size_t taken = 0;  // bytes of the line appended by this call
  for (;;) {
    const char* from = buffer_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const std::size_t room = max - taken;
    // A line that fits ends at an LF within room bytes, or right after them
    // with or without a CR.
    const std::size_t look = available > room && available - room > 2 ? room + 2 : available;
    if (const void* lf = std::memchr(from, '\n', look)) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - from);
      const std::size_t content = length > 0 && from[length - 1] == '\r' ? length - 1 : length;
      if (content <= room) {
        out.append(from, length);
        begin_ += length + 1;
        // The CR may have come in an earlier read than its LF.
        if (taken + length > 0 && out.back() == '\r') out.pop_back();
        return true;
      }
    }
    if (available > room && available - room >= 2) {
      // Two bytes past the room and no line end among them: the line is
      // longer. A CR taken last is a byte of it, as no LF follows.
      out.append(from, room);
      begin_ += room;
      return false;
    }
    // Too little seen to tell: take what is surely part of the line and
    // keep the one byte after the room (a CR, perhaps) for the next read.
    const std::size_t n = std::min(available, room);
    out.append(from, n);
    taken += n;
    begin_ += n;
    const std::size_t kept = end_ - begin_;
    if (kept > 0) std::memmove(buffer_.get(), buffer_.get() + begin_, kept);
    begin_ = 0;
    end_ = kept;
    const std::size_t got = ReadSome(buffer_.get() + end_, kBufferSize - end_);
    if (got == 0) throw TConnectionClosed("Connection closed by " + PeerText());
    end_ += got;
  }
}

void TBufferedLineStream::DiscardBuffered() { begin_ = end_ = 0; }

void TBufferedLineStream::ThrowTooLong() const {
  throw TLineTooLong("Line from " + PeerText() + " longer than " + std::to_string(maxLineLength_) + " bytes");
}

TTcpConnection::TTcpConnection() : wake_(MakeWakePipe()) {}

TTcpConnection::TTcpConnection(TFileDescriptor acceptedSocket, const std::string& peerAddress,
                               std::uint16_t peerPort)
    : TTcpConnection() {
  peer_ = FormatPeer(peerAddress, peerPort);
  peerAddress_ = peerAddress;
  const int fd = acceptedSocket.Get();
  // The waits poll the socket, so it must never block by itself.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A reply's status line and its text may go out in separate writes; with
  // Nagle's delay the client's delayed ACK would hold up the second.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::lock_guard lock(socketMutex_);
  socket_ = acceptedSocket.Release();
}

TTcpConnection::~TTcpConnection() { CloseSocket(); }

void TTcpConnection::Connect(const std::string& host, std::uint16_t port, int connectTimeoutMs) {
  Close();
  peer_ = FormatPeer(host, port);
  const std::string doing = "Connect to " + peer_;
  if (connectTimeoutMs <= 0) connectTimeoutMs = kDefaultTimeoutMs;
  if (aborted_) ThrowAborted("Connect to");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) {
    throw TConnectionError(doing + ": " + (gai == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(gai)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  std::string lastError = "no address found";
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = ErrnoText(errno);
      continue;
    }
    {
      std::lock_guard lock(socketMutex_);
      socket_ = fd;
    }
    // An Abort from here on either saw the socket or set the flag first.
    if (aborted_) {
      CloseSocket();
      ThrowAborted("Connect to");
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      // A non-blocking connect interrupted by a signal goes on in the
      // background just like one in progress.
      if (error == EINPROGRESS || error == EINTR) {
        switch (PollWithWake(fd, POLLOUT, wake_.ReadFd(), connectTimeoutMs, doing)) {
          case TReady::Aborted:
            CloseSocket();
            ThrowAborted("Connect to");
          case TReady::TimedOut:
            error = ETIMEDOUT;
            lastError = "timed out after " + std::to_string(connectTimeoutMs) + " ms";
            break;
          case TReady::Ready: {
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) lastError = ErrnoText(error);
            break;
          }
        }
      } else {
        lastError = ErrnoText(error);
      }
    }
    if (error == 0) {
      // Each command goes out in one write and waits for its reply, so
      // Nagle's delay could only add latency (e.g. when commands are pipelined).
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return;
    }
    CloseSocket();
  }
  throw TConnectionError(doing + ": " + lastError);
}

std::size_t TTcpConnection::ReadSome(char* buf, std::size_t size) {
  for (;;) {
    if (aborted_) ThrowAborted("Read from");
    const int fd = socket_;
    if (fd < 0) throw TConnectionError("Read from " + peer_ + ": not connected");
    // Try first and wait only when nothing is there: a large message
    // arrives faster than one poll per read would allow.
    const ssize_t got = ::recv(fd, buf, size, 0);
    if (got > 0) return static_cast<std::size_t>(got);
    if (aborted_) ThrowAborted("Read from");
    if (got == 0) return 0;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      throw TConnectionError("Read from " + peer_ + ": " + ErrnoText(error));
    }
    WaitFor(TWait::Read, timeoutMs_, "Read from");
  }
}

void TTcpConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (aborted_) ThrowAborted("Write to");
    const int fd = socket_;
    if (fd < 0) throw TConnectionError("Write to " + peer_ + ": not connected");
    // MSG_NOSIGNAL: a peer that has gone must give an error, not SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (aborted_) ThrowAborted("Write to");
    if (error != EAGAIN && error != EWOULDBLOCK) {
      throw TConnectionError("Write to " + peer_ + ": " + ErrnoText(error));
    }
    WaitFor(TWait::Write, timeoutMs_, "Write to");
  }
}

void TTcpConnection::WaitFor(TWait what, int timeoutMs, const char* doing) {
  const std::string action = std::string(doing) + " " + peer_;
  switch (PollWithWake(socket_, what == TWait::Read ? POLLIN : POLLOUT, wake_.ReadFd(), timeoutMs, action)) {
    case TReady::Ready:
      return;
    case TReady::Aborted:
      ThrowAborted(doing);
    case TReady::TimedOut:
      throw TConnectionError(TimedOut(action, timeoutMs));
  }
}

void TTcpConnection::ThrowAborted(const char* doing) const {
  throw TConnectionAborted(std::string(doing) + " " + peer_ + ": aborted");
}

void TTcpConnection::Close() {
  DiscardBuffered();
  CloseSocket();
}

void TTcpConnection::CloseSocket() {
  std::lock_guard lock(socketMutex_);
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool TTcpConnection::Connected() const { return socket_ >= 0; }

void TTcpConnection::Abort() {
  aborted_ = true;
  wake_.Wake();
  std::lock_guard lock(socketMutex_);
  const int fd = socket_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace pelmo
