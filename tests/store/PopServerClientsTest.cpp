// Real mail clients against the server: curl, Python's poplib and
// fetchmail collect, list and delete, and what they keep must be the stored
// messages to the byte (less the POP3 transfer dressing: the dot-stuffing
// and the final "." line, which every client removes).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "platform/Files.h"
#include "store/PopServerFixture.h"

namespace pelmo {
namespace {

using test::ReadAll;
using test::StoredMessage;
using test::Unstuffed;
using test::WriteAll;

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PopServerClientsTest : public test::PopServerFixture {
 protected:
  void SetUp() override {
    PopServerFixture::SetUp();
    std::vector<std::string> body;
    for (int i = 0; i < 4000; ++i) body.push_back((i % 50 == 0 ? "." : "") + std::string(i % 120, 'a' + i % 26));
    messages = {
        StoredMessage("plain"),
        StoredMessage("dots", {".", "..", ".leading", "middle . dot", "."}),
        StoredMessage("8-bit \xc3\xa9t\xc3\xa9", {"caf\xc3\xa9", std::string(1500, 'L'), ""}),
        StoredMessage("big", body),
    };
    inbox = &host.AddAccount(dir.Path(), "alice", "secret", messages);
    url = "pop3://127.0.0.1:" + std::to_string(port) + "/";
  }

  // Runs a shell command with a generous time limit; its output goes to
  // `log` (shown when a check fails). Returns the exit status.
  int Run(const std::string& command) {
    log = dir.Path() + "client.log";
    const int rc = std::system(("timeout 120 " + command + " >" + log + " 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Log() const { return FileExists(log) ? ReadAll(log) : std::string(); }

  std::vector<std::string> messages;
  TTolvarMessageCollection* inbox = nullptr;
  std::string url;
  std::string log;
};

TEST_F(PopServerClientsTest, CurlListsRetrievesAndDeletes) {
  PELMO_REQUIRE_PEER(Have("curl"), "curl is not installed (scripts/deps.sh test installs it)");
  const std::string auth = " -sS --max-time 60 -u alice:secret ";

  ASSERT_EQ(Run("curl" + auth + url + " -o " + dir.Path() + "list"), 0) << Log();
  std::string listing;
  for (std::size_t i = 0; i < messages.size(); ++i)
    listing += std::to_string(i + 1) + " " + std::to_string(messages[i].size()) + "\r\n";
  EXPECT_EQ(ReadAll(dir.Path() + "list"), listing);

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string out = dir.Path() + "msg" + std::to_string(i + 1);
    ASSERT_EQ(Run("curl" + auth + url + std::to_string(i + 1) + " -o " + out), 0) << Log();
    EXPECT_TRUE(ReadAll(out) == Unstuffed(messages[i])) << "message " << i + 1;
  }
  // One message's scan line alone (curl reads a single line here).
  ASSERT_EQ(Run("curl" + auth + "--list-only " + url + "2"), 0) << Log();

  // curl sends DELE and then QUIT, so the message goes at once.
  ASSERT_EQ(Run("curl" + auth + "--request DELE --list-only " + url + "2"), 0) << Log();
  ASSERT_EQ(inbox->Count(), 3);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00002.msg"), messages[2]);
  EXPECT_TRUE(host.WaitForStatusLine("\tPOP3\talice\tDeleted message 2"));
}

TEST_F(PopServerClientsTest, PythonPoplibSessionSeesEveryByte) {
  PELMO_REQUIRE_PEER(Have("python3"), "python3 is not installed (scripts/deps.sh test installs it)");
  const std::string script = dir.Path() + "client.py";
  const std::string out = dir.Path() + "poplib/";
  ForceDirectories(out);
  WriteAll(script, R"(import poplib, sys
port, out = int(sys.argv[1]), sys.argv[2]
p = poplib.POP3("127.0.0.1", port, timeout=60)
print(p.getwelcome().decode())
p.user("alice")
print(p.pass_("secret").decode())
count, total = p.stat()
print("stat", count, total)
resp, scan, _ = p.list()
print("list", resp.decode(), *[s.decode() for s in scan])
for n in range(1, count + 1):
    resp, lines, octets = p.retr(n)
    with open(out + str(n), "wb") as f:
        f.write(b"".join(l + b"\r\n" for l in lines))
    print("retr", n, resp.decode(), octets)
resp, lines, _ = p.top(2, 1)
print("top", len(lines), lines[-1].decode())
print(p.dele(1).decode())
print(p.quit().decode())
)");
  ASSERT_EQ(Run("python3 " + script + " " + std::to_string(port) + " " + out), 0) << Log();
  std::string expected = "+OK Pelmo\n+OK Login OK\n";
  std::size_t total = 0;
  for (const auto& m : messages) total += m.size();
  expected += "stat 4 " + std::to_string(total) + "\nlist +OK 4 " + std::to_string(total);
  for (std::size_t i = 0; i < messages.size(); ++i)
    expected += " " + std::to_string(i + 1) + " " + std::to_string(messages[i].size());
  expected += "\n";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // poplib counts the octets it kept: unstuffed, without the "." line.
    expected += "retr " + std::to_string(i + 1) + " +OK " + std::to_string(messages[i].size()) + " " +
                std::to_string(Unstuffed(messages[i]).size()) + "\n";
  }
  // TOP 2 1: three header lines, the empty line and the first body line ".".
  expected += "top 5 .\n+OK\n+OK Closing communication channel\n";
  EXPECT_EQ(Log(), expected);
  for (std::size_t i = 0; i < messages.size(); ++i)
    EXPECT_TRUE(ReadAll(out + std::to_string(i + 1)) == Unstuffed(messages[i])) << "message " << i + 1;
  ASSERT_EQ(inbox->Count(), 3);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[1]);
}

TEST_F(PopServerClientsTest, FetchmailCollectsTheInboxIntoAFolder) {
  PELMO_REQUIRE_PEER(Have("fetchmail"), "fetchmail is not installed (scripts/deps.sh test installs it)");
  const std::string home = dir.Path() + "fetchmail/";
  const std::string collected = home + "collected/";
  ForceDirectories(collected);
  // The delivery agent writes each message, as fetchmail hands it over, to
  // a file of its own.
  const std::string mda = home + "mda.sh";
  WriteAll(mda, "#!/bin/sh\ncat > \"$(mktemp " + collected + "msg.XXXXXX)\"\n");
  ::chmod(mda.c_str(), 0700);
  // Plain POP3 without TLS; "invisible" keeps fetchmail from adding its own
  // Received line, "no rewrite" from editing addresses, and "no stripcr"
  // makes it pass on the CR LF line ends as they came, so that what the
  // agent receives can be compared byte for byte. Without "keep" it deletes
  // what it collected.
  const std::string rc = home + "fetchmailrc";
  WriteAll(rc, "set no syslog\nset invisible\npoll 127.0.0.1 with proto POP3 port " + std::to_string(port) +
                   "\n  user \"alice\" there with password \"secret\" is root here\n"
                   "  options no keep fetchall no rewrite no stripcr sslproto ''\n  mda \"" + mda + "\"\n");
  ::chmod(rc.c_str(), 0600);  // fetchmail refuses a readable password file
  const int rcCode = Run("env FETCHMAILHOME=" + home + " fetchmail -f " + rc + " -v --nodetach");
  ASSERT_EQ(rcCode, 0) << Log();

  std::vector<std::string> got;
  for (const auto& e : ListDirectory(collected)) got.push_back(ReadAll(collected + e.name));
  std::vector<std::string> want;
  for (const auto& m : messages) want.push_back(Unstuffed(m));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  ASSERT_EQ(got.size(), want.size()) << Log();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "message " << i << "\n" << Log();
  EXPECT_EQ(inbox->Count(), 0);
  EXPECT_TRUE(host.WaitForStatusLine("\tPOP3\talice\tQuit"));
}

}  // namespace
}  // namespace pelmo
