#pragma once
// One client's conversation with the local POP3 server (RFC 1939) over any
// line stream: the greeting, then one command after another until QUIT or
// until the stream fails. It knows nothing of sockets or threads: TPopServer
// runs one on each connection it accepts, and a test can run one on a
// scripted stream.
//
// A session sees the inbox as it stood at login: message numbers stay fixed
// for the whole session, whatever the fetch cycle or the main window add or
// purge meanwhile. Deletions are the session's own until its QUIT, which
// carries them out (RFC 1939 §6 UPDATE state); a session that ends any other
// way deletes nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Connection.h"
#include "store/LogLines.h"
#include "store/PopServerSettings.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {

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

// Appends a line to the host's status history; a history that cannot take
// it must not end a session or stop the server, so nothing is thrown.
void AddPopStatus(TPopServerHost& host, const std::string& text) noexcept;

// RFC 1939 §3 and §4: where a session stands. UPDATE has no state of its
// own: it is the work of a QUIT after login, done before the reply.
enum class TPopSessionState {
  Authorization,  // greeted; USER or PASS (PASS alone tries the empty name)
  PasswordWanted, // USER given; PASS logs in, USER names another account
  Transaction,    // logged in: the inbox's messages can be read and marked
  Closed,         // QUIT answered, or the stream failed: nothing more is read
};

class TPopServerSession {
 public:
  // The longest command line taken, its CR LF not counted. RFC 2449 §4 caps
  // commands at 255 octets; the room above that is for odd clients. A longer
  // line is refused with "-ERR Command line too long" and ends the session.
  static constexpr std::size_t kMaxCommandLength = 1000;

  // The server's settings as they stand at each moment: a logging switch
  // changed while the session runs applies to its next status line.
  using TSettingsSource = std::function<TPopServerSettings()>;

  // The host must outlive the session.
  TPopServerSession(TLineStream& stream, TPopServerHost& host, TSettingsSource settings);
  TPopServerSession(const TPopServerSession&) = delete;
  TPopServerSession& operator=(const TPopServerSession&) = delete;

  // Sends the greeting (after the status line "Connection from" +
  // clientAddress, when that is logged) and serves the client until QUIT
  // or until the stream fails, then closes the stream. Never throws: a
  // failure becomes the status line "\tPOP3\t\tException: " + its text,
  // except that a client that closed or a stream that was aborted (the
  // server stopping) ends the session quietly.
  void Run(const std::string& greeting, const std::string& clientAddress);

  TPopSessionState State() const { return state_; }
  // The name given with USER ("" before that): the status lines carry it.
  const std::string& UserName() const { return userName_; }

 private:
  // A command's arguments, checked by the command table before its handler
  // runs (RFC 1939 §3: blank-separated words after the command word).
  struct TArguments {
    std::string_view Word;    // the first word, "" when there is none
    std::uint64_t Number = 0; // a message number, checked against the view
    TMessageItemPtr Item;     // that message
    std::uint64_t Count = 0;  // the second number of TOP
  };
  struct TCommand;
  static const TCommand* FindCommand(std::string_view word);

  void Serve();
  void Handle(const std::string& line);
  void Reply(std::string_view text) { stream_.WriteLine(text); }
  void Status(const std::string& text) { AddPopStatus(host_, text); }
  void UserStatus(const std::string& event) { Status(StatusLine("POP3", userName_, event)); }

  void User(const TArguments& args);
  void Pass(const TArguments& args);
  void Apop(const TArguments& args);
  void Noop(const TArguments& args);
  void Quit(const TArguments& args);
  void Stat(const TArguments& args);
  void List(const TArguments& args);
  void Retr(const TArguments& args);
  void Top(const TArguments& args);
  void Dele(const TArguments& args);
  void Rset(const TArguments& args);
  void Uidl(const TArguments& args);

  void TakeView();
  // The session's message with that number, or null when the number names
  // none or the message has left the folder since login.
  TMessageItemPtr Find(std::string_view word, std::uint64_t& number) const;

  TLineStream& stream_;
  TPopServerHost& host_;
  TSettingsSource settings_;
  TPopSessionState state_ = TPopSessionState::Authorization;
  std::string userName_;
  TPopAccount account_;
  // The inbox as it stood at login: message n is view_[n - 1] for the whole
  // session, with its size then, and the session's own deletion mark.
  std::vector<TMessageItemPtr> view_;
  std::vector<std::int64_t> sizes_;
  std::vector<bool> deleted_;
};

}  // namespace pelmo
