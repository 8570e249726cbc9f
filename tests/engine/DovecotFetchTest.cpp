// The fetch against a real POP3 server: a throwaway Dovecot started by
// scripts/with-test-servers.sh (PELMO_DOVECOT_ENV names its settings).

#include <gtest/gtest.h>
#include <algorithm>
#include <unistd.h>


#include "engine/TolvarUnit.h"
#include "platform/Files.h"
#include "platform/TextLines.h"
#include "protocol/Pop3Client.h"
#include "support/TestServerEnv.h"
#include "support/TestSupport.h"
#include "engine/TestAccounts.h"

namespace pelmo {
namespace {

class DovecotFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = test::TTestServerEnv::Load();
    PELMO_REQUIRE_PEER(!env.Empty(), "no test POP3 server: run under scripts/with-test-servers.sh");
    maildir = env.Maildir(3);
    Empty();
    engine = std::make_unique<TTolvar>(TEngineHome{dir.Path(), "pelmo"});
    engine->SetTimerEnabled(false);
    auto& a = engine->Accounts->Add("dove");
    a.name = "Dove";
    a.popserver = env.Host();
    a.popport = env.Port();
    a.loginname = env.User(3);
    a.password = env.Pass(3);
    test::UseTestRules(a);
    account = &a;
  }
  void TearDown() override {
    engine.reset();
    if (!env.Empty()) Empty();
  }

  // Removes every message of the mailbox.
  void Empty() {
    for (const char* sub : {"/new/", "/cur/"})
      for (const auto& e : ListDirectory(maildir + sub))
        if (!e.isFolder) DeleteFileIfExists(maildir + sub + e.name);
  }
  // Drops a message (Unix line ends, as a delivery agent writes it). Every
  // file gets a name of its own: Dovecot's index may still know a name an
  // earlier test delivered and emptied, and then not list the new file.
  void Deliver(const std::string& name, const std::string& text) {
    static int serial = 0;
    ForceDirectories(maildir + "/new");
    test::WriteAll(maildir + "/new/" + std::to_string(::getpid()) + "." + std::to_string(++serial) + "." + name + ".test",
                   text);
  }
  int OnServer() { return static_cast<int>(ListDirectory(maildir + "/new").size() + ListDirectory(maildir + "/cur").size()); }

  static std::string Message(const std::string& subject, const std::string& body) {
    return "Received: from relay.example.org ([192.0.2.10]) by mx.example.net\nFrom: sender@example.org\n"
           "To: bob@example.net\nSubject: " + subject + "\nDate: Sat, 05 Dec 2026 10:00:00 +0000\n\n" + body;
  }
  // What the store must hold for a delivered text: CR LF lines,
  // dot-stuffed, the "." line; the stamp comes on top.
  static std::string StoredForm(const std::string& delivered) {
    std::string out;
    for (const auto& line : SplitLines(delivered)) out += (line.rfind('.', 0) == 0 ? "." : "") + line + "\r\n";
    return out + ".\r\n";
  }
  static std::string WithoutStamp(const std::string& stored) {
    EXPECT_EQ(stored.rfind("Received: ", 0), 0u);
    return stored.substr(stored.find("\r\n") + 2);
  }

  test::TTestServerEnv env;
  std::string maildir;
  test::TempDir dir;
  std::unique_ptr<TTolvar> engine;
  TTolvarAccount* account = nullptr;
};

TEST_F(DovecotFetchTest, EmptiesTheMailboxIntoTheFolders) {
  std::string big = "Big one\n";
  while (big.size() < 3 * 1024 * 1024) big += "line with some text and an 8-bit byte \xE9 in it\n.leading dot\n";
  const std::string accept = Message("accept-me", big);
  const std::string quarantined = Message("neutral", "plain words\n..two dots\n");
  Deliver("1", accept);
  Deliver("2", Message("reject-me", "x\n"));
  Deliver("3", Message("neutral body", "cheap trash-body here\n"));
  Deliver("4", quarantined);

  account->Fetch(engine->Log);
  EXPECT_EQ(OnServer(), 0);
  ASSERT_EQ(account->inbox->Count(), 1);
  ASSERT_EQ(account->trash->Count(), 1);
  ASSERT_EQ(account->quarantine->Count(), 1);
  EXPECT_EQ(WithoutStamp(test::ReadAll(account->InboxPath() + "00001.msg")), StoredForm(accept));
  EXPECT_EQ(WithoutStamp(test::ReadAll(account->QuarantinePath() + "00001.msg")), StoredForm(quarantined));
  EXPECT_NE(test::ReadAll(account->TrashPath() + "00001.msg").find("Received: trashed by Pelmo; "),
            std::string::npos);
  EXPECT_NE(engine->StatusHistoryText().find("\tFETCH\tDove\tAccepted=1 Trashed=1 Quarantined=1 Rejected=1"),
            std::string::npos)
      << engine->StatusHistoryText();
}

TEST_F(DovecotFetchTest, KeptCopiesAreSkippedOnTheNextFetch) {
  account->nodelete = true;
  Deliver("1", Message("accept-me", "keep me\n"));
  Deliver("2", Message("reject-me", "gone\n"));
  account->Fetch(engine->Log);
  EXPECT_EQ(account->inbox->Count(), 1);
  EXPECT_EQ(OnServer(), 1);  // the rejected one is deleted whatever nodelete says
  account->Fetch(engine->Log);
  EXPECT_EQ(account->inbox->Count(), 1);
  EXPECT_EQ(OnServer(), 1);

  // Header only: logged "Ok" once, never stored, left on the server.
  account->nodelete = false;
  account->nodownload = true;
  Deliver("3", Message("neutral", "look only\n"));
  account->Fetch(engine->Log);
  account->Fetch(engine->Log);
  EXPECT_EQ(OnServer(), 2);
  EXPECT_EQ(account->quarantine->Count(), 0);
  const std::string log = engine->Log.LogText();
  EXPECT_EQ(log.find("\tDove\tOk - () "), log.rfind("\tDove\tOk - () ")) << log;
  EXPECT_NE(log.find("\tDove\tOk - () "), std::string::npos) << log;
}

// Pipelined (Dovecot offers PIPELINING) and lock-step sessions must file a
// mailbox the same way: same folders, same order, same bytes. The mix has
// every path of the loop: rejects, accepts, quarantined, trashed by a body
// rule, two messages with the same header text, and LIST sizes.
TEST_F(DovecotFetchTest, PipelinedAndLockStepFetchesFileTheSame) {
  auto fetchAll = [&](bool pipelining, const std::string& home) {
    Empty();
    for (int i = 0; i < 60; ++i) {
      const int j = i % 30 == 29 ? i - 1 : i;  // a copy of the one before
      const std::string subject = j % 5 == 0 ? "reject-me " : j % 5 == 1 ? "accept-me " : "neutral ";
      const std::string body = j % 7 == 3 ? "cheap trash-body here\n" : std::string(200 + 97 * j, 'x') + "\n.dot\n";
      Deliver(std::to_string(i), Message(subject + std::to_string(j), body));
    }
    TTolvar other(TEngineHome{home, "pelmo"});
    other.SetTimerEnabled(false);
    other.SetOptions({.Pipelining = pipelining});
    auto& a = other.Accounts->Add("dove");
    a.name = "Dove";
    a.popserver = env.Host();
    a.popport = env.Port();
    a.loginname = env.User(3);
    a.password = env.Pass(3);
    a.rejectkb = 1000;
    test::UseTestRules(a);
    a.Fetch(other.Log);
    // A second message with the header text of an earlier one stays.
    EXPECT_EQ(OnServer(), 2) << other.Log.LogText() << other.StatusHistoryText();
    // Each folder's messages without the dated stamps on top. Dovecot
    // numbers new files in the order it finds them, which differs from one
    // delivery to the next: the folders are compared as sets.
    std::vector<std::vector<std::string>> filed;
    for (auto* folder : {a.inbox.get(), a.quarantine.get(), a.trash.get()}) {
      auto& texts = filed.emplace_back();
      for (const auto& e : ListDirectory(folder->FolderPath())) {
        std::string text = test::ReadAll(folder->FolderPath() + e.name);
        while (text.rfind("Received: ", 0) == 0 && text.find(" by Pelmo; ") < text.find("\r\n"))
          text.erase(0, text.find("\r\n") + 2);
        texts.push_back(std::move(text));
      }
      std::sort(texts.begin(), texts.end());
    }
    return filed;
  };
  test::TempDir lockStepHome;
  const auto pipelined = fetchAll(true, dir.Path() + "pipelined/");
  const auto lockStep = fetchAll(false, lockStepHome.Path());
  // 12 rejected on the header, two left on the server.
  EXPECT_EQ(pipelined[0].size() + pipelined[1].size() + pipelined[2].size(), 46u);
  EXPECT_TRUE(pipelined == lockStep);
}

// Proxy mode: a mail client's login to Pelmo's server first fetches the
// account from the real server, so the client sees that mail at once.
TEST_F(DovecotFetchTest, ProxyLoginFetchesBeforeThePassReply) {
  account->enablefilters = false;  // everything goes to the inbox
  engine->SetOptions({.ProxyEnabled = true});
  engine->PopServer->SetPort(0);
  engine->PopServer->SetActive(true);
  ASSERT_TRUE(engine->PopServer->Active());
  Deliver("proxy", Message("fresh", "arrived a moment ago\n"));

  TTcpConnection tcp;
  tcp.Connect("127.0.0.1", engine->PopServer->ListeningPort(), 5000);
  TPop3Client client(tcp);
  client.Connect();
  client.Login(account->loginname, account->password);
  EXPECT_EQ(client.Stat().Count, 1u);
  EXPECT_EQ(OnServer(), 0);
  EXPECT_NE(client.Retr(1).find("arrived a moment ago\r\n"), std::string::npos);
  client.Dele(1);
  client.Quit();
  EXPECT_EQ(account->inbox->Count(), 0);
  const std::string status = engine->StatusHistoryText();
  EXPECT_NE(status.find("\tPOP3\t" + account->loginname + "\tConnected"), std::string::npos) << status;
  EXPECT_NE(status.find("\tFETCH\tDove\tAccepted=1"), std::string::npos) << status;
}

}  // namespace
}  // namespace pelmo
