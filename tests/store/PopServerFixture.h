#pragma once
// What the POP3 server tests share: a host with accounts whose inboxes live
// in a temporary folder, a plain socket client that sees every byte the
// server sends, and a fixture with a server listening on a free port of
// 127.0.0.1.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "store/PopServer.h"
#include "store/TolvarMessageCollection.h"
#include "support/TestSupport.h"

namespace pelmo::test {

// A message file as the store writes it: CR LF lines, the body dot-stuffed,
// the "." line at the end. Body lines are given unstuffed.
inline std::string StoredMessage(const std::string& subject, const std::vector<std::string>& body = {"Hello."}) {
  std::string out = "From: sender@example.org\r\nTo: user@example.org\r\nSubject: " + subject + "\r\n\r\n";
  for (const auto& line : body) out += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
  return out + ".\r\n";
}

// What a client keeps of a stored message: the terminator gone and one dot
// taken from each stuffed line (RFC 1939 §3).
inline std::string Unstuffed(const std::string& stored) {
  std::string out;
  std::size_t at = 0;
  while (at < stored.size()) {
    std::size_t end = stored.find("\r\n", at);
    end = end == std::string::npos ? stored.size() : end + 2;
    std::string_view line(stored.data() + at, end - at);
    at = end;
    if (line == ".\r\n" && at == stored.size()) break;
    if (line.size() >= 2 && line[0] == '.') line.remove_prefix(1);
    out += line;
  }
  return out;
}

class TFakePopHost : public TPopServerHost {
 public:
  struct TAccount {
    std::string Login;
    std::string Password;
    std::shared_ptr<TTolvarMessageCollection> Inbox;
    std::function<void()> Fetch;
  };

  // Adds an account whose inbox folder (under `root`) holds these files,
  // named 00001.msg, 00002.msg, ... in this order.
  TTolvarMessageCollection& AddAccount(const std::string& root, const std::string& login,
                                       const std::string& password, const std::vector<std::string>& files = {}) {
    const std::string folder = root + "account" + std::to_string(accounts_.size()) + "/inbox/";
    ForceDirectories(folder);
    for (std::size_t i = 0; i < files.size(); ++i) WriteAll(folder + MessageFileName(static_cast<int>(i)), files[i]);
    auto account = std::make_shared<TAccount>();
    account->Login = login;
    account->Password = password;
    account->Inbox = std::make_shared<TTolvarMessageCollection>(folder);
    std::lock_guard lock(mutex_);
    accounts_.push_back(account);
    return *account->Inbox;
  }
  void SetFetch(std::size_t account, std::function<void()> fetch) {
    std::lock_guard lock(mutex_);
    accounts_.at(account)->Fetch = std::move(fetch);
  }

  std::optional<TPopAccount> FindAccount(const std::string& loginName) override {
    std::lock_guard lock(mutex_);
    for (const auto& account : accounts_) {
      if (account->Login != loginName) continue;
      TPopAccount found;
      found.Keep = account;
      found.Inbox = account->Inbox.get();
      found.Password = account->Password;
      found.Fetch = account->Fetch;
      return found;
    }
    return std::nullopt;
  }

  void AddStatus(const std::string& text) override {
    std::lock_guard lock(mutex_);
    status_.push_back(text);
    changed_.notify_all();
  }
  bool ProxyEnabled() const override { return Proxy; }

  std::vector<std::string> Status() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void ClearStatus() {
    std::lock_guard lock(mutex_);
    status_.clear();
  }
  // Waits (generously) until a status line satisfies `match`; returns it,
  // or "" when none came.
  std::string WaitForStatus(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& line : status_) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitForStatusLine(const std::string& line) {
    return !WaitForStatus([&](const std::string& l) { return l == line; }).empty();
  }

  std::atomic<bool> Proxy{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<TAccount>> accounts_;
  std::vector<std::string> status_;
};

// Alice's inbox (password "secret") of the session and server tests: a plain
// message, one with dot lines to stuff and one with two body lines.
struct TSampleInbox {
  void AddSampleInbox(TFakePopHost& host, const std::string& root) {
    messages = {StoredMessage("one"), StoredMessage("two", {"a", ".dotted", "..", "b"}),
                StoredMessage("three", {"x", "y"})};
    inbox = &host.AddAccount(root, "alice", "secret", messages);
  }
  // The bytes of all three, as STAT and LIST count them.
  std::string Total() const {
    std::size_t total = 0;
    for (const auto& m : messages) total += m.size();
    return std::to_string(total);
  }

  std::vector<std::string> messages;
  TTolvarMessageCollection* inbox = nullptr;
};

// A POP3 client on a bare socket, so that the tests see the server's bytes
// exactly. Every read gives up after 30 s (a fault, never an expected wait).
class TRawClient {
 public:
  explicit TRawClient(std::uint16_t port, const std::string& address = "127.0.0.1") {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(error));
    }
  }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One line, its CR LF included; "" when the server closed first.
  std::string RawLine() {
    for (;;) {
      const std::size_t lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf + 1);
        buffer_.erase(0, lf + 1);
        return line;
      }
      if (!Fill()) {
        std::string rest;
        rest.swap(buffer_);
        return rest;
      }
    }
  }
  // One reply line without its CR LF; fails the test when it did not end in
  // CR LF.
  std::string Line() {
    std::string line = RawLine();
    EXPECT_TRUE(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) << "line end of " << line;
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    return line;
  }
  std::string Command(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Line();
  }
  // The rest of a multi-line reply, through its ".\r\n" line, as sent.
  std::string MultiLine() {
    std::string out;
    for (;;) {
      const std::string line = RawLine();
      if (line.empty()) throw std::runtime_error("connection closed inside a multi-line reply");
      out += line;
      if (line == ".\r\n") return out;
    }
  }
  // Exactly n more bytes.
  std::string Bytes(std::size_t n) {
    while (buffer_.size() < n) {
      if (!Fill()) throw std::runtime_error("connection closed early");
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // Logs in, expecting success.
  void Login(const std::string& user, const std::string& password) {
    EXPECT_EQ(Command("USER " + user), "+OK Password required");
    EXPECT_EQ(Command("PASS " + password), "+OK Login OK");
  }
  // Whether the server closed the connection (waiting for it), with no
  // further bytes before.
  bool ClosedByServer() {
    if (!buffer_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return false;
      throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

// A server on a free port of 127.0.0.1, switched on.
class PopServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetPort(0);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    port = server.ListeningPort();
    ASSERT_NE(port, 0);
    host.ClearStatus();
  }
  std::unique_ptr<TRawClient> Connect() {
    auto client = std::make_unique<TRawClient>(port);
    EXPECT_EQ(client->Line(), server.Greeting());
    return client;
  }

  TempDir dir;
  TFakePopHost host;
  TPopServer server{host};
  std::uint16_t port = 0;
};

}  // namespace pelmo::test
