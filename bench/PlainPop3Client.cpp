/*
 * Runs one POP3 download over a blocking TCP socket with no client library. PlainFetch opens a
 * TPlainSession, reads the greeting, logs in, takes the count from STAT, then for each message
 * sends RETR, gathers lines up to the lone dot, writes them with WriteWhole and sends DELE, ending
 * with QUIT. The session owns the socket and one receive buffer that ReadLine refills and trims,
 * and Command and Greeting copy each status line out of it. Every failure surfaces as
 * std::runtime_error.
 */
#include "bench/PlainPop3Client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace pelmo::bench {
namespace {

[[noreturn]] void ThrowErrno(const std::string& doing) {
  throw std::runtime_error(doing + ": " + std::strerror(errno));
}

class TPlainSession {
 public:
  // Tries each resolved address in turn and keeps the first one that connects.
  TPlainSession(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
      throw std::runtime_error("Resolve " + host);
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      fd_ = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      // A failed socket() leaves fd_ at -1, so the loop just moves to the next address.
      if (fd_ >= 0 && ::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    freeaddrinfo(found);
    // errno here comes from the last failed socket or connect call.
    if (fd_ < 0) ThrowErrno("Connect to " + host + ":" + service);
    // Disables Nagle so each short lock-step command leaves at once instead of waiting for more
    // data.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TPlainSession() {
    if (fd_ >= 0) ::close(fd_);
  }
  TPlainSession(const TPlainSession&) = delete;
  TPlainSession& operator=(const TPlainSession&) = delete;

  // The next line without its CR LF.
  std::string_view ReadLine() {
    for (;;) {
      // The returned view points into buffer_ and stays valid only until the next ReadLine, which
      // may erase or reallocate it, so callers copy it or use it first.
      if (const void* lf = std::memchr(buffer_.data() + begin_, '\n', buffer_.size() - begin_)) {
        const std::size_t end = static_cast<const char*>(lf) - buffer_.data();
        std::string_view line(buffer_.data() + begin_, end - begin_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        begin_ = end + 1;
        return line;
      }
      // Keep the partial line, drop what was handed out.
      buffer_.erase(0, begin_);
      begin_ = 0;
      const std::size_t had = buffer_.size();
      buffer_.resize(had + kChunk);
      const ssize_t got = ::recv(fd_, buffer_.data() + had, kChunk, 0);
      // A zero from recv means the server closed the connection; a negative value is a socket
      // error.
      if (got <= 0) {
        buffer_.resize(had);
        if (got == 0) throw std::runtime_error("Connection closed by the server");
        ThrowErrno("Read");
      }
      buffer_.resize(had + static_cast<std::size_t>(got));
    }
  }

  // Sends a command and reads its status line; throws on -ERR.
  std::string Command(const std::string& command, const std::string& shown) {
    Send(command + "\r\n");
    // The reply is copied out because the view would not survive the next read.
    const std::string reply(ReadLine());
    // Only a line that starts with "+OK" counts as success; anything else is thrown along with the
    // shown label.
    if (reply.rfind("+OK", 0) != 0) throw std::runtime_error(shown + ": " + reply);
    return reply;
  }

  std::string Greeting() {
    const std::string reply(ReadLine());
    if (reply.rfind("+OK", 0) != 0) throw std::runtime_error("Greeting: " + reply);
    return reply;
  }

 private:
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
      // signal.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("Write");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_ = -1;
  std::string buffer_;
  std::size_t begin_ = 0;
};

void WriteWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowErrno("Create " + path);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the write error is saved and put back for the message.
      const int error = errno;
      ::close(fd);
      errno = error;
      ThrowErrno("Write " + path);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ThrowErrno("Close " + path);
}

}  // namespace

// RFC 1939: USER, PASS, STAT, RETR msg, DELE msg, QUIT.
TPlainFetchResult PlainFetch(const std::string& host, std::uint16_t port, const std::string& user,
                             const std::string& password, const std::string& outFolder) {
  TPlainSession s(host, port);
  s.Greeting();
  s.Command("USER " + user, "USER");
  s.Command("PASS " + password, "PASS");
  // "+OK nn mm"
  const std::string stat = s.Command("STAT", "STAT");
  // atoi skips the space after "+OK" and stops at the next one, so "+OK 12 3456" gives 12; a reply
  // with no number gives 0 and nothing is fetched.
  const int count = std::atoi(stat.c_str() + 3);
  TPlainFetchResult result;
  std::string text;
  for (int n = 1; n <= count; ++n) {
    const std::string number = std::to_string(n);
    s.Command("RETR " + number, "RETR " + number);
    text.clear();
    for (;;) {
      std::string_view line = s.ReadLine();
      // A line holding only "." ends the multi-line reply.
      if (line == ".") break;
      // Undoes dot-stuffing: "..x" becomes ".x".
      if (!line.empty() && line.front() == '.') line.remove_prefix(1);
      text.append(line);
      text.append("\r\n");
    }
    WriteWhole(outFolder + "/" + number + ".eml", text);
    // Counts the unstuffed text with CR LF line ends, which is exactly what was written.
    result.Bytes += text.size();
    ++result.Messages;
    // Deletes each message right after it is saved.
    s.Command("DELE " + number, "DELE " + number);
  }
  s.Command("QUIT", "QUIT");
  return result;
}

}  // namespace pelmo::bench
