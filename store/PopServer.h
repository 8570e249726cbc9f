#pragma once
// The local POP3 server (RFC 1939): the user's mail client collects each
// account's filtered inbox from it. One listening address and port, one
// thread per connection.
//
// A session sees the inbox as it stood at login: message numbers stay fixed
// for the whole session, whatever the fetch cycle or the main window add or
// purge meanwhile. Deletions are the session's own until its QUIT, which
// carries them out (RFC 1939 §6 UPDATE state); a session that ends any other
// way deletes nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/PopServerSettings.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

class TIniFile;
class TTcpConnection;
class TTcpListener;

// What a login finds: the account's inbox and POP3 password.
struct TPopAccount {
  // Keeps the account, and so its inbox, alive for the session.
  std::shared_ptr<void> Keep;
  TTolvarMessageCollection* Inbox = nullptr;
  std::string Password;
  // The account's fetch (proxy mode), run on the session's thread.
  std::function<void()> Fetch;
};

// The server's view of its owner. Called from session threads, concurrently.
class TPopServerHost {
 public:
  virtual ~TPopServerHost() = default;
  // The first account whose login name is exactly loginName (case counts).
  virtual std::optional<TPopAccount> FindAccount(const std::string& loginName) = 0;
  // Appends a line to the status history.
  virtual void AddStatus(const std::string& text) = 0;
  // Whether a login first fetches the account's mail.
  virtual bool ProxyEnabled() const = 0;
};

class TPopServer {
 public:
  // RFC 1939 §3: the idle timer is at least 10 minutes.
  static constexpr int kIdleTimeoutMs = 10 * 60 * 1000;
  // The longest command line taken, its CR LF not counted. RFC 2449 §4 caps
  // commands at 255 octets; the room above that is for odd clients. A longer
  // line ends the session.
  static constexpr std::size_t kMaxCommandLength = 1000;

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
  class TSession;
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
