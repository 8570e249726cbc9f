/*
 * Tests a POP3 client by running it against a scripted peer stream, which holds the bytes the
 * client must write and the replies to give back, each in order. The file also tests the line
 * splitting that every transport shares, and a TCP connection over real loopback sockets. Small
 * helpers append the usual greeting, login and CAPA exchanges to a script and make the matching
 * client calls, so each test adds only the exchange it is about. Table-driven tests build a fresh
 * peer and client for each case under SCOPED_TRACE. They then check the exception text, the client
 * state afterwards, whether the client closed the stream, and that the whole script was used. The
 * pipelining tests queue commands with Send calls that return tickets, then collect each result
 * with a Take call in any order.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/Pop3Client.h"
#include "support/ScriptedStream.h"

namespace pelmo {
namespace {

using test::TScriptedStream;

// The password for every login. Its distinct text lets the test of error messages search them for
// it.
constexpr const char* kPassword = "Tr0ub4dor&3";

// The greeting and login that every transaction test starts with.
TScriptedStream& Greets(TScriptedStream& peer) { return peer.Says("+OK POP3 ready"); }
// Appends the greeting and the USER and PASS exchange to the script and returns the peer, so a
// test can chain its own Expects and Says after the login. It must be paired with LogIn on the
// client, because the script is strictly sequential.
TScriptedStream& LogsIn(TScriptedStream& peer) {
  return Greets(peer)
      .Expects("USER alice\r\n")
      .Says("+OK")
      .Expects(std::string("PASS ") + kPassword + "\r\n")
      .Says("+OK logged in");
}
// The client side of LogsIn. Connect reads the greeting and Login sends USER and then PASS, in the
// same order the script expects them.
void LogIn(TPop3Client& client) {
  client.Connect();
  client.Login("alice", kPassword);
}

// Runs `call` and returns the text of the exception of type E it throws
// ("" and a test failure when it throws nothing or something else).
template <typename E>
std::string ErrorOf(const std::function<void()>& call) {
  // E is caught before std::exception, so any subclass of E also counts as the expected error.
  // Another std::exception records a failure and gives "", and an exception that derives from
  // neither passes through to the test.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
    return "";
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// One whole session in order, with every command's exact bytes checked by the peer. Multi-line
// replies come back without their status line and without the terminating ".", with each line
// ended by CR LF. For example, the TOP reply {"+OK", "Subject: hi", "", "."} becomes "Subject:
// hi\r\n\r\n".
TEST(Pop3ClientTest, WholeSessionSendsExactlyTheseBytes) {
  TScriptedStream peer;
  peer.Says("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>")
      .Expects("USER alice\r\n")
      .Says("+OK alice is welcome")
      .Expects("PASS pass word \r\n")
      .Says("+OK maildrop has 2 messages (320 octets)")
      .Expects("STAT\r\n")
      .Says("+OK 2 320")
      .Expects("LIST 2\r\n")
      .Says("+OK 2 200")
      .Expects("TOP 2 0\r\n")
      .SaysLines({"+OK", "Subject: hi", "", "."})
      .Expects("RETR 2\r\n")
      .SaysLines({"+OK 200 octets", "Subject: hi", "", "body", "."})
      .Expects("DELE 2\r\n")
      .Says("+OK message 2 deleted")
      .Expects("NOOP\r\n")
      .Says("+OK")
      .Expects("RSET\r\n")
      .Says("+OK maildrop has 2 messages")
      .Expects("QUIT\r\n")
      .Says("+OK bye");

  TPop3Client client(peer);
  EXPECT_EQ(client.State(), TPop3State::Disconnected);
  client.Connect();
  EXPECT_EQ(client.State(), TPop3State::Authorization);
  // Greeting() is the greeting line with its "+OK " status removed.
  EXPECT_EQ(client.Greeting(), "POP3 server ready <1896.697170952@dbc.mtview.ca.us>");
  // RFC 1939 §7: the password is the rest of the line, blanks included.
  client.Login("alice", "pass word ");
  EXPECT_EQ(client.State(), TPop3State::Transaction);
  const TPop3Stat stat = client.Stat();
  EXPECT_EQ(stat.Count, 2u);
  EXPECT_EQ(stat.Octets, 320u);
  EXPECT_EQ(client.List(2), 200u);
  // TOP with 0 body lines returns the header and the empty line that ends it, and nothing more.
  EXPECT_EQ(client.Top(2, 0), "Subject: hi\r\n\r\n");
  EXPECT_EQ(client.Retr(2), "Subject: hi\r\n\r\nbody\r\n");
  client.Dele(2);
  client.Noop();
  client.Rset();
  client.Quit();
  // After QUIT the state is Closed and the client itself has closed the stream.
  EXPECT_EQ(client.State(), TPop3State::Closed);
  EXPECT_TRUE(peer.ClosedByClient());
  client.Quit();  // no session any more: sends nothing
  EXPECT_TRUE(peer.Finished());
}

// An -ERR reply throws TPop3Error as "<command with its arguments>: <reply line>" and leaves the
// state as it was. The one exception is QUIT, which ends the session even when its reply is -ERR.
// The lower-case "-err" of the RSET case still counts as an error reply. PASS is shown without its
// argument.
TEST(Pop3ClientTest, ErrReplyFailsTheCommandAndOnlyQuitEndsTheSession) {
  const struct {
    const char* name;
    bool loggedIn;
    std::function<void(TPop3Client&)> call;
    std::vector<std::pair<std::string, std::string>> exchange;  // client sends, peer replies
    std::string error;
    TPop3State after;
  } cases[] = {
      {"USER", false, [](TPop3Client& c) { c.Login("bob", "pw"); },
       {{"USER bob\r\n", "-ERR never heard of mailbox bob"}},
       "USER bob: -ERR never heard of mailbox bob", TPop3State::Authorization},
      {"PASS", false, [](TPop3Client& c) { c.Login("bob", "pw"); },
       {{"USER bob\r\n", "+OK"}, {"PASS pw\r\n", "-ERR [AUTH] Authentication failed."}},
       "PASS: -ERR [AUTH] Authentication failed.", TPop3State::Authorization},
      {"STAT", true, [](TPop3Client& c) { c.Stat(); }, {{"STAT\r\n", "-ERR mailbox locked"}},
       "STAT: -ERR mailbox locked", TPop3State::Transaction},
      {"LIST", true, [](TPop3Client& c) { c.List(3); }, {{"LIST 3\r\n", "-ERR no such message"}},
       "LIST 3: -ERR no such message", TPop3State::Transaction},
      {"TOP", true, [](TPop3Client& c) { c.Top(3, 0); }, {{"TOP 3 0\r\n", "-ERR no such message"}},
       "TOP 3 0: -ERR no such message", TPop3State::Transaction},
      {"RETR", true, [](TPop3Client& c) { c.Retr(3); }, {{"RETR 3\r\n", "-ERR no such message"}},
       "RETR 3: -ERR no such message", TPop3State::Transaction},
      {"DELE", true, [](TPop3Client& c) { c.Dele(3); }, {{"DELE 3\r\n", "-ERR message 3 already deleted"}},
       "DELE 3: -ERR message 3 already deleted", TPop3State::Transaction},
      {"NOOP", true, [](TPop3Client& c) { c.Noop(); }, {{"NOOP\r\n", "-ERR"}}, "NOOP: -ERR",
       TPop3State::Transaction},
      {"RSET", true, [](TPop3Client& c) { c.Rset(); }, {{"RSET\r\n", "-err lower case"}}, "RSET: -err lower case",
       TPop3State::Transaction},
      {"QUIT", true, [](TPop3Client& c) { c.Quit(); },
       {{"QUIT\r\n", "-ERR some deleted messages not removed"}}, "QUIT: -ERR some deleted messages not removed",
       TPop3State::Closed},
  };
  // Each case gets its own peer and client, so a case never sees the script left over from the one
  // before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    // The conditional is used only for its side effect: it picks whether the script includes the
    // login before the exchange under test.
    c.loggedIn ? LogsIn(peer) : Greets(peer);
    // Each pair becomes an expected write followed by the peer's reply.
    for (const auto& [sent, reply] : c.exchange) peer.Expects(sent).Says(reply);
    TPop3Client client(peer);
    c.loggedIn ? LogIn(client) : client.Connect();

    // A multi-line command that read on after "-ERR" would run past the script.
    EXPECT_EQ(ErrorOf<TPop3Error>([&] { c.call(client); }), c.error);
    EXPECT_EQ(client.State(), c.after);
    // The client closes the stream exactly when the case ends in Closed, which here means only
    // QUIT.
    EXPECT_EQ(peer.ClosedByClient(), c.after == TPop3State::Closed);
    EXPECT_TRUE(peer.Finished());
  }
}

// Any unusable greeting closes the session. An -ERR reply, or a line that is not a POP3 status at
// all, throws TPop3Error. A close or a silence throws TConnectionError. Every message is prefixed
// "Greeting from " and the peer's name.
TEST(Pop3ClientTest, BadGreetingEndsTheSession) {
  const struct {
    const char* name;
    std::function<void(TScriptedStream&)> script;
    bool connectionError;
    std::string error;
  } cases[] = {
      {"-ERR", [](TScriptedStream& p) { p.Says("-ERR too many connections"); }, false,
       "Greeting from pop.test:110: -ERR too many connections"},
      {"not POP3", [](TScriptedStream& p) { p.Says("* OK IMAP4rev1 ready"); }, false,
       "Greeting from pop.test:110: unexpected reply \"* OK IMAP4rev1 ready\""},
      {"closed", [](TScriptedStream& p) { p.Closes(); }, true,
       "Greeting from pop.test:110: Connection closed by pop.test:110"},
      {"silent", [](TScriptedStream& p) { p.GoesSilent(); }, true,
       "Greeting from pop.test:110: Read from pop.test:110: timed out after 10 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    c.script(peer);
    TPop3Client client(peer);
    // The expected exception type is picked per case. ErrorOf fails the test if the other type
    // comes, or if nothing is thrown.
    const std::string error = c.connectionError ? ErrorOf<TConnectionError>([&] { client.Connect(); })
                                                : ErrorOf<TPop3Error>([&] { client.Connect(); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    EXPECT_TRUE(peer.Finished());
  }
}

// A connection that ends in the middle of a reply throws TConnectionError, prefixed by the
// command. No partial text is returned, the client closes the stream, and later commands are
// refused. A reply counts as ended only by a whole "." line. A stuffed ".." line, or a "." whose
// line end has not fully arrived, does not end it.
TEST(Pop3ClientTest, LostConnectionMidResponseIsAnErrorAndNoTextIsReturned) {
  const struct {
    const char* name;
    std::function<void(TPop3Client&)> call;
    std::string sent;
    std::function<void(TScriptedStream&)> script;
    std::string error;
  } cases[] = {
      {"closed between lines", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n",
       [](TScriptedStream& p) { p.SaysLines({"+OK", "Subject: x", "", "first part"}).Closes(); },
       "RETR 1: Connection closed by pop.test:110"},
      {"closed inside a line", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n",
       [](TScriptedStream& p) { p.SaysBytes("+OK\r\nSubject: x\r\n\r\npartial li").Closes(); },
       "RETR 1: Connection closed by pop.test:110"},
      // ".." is a stuffed body line ".", not the end.
      {"closed after a stuffed dot line", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n",
       [](TScriptedStream& p) { p.SaysLines({"+OK", "Subject: x", "", ".."}).Closes(); },
       "RETR 1: Connection closed by pop.test:110"},
      {"closed before a CR LF's LF", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n",
       [](TScriptedStream& p) { p.SaysBytes("+OK\r\nSubject: x\r\n\r\n.\r").Closes(); },
       "RETR 1: Connection closed by pop.test:110"},
      {"silent mid-body", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n",
       [](TScriptedStream& p) { p.SaysLines({"+OK", "Subject: x"}).GoesSilent(); },
       "RETR 1: Read from pop.test:110: timed out after 10 ms"},
      {"silent mid-TOP", [](TPop3Client& c) { c.Top(1, 0); }, "TOP 1 0\r\n",
       [](TScriptedStream& p) { p.SaysLines({"+OK", "Subject: x"}).GoesSilent(); },
       "TOP 1 0: Read from pop.test:110: timed out after 10 ms"},
      {"silent instead of a status", [](TPop3Client& c) { c.Stat(); }, "STAT\r\n",
       [](TScriptedStream& p) { p.GoesSilent(); }, "STAT: Read from pop.test:110: timed out after 10 ms"},
      {"closed instead of a status", [](TPop3Client& c) { c.Dele(1); }, "DELE 1\r\n",
       [](TScriptedStream& p) { p.Closes(); }, "DELE 1: Connection closed by pop.test:110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    // The script is the login, the command under test, and then the case's own behaviour from the
    // peer.
    LogsIn(peer).Expects(c.sent);
    c.script(peer);
    TPop3Client client(peer);
    // The client's login must mirror the script's; otherwise the peer's checks fail before the
    // call under test.
    LogIn(client);

    EXPECT_EQ(ErrorOf<TConnectionError>([&] { c.call(client); }), c.error);
    // The stream is closed and the session over: no later command is sent
    // into the rest of a broken response.
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    // The command is refused with logic_error before anything is written; Finished would be false
    // if NOOP had reached the peer.
    EXPECT_THROW(client.Noop(), std::logic_error);
    EXPECT_TRUE(peer.Finished());
  }
}

// Replies that break the protocol are treated more harshly than -ERR. They throw TPop3Error and
// close the session, because the client can no longer tell where the reply ends. This covers a
// STAT without numbers, a LIST reply for another message or without a size, and a line with no
// "+OK" or "-ERR" at all.
TEST(Pop3ClientTest, RepliesThatAreNoPop3EndTheSession) {
  const struct {
    const char* name;
    std::function<void(TPop3Client&)> call;
    std::string sent;
    std::string reply;
    std::string error;
  } cases[] = {
      {"STAT without numbers", [](TPop3Client& c) { c.Stat(); }, "STAT\r\n", "+OK lots",
       "STAT: reply without a message count and size: \"+OK lots\""},
      {"LIST of another message", [](TPop3Client& c) { c.List(2); }, "LIST 2\r\n", "+OK 3 100",
       "LIST 2: reply without this message's number and size: \"+OK 3 100\""},
      {"LIST without a size", [](TPop3Client& c) { c.List(2); }, "LIST 2\r\n", "+OK 2",
       "LIST 2: reply without this message's number and size: \"+OK 2\""},
      {"no status indicator", [](TPop3Client& c) { c.Retr(1); }, "RETR 1\r\n", "Subject: x",
       "RETR 1: unexpected reply \"Subject: x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    LogsIn(peer).Expects(c.sent).Says(c.reply);
    TPop3Client client(peer);
    LogIn(client);
    EXPECT_EQ(ErrorOf<TPop3Error>([&] { c.call(client); }), c.error);
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    EXPECT_TRUE(peer.Finished());
  }
}

// The server side of RFC 1939 §3: a line that starts with "." gets one more.
std::string Stuffed(const std::vector<std::string>& lines, const std::string& lineEnd) {
  // Builds a multi-line reply the way a server does: "+OK", then every line with one extra "." in
  // front if it starts with ".", then the "." terminator, all using lineEnd. For example, {".",
  // "a"} with "\r\n" gives "+OK\r\n..\r\na\r\n.\r\n".
  std::string out = "+OK" + lineEnd;
  for (const auto& line : lines) out += (line.starts_with(".") ? "." : "") + line + lineEnd;
  return out + "." + lineEnd;
}

// Retr removes exactly one stuffing dot per line and keeps every other byte. Bare CRs inside
// lines, tabs, bytes above 0x7F, and trailing empty lines all survive. An empty message returns
// "".
TEST(Pop3ClientTest, RetrUndoesDotStuffingAndKeepsEveryOtherByte) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } messages[] = {
      {"dot lines",
       {"From: a@b", "Subject: dots", "", ".", "..", "...", ".leading", " .blank first", "trailing.", "",
        "a\rb bare CR", "tab\there", "caf\xE9 \xFF\x01", "", ""}},
      {"empty message", {}},
      {"only an empty line", {""}},
  };
  for (const auto& m : messages) {
    std::string expected;
    // The expected text always uses CR LF, even when the server ends its lines with LF alone, so
    // Retr is required to normalise line ends.
    for (const auto& line : m.lines) expected += line + "\r\n";
    // Line ends split across reads, and servers that end lines with LF alone.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      for (const std::string lineEnd : {"\r\n", "\n"}) {
        SCOPED_TRACE(std::string(m.name) + ", chunk " + std::to_string(chunk) + ", line end " +
                     test::Printable(lineEnd));
        TScriptedStream peer;
        // The reply is given as raw bytes so that the chosen line end, not the script's own,
        // reaches the client.
        LogsIn(peer).Expects("RETR 1\r\n").SaysBytes(Stuffed(m.lines, lineEnd));
        peer.SetChunkSize(chunk);
        TPop3Client client(peer);
        LogIn(client);
        EXPECT_EQ(client.Retr(1), expected);
        EXPECT_TRUE(peer.Finished());
      }
    }
  }
}

// Three lines of 1 MiB each, one of them dot-stuffed, read without SetMaxMessageSize. The stuffed
// line keeps exactly one leading dot, and the bare CR at index 1000 is kept as data.
TEST(Pop3ClientTest, RetrOfOneMegabyteLines) {
  std::string plain(1 << 20, 'x');
  plain[1000] = '\r';  // a bare CR deep inside stays
  const std::string dotted = "." + plain;
  TScriptedStream peer;
  LogsIn(peer).Expects("RETR 1\r\n").SaysBytes(Stuffed({"Subject: big", "", plain, dotted, plain}, "\r\n"));
  TPop3Client client(peer);
  LogIn(client);
  const std::string text = client.Retr(1);
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both multi-megabyte
  // strings; only the text received is shown, through test::Printable.
  EXPECT_TRUE(text == "Subject: big\r\n\r\n" + plain + "\r\n" + dotted + "\r\n" + plain + "\r\n")
      << "got " << test::Printable(text);
  EXPECT_TRUE(peer.Finished());
}

// A transport that hands out whole lines only (TLineStream's own
// ReadLinePart): the client must hold replies to its limit all the same.
class TWholeLinesStream : public TLineStream {
 public:
  // Forwards every call to the wrapped stream, which must outlive the wrapper because only a
  // reference is kept. ReadLinePart is not overridden, so the base class's version runs on top of
  // ReadLineAppend.
  explicit TWholeLinesStream(TLineStream& s) : s_(s) {}
  void ReadLineAppend(std::string& out) override { s_.ReadLineAppend(out); }
  void Write(std::string_view bytes) override { s_.Write(bytes); }
  void Close() override { s_.Close(); }
  bool Connected() const override { return s_.Connected(); }
  std::string PeerText() const override { return s_.PeerText(); }

 private:
  TLineStream& s_;
};

// Each line followed by CR LF, which is the text Retr and Top return for those lines.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

// A reply over the limit throws TPop3MessageTooLarge, but the client still reads it to its end.
// Because of that, the session stays in Transaction and the next DELE, RETR and QUIT line up with
// their own replies. In "one byte over", 1023 'z' plus CR LF is 1025 bytes of text against the
// limit of 1024.
TEST(Pop3ClientTest, ReplyOverTheLimitFailsThatMessageAndTheSessionGoesOn) {
  constexpr std::uint64_t kLimit = 1024;
  const std::string tenMiB(10 << 20, 'x');
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } replies[] = {
      {"one byte over", {std::string(kLimit - 1, 'z')}},
      {"many short lines", std::vector<std::string>(100000, "a line of text")},
      {"one endless line", {"Subject: big", "", tenMiB}},
      {"an endless line of dots", {std::string(10 << 20, '.')}},
      // Past the limit only a whole line "." ends the reply: not a stuffed
      // one, and not the "." that a long line ends with.
      {"dot lines past the limit",
       {"Subject: x", "", std::string(2000, 'x'), ".", "..", std::string(64 * 1024, 'y') + ".",
        std::string(200 * 1024, 'w') + ".", "after", "."}},
  };
  const struct {
    const char* shown;
    std::function<std::string(TPop3Client&)> call;
  } commands[] = {
      {"RETR 3", [](TPop3Client& c) { return c.Retr(3); }},
      {"TOP 3 0", [](TPop3Client& c) { return c.Top(3, 0); }},
  };
  for (const auto& r : replies) {
    // Drops the first 5 bytes, "+OK\r\n", so the test can send its own status line with an octet
    // count in it.
    const std::string body = Stuffed(r.lines, "\r\n").substr(5);  // without "+OK"
    for (const auto& command : commands) {
      for (const bool wholeLines : {false, true}) {
        SCOPED_TRACE(std::string(r.name) + ", " + command.shown + (wholeLines ? ", whole lines" : ""));
        TScriptedStream peer;
        // The announced size must not make the client allocate it either.
        LogsIn(peer)
            .Expects(std::string(command.shown) + "\r\n")
            .SaysBytes("+OK " + std::to_string(body.size()) + " octets\r\n" + body)
            .Expects("DELE 2\r\n")
            .Says("+OK")
            .Expects("RETR 4\r\n")
            .SaysLines({"+OK", "Subject: small", "", "."})
            .Expects("QUIT\r\n")
            .Says("+OK bye");
        TWholeLinesStream whole(peer);
        // With the wrapper, only whole lines are delivered, so the limit must also hold when the
        // client cannot read a line in parts.
        TPop3Client client(wholeLines ? static_cast<TLineStream&>(whole) : peer);
        // Set before LogIn; the limit concerns only message text, so the login replies are
        // unaffected.
        client.SetMaxMessageSize(kLimit);
        LogIn(client);

        EXPECT_EQ(ErrorOf<TPop3MessageTooLarge>([&] { command.call(client); }),
                  std::string(command.shown) + ": message larger than 1024 bytes");
        EXPECT_EQ(client.State(), TPop3State::Transaction);
        client.Dele(2);
        EXPECT_EQ(client.Retr(4), "Subject: small\r\n\r\n");
        client.Quit();
        EXPECT_TRUE(peer.Finished());
        // What was skipped was never kept: a few pieces, not the reply.
        if (!wholeLines) {
          // Checked only for the direct stream. Through the wrapper, ReadLineAppend must hold a
          // whole endless line, so a large buffer is expected there.
          EXPECT_LT(peer.LargestReadBuffer(), std::size_t{256 * 1024});
        }
      }
    }
  }
}

// The limit is inclusive and counts the text returned. A limit equal to its size returns the text,
// and one byte less throws. For "header and body" the text "Subject: x\r\n\r\nbody\r\n" is 20
// bytes, so 20 passes and 19 fails with "message larger than 19 bytes".
TEST(Pop3ClientTest, TextExactlyAtTheLimitIsReturnedAndOneByteMoreIsNot) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } messages[] = {
      {"header and body", {"Subject: x", "", "body"}},
      // The limit counts the text returned: stuffing dots are not in it.
      {"stuffed dot lines", {".", "..x", "Subject: y", "..."}},
      {"one long line", {std::string(100000, 'q')}},
      {"only an empty line", {""}},
  };
  for (const auto& m : messages) {
    const std::string expected = Joined(m.lines);
    // With LF alone the server sends fewer bytes than the text holds.
    for (const std::string lineEnd : {"\r\n", "\n"}) {
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::string(m.name) + ", chunk " + std::to_string(chunk) + ", line end " +
                     test::Printable(lineEnd));
        TScriptedStream peer;
        peer.SetChunkSize(chunk);
        LogsIn(peer)
            .Expects("RETR 1\r\n")
            .SaysBytes(Stuffed(m.lines, lineEnd))
            .Expects("RETR 1\r\n")
            .SaysBytes(Stuffed(m.lines, lineEnd))
            .Expects("NOOP\r\n")
            .Says("+OK");
        TPop3Client client(peer);
        LogIn(client);
        // The limit is set after login and then changed between the two RETRs; each setting
        // applies to the commands that follow it.
        client.SetMaxMessageSize(expected.size());
        EXPECT_TRUE(client.Retr(1) == expected);
        client.SetMaxMessageSize(expected.size() - 1);
        EXPECT_EQ(ErrorOf<TPop3MessageTooLarge>([&] { client.Retr(1); }),
                  "RETR 1: message larger than " + std::to_string(expected.size() - 1) + " bytes");
        // Succeeds only if the rejected second reply was read up to its terminator, so that the
        // NOOP reply is next.
        client.Noop();
        EXPECT_TRUE(peer.Finished());
      }
    }
  }
}

// A status line longer than kMaxStatusLength throws TPop3Error quoting its first 512 bytes plus
// "..." and closes the session, while the read buffer stays small. overStat is the 10 bytes "+OK 2
// 320 " plus kCap - 9 filler bytes, which is kCap + 1, one byte over.
TEST(Pop3ClientTest, StatusLineOverItsCapClosesTheConnection) {
  constexpr std::size_t kCap = TPop3Client::kMaxStatusLength;
  const std::string greeting = "+OK " + std::string(10 << 20, 'g');
  const std::string overStat = "+OK 2 320 " + std::string(kCap - 9, 's');
  const struct {
    const char* name;
    std::string reply;
    bool loggedIn;
    std::function<void(TPop3Client&)> call;
    std::string shown;
  } cases[] = {
      {"a greeting of 10 MiB", greeting, false, [](TPop3Client& c) { c.Connect(); }, "Greeting from pop.test:110"},
      {"STAT one byte over", overStat, true, [](TPop3Client& c) { c.Stat(); }, "STAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    if (c.loggedIn) {
      // Only the STAT case logs in first. The greeting case's over-long line is the greeting
      // itself.
      LogsIn(peer).Expects("STAT\r\n");
    }
    peer.Says(c.reply);
    TPop3Client client(peer);
    if (c.loggedIn) LogIn(client);
    EXPECT_EQ(ErrorOf<TPop3Error>([&] { c.call(client); }),
              c.shown + ": status line longer than 65536 bytes: \"" + c.reply.substr(0, 512) + "...\"");
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    EXPECT_LT(peer.LargestReadBuffer(), std::size_t{256 * 1024});
  }

  // A status line right at the cap is still one.
  TScriptedStream peer;
  // The first kCap bytes of overStat form a status line exactly at the cap. It is accepted, and
  // the count is parsed from its start despite the filler after it.
  LogsIn(peer).Expects("STAT\r\n").Says(overStat.substr(0, kCap));
  TPop3Client client(peer);
  LogIn(client);
  EXPECT_EQ(client.Stat().Count, 2u);
  EXPECT_TRUE(peer.Finished());
}

// The password is masked as "***" in every error text, even when the server echoes it back in an
// -ERR or a non-POP3 reply. Errors of any type are caught here, so connection errors are checked
// too.
TEST(Pop3ClientTest, PasswordNeverAppearsInErrors) {
  const std::string pass = std::string("PASS ") + kPassword + "\r\n";
  const struct {
    const char* name;
    std::function<void(TScriptedStream&)> script;
    std::string error;
  } cases[] = {
      {"-ERR", [](TScriptedStream& p) { p.Says("-ERR [AUTH] Authentication failed."); },
       "PASS: -ERR [AUTH] Authentication failed."},
      {"-ERR that echoes it", [](TScriptedStream& p) { p.Says(std::string("-ERR bad password ") + kPassword); },
       "PASS: -ERR bad password ***"},
      {"no POP3 reply that echoes it", [](TScriptedStream& p) { p.Says(std::string("what is ") + kPassword + "?"); },
       "PASS: unexpected reply \"what is ***?\""},
      {"closed", [](TScriptedStream& p) { p.Closes(); }, "PASS: Connection closed by pop.test:110"},
      {"silent", [](TScriptedStream& p) { p.GoesSilent(); }, "PASS: Read from pop.test:110: timed out after 10 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    Greets(peer).Expects("USER alice\r\n").Says("+OK").Expects(pass);
    c.script(peer);
    TPop3Client client(peer);
    client.Connect();
    std::string error;
    try {
      client.Login("alice", kPassword);
      ADD_FAILURE() << "login succeeded";
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // The direct search guards against the password appearing in a form the expected text would
    // not show.
    EXPECT_EQ(error.find(kPassword), std::string::npos);
    EXPECT_TRUE(peer.Finished());
  }
}

// An argument holding CR, LF or NUL could end the command early and start another one. Login
// throws TPop3Error and writes nothing. Even when only the password is bad, USER is not sent
// either, so both arguments are checked before the first write. The state stays Authorization.
TEST(Pop3ClientTest, ArgumentThatWouldSplitTheCommandIsNeverSent) {
  const struct {
    const char* name;
    std::string user;
    std::string password;
    std::string error;
  } cases[] = {
      {"CR LF in the password", "alice", "pw\r\nDELE 1", "PASS: the password contains a line break or NUL"},
      {"LF in the user name", "alice\nDELE 1", "pw", "USER: the user name contains a line break or NUL"},
      {"NUL in the password", "alice", std::string("pw\0x", 4), "PASS: the password contains a line break or NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    Greets(peer);
    TPop3Client client(peer);
    client.Connect();
    EXPECT_EQ(ErrorOf<TPop3Error>([&] { client.Login(c.user, c.password); }), c.error);
    EXPECT_EQ(peer.Sent(), "");
    EXPECT_EQ(client.State(), TPop3State::Authorization);
    EXPECT_TRUE(peer.Finished());
  }
}

// Commands outside their state throw logic_error and write nothing. This covers Login or Stat
// before Connect, a second Connect, and Retr or Dele before login. Quit with no session is a
// silent no-op.
TEST(Pop3ClientTest, CommandsOutsideTheirStateAreRefusedUnsent) {
  TScriptedStream peer;
  Greets(peer);
  TPop3Client client(peer);
  EXPECT_THROW(client.Login("alice", "pw"), std::logic_error);
  EXPECT_THROW(client.Stat(), std::logic_error);
  // Does not throw, unlike the other commands here.
  client.Quit();  // nothing to end yet
  client.Connect();
  EXPECT_THROW(client.Connect(), std::logic_error);
  EXPECT_THROW(client.Retr(1), std::logic_error);
  EXPECT_THROW(client.Dele(1), std::logic_error);
  EXPECT_EQ(peer.Sent(), "");
  EXPECT_TRUE(peer.Finished());
}

// ---- Pipelining (RFC 2449) ----

// Counts the writes that reach the peer, so that a test can tell one batch
// from commands sent one by one.
class TWriteCounter : public TLineStream {
 public:
  // Forwards everything to the wrapped stream, including ReadLinePart, so only the counting
  // differs from using the peer directly.
  explicit TWriteCounter(TLineStream& s) : s_(s) {}
  void ReadLineAppend(std::string& out) override { s_.ReadLineAppend(out); }
  bool ReadLinePart(std::string& out, std::size_t max) override { return s_.ReadLinePart(out, max); }
  void Write(std::string_view bytes) override {
    // Each Write call counts once whatever its size, so a batch of commands sent together counts
    // 1.
    ++writes_;
    s_.Write(bytes);
  }
  void Close() override { s_.Close(); }
  bool Connected() const override { return s_.Connected(); }
  std::string PeerText() const override { return s_.PeerText(); }
  int Writes() const { return writes_; }

 private:
  TLineStream& s_;
  int writes_ = 0;
};

// A server that offers pipelining: logged in, then CAPA.
TScriptedStream& LogsInPipelining(TScriptedStream& peer) {
  // A CAPA reply that offers PIPELINING, after which the client may batch commands.
  return LogsIn(peer).Expects("CAPA\r\n").SaysLines({"+OK", "TOP", "UIDL", "PIPELINING", "."});
}
// ASSERT_TRUE in this void helper returns only from the helper on failure. The calling test goes
// on and fails later against its script.
void LogInPipelining(TPop3Client& client) {
  LogIn(client);
  client.Capa();
  ASSERT_TRUE(client.Pipelining());
}

// What the peer sees of commands and their replies: all commands first and
// then all replies when the client pipelines, else one after the other.
void ScriptExchanges(TScriptedStream& peer, bool pipelined,
                     const std::vector<std::pair<std::string, std::string>>& exchanges) {
  // When pipelined, all commands are expected as one run of bytes and then all replies follow in
  // order. In lock-step, each command is expected just before its own reply, so a client that
  // wrote ahead would fail the script. Replies are raw bytes carrying their own line ends.
  std::string commands;
  for (const auto& [command, reply] : exchanges) commands += command;
  if (pipelined) peer.Expects(commands);
  for (const auto& [command, reply] : exchanges) {
    if (!pipelined) peer.Expects(command);
    peer.SaysBytes(reply);
  }
}

// Pipelining is used only when the server offers it and AllowPipelining is on. Otherwise the depth
// is 1 and each Send goes out on its own write. In either mode, tickets can be taken out of order.
TEST(Pop3ClientTest, PipelinedCommandsGoOutInOneWriteAndLockStepOnesOneByOne) {
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"TOP 1 0\r\n", "+OK\r\nSubject: one\r\n\r\n.\r\n"},
      {"LIST 1\r\n", "+OK 1 120\r\n"},
      {"RETR 1\r\n", "+OK 21 octets\r\nSubject: one\r\n\r\n..body\r\n.\r\n"},
      {"DELE 1\r\n", "+OK message 1 deleted\r\n"},
  };
  const struct {
    const char* name;
    std::string capa;  // the server's reply to CAPA
    bool allowed;
    bool pipelined;
  } cases[] = {
      {"offered", "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n", true, true},
      {"offered, not allowed", "+OK\r\nTOP\r\nPIPELINING\r\n.\r\n", false, false},
      {"not offered", "+OK\r\nTOP\r\nUIDL\r\n.\r\n", true, false},
      {"no CAPA", "-ERR unknown command\r\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    LogsIn(peer).Expects("CAPA\r\n").SaysBytes(c.capa);
    // The scripted peer fails a client that writes before it has read all
    // the peer said, or reads while the peer waits for a command: in
    // lock-step each command must wait for the reply before.
    ScriptExchanges(peer, c.pipelined, exchanges);
    peer.Expects("QUIT\r\n").Says("+OK bye");
    TWriteCounter counter(peer);
    TPop3Client client(counter);
    LogIn(client);
    // Set before Capa; the "offered, not allowed" case shows that an offered PIPELINING is then
    // ignored.
    client.AllowPipelining(c.allowed);
    client.Capa();
    EXPECT_EQ(client.Pipelining(), c.pipelined);
    EXPECT_EQ(client.PipelineDepth(), c.pipelined ? TPop3Client::kPipelineDepth : 1u);

    // Counting starts after the login and CAPA, so only the four queued commands are compared.
    const int writesBefore = counter.Writes();
    const auto top = client.SendTop(1, 0);
    const auto list = client.SendList(1);
    const auto retr = client.SendRetr(1);
    const auto dele = client.SendDele(1);
    // Taken out of order: the replies before it are read and kept.
    EXPECT_EQ(client.TakeSize(list), 120u);
    EXPECT_TRUE(client.Ready(top));
    EXPECT_FALSE(client.Ready(dele));
    // The body line "..body" is unstuffed to ".body".
    EXPECT_EQ(client.TakeText(retr), "Subject: one\r\n\r\n.body\r\n");
    client.TakeDone(dele);
    EXPECT_EQ(client.TakeText(top), "Subject: one\r\n\r\n");
    EXPECT_EQ(counter.Writes() - writesBefore, c.pipelined ? 1 : 4);
    client.Quit();
    EXPECT_TRUE(peer.Finished());
  }
}

// At most kPipelineDepth commands are unanswered at once. The first kDepth DELEs go out together,
// and each DELE after them is written only after one more reply has been read. The script gives
// one reply before expecting each DELE past the window, so sending early would fail.
TEST(Pop3ClientTest, NoMoreThanThePipelineDepthIsOnTheWay) {
  constexpr std::uint64_t kDepth = TPop3Client::kPipelineDepth;
  constexpr std::uint64_t kCount = kDepth + 8;
  const auto dele = [](std::uint64_t n) { return "DELE " + std::to_string(n) + "\r\n"; };
  TScriptedStream peer;
  LogsInPipelining(peer);
  std::string window;
  for (std::uint64_t n = 1; n <= kDepth; ++n) window += dele(n);
  peer.Expects(window);
  // Each command past the window waits until a reply made room for it.
  std::uint64_t answered = 0;
  for (std::uint64_t n = kDepth + 1; n <= kCount; ++n) {
    peer.Says("+OK deleted " + std::to_string(++answered)).Expects(dele(n));
  }
  while (answered < kCount) peer.Says("+OK deleted " + std::to_string(++answered));
  peer.Expects("QUIT\r\n").Says("+OK bye");

  TPop3Client client(peer);
  LogInPipelining(client);
  std::vector<TPop3Client::TTicket> tickets;
  for (std::uint64_t n = 1; n <= kCount; ++n) tickets.push_back(client.SendDele(n));
  // True because sending past the window had to read the earliest replies, false because the last
  // replies have not been read yet.
  EXPECT_TRUE(client.Ready(tickets.front()));
  EXPECT_FALSE(client.Ready(tickets.back()));
  // Reads every reply still owed, after which every ticket is ready.
  client.Drain();
  for (const auto ticket : tickets) {
    EXPECT_TRUE(client.Ready(ticket));
    client.TakeDone(ticket);
  }
  client.Quit();
  EXPECT_TRUE(peer.Finished());
}

// In a batch, an -ERR and an over-limit message fail only their own tickets. The other results
// come through and the session stays in Transaction, in both pipelined and lock-step mode. With
// the limit of 64, RETR 3's text is 16 + 2 + 202 = 220 bytes and fails. RETR 4's text of 20 bytes
// passes.
TEST(Pop3ClientTest, FailedReplyInABatchFailsOnlyItsOwnTicket) {
  const std::string large = "+OK 200 octets\r\n" + Joined({"Subject: large", "", std::string(200, 'x')}) + ".\r\n";
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"TOP 1 0\r\n", "+OK\r\nSubject: a\r\n\r\n.\r\n"},
      {"TOP 2 0\r\n", "-ERR no such message\r\n"},
      {"RETR 3\r\n", large},
      {"RETR 4\r\n", "+OK\r\nSubject: d\r\n\r\nbody\r\n.\r\n"},
      {"DELE 4\r\n", "+OK\r\n"},
  };
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "lock-step");
    TScriptedStream peer;
    pipelined ? LogsInPipelining(peer) : LogsIn(peer);
    ScriptExchanges(peer, pipelined, exchanges);
    peer.Expects("QUIT\r\n").Says("+OK bye");
    TPop3Client client(peer);
    pipelined ? LogInPipelining(client) : LogIn(client);
    client.SetMaxMessageSize(64);
    const auto top1 = client.SendTop(1, 0);
    const auto top2 = client.SendTop(2, 0);
    const auto retr3 = client.SendRetr(3);
    const auto retr4 = client.SendRetr(4);
    const auto dele4 = client.SendDele(4);
    // Last first: every failure waits, read and kept, for its own Take.
    client.TakeDone(dele4);
    EXPECT_EQ(client.TakeText(retr4), "Subject: d\r\n\r\nbody\r\n");
    EXPECT_EQ(ErrorOf<TPop3MessageTooLarge>([&] { client.TakeText(retr3); }),
              "RETR 3: message larger than 64 bytes");
    EXPECT_EQ(ErrorOf<TPop3Error>([&] { client.TakeText(top2); }), "TOP 2 0: -ERR no such message");
    EXPECT_EQ(client.TakeText(top1), "Subject: a\r\n\r\n");
    EXPECT_EQ(client.State(), TPop3State::Transaction);
    client.Quit();
    EXPECT_TRUE(peer.Finished());
  }
}

// When the session ends mid-batch, every ticket still waiting fails, each under its own command's
// name. The function-pointer type lets one table hold ErrorOf instantiated for different exception
// types.
TEST(Pop3ClientTest, SessionEndingMidBatchFailsEveryTicketOnTheWayUnderItsOwnName) {
  using TErrorOf = std::string (*)(const std::function<void()>&);
  const struct {
    const char* name;
    std::function<void(TScriptedStream&)> afterTop;  // what the peer does after answering TOP 1 0
    TErrorOf retrErrorOf;  // the type the RETR throws
    TErrorOf restErrorOf;  // the type the commands after it throw
    std::string retr, list, dele;
  } cases[] = {
      {"closed mid-RETR", [](TScriptedStream& p) { p.SaysLines({"+OK", "Subject: x"}).Closes(); },
       ErrorOf<TConnectionClosed>, ErrorOf<TConnectionClosed>, "RETR 2: Connection closed by pop.test:110",
       "LIST 3: Connection closed by pop.test:110", "DELE 4: Connection closed by pop.test:110"},
      {"silent", [](TScriptedStream& p) { p.GoesSilent(); }, ErrorOf<TConnectionError>, ErrorOf<TConnectionError>,
       "RETR 2: Read from pop.test:110: timed out after 10 ms",
       "LIST 3: Read from pop.test:110: timed out after 10 ms",
       "DELE 4: Read from pop.test:110: timed out after 10 ms"},
      // The RETR fails as its synchronous call would; the rest get no reply.
      {"no POP3 reply", [](TScriptedStream& p) { p.Says("* BYE"); }, ErrorOf<TPop3Error>, ErrorOf<TConnectionError>,
       "RETR 2: unexpected reply \"* BYE\"",
       "LIST 3: connection closed after an unusable reply: RETR 2: unexpected reply \"* BYE\"",
       "DELE 4: connection closed after an unusable reply: RETR 2: unexpected reply \"* BYE\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    // All four commands go out in one write, and only the TOP reply is complete.
    LogsInPipelining(peer)
        .Expects("TOP 1 0\r\nRETR 2\r\nLIST 3\r\nDELE 4\r\n")
        .SaysLines({"+OK", "Subject: a", "", "."});
    c.afterTop(peer);
    TPop3Client client(peer);
    LogInPipelining(client);
    const auto top = client.SendTop(1, 0);
    const auto retr = client.SendRetr(2);
    const auto list = client.SendList(3);
    const auto dele = client.SendDele(4);
    // Taking the last reads up to the failure and fails it too.
    EXPECT_EQ(c.restErrorOf([&] { client.TakeDone(dele); }), c.dele);
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    EXPECT_EQ(c.restErrorOf([&] { client.TakeSize(list); }), c.list);
    EXPECT_EQ(c.retrErrorOf([&] { client.TakeText(retr); }), c.retr);
    // What was read before the end is still there.
    EXPECT_EQ(client.TakeText(top), "Subject: a\r\n\r\n");
    // After the session ends, a new Send is refused before anything is written.
    EXPECT_THROW(client.SendTop(5, 0), std::logic_error);
    client.Quit();  // no session any more: sends nothing
    EXPECT_TRUE(peer.Finished());
  }

  // In lock-step a Send waits for the reply before; when that ends the
  // session the Send itself fails, as its synchronous call would.
  TScriptedStream peer;
  LogsIn(peer).Expects("TOP 1 0\r\n").SaysLines({"+OK", "Subject: a"}).Closes();
  TPop3Client client(peer);
  LogIn(client);
  const auto top = client.SendTop(1, 0);
  EXPECT_EQ(ErrorOf<TConnectionClosed>([&] { client.SendRetr(2); }), "RETR 2: Connection closed by pop.test:110");
  EXPECT_EQ(ErrorOf<TConnectionClosed>([&] { client.TakeText(top); }), "TOP 1 0: Connection closed by pop.test:110");
  EXPECT_TRUE(peer.Finished());
}

// QUIT first reads the replies still owed. When the connection is lost before QUIT's own reply,
// Quit throws TConnectionClosed, the state is still Closed, and tickets without a reply fail.
// Replies read before the loss can still be taken.
TEST(Pop3ClientTest, QuitReadsTheRepliesOwedFirstAndFailsWhenTheyAreLost) {
  const struct {
    const char* name;
    std::function<void(TScriptedStream&)> replies;
    std::string quitError;  // empty: the QUIT succeeds
    std::string dele2Error;
  } cases[] = {
      {"answered", [](TScriptedStream& p) { p.SaysLines({"+OK", "+OK", "+OK bye"}); }, "", ""},
      // The server never confirmed the QUIT, so no deletion is committed.
      {"lost before the QUIT's reply", [](TScriptedStream& p) { p.Says("+OK").Closes(); },
       "QUIT: Connection closed by pop.test:110", "DELE 2: Connection closed by pop.test:110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    // The peer expects both DELEs and the QUIT before it gives any reply, so Quit must not wait
    // for the owed replies before writing QUIT.
    LogsInPipelining(peer).Expects("DELE 1\r\nDELE 2\r\nQUIT\r\n");
    c.replies(peer);
    TPop3Client client(peer);
    LogInPipelining(client);
    const auto dele1 = client.SendDele(1);
    const auto dele2 = client.SendDele(2);
    if (c.quitError.empty()) {
      client.Quit();
    } else {
      EXPECT_EQ(ErrorOf<TConnectionClosed>([&] { client.Quit(); }), c.quitError);
    }
    EXPECT_EQ(client.State(), TPop3State::Closed);
    EXPECT_TRUE(peer.ClosedByClient());
    // The replies read before the end wait for their Take.
    client.TakeDone(dele1);
    if (c.dele2Error.empty()) {
      client.TakeDone(dele2);
    } else {
      EXPECT_EQ(ErrorOf<TConnectionClosed>([&] { client.TakeDone(dele2); }), c.dele2Error);
    }
    EXPECT_TRUE(peer.Finished());
  }
}

// CAPA returns the capability lines verbatim. Pipelining is turned on by a line whose capability
// is PIPELINING in any case, not by a line that merely contains the word. An -ERR means no
// capabilities and is not an error. A list over 65536 bytes throws TPop3Error, yet the session
// goes on. For example, 1000 lines of 72 characters plus CR LF make 74000 bytes.
TEST(Pop3ClientTest, CapaListsTheCapabilitiesAndAnErrSaysThereAreNone) {
  const std::string longList =
      "+OK\r\n" + Joined(std::vector<std::string>(1000, "X-" + std::string(70, 'C'))) + ".\r\n";
  const struct {
    const char* name;
    std::string reply;
    std::vector<std::string> capabilities;
    bool pipelining;
    std::string error;
  } cases[] = {
      {"RFC 2449 example", "+OK Capability list follows\r\nTOP\r\nUSER\r\nSASL CRAM-MD5 KERBEROS_V4\r\n"
                           "RESP-CODES\r\nLOGIN-DELAY 900\r\nPIPELINING\r\nEXPIRE 60\r\nUIDL\r\n"
                           "IMPLEMENTATION Shlemazle-Plotz-v302\r\n.\r\n",
       {"TOP", "USER", "SASL CRAM-MD5 KERBEROS_V4", "RESP-CODES", "LOGIN-DELAY 900", "PIPELINING", "EXPIRE 60",
        "UIDL", "IMPLEMENTATION Shlemazle-Plotz-v302"},
       true, ""},
      {"lower case", "+OK\r\npipelining\r\n.\r\n", {"pipelining"}, true, ""},
      // Only the capability's own name counts.
      {"a look-alike", "+OK\r\nX-PIPELINING\r\nIMPLEMENTATION PIPELINING\r\n.\r\n",
       {"X-PIPELINING", "IMPLEMENTATION PIPELINING"}, false, ""},
      {"-ERR", "-ERR unknown command\r\n", {}, false, ""},
      {"over the limit", longList, {}, false, "CAPA: capability list longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedStream peer;
    // Before the login; the session goes on whatever the answer.
    Greets(peer)
        .Expects("CAPA\r\n")
        .SaysBytes(c.reply)
        .Expects("USER alice\r\n")
        .Says("+OK")
        .Expects(std::string("PASS ") + kPassword + "\r\n")
        .Says("+OK");
    TPop3Client client(peer);
    client.Connect();
    if (c.error.empty()) {
      // Compared as a vector in the server's order, with no status line and no terminator.
      EXPECT_EQ(client.Capa(), c.capabilities);
    } else {
      EXPECT_EQ(ErrorOf<TPop3Error>([&] { client.Capa(); }), c.error);
    }
    EXPECT_EQ(client.Pipelining(), c.pipelining);
    client.Login("alice", kPassword);
    // The capability found before login still holds after it, and AllowPipelining(false) then
    // switches it off.
    EXPECT_EQ(client.Pipelining(), c.pipelining);
    client.AllowPipelining(false);
    EXPECT_FALSE(client.Pipelining());
    EXPECT_TRUE(peer.Finished());
  }
}

// A ticket must be taken once, by the Take of its own kind. Sending before a session, taking the
// wrong kind, an unknown ticket (even for Ready), and a second Take all throw logic_error. A wrong
// Take leaves the ticket as it was.
TEST(Pop3ClientTest, TicketIsTakenOnceAndAsItsOwnKind) {
  TScriptedStream peer;
  LogsInPipelining(peer).Expects("TOP 1 0\r\nLIST 1\r\n").SaysLines({"+OK", "Subject: a", "", ".", "+OK 1 40"});
  TPop3Client client(peer);
  EXPECT_THROW(client.SendTop(1, 0), std::logic_error);  // no session yet
  LogInPipelining(client);
  const auto top = client.SendTop(1, 0);
  const auto list = client.SendList(1);
  EXPECT_THROW(client.TakeSize(top), std::logic_error);
  EXPECT_THROW(client.TakeDone(list), std::logic_error);
  // Tickets support arithmetic, so list + 100 is a value that no Send returned.
  EXPECT_THROW(client.TakeText(list + 100), std::logic_error);
  EXPECT_THROW((void)client.Ready(list + 100), std::logic_error);
  // A wrong Take leaves the ticket to its right one.
  EXPECT_EQ(client.TakeSize(list), 40u);
  EXPECT_THROW(client.TakeSize(list), std::logic_error);
  EXPECT_EQ(client.TakeText(top), "Subject: a\r\n\r\n");
  EXPECT_THROW(client.TakeText(top), std::logic_error);
  EXPECT_TRUE(peer.Finished());
}

// The line splitting that every transport shares.
TEST(Pop3LineStreamTest, LinesEndAtLfWithAnOptionalCrBeforeIt) {
  const std::string bytes = "crlf\r\nbare lf\ncr\rinside\r\n\r\ndouble cr\r\r\n\n";
  // Both "\r\n" and "\n" end a line. A CR not directly before the LF stays in the line, so "double
  // cr\r\r\n" keeps one CR. The last "\n" on its own gives an empty line.
  const std::vector<std::string> lines = {"crlf", "bare lf", "cr\rinside", "", "double cr\r", ""};
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    TScriptedStream peer;
    // "no end" lacks a line end and the peer then closes, so the read after the listed lines must
    // fail.
    peer.SaysBytes(bytes).SaysBytes("no end").Closes();
    peer.SetChunkSize(chunk);
    // ReadLine is called on the scripted peer itself, which exercises the splitting every
    // TLineStream shares.
    for (const auto& line : lines) EXPECT_EQ(peer.ReadLine(), line);
    // A last line without its end is not a line: the peer went away mid-line.
    EXPECT_EQ(ErrorOf<TConnectionError>([&] { peer.ReadLine(); }), "Connection closed by pop.test:110");
    EXPECT_TRUE(peer.Finished());
  }
}

// ReadLinePart appends at most max bytes to out and returns true once the line's end has been
// consumed. A line of exactly max bytes returns true at once, because its end follows directly. A
// CR at the limit counts as the line's end only when an LF follows it; otherwise it is data and
// the line goes on. A max of 0 still takes one byte, so each call makes progress.
TEST(Pop3LineStreamTest, ReadLinePartTakesAtMostMaxAndGoesOnWithTheLine) {
  const struct {
    const char* name;
    std::string bytes;
    std::size_t max;
    std::vector<std::pair<std::string, bool>> parts;  // text, line ended
  } cases[] = {
      {"exactly max, CR LF", "abcd\r\n", 4, {{"abcd", true}}},
      {"exactly max, LF", "abcd\n", 4, {{"abcd", true}}},
      {"one byte over", "abcde\r\n", 4, {{"abcd", false}, {"e", true}}},
      {"in pieces", "0123456789\r\nnext\r\n", 3, {{"012", false}, {"345", false}, {"678", false}, {"9", true},
                                                  {"nex", false}, {"t", true}}},
      {"a CR of the line at max", "abc\r\r\n", 4, {{"abc\r", true}}},
      {"a CR past max", "abcd\rx\r\n", 4, {{"abcd", false}, {"\rx", true}}},
      {"a CR at max, no LF after it", "abc\rd\n", 4, {{"abc\r", false}, {"d", true}}},
      {"an empty line", "\r\n\n", 1, {{"", true}, {"", true}}},
      {"max 0 takes a byte", "ab\r\n", 0, {{"a", false}, {"b", true}}},
      {"larger than the buffer", std::string(100000, 'b') + "\r\n", 70000,
       {{std::string(70000, 'b'), false}, {std::string(30000, 'b'), true}}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      TScriptedStream peer;
      peer.SaysBytes(c.bytes).SaysBytes("no end").Closes();
      peer.SetChunkSize(chunk);
      for (const auto& [text, ended] : c.parts) {
        // out starts with "kept" to prove that parts are appended to it, not written over it.
        std::string out = "kept";
        EXPECT_EQ(peer.ReadLinePart(out, c.max), ended);
        EXPECT_TRUE(out == "kept" + text) << test::Printable(out);
      }
      std::string out;
      // The unterminated "no end" followed by the close gives the connection error, even with room
      // for the whole fragment.
      EXPECT_EQ(ErrorOf<TConnectionError>([&] { peer.ReadLinePart(out, 100); }), "Connection closed by pop.test:110");
      EXPECT_TRUE(peer.Finished());
    }
  }
}

// ---- TTcpConnection over real loopback sockets ----

void SendAll(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. On any
  // error the loop stops without reporting, which leaves the client-side checks to fail.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// recv may return fewer bytes than asked, hence the loop. If the client closes or an error occurs,
// the shorter string is returned, and the test's comparison reports the shortfall.
std::string ReceiveExactly(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Waits until the peer closes its end.
void DrainUntilClosed(int fd) {
  // Discards everything until recv returns 0 or an error. The server never writes, so the client
  // sees a silent peer until it closes its end.
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// A listening socket on the loopback address at a port the system picked;
// serves the one connection it accepts with `serve` on a thread of its own.
class TLoopbackServer {
 public:
  // On any setup failure, listener_ stays or becomes -1 and no thread starts; Listening() reports
  // this.
  explicit TLoopbackServer(std::function<void(int)> serve, int family = AF_INET) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    // The zeroed address leaves port 0, so bind takes any free port, and getsockname reads the
    // chosen port back.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // The thread uses this object's listener_, which is why copying is deleted. The 30-second poll
    // keeps a test whose client never connects from hanging for ever.
    thread_ = std::thread([this, serve = std::move(serve)] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return;  // no client came: the test fails on its side
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // serve runs on the server thread and may write data the test shares by reference, so the
      // test must Join before reading it.
      serve(fd);
      ::close(fd);
    });
  }
  // Joining first means the descriptor is never closed while the server thread may still be
  // polling or accepting on it.
  ~TLoopbackServer() {
    Join();
    if (listener_ >= 0) ::close(listener_);
  }
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  bool Listening() const { return listener_ >= 0; }
  std::uint16_t Port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An 8 MiB upload, far more than a socket buffer, must be written in full, because the server
// reads all of it before it sends anything more. A 10 MiB line then arrives with a bare CR in its
// middle, followed by an LF-only line, an empty line, and an unterminated fragment before the
// close.
TEST(TcpConnectionTest, LongLinesBothWaysThenPeerClose) {
  std::string upload(8 << 20, '\0');
  // The byte values change along the upload and include NUL, so a lost, doubled or reordered byte
  // makes the comparison fail.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 % 251);
  std::string longLine(10 << 20, 'y');
  longLine[5 << 20] = '\r';
  std::string received;
  TLoopbackServer server([&](int fd) {
    SendAll(fd, "+OK hello\r\n");
    received = ReceiveExactly(fd, upload.size());
    SendAll(fd, longLine + "\r\nbare lf\n\r\nno end");
  });
  ASSERT_TRUE(server.Listening());
  const std::string peer = "127.0.0.1:" + std::to_string(server.Port());

  TTcpConnection connection;
  connection.SetTimeout(30000);
  connection.Connect("127.0.0.1", server.Port(), 30000);
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(connection.PeerText(), peer);
  EXPECT_EQ(connection.ReadLine(), "+OK hello");
  connection.Write(upload);  // far more than a socket buffer: written in parts
  EXPECT_TRUE(connection.ReadLine() == longLine);
  EXPECT_EQ(connection.ReadLine(), "bare lf");
  EXPECT_EQ(connection.ReadLine(), "");
  // When serve returns, the thread closes the socket, so the unterminated "no end" gives the
  // closed error, which names the peer as host:port.
  EXPECT_EQ(ErrorOf<TConnectionError>([&] { connection.ReadLine(); }), "Connection closed by " + peer);
  // Joined before reading received, which the server thread wrote.
  server.Join();
  EXPECT_TRUE(received == upload) << "the server got " << received.size() << " of " << upload.size() << " bytes";
  connection.Close();
  EXPECT_FALSE(connection.Connected());
}

TEST(TcpConnectionTest, ConnectRefusedNamesHostAndPort) {
  // A bound socket that does not listen refuses connections, and holds the
  // port so that nothing else can take it meanwhile.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  TTcpConnection connection;
  // The message names the host and port as given, followed by the system's error text.
  EXPECT_EQ(ErrorOf<TConnectionError>([&] { connection.Connect("127.0.0.1", port, 5000); }),
            "Connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(connection.Connected());
  ::close(holder);
}

// PeerText uses the host name as given to Connect, not the address it resolved to.
TEST(TcpConnectionTest, ConnectsByHostName) {
  // Where "localhost" also names ::1 and lists it first, that address is
  // refused (only 127.0.0.1 listens) and the next one is tried.
  TLoopbackServer server([](int fd) { SendAll(fd, "+OK v4\r\n"); });
  ASSERT_TRUE(server.Listening());
  TTcpConnection connection;
  connection.Connect("localhost", server.Port(), 30000);
  EXPECT_EQ(connection.PeerText(), "localhost:" + std::to_string(server.Port()));
  EXPECT_EQ(connection.ReadLine(), "+OK v4");
}

TEST(TcpConnectionTest, Ipv6Loopback) {
  TLoopbackServer server([](int fd) { SendAll(fd, "+OK v6\r\n"); }, AF_INET6);
  // The server could not set up an IPv6 loopback listener, so there is nothing to connect to.
  if (!server.Listening()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  TTcpConnection connection;
  connection.Connect("::1", server.Port(), 30000);
  // An IPv6 address is shown in brackets before the port.
  EXPECT_EQ(connection.PeerText(), "[::1]:" + std::to_string(server.Port()));
  EXPECT_EQ(connection.ReadLine(), "+OK v6");
}

// A timeout set after Connect applies to the reads that follow, and the message names the peer and
// the time. The final Close ends the server's drain, so the server's destructor can join its
// thread.
TEST(TcpConnectionTest, SilentPeerTimesOutWithPeerAndTime) {
  TLoopbackServer server(DrainUntilClosed);
  ASSERT_TRUE(server.Listening());
  TTcpConnection connection;
  connection.Connect("127.0.0.1", server.Port(), 30000);
  connection.SetTimeout(50);
  EXPECT_EQ(ErrorOf<TConnectionError>([&] { connection.ReadLine(); }),
            "Read from 127.0.0.1:" + std::to_string(server.Port()) + ": timed out after 50 ms");
  connection.Close();
}

// Abort, called from another thread, ends a read that is waiting. The 10-minute timeout means only
// Abort can end it within the test. Afterwards, Write and a new Connect also fail as aborted, and
// each message names the peer of the aborted connection.
TEST(TcpConnectionTest, AbortStopsAWaitingReadAndEveryLaterUse) {
  TLoopbackServer server(DrainUntilClosed);
  ASSERT_TRUE(server.Listening());
  const std::string peer = "127.0.0.1:" + std::to_string(server.Port());
  TTcpConnection connection;
  connection.Connect("127.0.0.1", server.Port(), 30000);
  connection.SetTimeout(600000);

  std::string error;
  // Whether the reader is already waiting or not yet reading when Abort
  // comes, it must end with the abort, not wait out its time-out.
  std::thread reader([&] { error = ErrorOf<TConnectionAborted>([&] { connection.ReadLine(); }); });
  connection.Abort();
  reader.join();
  EXPECT_EQ(error, "Read from " + peer + ": aborted");
  EXPECT_EQ(ErrorOf<TConnectionAborted>([&] { connection.Write("NOOP\r\n"); }), "Write to " + peer + ": aborted");
  EXPECT_EQ(ErrorOf<TConnectionAborted>([&] { connection.Connect("127.0.0.1", server.Port(), 30000); }),
            "Connect to " + peer + ": aborted");
  // Closing ends the server's drain loop, so its thread can be joined when the server is
  // destroyed.
  connection.Close();
}

}  // namespace
}  // namespace pelmo
