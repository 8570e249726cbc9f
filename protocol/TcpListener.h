#pragma once
// A listening TCP socket for the local servers: binds one address and port,
// hands out the accepted connections as TTcpConnection objects, and can be
// woken from another thread so that the thread waiting in Accept ends at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/WakePipe.h"
#include "protocol/Connection.h"

namespace pelmo {

class TTcpListener {
 public:
  TTcpListener();
  ~TTcpListener();
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  // Binds `address` (an IPv4 or IPv6 address or a host name; empty: every
  // local address) and `port` (0: a free port the system picks) with
  // SO_REUSEADDR, and listens. Throws TConnectionError whose text is the
  // reason alone, e.g. "Address already in use", for the caller to frame.
  void Open(const std::string& address, std::uint16_t port, int backlog = 64);
  bool IsOpen() const { return socket_ >= 0; }
  // The port actually bound (useful after Open with port 0); 0 when closed.
  std::uint16_t Port() const { return port_; }

  // Waits for the next connection and returns it; returns null once Wake
  // was called (before or during the wait) or when the listener is closed.
  // Transient accept failures (a connection reset before it was taken, no
  // file descriptors left) are waited out, not reported.
  std::unique_ptr<TTcpConnection> Accept();

  // May be called from any thread: a waiting Accept, and every later one,
  // returns null at once. A woken listener stays so (a wake that comes just
  // before Accept must not be lost); use a new one to listen again.
  void Wake();
  // Closes the listening socket. Call it only when no thread is in Accept
  // (Wake first, then wait for that thread).
  void Close();

 private:
  std::atomic<int> socket_{-1};
  std::uint16_t port_ = 0;
  // Wake wakes it and nothing drains it: every later Accept returns at once.
  TWakePipe wake_;
  std::atomic<bool> woken_{false};
};

}  // namespace pelmo
