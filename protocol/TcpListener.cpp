#include "protocol/TcpListener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "platform/FileDescriptor.h"

namespace pelmo {

namespace {

// The numeric address of a peer; an IPv4 client of a dual-stack socket
// ("::ffff:127.0.0.1") is named by its IPv4 address.
std::string AddressText(const sockaddr_storage& address, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Without a wake pipe (no descriptors left) there is no listener.
TWakePipe MakeWakePipe() {
  try {
    return TWakePipe();
  } catch (const std::system_error& e) {
    throw TConnectionError(std::string("Cannot create a listener: ") + e.code().message());
  }
}

}  // namespace

TTcpListener::TTcpListener() : wake_(MakeWakePipe()) {}

TTcpListener::~TTcpListener() { Close(); }

void TTcpListener::Open(const std::string& address, std::uint16_t port, int backlog) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (gai != 0) throw TConnectionError(gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  std::string lastError = "No address to listen on";
  for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
    TFileDescriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.Valid()) {
      lastError = std::strerror(errno);
      continue;
    }
    // A restart on the same port must not wait for the old connections'
    // TIME_WAIT to pass.
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), backlog) != 0) {
      lastError = std::strerror(errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    std::uint16_t boundPort = port;
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) AddressText(bound, boundPort);
    port_ = boundPort;
    socket_ = fd.Release();
    return;
  }
  throw TConnectionError(lastError);
}

std::unique_ptr<TTcpConnection> TTcpListener::Accept() {
  for (;;) {
    if (woken_) return nullptr;
    const int fd = socket_;
    if (fd < 0) return nullptr;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.ReadFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (fds[1].revents != 0 || woken_) return nullptr;
    if (fds[0].revents == 0) continue;

    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    TFileDescriptor client(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (client.Valid()) {
      std::uint16_t peerPort = 0;
      const std::string peerAddress = AddressText(peer, peerPort);
      try {
        return std::make_unique<TTcpConnection>(std::move(client), peerAddress, peerPort);
      } catch (const TConnectionError&) {
        // No descriptors for the connection's wake pipe: the socket was
        // closed, the client sees a dropped connection; wait as below.
      }
    } else {
      const int error = errno;
      if (error == EBADF || error == EINVAL || error == ENOTSOCK) return nullptr;
      // A connection that went away before it was taken, and the network
      // errors Linux passes on from a pending connection: try the next.
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO ||
          error == ENETDOWN || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET ||
          error == EHOSTUNREACH || error == EOPNOTSUPP || error == ENETUNREACH) {
        continue;
      }
    }
    // Out of descriptors or memory: the pending connection stays ready, so
    // trying again at once would spin. Wait a little (or for Wake).
    pollfd wake{wake_.ReadFd(), POLLIN, 0};
    ::poll(&wake, 1, 100);
  }
}

void TTcpListener::Wake() {
  woken_ = true;
  wake_.Wake();
}

void TTcpListener::Close() {
  const int fd = socket_.exchange(-1);
  if (fd >= 0) ::close(fd);
  port_ = 0;
}

}  // namespace pelmo
