#pragma once
// The local POP3 server (RFC 1939): the user's mail client collects each
// account's filtered inbox from it. One listening address and port, one
// thread per connection, each running a TPopServerSession on it (the
// conversation itself, and the view of the inbox it serves).

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/PopServerSettings.h"
#include "store/PopServerSession.h"

namespace pelmo {

class TIniFile;
class TTcpConnection;
class TTcpListener;

class TPopServer {
 public:
  // RFC 1939 §3: the idle timer is at least 10 minutes.
  static constexpr int kIdleTimeoutMs = 10 * 60 * 1000;
  // The longest command line a session takes.
  static constexpr std::size_t kMaxCommandLength = TPopServerSession::kMaxCommandLength;

  // Inactive, with the default settings and greeting. The host must outlive
  // the server: the sessions call it until the server has ended them.
  explicit TPopServer(TPopServerHost& host);
  // Deactivates (with its status line) and ends every session.
  ~TPopServer();
  TPopServer(const TPopServer&) = delete;
  TPopServer& operator=(const TPopServer&) = delete;

  bool Active() const { return active_; }
  // Starts or stops listening, with the status lines "Server activated on
  // ..." / "Server deactivated". A listener that cannot be opened gives a
  // warning (ShowWarning) and "Server error on ..."; the server stays off.
  // Stopping ends every session; their deletions are not carried out.
  void SetActive(bool value);
  // A changed value restarts an active server on it.
  void SetBindAddress(const std::string& address);
  void SetPort(std::uint16_t port);

  // A copy of the current settings.
  TPopServerSettings Settings() const;
  // Takes the logging switches at once, and the address and port through
  // SetBindAddress and SetPort.
  void SetSettings(const TPopServerSettings& settings);
  // Sections "status" and "bind" of the global options file.
  void LoadSettings(const TIniFile& ini);
  void SaveSettings(TIniFile& ini) const;

  // The first line a client sees: "+OK Pelmo (v" + version + ")".
  void SetGreeting(const std::string& version);
  std::string Greeting() const;

  // The port listened on (the one the system picked for port 0); 0 while
  // inactive.
  std::uint16_t ListeningPort() const { return listeningPort_; }
  // How long a session waits for a command, or for the client to take a
  // reply, before it ends (ms). For tests; later sessions only.
  void SetIdleTimeoutMs(int ms) { idleTimeoutMs_ = ms > 0 ? ms : kIdleTimeoutMs; }

 private:
  struct TSessionSlot;

  void SwitchLocked(bool value);
  void SetAddressAndPortLocked(const std::string& address, std::uint16_t port);
  void AcceptLoop();
  void StartSession(std::unique_ptr<TTcpConnection> connection);
  void RunSession(TSessionSlot& slot);
  void ReapFinishedSessions();
  void EndAllSessions();
  void Status(const std::string& text);

  TPopServerHost& host_;

  // Guards settings_ and greeting_, which the sessions read.
  mutable std::mutex mutex_;
  TPopServerSettings settings_;
  std::string greeting_;

  // Serialises switching on and off, so that a restart is one step.
  std::mutex switchMutex_;
  std::atomic<bool> active_{false};
  std::atomic<std::uint16_t> listeningPort_{0};
  std::atomic<int> idleTimeoutMs_{kIdleTimeoutMs};
  std::unique_ptr<TTcpListener> listener_;
  std::thread acceptThread_;

  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<TSessionSlot>> sessions_;
};

}  // namespace pelmo
