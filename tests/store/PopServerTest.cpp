// The local POP3 server against a socket client: sessions side by side,
// over-long lines, floods, idle and stuck clients, proxy mode, logging, and
// switching on and off. What one session answers to each command is in
// PopSessionTest.cpp.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/IniFile.h"
#include "platform/UiHooks.h"
#include "protocol/TcpListener.h"
#include "store/PopServer.h"
#include "store/PopServerFixture.h"

namespace pelmo {
namespace {

using test::PopServerFixture;
using test::ReadAll;
using test::StoredMessage;
using test::TRawClient;

// The rfind call with position 0 can only match at index 0, so this is a prefix test that never
// scans the rest of the string; an empty prefix always matches.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Alice's sample inbox is the first account the host gets, which is why the proxy test can pass
// index 0 to SetFetch.
class PopServerTest : public PopServerFixture, public test::TSampleInbox {
 protected:
  void SetUp() override {
    // The base SetUp starts the server and clears the status lines before alice is added; that is
    // still in time, because FindAccount looks accounts up only when a client sends PASS.
    PopServerFixture::SetUp();
    AddSampleInbox(host, dir.Path());
  }
};

TEST_F(PopServerTest, TheGreetingCarriesTheVersionAndQuitClosesTheConnection) {
  // SetGreeting takes only the version; Greeting() wraps it, and Connect() compares the client's
  // first line against that wrapped text.
  server.SetGreeting("1.2.3.4");
  EXPECT_EQ(server.Greeting(), "+OK Pelmo (v1.2.3.4)");
  auto client = Connect();
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  // ClosedByServer blocks on recv, so this passes only once the server really closes after its
  // QUIT reply, with nothing sent after it.
  EXPECT_TRUE(client->ClosedByServer());
}

TEST_F(PopServerTest, LoggingSwitchesSilenceTheirLinesButNotUnknownNames) {
  TPopServerSettings settings = server.Settings();
  // With all four switches off, a wrong password for a known name, the login, the connection and
  // the quit must add no lines; only the unknown name and the deletion are still recorded.
  settings.LogConnections = settings.LogSuccessful = settings.LogFailed = settings.LogQuit = false;
  server.SetSettings(settings);
  auto client = Connect();
  // USER accepts any name, known or not; the failure is given only at PASS.
  EXPECT_EQ(client->Command("USER nobody"), "+OK Password required");
  EXPECT_EQ(client->Command("PASS x"), "-ERR Login failed");
  EXPECT_EQ(client->Command("USER alice"), "+OK Password required");
  EXPECT_EQ(client->Command("PASS wrong"), "-ERR Login failed");
  EXPECT_EQ(client->Command("PASS secret"), "+OK Login OK");
  EXPECT_EQ(client->Command("DELE 1"), "+OK");
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\tnobody\tNo such account name",
                                                     "\tPOP3\talice\tDeleted message 1"}));
}

TEST_F(PopServerTest, MarksAreTheSessionsOwnUntilItsQuit) {
  // A dropped session deletes nothing and leaves no mark behind.
  {
    // This client leaves its scope without QUIT, so its destructor only closes the socket.
    auto dropped = Connect();
    dropped->Login("alice", "secret");
    EXPECT_EQ(dropped->Command("DELE 1"), "+OK");
    EXPECT_EQ(dropped->Command("DELE 3"), "+OK");
  }
  // A second session quitting meanwhile does not carry out the first's marks.
  auto a = Connect();
  auto b = Connect();
  a->Login("alice", "secret");
  b->Login("alice", "secret");
  EXPECT_EQ(a->Command("DELE 2"), "+OK");
  EXPECT_EQ(b->Command("QUIT"), "+OK Closing communication channel");
  // Still three messages after b's QUIT, so b carried out none of a's marks.
  EXPECT_EQ(inbox->Count(), 3);
  // RSET forgets the marks; only what is marked after it goes.
  EXPECT_EQ(a->Command("DELE 1"), "+OK");
  EXPECT_EQ(a->Command("RSET"), "+OK Reset");
  EXPECT_EQ(a->Command("DELE 3"), "+OK");
  EXPECT_EQ(a->Command("QUIT"), "+OK Closing communication channel");
  // Only the third message went: the first two keep their files and file names, and no item in the
  // shared collection is left marked by the dropped session's DELE 1 and DELE 3.
  ASSERT_EQ(inbox->Count(), 2);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[0]);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00002.msg"), messages[1]);
  for (const auto& item : inbox->Snapshot()) EXPECT_FALSE(item->Deleted);
}

TEST_F(PopServerTest, ACommandLineOverTheLimitEndsOnlyItsSession) {
  auto other = Connect();
  other->Login("alice", "secret");
  struct TCase {
    const char* name;
    std::string line;
    bool refused;
  };
  const std::string noop = "NOOP ";
  // Each line's text before CR LF is built to a set length: "NOOP " plus filler to exactly
  // kMaxCommandLength bytes, then one byte more. The third case has no LF at all, so the server
  // must refuse it rather than wait for a line end.
  const TCase cases[] = {
      {"at the limit", noop + std::string(TPopServer::kMaxCommandLength - noop.size(), 'x') + "\r\n", false},
      {"one byte over", noop + std::string(TPopServer::kMaxCommandLength + 1 - noop.size(), 'x') + "\r\n", true},
      {"no line end at all", std::string(5000, 'x'), true},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that WaitForStatus cannot match the exception line left by an
    // earlier case.
    host.ClearStatus();
    auto client = Connect();
    client->Send(c.line);
    if (!c.refused) {
      EXPECT_EQ(client->Line(), "+OK NOOP") << c.name;
      continue;
    }
    EXPECT_EQ(client->Line(), "-ERR Command line too long") << c.name;
    EXPECT_TRUE(client->ClosedByServer()) << c.name;
    EXPECT_NE(host.WaitForStatus([](const std::string& l) {
      return StartsWith(l, "\tPOP3\t\tException: Line from 127.0.0.1:") && l.find("longer than 1000 bytes") != std::string::npos;
    }),
              "")
        << c.name;
  }
  // The session opened before the refused ones still answers, so a refusal closes only the
  // offending connection.
  EXPECT_EQ(other->Command("STAT"), "+OK 3 " + Total());
}

TEST_F(PopServerTest, AFloodOfCommandsIsAnsweredInOrder) {
  auto client = Connect();
  client->Login("alice", "secret");
  // Twenty thousand commands in one go are answered in order.
  const int flood = 20000;
  std::string commands;
  // Even indices send STAT and odd ones NOOP, so reply i must match that same alternation.
  for (int i = 0; i < flood; ++i) commands += i % 2 ? "NOOP\r\n" : "STAT\r\n";
  // Sending from another thread lets this thread read replies while the commands are still going
  // out; if one thread sent all of them first, neither side might read while both buffers were
  // full.
  std::thread sender([&] { client->Send(commands); });
  int answered = 0;
  for (int i = 0; i < flood; ++i) answered += client->Line() == (i % 2 ? "+OK NOOP" : "+OK 3 " + Total());
  sender.join();
  EXPECT_EQ(answered, flood);
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
}

TEST_F(PopServerTest, AnIdleClientIsClosedAndItsMarksAreDropped) {
  // Set before Connect, so the new session gets the 300 ms limit that the expected status text
  // names.
  server.SetIdleTimeoutMs(300);
  auto client = Connect();
  client->Login("alice", "secret");
  EXPECT_EQ(client->Command("DELE 1"), "+OK");
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_NE(host.WaitForStatus([](const std::string& l) {
    return StartsWith(l, "\tPOP3\t\tException: Read from 127.0.0.1:") && l.find("timed out after 300 ms") != std::string::npos;
  }),
            "");
  // The idle close came before any QUIT, so the DELE mark is dropped and all three messages
  // remain.
  EXPECT_EQ(inbox->Count(), 3);
}

TEST_F(PopServerTest, AClientThatDoesNotReadEndsOnlyItsOwnSession) {
  // The one message has 20000 body lines of 70 bytes each, so each RETR reply is far larger than a
  // socket buffer.
  host.AddAccount(dir.Path(), "big", "pw", {StoredMessage("big", std::vector<std::string>(20000, std::string(70, 'z')))});
  server.SetIdleTimeoutMs(500);
  auto greedy = Connect();
  greedy->Login("big", "pw");
  // Ask for the big message over and over and read nothing, until the
  // socket takes no more.
  const int fd = greedy->Fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string retr;
  while (retr.size() < 64 * 1024) retr += "RETR 1\r\n";
  int stuck = 0;
  // In non-blocking mode a full socket makes send fail at once instead of blocking. Only failed
  // sends are counted, each followed by a 20 ms pause, so the loop ends after 50 refusals.
  while (stuck < 50) {
    if (::send(fd, retr.data(), retr.size(), MSG_NOSIGNAL) < 0) {
      ++stuck;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The server's blocked write has to give up with a "Write to" exception rather than hang that
  // session.
  EXPECT_NE(host.WaitForStatus([](const std::string& l) {
    return StartsWith(l, "\tPOP3\t\tException: Write to 127.0.0.1:");
  }),
            "");
  // The default timeout is restored so that the next session is not cut off by the 500 ms limit.
  server.SetIdleTimeoutMs(TPopServer::kIdleTimeoutMs);
  auto other = Connect();
  other->Login("alice", "secret");
  EXPECT_EQ(other->Command("STAT"), "+OK 3 " + Total());
}

TEST_F(PopServerTest, ProxyModeFetchesBeforeTheLoginReply) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::thread::id fetchThread;
  // The callback adds a message, reports that it has started, and then blocks until the test sets
  // release, so the test can look at the socket while the fetch is still in progress.
  host.SetFetch(0, [&] {
    fetchThread = std::this_thread::get_id();
    TMailMessage fresh;
    fresh.Parse("From: new@example.org\r\nSubject: fresh\r\n\r\nfresh\r\n");
    inbox->AddMessage(fresh, "");
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });

  // Proxy mode off: no fetch.
  auto plain = Connect();
  plain->Login("alice", "secret");
  EXPECT_EQ(plain->Command("STAT"), "+OK 3 " + Total());
  // A default thread id shows the callback never ran while Proxy was false.
  EXPECT_EQ(fetchThread, std::thread::id());

  host.Proxy = true;
  auto client = Connect();
  EXPECT_EQ(client->Command("USER alice"), "+OK Password required");
  client->Send("PASS secret\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // The fetch is still running: no reply may have been sent yet.
  pollfd p{client->Fd(), POLLIN, 0};
  // A poll result of 0 means nothing became readable in 200 ms, so the PASS reply waits on the
  // blocked fetch.
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(client->Line(), "+OK Login OK");
  // The fetch ran on a server thread, not on the test's thread.
  EXPECT_NE(fetchThread, std::this_thread::get_id());
  // The view was taken after the fetch: the fresh message is number 4.
  EXPECT_EQ(client->Command("STAT").substr(0, 6), "+OK 4 ");
  // TOP's first line is a bare "+OK"; the header follows in the multi-line part that MultiLine
  // reads.
  EXPECT_EQ(client->Command("TOP 4 0"), "+OK");
  EXPECT_NE(client->MultiLine().find("Subject: fresh"), std::string::npos);

  // A fetch that fails is recorded; the inbox is served all the same.
  host.SetFetch(0, [] { throw std::runtime_error("remote server down"); });
  auto failing = Connect();
  failing->Login("alice", "secret");
  EXPECT_TRUE(host.WaitForStatusLine("\tPOP3\t\tException: remote server down"));
}

// These tests make their own servers. SetUp sends UI warnings into the warnings vector under the
// mutex, and TearDown installs empty hooks again so later tests cannot reach this fixture's
// members.
class PopServerSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TUiHooks hooks;
    hooks.ShowWarning = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      warnings.push_back(text);
    };
    SetUiHooks(hooks);
  }
  void TearDown() override { SetUiHooks(TUiHooks()); }
  // A port that nothing listens on just now.
  static std::uint16_t FreePort() {
    TTcpListener probe;
    // Port 0 lets the system choose a port; the probe closes when it leaves scope, so the port is
    // only free at that moment, not reserved.
    probe.Open("127.0.0.1", 0);
    return probe.Port();
  }

  test::TempDir dir;
  test::TFakePopHost host;
  std::mutex mutex;
  std::vector<std::string> warnings;
};

TEST_F(PopServerSwitchTest, ChangingThePortOfAnActiveServerRestartsItThere) {
  TPopServer server(host);
  server.SetPort(FreePort());
  EXPECT_TRUE(host.Status().empty());  // an inactive server just takes the value
  server.SetActive(true);
  server.SetActive(true);  // already on: nothing
  const std::uint16_t first = server.ListeningPort();
  const std::uint16_t second = FreePort();
  server.SetPort(first);  // unchanged: nothing
  server.SetPort(second);
  // Exactly three lines: the repeated SetActive and the SetPort with the unchanged value added
  // none, while the real port change gives one stop and one start.
  EXPECT_EQ(host.Status(), (std::vector<std::string>{
                               "\tPOP3\t\tServer activated on 127.0.0.1 port " + std::to_string(first),
                               "\tPOP3\t\tServer deactivated",
                               "\tPOP3\t\tServer activated on 127.0.0.1 port " + std::to_string(second)}));
  EXPECT_EQ(server.ListeningPort(), second);
  TRawClient client(second);
  // No version was set, so the greeting is the plain form.
  EXPECT_EQ(client.Line(), "+OK Pelmo");
  // Nothing listens on the old port any more, so connect fails and the constructor throws.
  EXPECT_THROW(TRawClient stale(first), std::runtime_error);
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(host.Status().back(), "\tPOP3\t\tServer deactivated");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(PopServerSwitchTest, SettingsComeFromAndGoToTheOptionsFile) {
  TPopServer server(host);
  const std::string first = std::to_string(FreePort());
  server.SetPort(static_cast<std::uint16_t>(std::stoi(first)));
  server.SetActive(true);
  // Cleared so that the status holds only what LoadSettings causes.
  host.ClearStatus();
  const std::uint16_t port = FreePort();
  // The file sets connections and quit to 0 and leaves out successful and failed; the checks below
  // show that keys left out keep their true default.
  const TIniFile in = TIniFile::FromText("[status]\r\nconnections=0\r\nquit=0\r\n[bind]\r\nipaddress=::1\r\nport=" +
                                         std::to_string(port) + "\r\n");
  server.LoadSettings(in);
  const TPopServerSettings s = server.Settings();
  EXPECT_FALSE(s.LogConnections);
  EXPECT_TRUE(s.LogSuccessful);
  EXPECT_TRUE(s.LogFailed);
  EXPECT_FALSE(s.LogQuit);
  EXPECT_EQ(s.BindAddress, "::1");
  EXPECT_EQ(s.Port, port);
  TIniFile out = TIniFile::FromText("");
  server.SaveSettings(out);
  EXPECT_EQ(out.ReadString("bind", "ipaddress", ""), "::1");
  EXPECT_EQ(out.ReadInteger("bind", "port", 0), port);
  EXPECT_FALSE(out.ReadBool("status", "connections", true));
  EXPECT_TRUE(out.ReadBool("status", "successful", false));
  // The address and the port each restart the server.
  if (!server.Active()) GTEST_SKIP() << "no IPv6 loopback here: " << host.Status().back();
  // The address and the port each restart the server, address first: the first restart is on ::1
  // with the old port, the second with the new one.
  EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\t\tServer deactivated",
                                                     "\tPOP3\t\tServer activated on ::1 port " + first,
                                                     "\tPOP3\t\tServer deactivated",
                                                     "\tPOP3\t\tServer activated on ::1 port " + std::to_string(port)}));
  TRawClient client(port, "::1");
  EXPECT_EQ(client.Line(), "+OK Pelmo");
}

TEST_F(PopServerSwitchTest, APortInUseGivesAWarningAndAStatusLine) {
  TTcpListener squatter;
  squatter.Open("127.0.0.1", 0);
  const std::string port = std::to_string(squatter.Port());
  TPopServer server(host);
  server.SetPort(squatter.Port());
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  // A server whose bind failed reports port 0.
  EXPECT_EQ(server.ListeningPort(), 0);
  EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\t\tServer activated on 127.0.0.1 port " + port,
                                                     "\tPOP3\t\tServer error on 127.0.0.1 port " + port +
                                                         "Address already in use"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"Unable to bind 127.0.0.1 on port " + port +
                                               "\r\n\r\nAddress already in use"});
  // An address that is not this machine's fails the same way.
  warnings.clear();
  // Set on the now inactive server; the SetActive after it makes the new bind attempt.
  server.SetBindAddress("192.0.2.1");
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  ASSERT_EQ(warnings.size(), 1u);
  // Only the prefix is checked, because the system error text after the CR LF pair may differ
  // between machines.
  EXPECT_TRUE(StartsWith(warnings[0], "Unable to bind 192.0.2.1 on port " + port + "\r\n\r\n")) << warnings[0];
}

TEST_F(PopServerSwitchTest, StoppingOrDestroyingTheServerEndsItsSessions) {
  auto& inbox = host.AddAccount(dir.Path(), "alice", "secret", {StoredMessage("one"), StoredMessage("two")});
  auto server = std::make_unique<TPopServer>(host);
  server->SetPort(0);
  server->SetActive(true);
  const std::uint16_t port = server->ListeningPort();
  std::vector<std::unique_ptr<TRawClient>> clients;
  // Three clients in different states: the first will log in and mark a message, the second stops
  // halfway through its login, and the third only takes the greeting.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TRawClient>(port));
    EXPECT_EQ(clients.back()->Line(), "+OK Pelmo");
  }
  clients[0]->Login("alice", "secret");
  EXPECT_EQ(clients[0]->Command("DELE 1"), "+OK");
  EXPECT_EQ(clients[1]->Command("USER alice"), "+OK Password required");
  server->SetActive(false);
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
  // The first message's file is gone, but the mark from the stopped session is not carried out, so
  // both messages remain.
  EXPECT_EQ(inbox.Count(), 2);  // the stopped session's mark was dropped

  server->SetActive(true);
  TRawClient last(server->ListeningPort());
  EXPECT_EQ(last.Line(), "+OK Pelmo");
  last.Login("alice", "secret");
  // Destroying the server, without SetActive(false), also closes the live session and records the
  // deactivation.
  server.reset();
  EXPECT_TRUE(last.ClosedByServer());
  EXPECT_EQ(host.Status().back(), "\tPOP3\t\tServer deactivated");
}

}  // namespace
}  // namespace pelmo
