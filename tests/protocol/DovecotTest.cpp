// TPop3Client against a real POP3 server: the Dovecot that
// scripts/with-test-servers.sh starts (tests/servers/dovecot.sh). Skipped
// when PELMO_DOVECOT_ENV does not name that server's env file (failed under
// CI=true or PELMO_REQUIRE_PEERS=1).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/Pop3Client.h"
#include "support/ScriptedStream.h"
#include "support/TestServerEnv.h"
#include "support/TestSupport.h"

namespace pelmo {
namespace {

struct TServer {
  std::string Host;
  std::uint16_t Port = 0;
  std::string User;
  std::string Pass;
  std::string Maildir;
};

// A logged-in session; QUIT when the test says so, else just dropped.
struct TSession {
  explicit TSession(const TServer& server) : client(connection) {
    connection.SetTimeout(30000);
    connection.Connect(server.Host, server.Port, 30000);
    client.Connect();
    client.Login(server.User, server.Pass);
  }
  TTcpConnection connection;
  TPop3Client client;
};

// What a POP3 server owes for a stored message: every line ended by CR LF
// (a file's LF-only ends converted, a missing last line end added).
std::string OnTheWire(const std::string& file) {
  std::string out;
  out.reserve(file.size() + file.size() / 16);
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) out += '\r';
    out += file[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

std::string HeaderOf(const std::string& wire) { return wire.substr(0, wire.find("\r\n\r\n") + 4); }

class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto env = test::TTestServerEnv::Load();
    PELMO_REQUIRE_PEER(!env.Path().empty(),
                       "PELMO_DOVECOT_ENV is not set; run the tests through scripts/with-test-servers.sh "
                       "to check the POP3 client against Dovecot");
    for (const char* key : {"HOST", "PORT", "USER", "PASS", "MAILDIR"}) {
      ASSERT_FALSE(env.Value(key).empty()) << key << " missing in " << env.Path();
    }
    ASSERT_NE(env.Port(), 0) << "PORT is no port number in " << env.Path();
    server_.Host = env.Host();
    server_.Port = env.Port();
    server_.User = env.User();
    server_.Pass = env.Pass();
    server_.Maildir = env.Maildir();
  }

  void EmptyMailbox() {
    TSession session(server_);
    const auto count = session.client.Stat().Count;
    for (std::uint64_t n = 1; n <= count; ++n) session.client.Dele(n);
    session.client.Quit();
  }

  // Maildir delivery: written under tmp/, then renamed into new/. Returns
  // the file's unique base name.
  std::string Deliver(const std::string& bytes) {
    static std::atomic<int> counter{0};
    const std::string name = std::to_string(::time(nullptr)) + ".P" + std::to_string(::getpid()) + "Q" +
                             std::to_string(++counter) + ".pelmo-dovecot-test";
    const std::string tmp = server_.Maildir + "/tmp/" + name;
    test::WriteAll(tmp, bytes);
    // Running as root: hand the file to the mailbox's owner, as a delivery
    // agent would.
    struct stat dir {};
    if (::geteuid() == 0 && ::stat(server_.Maildir.c_str(), &dir) == 0) {
      EXPECT_EQ(::chown(tmp.c_str(), dir.st_uid, dir.st_gid), 0);
    }
    EXPECT_EQ(std::rename(tmp.c_str(), (server_.Maildir + "/new/" + name).c_str()), 0);
    return name;
  }

  // Whether the message file is still in new/ or cur/ (where a server moves
  // it and adds ":2,<flags>" to its name).
  bool InMaildir(const std::string& name) {
    struct stat st {};
    if (::stat((server_.Maildir + "/new/" + name).c_str(), &st) == 0) return true;
    for (const char* flags : {":2,", ":2,S"}) {
      if (::stat((server_.Maildir + "/cur/" + name + flags).c_str(), &st) == 0) return true;
    }
    return false;
  }

  TServer server_;
};

TEST_F(DovecotTest, RetrAndTopGiveBackTheDeliveredBytesAndDeleRemoves) {
  std::string large = "Message-ID: <large@pelmo.test>\nSubject: large\n\n";
  for (int i = 0; large.size() < (2u << 20); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "%s%06d the quick brown fox jumps over the lazy dog 0123456789\n",
                  i % 100 == 0 ? "." : "", i);
    large += line;
  }
  // Message-ID -> the file as delivered.
  const std::map<std::string, std::string> files = {
      {"<dots@pelmo.test>",
       "Message-ID: <dots@pelmo.test>\nSubject: dots\n\n.\n..\n...\n.leading\n\nend.\n"},
      {"<large@pelmo.test>", large},
      {"<8bit@pelmo.test>",
       "Message-ID: <8bit@pelmo.test>\nSubject: caf\xE9\nContent-Type: text/plain; charset=iso-8859-1\n\n"
       "\x80\x81 \xE9\xFF\xFE high bytes\nbare\rCR inside\n"},
      {"<crlf@pelmo.test>", "Message-ID: <crlf@pelmo.test>\r\nSubject: crlf\r\n\r\nbody\r\n"},
  };
  // This test owns the mailbox: whatever an earlier run left goes first.
  EmptyMailbox();
  std::map<std::string, std::string> names;
  std::uint64_t octets = 0;
  for (const auto& [id, file] : files) {
    names[id] = Deliver(file);
    octets += OnTheWire(file).size();
  }

  {
    TSession session(server_);
    auto& client = session.client;
    const TPop3Stat stat = client.Stat();
    ASSERT_EQ(stat.Count, files.size());
    EXPECT_EQ(stat.Octets, octets);
    std::uint64_t largeNumber = 0;
    // The server numbers the messages in an order of its own; the
    // Message-ID tells which is which.
    for (std::uint64_t n = 1; n <= stat.Count; ++n) {
      SCOPED_TRACE("message " + std::to_string(n));
      const std::uint64_t size = client.List(n);
      const std::string text = client.Retr(n, size);
      std::string id;
      for (const auto& [candidate, file] : files) {
        if (text.find("Message-ID: " + candidate + "\r\n") == 0) id = candidate;
      }
      ASSERT_FALSE(id.empty()) << "unknown message " << test::Printable(text);
      SCOPED_TRACE(id);
      const std::string wire = OnTheWire(files.at(id));
      EXPECT_TRUE(text == wire) << test::Printable(text) << "\nexpected " << test::Printable(wire);
      EXPECT_EQ(size, wire.size());
      const std::string header = client.Top(n, 0);
      EXPECT_EQ(header, HeaderOf(wire));
      EXPECT_EQ(client.Top(n, 0), header);
      if (id == "<large@pelmo.test>") largeNumber = n;
    }
    ASSERT_NE(largeNumber, 0u);
    client.Dele(largeNumber);
    // Marked, not yet gone: only QUIT removes it.
    EXPECT_TRUE(InMaildir(names["<large@pelmo.test>"]));
    client.Quit();
  }
  EXPECT_FALSE(InMaildir(names["<large@pelmo.test>"]));
  EXPECT_TRUE(InMaildir(names["<dots@pelmo.test>"]));

  TSession session(server_);
  EXPECT_EQ(session.client.Stat().Count, files.size() - 1);
  // RSET takes back a DELE.
  session.client.Dele(1);
  session.client.Rset();
  session.client.Quit();
  TSession again(server_);
  EXPECT_EQ(again.client.Stat().Count, files.size() - 1);
  again.client.Quit();
  EmptyMailbox();
}

// Everything a fetch reads of a message: its header (TOP n 0), its size
// (LIST) and its text (RETR).
struct TFetched {
  std::string Header;
  std::uint64_t Size = 0;
  std::string Text;
  bool operator==(const TFetched&) const = default;
};

// Reads every message through the tickets, the way a fetch does: a window
// of messages ahead, each taken in the order sent, then every message
// marked deleted before the QUIT.
std::vector<TFetched> FetchAllAndDelete(TPop3Client& client) {
  constexpr std::uint64_t kAhead = 8;
  const std::uint64_t count = client.Stat().Count;
  std::vector<TFetched> fetched(count);
  struct TTickets {
    std::uint64_t n;
    TPop3Client::TTicket top, list, retr;
  };
  std::deque<TTickets> ahead;
  const auto takeFront = [&] {
    const TTickets t = ahead.front();
    ahead.pop_front();
    fetched[t.n - 1] = {client.TakeText(t.top), client.TakeSize(t.list), client.TakeText(t.retr)};
  };
  for (std::uint64_t n = 1; n <= count; ++n) {
    ahead.push_back({n, client.SendTop(n, 0), client.SendList(n), client.SendRetr(n)});
    if (ahead.size() > kAhead) takeFront();
  }
  while (!ahead.empty()) takeFront();
  std::vector<TPop3Client::TTicket> deletions;
  for (std::uint64_t n = 1; n <= count; ++n) deletions.push_back(client.SendDele(n));
  for (const auto ticket : deletions) client.TakeDone(ticket);
  client.Quit();
  return fetched;
}

TEST_F(DovecotTest, PipelinedAndLockStepFetchesReadTheSameMessages) {
  constexpr int kMessages = 300;
  // Message-ID -> the file as delivered: sizes from a few lines to a few
  // hundred kilobytes, dot lines and lines far longer than a command.
  std::map<std::string, std::string> files;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "<pipe" + std::to_string(i) + "@pelmo.test>";
    std::string file = "Message-ID: " + id + "\nSubject: message " + std::to_string(i) + "\n\n";
    const int lines = (i * 37) % 400 + (i % 50 == 0 ? 6000 : 0);
    for (int line = 0; line < lines; ++line) {
      file += (line % 9 == 0 ? "." : "") + std::to_string(i) + " line " + std::to_string(line) +
              std::string(static_cast<std::size_t>((line * 13 + i) % 90), 'w') + "\n";
    }
    if (i % 7 == 0) file += std::string(100000, 'L') + "\n";
    files[id] = file;
  }
  std::map<std::string, TFetched> expected;
  for (const auto& [id, file] : files) {
    const std::string wire = OnTheWire(file);
    expected[id] = {HeaderOf(wire), wire.size(), wire};
  }
  // The server numbers messages in an order of its own; the Message-ID
  // tells which is which.
  const auto byId = [](const std::vector<TFetched>& fetched) {
    std::map<std::string, TFetched> out;
    for (const auto& f : fetched) {
      const std::size_t start = f.Text.find('<');
      out[f.Text.substr(start, f.Text.find('>') + 1 - start)] = f;
    }
    return out;
  };

  std::vector<TFetched> runs[2];
  // The test Dovecot always offers PIPELINING (it has no setting to leave
  // it out), so lock-step is what the client does when told not to.
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "lock-step");
    EmptyMailbox();
    for (const auto& [id, file] : files) Deliver(file);
    TSession session(server_);
    session.client.AllowPipelining(pipelined);
    const auto capabilities = session.client.Capa();
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "PIPELINING"), capabilities.end());
    ASSERT_EQ(session.client.Pipelining(), pipelined);
    runs[pipelined ? 0 : 1] = FetchAllAndDelete(session.client);
    // The deletions were committed: the mailbox is empty.
    TSession after(server_);
    EXPECT_EQ(after.client.Stat().Count, 0u);
    after.client.Quit();
  }
  ASSERT_EQ(runs[0].size(), files.size());
  ASSERT_EQ(runs[1].size(), files.size());
  const auto pipelined = byId(runs[0]);
  const auto lockStep = byId(runs[1]);
  for (const auto& [id, want] : expected) {
    SCOPED_TRACE(id);
    ASSERT_EQ(pipelined.count(id), 1u);
    ASSERT_EQ(lockStep.count(id), 1u);
    EXPECT_TRUE(pipelined.at(id) == want) << test::Printable(pipelined.at(id).Text);
    EXPECT_TRUE(lockStep.at(id) == want) << test::Printable(lockStep.at(id).Text);
  }
}

}  // namespace
}  // namespace pelmo
