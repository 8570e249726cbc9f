// One session of the local POP3 server driven by a scripted client: the
// reply to every command byte for byte, logins and their status lines, the
// session's view of the inbox and its deletions, and how a session ends.
// What needs real sockets and threads is in PopServerTest.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"
#include "protocol/MailMessage.h"
#include "store/PopServerFixture.h"
#include "store/PopServerSession.h"
#include "support/ScriptedStream.h"

namespace pelmo {

// Because PrintTo is declared in the enum's namespace, gtest prints session states by name in
// failed checks. kNames is indexed by the enum's value, so its names must stay in the enum's
// order.
void PrintTo(TPopSessionState state, std::ostream* out) {
  static const char* const kNames[] = {"Authorization", "PasswordWanted", "Transaction", "Closed"};
  *out << kNames[static_cast<int>(state)];
}

namespace {

using test::ReadAll;
using test::StoredMessage;
using test::TScriptedStream;

// Serve passes this to Run, and Greeted expects it, together with its CR LF, as the first bytes
// the client receives.
const std::string kGreeting = "+OK Pelmo";

// A byte count in decimal, the form in which STAT, LIST and RETR show sizes.
std::string Size(const std::string& bytes) { return std::to_string(bytes.size()); }

// The numbered file names now in a folder.
std::vector<std::string> MsgFiles(const std::string& folder) {
  // Only names matching "*.msg" are kept, in the order ListDirectory returns them.
  std::vector<std::string> names;
  for (const auto& e : ListDirectory(folder))
    if (MatchFilePattern(e.name, "*.msg")) names.push_back(e.name);
  return names;
}

// A literal with its NUL bytes.
template <std::size_t N>
std::string Literal(const char (&bytes)[N]) {
  // N counts the NUL that ends the literal, so N - 1 drops only that one; building from a bare
  // pointer would stop at the first embedded NUL.
  return std::string(bytes, N - 1);
}

// The client's side of one exchange: it says the command and expects this
// one-line reply.
TScriptedStream& Asks(TScriptedStream& client, std::string_view command, std::string_view reply) {
  // The reply is compared together with its CR LF, which is why callers give it without one. Each
  // helper returns the stream so that steps can be chained.
  return client.Says(command).Expects(std::string(reply) + "\r\n");
}
// A client that takes the greeting.
TScriptedStream& Greeted(TScriptedStream& client) {
  client.SetSideUnderTest("the server");
  return client.Expects(kGreeting + "\r\n");
}
TScriptedStream& LogsIn(TScriptedStream& client, std::string_view user, std::string_view password) {
  Asks(client, "USER " + std::string(user), "+OK Password required");
  return Asks(client, "PASS " + std::string(password), "+OK Login OK");
}
TScriptedStream& Quits(TScriptedStream& client) { return Asks(client, "QUIT", "+OK Closing communication channel"); }

// Sessions here run on a scripted stream in the test thread, with no server and no sockets; the
// host and its accounts are the same ones the server tests use.
class PopSessionTest : public ::testing::Test, public test::TSampleInbox {
 protected:
  void SetUp() override { AddSampleInbox(host, dir.Path()); }
  // Runs a session, as the server does for a client at 127.0.0.1, through
  // the client's whole script; the session must use it all up and close.
  void Serve(TScriptedStream& client) {
    // The lambda returns a copy of the fixture's settings on each call, so a change made to
    // settings before Serve is what the session sees.
    TPopServerSession session(client, host, [this] { return settings; });
    // Run returns only when the session has ended; the checks after it rely on that.
    session.Run(kGreeting, "127.0.0.1");
    EXPECT_TRUE(client.Finished());
    EXPECT_TRUE(client.ClosedByClient()) << "the session closes the stream when it ends";
    EXPECT_EQ(session.State(), TPopSessionState::Closed);
  }

  test::TempDir dir;
  test::TFakePopHost host;
  TPopServerSettings settings;
};

TEST_F(PopSessionTest, EveryCommandAnswersAsTheTableSaysInEachState) {
  struct TCase {
    const char* name;
    std::string command;
    std::string reply;
  };
  // The last two rows log in. The lowercase "pass" there, like "nOoP", shows that the command word
  // is matched without regard to case.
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
  // DELE 3 comes after RSET, so its mark survives to QUIT and is carried out there; APOP's reply
  // also changes with the state.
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
  // A wrong reply breaks the script there; the failure shows both replies.
  TScriptedStream client;
  Greeted(client);
  for (const auto& c : before) Asks(client, c.command, c.reply);
  for (const auto& c : after) Asks(client, c.command, c.reply);
  Quits(client);
  Serve(client);
  EXPECT_EQ(inbox->Count(), 2);
}

TEST_F(PopSessionTest, TheStateFollowsTheLogin) {
  TScriptedStream client;
  TPopServerSession session(client, host, [this] { return settings; });
  const auto is = [&](TPopSessionState state) {
    // The check keeps the session by reference and the expected state by value, so it reads the
    // live state whenever Meanwhile runs it.
    return [&session, state] { EXPECT_EQ(session.State(), state) << "after " << session.UserName(); };
  };
  Greeted(client).Meanwhile(is(TPopSessionState::Authorization));
  // PASS without a USER is refused and leaves the state unchanged; a wrong password after USER
  // keeps PasswordWanted rather than going back to Authorization.
  Asks(client, "PASS secret", "-ERR Login failed").Meanwhile(is(TPopSessionState::Authorization));
  Asks(client, "USER alice", "+OK Password required").Meanwhile(is(TPopSessionState::PasswordWanted));
  Asks(client, "PASS wrong", "-ERR Login failed").Meanwhile(is(TPopSessionState::PasswordWanted));
  Asks(client, "PASS secret", "+OK Login OK").Meanwhile(is(TPopSessionState::Transaction));
  Asks(client, "USER bob", "-ERR Wrong State").Meanwhile(is(TPopSessionState::Transaction));
  Quits(client);
  session.Run(kGreeting, "127.0.0.1");
  EXPECT_TRUE(client.Finished());
  EXPECT_EQ(session.State(), TPopSessionState::Closed);
  // The user name is kept after the session has closed.
  EXPECT_EQ(session.UserName(), "alice");
}

TEST_F(PopSessionTest, QuitBeforeLoginClosesWithoutTouchingAnything) {
  TScriptedStream client;
  Greeted(client);
  Asks(client, "USER alice", "+OK Password required");
  Quits(client);
  Serve(client);
  EXPECT_EQ(inbox->Count(), 3);
  // The session ended before a login, so neither a Connected nor a Quit line is written; only the
  // connection is recorded.
  EXPECT_EQ(host.Status(), std::vector<std::string>{"\tPOP3\t\tConnection from 127.0.0.1"});
}

TEST_F(PopSessionTest, LoginOutcomesAndTheirStatusLines) {
  host.AddAccount(dir.Path(), "bob", "first", {StoredMessage("bob's")});
  // FindAccount returns the first account whose login matches, so this second bob can never log
  // in.
  host.AddAccount(dir.Path(), "bob", "second", {StoredMessage("never served"), StoredMessage("x")});
  struct TCase {
    const char* name;
    std::vector<std::string> commands;  // USER commands, then PASS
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
    TScriptedStream client;
    Greeted(client);
    // Every command except the last is a USER, which must answer "+OK Password required"; the last
    // one is the PASS whose reply is checked.
    for (std::size_t i = 0; i + 1 < c.commands.size(); ++i) Asks(client, c.commands[i], "+OK Password required");
    Asks(client, c.commands.back(), c.reply);
    Asks(client, "NOOP", "+OK NOOP");
    // Each case ends by closing without QUIT, so no Quit line follows the login line.
    client.Closes();
    Serve(client);
    EXPECT_EQ(host.Status(), (std::vector<std::string>{"\tPOP3\t\tConnection from 127.0.0.1", c.status})) << c.name;
  }
  // The first bob's inbox is the one served.
  TScriptedStream bob;
  LogsIn(Greeted(bob), "bob", "first");
  Asks(bob, "STAT", "+OK 1 " + Size(StoredMessage("bob's"))).Closes();
  Serve(bob);
  // A failed attempt leaves the session free to try again.
  TScriptedStream retry;
  Greeted(retry);
  Asks(retry, "USER alice", "+OK Password required");
  Asks(retry, "PASS wrong", "-ERR Login failed");
  Asks(retry, "STAT", "-ERR Please login first");
  // After a failed PASS the session still holds the user name, so PASS alone is enough to log in.
  Asks(retry, "PASS secret", "+OK Login OK");
  Asks(retry, "STAT", "+OK 3 " + Total()).Closes();
  Serve(retry);
}

TEST_F(PopSessionTest, StatAndListGiveTheStoredSizes) {
  TScriptedStream client;
  LogsIn(Greeted(client), "alice", "secret");
  Asks(client, "STAT", "+OK 3 " + Total());
  // The sizes are those of the stored files, dot-stuffing and the final "." line included; with no
  // argument LIST sends the count and total, then one line per message, then ".".
  client.Says("LIST").Expects("+OK 3 " + Total() + "\r\n1 " + Size(messages[0]) + "\r\n2 " + Size(messages[1]) +
                              "\r\n3 " + Size(messages[2]) + "\r\n.\r\n");
  // With a number, that message's scan line alone.
  Asks(client, "LIST 2", "+OK 2 " + Size(messages[1]));
  Asks(client, "LIST 4", "-ERR Invalid Message Number");
  Asks(client, "LIST x", "-ERR Invalid Message Number");
  // A message the session marked still counts until QUIT.
  Asks(client, "DELE 1", "+OK");
  // A marked message still counts in STAT until QUIT carries the mark out.
  Asks(client, "STAT", "+OK 3 " + Total()).Closes();
  Serve(client);

  host.AddAccount(dir.Path(), "empty", "pw");
  TScriptedStream other;
  LogsIn(Greeted(other), "empty", "pw");
  Asks(other, "STAT", "+OK 0 0");
  // An empty inbox still gets the multi-line form, with only its "." line.
  other.Says("LIST").Expects("+OK 0 0\r\n.\r\n").Closes();
  Serve(other);
}

TEST_F(PopSessionTest, RetrSendsTheStoredFileByteForByte) {
  // Dot-stuffed lines, a lone dot in the body, an 8-bit byte, a bare LF and
  // a bare CR inside lines: all go out exactly as stored. The big file goes
  // out in several writes.
  const std::string odd = "From: a@example.org\r\nSubject: odd\r\n\r\n..\r\n...x\r\nbare\nlf and\rcr\r\n\xe9t\xe9\r\n.\r\n";
  std::string big = "From: a@example.org\r\nSubject: big\r\n\r\n";
  // Lines are added until the file passes 3 MiB plus 17 bytes; every seventh line starts with
  // "..", in its already stuffed form.
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += (i % 7 == 0 ? ".." : "") + std::string(70, 'a' + i % 26) + "\r\n";
  big += ".\r\n";
  auto& store = host.AddAccount(dir.Path(), "files", "pw", {odd, big});
  TScriptedStream client;
  LogsIn(Greeted(client), "files", "pw");
  // The +OK line gives the stored file's size, terminator included, and the file follows exactly
  // as it is on disk.
  client.Says("RETR 1").Expects("+OK " + Size(odd) + "\r\n" + odd);
  client.Says("RETR 2").Expects("+OK " + Size(big) + "\r\n" + big);
  Quits(client);
  Serve(client);
  EXPECT_EQ(store.Count(), 2);  // retrieval removes nothing
  const auto status = host.Status();
  // Message numbers in status lines are the session's numbers, counted from 1.
  EXPECT_EQ(std::count(status.begin(), status.end(), "\tPOP3\tfiles\tRetrieved message 2"), 1);
}

TEST_F(PopSessionTest, TopSendsTheHeaderTheEmptyLineAndAtMostThatManyBodyLines) {
  const std::string header = "From: sender@example.org\r\nTo: user@example.org\r\nSubject: two\r\n\r\n";
  struct TCase {
    const char* name;
    std::string command;
    std::string reply;
  };
  // The stored body lines are "a", "..dotted", "..." and "b"; TOP counts them as they are stored
  // and sends them without removing any dot.
  const TCase cases[] = {
      {"no body lines", "TOP 2 0", header + ".\r\n"},
      {"stuffed lines stay stuffed", "TOP 2 3", header + "a\r\n..dotted\r\n...\r\n.\r\n"},
      {"more than the body", "TOP 2 1000", header + "a\r\n..dotted\r\n...\r\nb\r\n.\r\n"},
      {"a count beyond 64 bits", "TOP 2 99999999999999999999999", header + "a\r\n..dotted\r\n...\r\nb\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    TScriptedStream client;
    LogsIn(Greeted(client), "alice", "secret");
    client.Says(c.command).Expects("+OK\r\n" + c.reply).Closes();
    SCOPED_TRACE(c.name);
    Serve(client);
  }
}

TEST_F(PopSessionTest, BadNumbersAnswerAnErrorAndTheSessionGoesOn) {
  struct TCase {
    std::string command;
    std::string reply;
  };
  // The message number is checked before the line count: "TOP x 1" and "TOP 0 0" get the number
  // error, and only a valid number with a bad or missing count gets "Invalid Syntax".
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
  TScriptedStream client;
  LogsIn(Greeted(client), "alice", "secret");
  for (const auto& c : cases) Asks(client, c.command, c.reply);
  // After eighteen error replies a valid RETR still works, so no bad number ended the session.
  client.Says("RETR 1").Expects("+OK " + Size(messages[0]) + "\r\n" + messages[0]);
  Quits(client);
  Serve(client);
  // None of the failed DELE commands marked anything.
  EXPECT_EQ(inbox->Count(), 3);
}

TEST_F(PopSessionTest, BinaryBytesAreAnsweredLikeAnyCommand) {
  TScriptedStream client;
  Greeted(client);
  // The bytes before STAT make the command word unknown; a name with binary bytes is still taken
  // by USER, and only the PASS for it fails.
  client.SaysBytes(Literal("\0\xff\x01STAT\r\n")).Expects("-ERR Unknown Command\r\n");
  client.SaysBytes(Literal("USER \x80\0\xfe\r\n")).Expects("+OK Password required\r\n");
  Asks(client, "PASS \x80", "-ERR Login failed");
  client.SaysBytes("NOOP\n").Expects("+OK NOOP\r\n");  // a bare LF ends a line too
  LogsIn(client, "alice", "secret");
  Quits(client);
  Serve(client);
}

TEST_F(PopSessionTest, AHandCopiedFileGoesOutInTransferForm) {
  // Files put in the folder by hand: plain message text without the "."
  // line, with dots at line starts, one with Unix line ends.
  const std::string crlf = ReadAll(std::string(PELMO_TEST_DATA) + "/dot-lines-no-terminator.msg");
  const std::string lf = "From: a@example.org\nSubject: unix\n\n.hidden\nplain\n";
  host.AddAccount(dir.Path(), "copied", "pw", {crlf, lf});
  // This is the transfer form of the CR LF file: each line that starts with a dot gets one more,
  // and the "." line is added at the end.
  const std::string crlfSent =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n..leading dot\r\n"
      "....three\r\nlast line\r\n.\r\n";
  // The LF file's line ends become CR LF, ".hidden" gets its extra dot, and the "." line is added
  // at the end.
  const std::string lfSent = "From: a@example.org\r\nSubject: unix\r\n\r\n..hidden\r\nplain\r\n.\r\n";
  TScriptedStream client;
  LogsIn(Greeted(client), "copied", "pw");
  // The +OK size is that of the transfer form, not of the file as it lies on disk.
  client.Says("RETR 1").Expects("+OK " + Size(crlfSent) + "\r\n" + crlfSent);
  client.Says("RETR 2").Expects("+OK " + Size(lfSent) + "\r\n" + lfSent);
  client.Says("TOP 1 2")
      .Expects("+OK\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n..\r\n...\r\n.\r\n");
  Asks(client, "NOOP", "+OK NOOP").Closes();
  Serve(client);
}

TEST_F(PopSessionTest, AMessageWhoseFileVanishedAnswersAnError) {
  TScriptedStream client;
  LogsIn(Greeted(client), "alice", "secret").Meanwhile([&] {
    // GetItem counts from 0, so item 1 is the session's message 2; its file is removed after
    // login.
    EXPECT_TRUE(DeleteFileIfExists(inbox->GetItem(1)->FileName()));
  });
  Asks(client, "RETR 2", "-ERR Message file not found");
  Asks(client, "TOP 2 0", "-ERR Message file not found");
  // Only the message whose file vanished fails; the third is still served.
  client.Says("RETR 3").Expects("+OK " + Size(messages[2]) + "\r\n" + messages[2]).Closes();
  Serve(client);
}

// A re-filter that moved a message out deletes its file at once and leaves
// the item, marked, until its purge: a session that logs in meanwhile is not
// offered it, one that listed it before gets an error for it, and its QUIT
// purges it with the rest.
TEST_F(PopSessionTest, AMessageMovedOutDuringASessionIsAnErrorAndHiddenFromTheNext) {
  TScriptedStream before;
  LogsIn(Greeted(before), "alice", "secret").Meanwhile([&] {
    // Item 1 is message 2; it is marked and its file deleted while this session, which counted it
    // at login, is open.
    EXPECT_TRUE(inbox->GetItem(1)->MarkDeletedAndDeleteFile());
  });
  Asks(before, "RETR 2", "-ERR Message file not found");
  Asks(before, "TOP 2 0", "-ERR Message file not found").Closes();
  Serve(before);

  TScriptedStream after;
  LogsIn(Greeted(after), "alice", "secret");
  // The next session's view leaves out the marked item, so it counts only the first and third
  // messages and numbers the third as 2.
  Asks(after, "STAT", "+OK 2 " + std::to_string(messages[0].size() + messages[2].size()));
  after.Says("RETR 2").Expects("+OK " + Size(messages[2]) + "\r\n" + messages[2]);
  Asks(after, "DELE 1", "+OK");
  Quits(after);
  Serve(after);
  // QUIT purges this session's DELE 1 together with the item left marked by the move, so only the
  // third message remains, renumbered as 00001.msg.
  ASSERT_EQ(inbox->Count(), 1);
  EXPECT_EQ(MsgFiles(inbox->FolderPath()), std::vector<std::string>{"00001.msg"});
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[2]);
}

TEST_F(PopSessionTest, DeleAndQuitRemoveTheMessagesAndRenumberTheRest) {
  TScriptedStream client;
  LogsIn(Greeted(client), "alice", "secret");
  Asks(client, "DELE 1", "+OK");
  Asks(client, "DELE 2", "+OK").Meanwhile([&] {
    // Marked, not yet removed: the files are all still there.
    EXPECT_EQ(MsgFiles(inbox->FolderPath()).size(), 3u);
  });
  Quits(client);
  Serve(client);
  // The purge renumbers the files that remain, so the third message now sits in 00001.msg.
  EXPECT_EQ(MsgFiles(inbox->FolderPath()), std::vector<std::string>{"00001.msg"});
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[2]);
  EXPECT_EQ(host.Status(), (std::vector<std::string>{
                               "\tPOP3\t\tConnection from 127.0.0.1", "\tPOP3\talice\tConnected",
                               "\tPOP3\talice\tDeleted message 1", "\tPOP3\talice\tDeleted message 2",
                               "\tPOP3\talice\tQuit"}));
  TScriptedStream next;
  LogsIn(Greeted(next), "alice", "secret");
  Asks(next, "STAT", "+OK 1 " + Size(messages[2])).Closes();
  Serve(next);
}

TEST_F(PopSessionTest, NumbersStayFixedWhileOtherWorkChangesTheInbox) {
  std::string addedFile;
  TScriptedStream client;
  LogsIn(Greeted(client), "alice", "secret").Meanwhile([&] {
    // Meanwhile the fetch cycle adds a message and the main window removes
    // the first one: the folder is renumbered under the session.
    TMailMessage added;
    added.Parse("From: late@example.org\r\nSubject: late\r\n\r\nlate\r\n");
    inbox->AddMessage(added, "");
    // The file that AddMessage wrote is kept so it can be compared after the renumbering below.
    addedFile = ReadAll(inbox->FolderPath() + "00004.msg");
    inbox->GetItem(0)->SetDeleted(true);
    ASSERT_TRUE(inbox->PurgeDeleted());
    ASSERT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[1]);
  });
  // The session's view was taken at login: STAT still reports the three original messages and
  // their sizes, though the first has been purged and a fourth added.
  Asks(client, "STAT", "+OK 3 " + Total());
  // Number 1 stays taken by the purged message and now answers errors; the added message is not
  // offered as 4.
  Asks(client, "RETR 1", "-ERR Invalid Message Number");
  Asks(client, "LIST 1", "-ERR Invalid Message Number");
  Asks(client, "LIST 2", "+OK 2 " + Size(messages[1]));
  Asks(client, "TOP 1 0", "-ERR Invalid Message Number");
  Asks(client, "DELE 1", "-ERR Invalid Message Number");
  Asks(client, "RETR 4", "-ERR Invalid Message Number");
  // Message 2 is still served under its session number, although its file is now 00001.msg.
  client.Says("RETR 2").Expects("+OK " + Size(messages[1]) + "\r\n" + messages[1]);
  Asks(client, "DELE 3", "+OK");
  Quits(client);
  Serve(client);
  // DELE 3 removed the third original message, so the second and the added one remain, renumbered
  // to 00001.msg and 00002.msg.
  ASSERT_EQ(inbox->Count(), 2);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00001.msg"), messages[1]);
  EXPECT_EQ(ReadAll(inbox->FolderPath() + "00002.msg"), addedFile);
}

TEST_F(PopSessionTest, ASessionEndedWithoutQuitDeletesNothingAndRecordsOnlyFaults) {
  struct TCase {
    const char* name;
    void (*ends)(TScriptedStream&);
    std::string status;  // the last status line
  };
  const TCase cases[] = {
      {"the client closes", [](TScriptedStream& c) { c.Closes(); }, "\tPOP3\talice\tDeleted message 1"},
      {"the client goes silent", [](TScriptedStream& c) { c.GoesSilent(); },
       "\tPOP3\t\tException: Read from pop.test:110: timed out after 10 ms"},
  };
  for (const auto& c : cases) {
    host.ClearStatus();
    TScriptedStream client;
    LogsIn(Greeted(client), "alice", "secret");
    Asks(client, "DELE 1", "+OK");
    c.ends(client);
    SCOPED_TRACE(c.name);
    Serve(client);
    ASSERT_FALSE(host.Status().empty());
    // A close by the client adds nothing after the DELE line, while a silent client ends with the
    // read timeout exception.
    EXPECT_EQ(host.Status().back(), c.status);
    EXPECT_EQ(inbox->Count(), 3);
  }
}

}  // namespace
}  // namespace pelmo
