#pragma once
// A slow link on the loopback: a TCP forwarder on a free 127.0.0.1 port that
// passes every byte on to one target after a fixed one-way delay, in each
// direction, in order. The delay is latency only: bytes read together are
// held together and sent when their time comes, so a stream keeps its
// throughput and a lock-step dialogue pays a full round trip per command,
// as on a real link.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmo::bench {

class TDelayProxy {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  TDelayProxy(std::string targetHost, std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay);
  ~TDelayProxy();
  TDelayProxy(const TDelayProxy&) = delete;
  TDelayProxy& operator=(const TDelayProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  // Stops listening and cuts every connection still open.
  void Stop();

 private:
  class TLink;

  void AcceptLoop();

  const std::string targetHost_;
  const std::uint16_t targetPort_;
  const std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex linksMutex_;
  std::vector<std::unique_ptr<TLink>> links_;
  bool stopped_ = false;
};

}  // namespace pelmo::bench
