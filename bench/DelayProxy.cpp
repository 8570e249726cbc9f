#include "bench/DelayProxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace pelmo::bench {
namespace {

using TClock = std::chrono::steady_clock;

int ConnectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

void NoDelay(int fd) {
  // Small commands must not wait for Nagle: the delay is the proxy's own.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of a link: a reader takes what arrives and stamps it with
// the time it may leave; a writer sends each piece when its time comes.
class TPump {
 public:
  TPump(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { ReadLoop(); });
    writer_ = std::thread([this] { WriteLoop(); });
  }
  ~TPump() { Join(); }
  TPump(const TPump&) = delete;
  TPump& operator=(const TPump&) = delete;

  void Join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

 private:
  struct TPiece {
    TClock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };

  void ReadLoop() {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
      const ssize_t got = ::recv(from_, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      TPiece piece{TClock::now() + delay_, got > 0 ? buffer.substr(0, static_cast<std::size_t>(got)) : std::string()};
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(piece));
      }
      ready_.notify_one();
      if (got <= 0) return;
    }
  }

  void WriteLoop() {
    for (;;) {
      TPiece piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(piece.due);
      if (piece.bytes.empty()) {
        // The sender is done: pass the end on, and let the other side's
        // answers still flow back.
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::string_view rest(piece.bytes);
      while (!rest.empty()) {
        const ssize_t sent = ::send(to_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) {
          // The receiver is gone: stop reading from the sender too, and
          // drop what is queued.
          ::shutdown(from_, SHUT_RDWR);
          DrainToEnd();
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
    }
  }

  void DrainToEnd() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty(); });
      const bool end = queue_.front().bytes.empty();
      queue_.pop_front();
      if (end) return;
    }
  }

  const int from_, to_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TPiece> queue_;
  std::thread reader_, writer_;
};

}  // namespace

// A client and its connection to the target, one pump each way.
class TDelayProxy::TLink {
 public:
  TLink(int client, int target, std::chrono::milliseconds delay)
      : client_(client), target_(target), up_(client, target, delay), down_(target, client, delay) {}
  ~TLink() {
    Cut();
    up_.Join();
    down_.Join();
    ::close(client_);
    ::close(target_);
  }
  TLink(const TLink&) = delete;
  TLink& operator=(const TLink&) = delete;

  // Wakes both readers; each pump then ends.
  void Cut() {
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(target_, SHUT_RDWR);
  }

 private:
  const int client_, target_;
  TPump up_, down_;
};

TDelayProxy::TDelayProxy(std::string targetHost, std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort), delay_(oneWayDelay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("Proxy socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("Proxy listen on 127.0.0.1: " + error);
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TDelayProxy::~TDelayProxy() { Stop(); }

void TDelayProxy::AcceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    const int target = ConnectTo(targetHost_, targetPort_);
    if (target < 0) {
      ::close(client);
      continue;
    }
    NoDelay(client);
    NoDelay(target);
    std::lock_guard lock(linksMutex_);
    if (stopped_) {
      ::close(client);
      ::close(target);
      return;
    }
    // Links of earlier connections stay until Stop: a bench opens a few.
    links_.push_back(std::make_unique<TLink>(client, target, delay_));
  }
}

void TDelayProxy::Stop() {
  {
    std::lock_guard lock(linksMutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& link : links_) link->Cut();
  }
  ::shutdown(listener_, SHUT_RDWR);  // ends the accept
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  links_.clear();
}

}  // namespace pelmo::bench
