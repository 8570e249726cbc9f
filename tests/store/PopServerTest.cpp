// The local POP3 server against a socket client: replies byte for byte,
// the session's view and deletions, bad input, and switching on and off.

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
using test::WriteAll;

std::string Size(const std::string& bytes) { return std::to_string(bytes.size()); }

// The numbered file names now in a folder.
std::vector<std::string> MsgFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : ListDirectory(folder))
    if (MatchFilePattern(e.name, "*.msg")) names.push_back(e.name);
  return names;
}

// A literal with its NUL bytes.
template <std::size_t N>
std::string Literal(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class PopServerTest : public PopServerFixture {
 protected:
  void SetUp() override {
    PopServerFixture::SetUp();
    messages = {StoredMessage("one"), StoredMessage("two", {"a", ".dotted", "..", "b"}),
                StoredMessage("three", {"x", "y"})};
    inbox = &host.AddAccount(dir.Path(), "alice", "secret", messages);
  }
  std::string Total() const {
    std::size_t total = 0;
    for (const auto& m : messages) total += m.size();
    return std::to_string(total);
  }

  std::vector<std::string> messages;
  TTolvarMessageCollection* inbox = nullptr;
};

TEST_F(PopServerTest, EveryCommandAnswersAsTheTableSaysInEachState) {
  server.SetGreeting("1.2.3.4");
  EXPECT_EQ(server.Greeting(), "+OK Pelmo (v1.2.3.4)");
  auto client = Connect();
  struct TCase {
    const char* name;
    std::string command;
    std::string reply;
  };
  const TCase before[] = {
      {"stat needs login", "STAT", "-ERR Please login first"},
      {"list needs login", "LIST", "-ERR Please login first"},
      {"retr needs login", "RETR 1", "-ERR Please login first"},
      {"top needs login", "TOP 1 0", "-ERR Please login first"},
      {"dele needs login", "DELE 1", "-ERR Please login first"},
      {"uidl needs login", "UIDL", "-ERR Please login first"},
      {"rset needs login", "RSET", "-ERR Please login first"},
      {"apop not handled", "APOP alice 0123456789abcdef", "-ERR Command Not Handled: APOP"},
      {"noop in any state", "NOOP", "+OK NOOP"},
      {"case of the command word", "nOoP", "+OK NOOP"},
      {"unknown command", "XYZZY", "-ERR Unknown Command"},
      {"capa is unknown", "CAPA", "-ERR Unknown Command"},
      {"empty line", "", "-ERR Unknown Command"},
      {"user", "USER alice", "+OK Password required"},
      {"pass", "pass secret", "+OK Login OK"},
  };
  for (const auto& c : before) EXPECT_EQ(client->Command(c.command), c.reply) << c.name;
  const TCase after[] = {
      {"stat", "STAT", "+OK 3 " + Total()},
      {"apop after login", "APOP alice 0123456789abcdef", "-ERR Wrong State"},
      {"uidl not handled", "UIDL", "-ERR Command Not Handled: UIDL"},
      {"uidl with a number", "uidl 1", "-ERR Command Not Handled: UIDL"},
      {"user after login", "USER bob", "-ERR Wrong State"},
      {"pass after login", "PASS secret", "-ERR Wrong State"},
      {"rset", "RSET", "+OK Reset"},
      {"dele", "DELE 3", "+OK"},
      {"noop", "NOOP", "+OK NOOP"},
      {"unknown", "STLS", "-ERR Unknown Command"},
  };
  for (const auto& c : after) EXPECT_EQ(client->Command(c.command), c.reply) << c.name;
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(inbox->Count(), 2);
}

TEST_F(PopServerTest, QuitBeforeLoginClosesWithoutTouchingAnything) {
  auto client = Connect();
  EXPECT_EQ(client->Command("USER alice"), "+OK Password required");
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(inbox->Count(), 3);
  EXPECT_EQ(host.Status(), std::vector<std::string>{"\tPOP3\t\tConnection from 127.0.0.1"});
}

TEST_F(PopServerTest, LoginOutcomesAndTheirStatusLines) {
  host.AddAccount(dir.Path(), "bob", "first", {StoredMessage("bob's")});
  host.AddAccount(dir.Path(), "bob", "second", {StoredMessage("never served"), StoredMessage("x")});
  struct TCase {
    const char* name;
    std::vector<std::string> commands;  // the last one is PASS
    std::string reply;
    std::string status;  // the line after "Connection from"
  };
  const TCase cases[] = {
      {"pass before user", {"PASS secret"}, "-ERR Login failed", "\tPOP3\t\tNo such account name"},
      {"unknown user", {"USER carol", "PASS secret"}, "-ERR Login failed", "\tPOP3\tcarol\tNo such account name"},
      {"login names are exact", {"USER Alice", "PASS secret"}, "-ERR Login failed",
       "\tPOP3\tAlice\tNo such account name"},
      {"wrong password", {"USER alice", "PASS Secret"}, "-ERR Login failed", "\tPOP3\talice\tInvalid password"},
      {"only the first word is the password", {"USER alice", "PASS secret word"}, "+OK Login OK",
       "\tPOP3\talice\tConnected"},
      {"the second bob is never reached", {"USER bob", "PASS second"}, "-ERR Login failed",
       "\tPOP3\tbob\tInvalid password"},
      {"the first bob", {"USER bob", "PASS first"}, "+OK Login OK", "\tPOP3\tbob\tConnected"},
  };
  for (const auto& c : cases) {
    host.ClearStatus();
    auto client = Connect();
    for (std::size_t i = 0; i + 1 < c.commands.size(); ++i) client->Command(c.commands[i]);
    EXPECT_EQ(client->Command(c.commands.back()), c.reply) << c.name;
    EXPECT_EQ(client->Command("NOOP"), "+OK NOOP") << c.name;  // the status line came before the reply
    EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\t\tConnection from 127.0.0.1", c.status})) << c.name;
  }
  // The first bob's inbox is the one served.
  auto client = Connect();
  client->Login("bob", "first");
  EXPECT_EQ(client->Command("STAT"), "+OK 1 " + Size(StoredMessage("bob's")));
  // A failed attempt leaves the session free to try again.
  auto retry = Connect();
  EXPECT_EQ(retry->Command("USER alice"), "+OK Password required");
  EXPECT_EQ(retry->Command("PASS wrong"), "-ERR Login failed");
  EXPECT_EQ(retry->Command("STAT"), "-ERR Please login first");
  EXPECT_EQ(retry->Command("PASS secret"), "+OK Login OK");
  EXPECT_EQ(retry->Command("STAT"), "+OK 3 " + Total());
}

TEST_F(PopServerTest, LoggingSwitchesSilenceTheirLinesButNotUnknownNames) {
  TPopServerSettings settings = server.Settings();
  settings.LogConnections = settings.LogSuccessful = settings.LogFailed = settings.LogQuit = false;
  server.SetSettings(settings);
  auto client = Connect();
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

TEST_F(PopServerTest, StatAndListGiveTheStoredSizes) {
  auto client = Connect();
  client->Login("alice", "secret");
  EXPECT_EQ(client->Command("STAT"), "+OK 3 " + Total());
  const std::string listing = "1 " + Size(messages[0]) + "\r\n2 " + Size(messages[1]) + "\r\n3 " +
                              Size(messages[2]) + "\r\n.\r\n";
  EXPECT_EQ(client->Command("LIST"), "+OK 3 " + Total());
  EXPECT_EQ(client->MultiLine(), listing);
  // With a number, that message's scan line alone.
  EXPECT_EQ(client->Command("LIST 2"), "+OK 2 " + Size(messages[1]));
  EXPECT_EQ(client->Command("LIST 4"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("LIST x"), "-ERR Invalid Message Number");
  // A message the session marked still counts until QUIT.
  EXPECT_EQ(client->Command("DELE 1"), "+OK");
  EXPECT_EQ(client->Command("STAT"), "+OK 3 " + Total());

  host.AddAccount(dir.Path(), "empty", "pw");
  auto other = Connect();
  other->Login("empty", "pw");
  EXPECT_EQ(other->Command("STAT"), "+OK 0 0");
  EXPECT_EQ(other->Command("LIST"), "+OK 0 0");
  EXPECT_EQ(other->MultiLine(), ".\r\n");
}

TEST_F(PopServerTest, RetrSendsTheStoredFileByteForByte) {
  // Dot-stuffed lines, a lone dot in the body, an 8-bit byte, a bare LF and
  // a bare CR inside lines: all go out exactly as stored.
  const std::string odd = "From: a@example.org\r\nSubject: odd\r\n\r\n..\r\n...x\r\nbare\nlf and\rcr\r\n\xe9t\xe9\r\n.\r\n";
  std::string big = "From: a@example.org\r\nSubject: big\r\n\r\n";
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += (i % 7 == 0 ? ".." : "") + std::string(70, 'a' + i % 26) + "\r\n";
  big += ".\r\n";
  auto& store = host.AddAccount(dir.Path(), "files", "pw", {odd, big});
  auto client = Connect();
  client->Login("files", "pw");
  for (int n = 1; n <= 2; ++n) {
    const std::string& file = n == 1 ? odd : big;
    EXPECT_EQ(client->Command("RETR " + std::to_string(n)), "+OK " + Size(file));
    EXPECT_TRUE(client->Bytes(file.size()) == file) << "message " << n;
  }
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_EQ(store.Count(), 2);  // retrieval removes nothing
  const auto status = host.Status();
  EXPECT_EQ(std::count(status.begin(), status.end(), "\tPOP3\tfiles\tRetrieved message 2"), 1);
}

TEST_F(PopServerTest, TopSendsTheHeaderTheEmptyLineAndAtMostThatManyBodyLines) {
  const std::string header = "From: sender@example.org\r\nTo: user@example.org\r\nSubject: two\r\n\r\n";
  struct TCase {
    const char* name;
    std::string command;
    std::string reply;
  };
  const TCase cases[] = {
      {"no body lines", "TOP 2 0", header + ".\r\n"},
      {"stuffed lines stay stuffed", "TOP 2 3", header + "a\r\n..dotted\r\n...\r\n.\r\n"},
      {"more than the body", "TOP 2 1000", header + "a\r\n..dotted\r\n...\r\nb\r\n.\r\n"},
      {"a count beyond 64 bits", "TOP 2 99999999999999999999999", header + "a\r\n..dotted\r\n...\r\nb\r\n.\r\n"},
  };
  auto client = Connect();
  client->Login("alice", "secret");
  for (const auto& c : cases) {
    EXPECT_EQ(client->Command(c.command), "+OK") << c.name;
    EXPECT_EQ(client->MultiLine(), c.reply) << c.name;
  }
}

TEST_F(PopServerTest, BadNumbersAnswerAnErrorAndTheSessionGoesOn) {
  struct TCase {
    std::string command;
    std::string reply;
  };
  const TCase cases[] = {
      {"RETR", "-ERR Invalid Message Number"},       {"RETR x", "-ERR Invalid Message Number"},
      {"RETR 0", "-ERR Invalid Message Number"},     {"RETR 4", "-ERR Invalid Message Number"},
      {"RETR -1", "-ERR Invalid Message Number"},    {"RETR 1x", "-ERR Invalid Message Number"},
      {"RETR 18446744073709551617", "-ERR Invalid Message Number"},
      {"TOP", "-ERR Invalid Message Number"},        {"TOP x 1", "-ERR Invalid Message Number"},
      {"TOP 4 1", "-ERR Invalid Message Number"},    {"TOP 0 0", "-ERR Invalid Message Number"},
      {"TOP 1", "-ERR Invalid Syntax"},              {"TOP 1 x", "-ERR Invalid Syntax"},
      {"TOP 1 -1", "-ERR Invalid Syntax"},
      {"DELE", "-ERR Invalid Message Number"},       {"DELE x", "-ERR Invalid Message Number"},
      {"DELE 0", "-ERR Invalid Message Number"},     {"DELE 4", "-ERR Invalid Message Number"},
  };
  auto client = Connect();
  client->Login("alice", "secret");
  for (const auto& c : cases) EXPECT_EQ(client->Command(c.command), c.reply) << c.command;
  EXPECT_EQ(client->Command("RETR 1"), "+OK " + Size(messages[0]));
  EXPECT_EQ(client->Bytes(messages[0].size()), messages[0]);
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_EQ(inbox->Count(), 3);
}

TEST_F(PopServerTest, AHandCopiedFileGoesOutInTransferForm) {
  // Files put in the folder by hand: plain message text without the "."
  // line, with dots at line starts, one with Unix line ends.
  const std::string crlf = ReadAll(std::string(PELMO_TEST_DATA) + "/dot-lines-no-terminator.msg");
  const std::string lf = "From: a@example.org\nSubject: unix\n\n.hidden\nplain\n";
  host.AddAccount(dir.Path(), "copied", "pw", {crlf, lf});
  const std::string crlfSent =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n..leading dot\r\n"
      "....three\r\nlast line\r\n.\r\n";
  const std::string lfSent = "From: a@example.org\r\nSubject: unix\r\n\r\n..hidden\r\nplain\r\n.\r\n";
  auto client = Connect();
  client->Login("copied", "pw");
  EXPECT_EQ(client->Command("RETR 1"), "+OK " + Size(crlfSent));
  EXPECT_EQ(client->Bytes(crlfSent.size()), crlfSent);
  EXPECT_EQ(client->Command("RETR 2"), "+OK " + Size(lfSent));
  EXPECT_EQ(client->Bytes(lfSent.size()), lfSent);
  EXPECT_EQ(client->Command("TOP 1 2"), "+OK");
  EXPECT_EQ(client->MultiLine(), "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n.\r\n");
  EXPECT_EQ(client->Command("NOOP"), "+OK NOOP");
}

TEST_F(PopServerTest, AMessageWhoseFileVanishedAnswersAnError) {
  auto client = Connect();
  client->Login("alice", "secret");
  ASSERT_TRUE(DeleteFileIfExists(inbox->GetItem(1)->FileName()));
  EXPECT_EQ(client->Command("RETR 2"), "-ERR Message file not found");
  EXPECT_EQ(client->Command("TOP 2 0"), "-ERR Message file not found");
  EXPECT_EQ(client->Command("RETR 3"), "+OK " + Size(messages[2]));
  EXPECT_EQ(client->Bytes(messages[2].size()), messages[2]);
}

// A re-filter that moved a message out deletes its file at once and leaves
// the item, marked, until its purge: a session that logs in meanwhile is not
// offered it, one that listed it before gets an error for it, and its QUIT
// purges it with the rest.
TEST_F(PopServerTest, AMessageMovedOutDuringASessionIsAnErrorAndHiddenFromTheNext) {
  auto before = Connect();
  before->Login("alice", "secret");
  ASSERT_TRUE(inbox->GetItem(1)->MarkDeletedAndDeleteFile());
  EXPECT_EQ(before->Command("RETR 2"), "-ERR Message file not found");
  EXPECT_EQ(before->Command("TOP 2 0"), "-ERR Message file not found");

  auto after = Connect();
  after->Login("alice", "secret");
  EXPECT_EQ(after->Command("STAT"), "+OK 2 " + std::to_string(messages[0].size() + messages[2].size()));
  EXPECT_EQ(after->Command("RETR 2"), "+OK " + Size(messages[2]));
  EXPECT_EQ(after->Bytes(messages[2].size()), messages[2]);
  EXPECT_EQ(after->Command("DELE 1"), "+OK");
  EXPECT_EQ(after->Command("QUIT"), "+OK Closing communication channel");
  ASSERT_EQ(inbox->Count(), 1);
  EXPECT_EQ(MsgFiles(inbox->FolderPath()), std::vector<std::string>{"00001.msg"});
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[2]);
}

TEST_F(PopServerTest, DeleAndQuitRemoveTheMessagesAndRenumberTheRest) {
  auto client = Connect();
  client->Login("alice", "secret");
  EXPECT_EQ(client->Command("DELE 1"), "+OK");
  EXPECT_EQ(client->Command("DELE 2"), "+OK");
  // Marked, not yet removed: the files are all still there.
  EXPECT_EQ(MsgFiles(inbox->FolderPath()).size(), 3u);
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  EXPECT_EQ(MsgFiles(inbox->FolderPath()), std::vector<std::string>{"00001.msg"});
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[2]);
  EXPECT_EQ(host.Status(), (std::vector<std::string>{
                               "\tPOP3\t\tConnection from 127.0.0.1", "\tPOP3\talice\tConnected",
                               "\tPOP3\talice\tDeleted message 1", "\tPOP3\talice\tDeleted message 2",
                               "\tPOP3\talice\tQuit"}));
  auto next = Connect();
  next->Login("alice", "secret");
  EXPECT_EQ(next->Command("STAT"), "+OK 1 " + Size(messages[2]));
}

TEST_F(PopServerTest, MarksAreTheSessionsOwnUntilItsQuit) {
  // A dropped session deletes nothing and leaves no mark behind.
  {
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
  EXPECT_EQ(inbox->Count(), 3);
  // RSET forgets the marks; only what is marked after it goes.
  EXPECT_EQ(a->Command("DELE 1"), "+OK");
  EXPECT_EQ(a->Command("RSET"), "+OK Reset");
  EXPECT_EQ(a->Command("DELE 3"), "+OK");
  EXPECT_EQ(a->Command("QUIT"), "+OK Closing communication channel");
  ASSERT_EQ(inbox->Count(), 2);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[0]);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00002.msg"), messages[1]);
  for (const auto& item : inbox->Snapshot()) EXPECT_FALSE(item->Deleted);
}

TEST_F(PopServerTest, NumbersStayFixedWhileOtherWorkChangesTheInbox) {
  auto client = Connect();
  client->Login("alice", "secret");
  // Meanwhile the fetch cycle adds a message and the main window removes
  // the first one: the folder is renumbered under the session.
  TMailMessage added;
  added.Parse("From: late@example.org\r\nSubject: late\r\n\r\nlate\r\n");
  inbox->AddMessage(added, "");
  const std::string addedFile = ReadAll(inbox->FolderPath() + "00004.msg");
  inbox->GetItem(0)->SetDeleted(true);
  ASSERT_TRUE(inbox->PurgeDeleted());
  ASSERT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[1]);

  EXPECT_EQ(client->Command("STAT"), "+OK 3 " + Total());
  EXPECT_EQ(client->Command("RETR 1"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("LIST 1"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("LIST 2"), "+OK 2 " + Size(messages[1]));
  EXPECT_EQ(client->Command("TOP 1 0"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("DELE 1"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("RETR 4"), "-ERR Invalid Message Number");
  EXPECT_EQ(client->Command("RETR 2"), "+OK " + Size(messages[1]));
  EXPECT_EQ(client->Bytes(messages[1].size()), messages[1]);
  EXPECT_EQ(client->Command("DELE 3"), "+OK");
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
  ASSERT_EQ(inbox->Count(), 2);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[1]);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00002.msg"), addedFile);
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
  const TCase cases[] = {
      {"at the limit", noop + std::string(TPopServer::kMaxCommandLength - noop.size(), 'x') + "\r\n", false},
      {"one byte over", noop + std::string(TPopServer::kMaxCommandLength + 1 - noop.size(), 'x') + "\r\n", true},
      {"no line end at all", std::string(5000, 'x'), true},
  };
  for (const auto& c : cases) {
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
  EXPECT_EQ(other->Command("STAT"), "+OK 3 " + Total());
}

TEST_F(PopServerTest, BinaryBytesAndFloodsAreAnsweredLikeAnyCommand) {
  auto client = Connect();
  client->Send(Literal("\0\xff\x01STAT\r\n"));
  EXPECT_EQ(client->Line(), "-ERR Unknown Command");
  client->Send(Literal("USER \x80\0\xfe\r\n"));
  EXPECT_EQ(client->Line(), "+OK Password required");
  EXPECT_EQ(client->Command("PASS \x80"), "-ERR Login failed");
  client->Send("NOOP\n");  // a bare LF ends a line too
  EXPECT_EQ(client->Line(), "+OK NOOP");
  client->Login("alice", "secret");
  // Twenty thousand commands in one go are answered in order.
  const int flood = 20000;
  std::string commands;
  for (int i = 0; i < flood; ++i) commands += i % 2 ? "NOOP\r\n" : "STAT\r\n";
  std::thread sender([&] { client->Send(commands); });
  int answered = 0;
  for (int i = 0; i < flood; ++i) answered += client->Line() == (i % 2 ? "+OK NOOP" : "+OK 3 " + Total());
  sender.join();
  EXPECT_EQ(answered, flood);
  EXPECT_EQ(client->Command("QUIT"), "+OK Closing communication channel");
}

TEST_F(PopServerTest, AnIdleClientIsClosedAndItsMarksAreDropped) {
  server.SetIdleTimeoutMs(300);
  auto client = Connect();
  client->Login("alice", "secret");
  EXPECT_EQ(client->Command("DELE 1"), "+OK");
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_NE(host.WaitForStatus([](const std::string& l) {
    return StartsWith(l, "\tPOP3\t\tException: Read from 127.0.0.1:") && l.find("timed out after 300 ms") != std::string::npos;
  }),
            "");
  EXPECT_EQ(inbox->Count(), 3);
}

TEST_F(PopServerTest, AClientThatDoesNotReadEndsOnlyItsOwnSession) {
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
  while (stuck < 50) {
    if (::send(fd, retr.data(), retr.size(), MSG_NOSIGNAL) < 0) {
      ++stuck;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_NE(host.WaitForStatus([](const std::string& l) {
    return StartsWith(l, "\tPOP3\t\tException: Write to 127.0.0.1:");
  }),
            "");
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
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(client->Line(), "+OK Login OK");
  EXPECT_NE(fetchThread, std::this_thread::get_id());
  // The view was taken after the fetch: the fresh message is number 4.
  EXPECT_EQ(client->Command("STAT").substr(0, 6), "+OK 4 ");
  EXPECT_EQ(client->Command("TOP 4 0"), "+OK");
  EXPECT_NE(client->MultiLine().find("Subject: fresh"), std::string::npos);

  // A fetch that fails is recorded; the inbox is served all the same.
  host.SetFetch(0, [] { throw std::runtime_error("remote server down"); });
  auto failing = Connect();
  failing->Login("alice", "secret");
  EXPECT_TRUE(host.WaitForStatusLine("\tPOP3\t\tException: remote server down"));
}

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
  EXPECT_EQ(host.Status(), (std::vector<std::string>{
                               "\tPOP3\t\tServer activated on 127.0.0.1 port " + std::to_string(first),
                               "\tPOP3\t\tServer deactivated",
                               "\tPOP3\t\tServer activated on 127.0.0.1 port " + std::to_string(second)}));
  EXPECT_EQ(server.ListeningPort(), second);
  TRawClient client(second);
  EXPECT_EQ(client.Line(), "+OK Pelmo");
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
  host.ClearStatus();
  const std::uint16_t port = FreePort();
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
  EXPECT_EQ(server.ListeningPort(), 0);
  EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\t\tServer activated on 127.0.0.1 port " + port,
                                                     "\tPOP3\t\tServer error on 127.0.0.1 port " + port +
                                                         "Address already in use"}));
  EXPECT_EQ(warnings, std::vector<std::string>{"Unable to bind 127.0.0.1 on port " + port +
                                               "\r\n\r\nAddress already in use"});
  // An address that is not this machine's fails the same way.
  warnings.clear();
  server.SetBindAddress("192.0.2.1");
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(StartsWith(warnings[0], "Unable to bind 192.0.2.1 on port " + port + "\r\n\r\n")) << warnings[0];
}

TEST_F(PopServerSwitchTest, StoppingOrDestroyingTheServerEndsItsSessions) {
  auto& inbox = host.AddAccount(dir.Path(), "alice", "secret", {StoredMessage("one"), StoredMessage("two")});
  auto server = std::make_unique<TPopServer>(host);
  server->SetPort(0);
  server->SetActive(true);
  const std::uint16_t port = server->ListeningPort();
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TRawClient>(port));
    EXPECT_EQ(clients.back()->Line(), "+OK Pelmo");
  }
  clients[0]->Login("alice", "secret");
  EXPECT_EQ(clients[0]->Command("DELE 1"), "+OK");
  EXPECT_EQ(clients[1]->Command("USER alice"), "+OK Password required");
  server->SetActive(false);
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
  EXPECT_EQ(inbox.Count(), 2);  // the stopped session's mark was dropped

  server->SetActive(true);
  TRawClient last(server->ListeningPort());
  EXPECT_EQ(last.Line(), "+OK Pelmo");
  last.Login("alice", "secret");
  server.reset();
  EXPECT_TRUE(last.ClosedByServer());
  EXPECT_EQ(host.Status().back(), "\tPOP3\t\tServer deactivated");
}

}  // namespace
}  // namespace pelmo
