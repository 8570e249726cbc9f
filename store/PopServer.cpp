/*
 * Runs the local POP3 server: SwitchLocked opens a TTcpListener and starts one accept thread,
 * which gives each connection its own session thread in a TSessionSlot kept in sessions_. Finished
 * slots are joined when the next connection arrives; switching off wakes the listener, joins the
 * accept thread, then aborts and joins every remaining session.
 */
#include "store/PopServer.h"

#include "platform/IniFile.h"
#include "platform/UiHooks.h"
#include "protocol/Connection.h"
#include "protocol/TcpListener.h"
#include "store/LogLines.h"

namespace pelmo {

// Owned by sessions_ while its thread holds a raw pointer to it, so a slot is destroyed only after
// its thread is joined.
struct TPopServer::TSessionSlot {
  std::unique_ptr<TTcpConnection> Connection;
  std::thread Thread;
  std::atomic<bool> Finished{false};
};

TPopServer::TPopServer(TPopServerHost& host) : host_(host), greeting_("+OK Pelmo") {}

TPopServer::~TPopServer() {
  std::lock_guard lock(switchMutex_);
  SwitchLocked(false);
}

void TPopServer::Status(const std::string& text) { AddPopStatus(host_, text); }

TPopServerSettings TPopServer::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void TPopServer::SetSettings(const TPopServerSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_.LogConnections = settings.LogConnections;
    settings_.LogSuccessful = settings.LogSuccessful;
    settings_.LogFailed = settings.LogFailed;
    settings_.LogQuit = settings.LogQuit;
  }
  SetBindAddress(settings.BindAddress);
  SetPort(settings.Port);
}

void TPopServer::LoadSettings(const TIniFile& ini) {
  TPopServerSettings settings;
  settings.Load(ini);
  SetSettings(settings);
}

void TPopServer::SaveSettings(TIniFile& ini) const { Settings().Save(ini); }

void TPopServer::SetGreeting(const std::string& version) {
  std::lock_guard lock(mutex_);
  greeting_ = "+OK Pelmo (v" + version + ")";
}

std::string TPopServer::Greeting() const {
  std::lock_guard lock(mutex_);
  return greeting_;
}

void TPopServer::SetActive(bool value) {
  std::lock_guard lock(switchMutex_);
  SwitchLocked(value);
}

void TPopServer::SetBindAddress(const std::string& address) {
  std::lock_guard lock(switchMutex_);
  SetAddressAndPortLocked(address, Settings().Port);
}

void TPopServer::SetPort(std::uint16_t port) {
  std::lock_guard lock(switchMutex_);
  SetAddressAndPortLocked(Settings().BindAddress, port);
}

void TPopServer::SetAddressAndPortLocked(const std::string& address, std::uint16_t port) {
  const TPopServerSettings current = Settings();
  // The same address and port again is no change: an active server keeps running, e.g. after
  // SetSettings with the old values.
  if (address == current.BindAddress && port == current.Port) return;
  const bool wasActive = active_;
  // Switching off first closes the old listener; the server is switched back on only if it was
  // active, so an inactive server just takes the values.
  SwitchLocked(false);
  {
    std::lock_guard lock(mutex_);
    settings_.BindAddress = address;
    settings_.Port = port;
  }
  SwitchLocked(wasActive);
}

void TPopServer::SwitchLocked(bool value) {
  if (value == active_) return;
  const TPopServerSettings settings = Settings();
  const std::string where = settings.BindAddress + " port " + std::to_string(settings.Port);
  if (!value) {
    Status(StatusLine("POP3", "", "Server deactivated"));
    // Wake makes Accept return null and AcceptLoop end, so the join cannot hang; the listener is
    // destroyed only after its thread has stopped.
    listener_->Wake();
    acceptThread_.join();
    listener_.reset();
    EndAllSessions();
    listeningPort_ = 0;
    active_ = false;
    return;
  }

  Status(StatusLine("POP3", "", "Server activated on " + where));
  try {
    auto listener = std::make_unique<TTcpListener>();
    listener->Open(settings.BindAddress, settings.Port);
    listeningPort_ = listener->Port();
    // Set before the thread starts, since AcceptLoop reads listener_ at once.
    listener_ = std::move(listener);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    active_ = true;
  } catch (const std::exception& e) {
    listener_.reset();
    listeningPort_ = 0;
    ShowWarning("Unable to bind " + settings.BindAddress + " on port " + std::to_string(settings.Port) + "\r\n\r\n" +
                e.what());
    Status(StatusLine("POP3", "", "Server error on " + where + e.what()));
  }
}

void TPopServer::AcceptLoop() {
  while (auto connection = listener_->Accept()) {
    // Finished sessions are joined only here, when a connection comes in; between connections
    // their threads wait unjoined.
    ReapFinishedSessions();
    StartSession(std::move(connection));
  }
}

void TPopServer::StartSession(std::unique_ptr<TTcpConnection> connection) {
  auto slot = std::make_unique<TSessionSlot>();
  slot->Connection = std::move(connection);
  TSessionSlot* raw = slot.get();
  // Held from starting the thread until the slot is in sessions_, so EndAllSessions cannot swap
  // the list out in between and miss this session.
  std::lock_guard lock(sessionsMutex_);
  try {
    raw->Thread = std::thread([this, raw] { RunSession(*raw); });
  } catch (const std::exception& e) {
    // No thread to be had: this client is turned away, the server goes on.
    Status(StatusLine("POP3", "", std::string("Exception: ") + e.what()));
    return;
  }
  sessions_.push_back(std::move(slot));
}

void TPopServer::RunSession(TSessionSlot& slot) {
  TTcpConnection& connection = *slot.Connection;
  connection.SetTimeout(idleTimeoutMs_);
  try {
    TPopServerSession session(connection, host_, [this] { return Settings(); });
    session.Run(Greeting(), connection.PeerAddress());
  } catch (const std::exception& e) {
    // Run throws nothing; only setting the session up can (out of memory).
    Status(StatusLine("POP3", "", std::string("Exception: ") + e.what()));
  }
  connection.Close();
  // The last write to the slot; after it the thread only returns, so the join in
  // ReapFinishedSessions does not wait long.
  slot.Finished = true;
}

void TPopServer::ReapFinishedSessions() {
  std::lock_guard lock(sessionsMutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if ((*it)->Finished) {
      (*it)->Thread.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void TPopServer::EndAllSessions() {
  std::list<std::unique_ptr<TSessionSlot>> sessions;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions.swap(sessions_);
  }
  // Every session is aborted before any is joined, so each blocked one ends at once rather than
  // one idle timeout after another.
  for (auto& slot : sessions) slot->Connection->Abort();
  for (auto& slot : sessions) slot->Thread.join();
}

}  // namespace pelmo
