#pragma once
// A fake peer for session tests, driven by a script of steps that must
// happen in order: the peer sends bytes, the client must send exactly
// these bytes, the peer closes, the peer goes silent until the read times
// out. Any departure (a byte the script does not expect, a read while the
// peer waits for a command, a command sent while the peer's text is still
// unread) fails the running test at once and throws TConnectionError, so a
// client that catches errors cannot hide it.
//
//   TScriptedStream peer;
//   peer.Says("+OK ready").Expects("USER a\r\n").Says("+OK");
//   ... run the client ...
//   EXPECT_TRUE(peer.Finished());
//
// The side under test may as well be a server: the peer is then its client,
// which says commands and expects replies (SetSideUnderTest names it in
// failure texts).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Connection.h"

namespace pelmo::test {

class TScriptedStream : public TBufferedLineStream {
 public:
  explicit TScriptedStream(std::string peer = "pop.test:110");

  // The peer sends `line` and CR LF.
  TScriptedStream& Says(std::string_view line);
  // The peer sends each line followed by CR LF, as one step.
  TScriptedStream& SaysLines(std::initializer_list<std::string_view> lines);
  // The peer sends exactly these bytes.
  TScriptedStream& SaysBytes(std::string_view bytes);
  // The client must send exactly these bytes next (over one or more writes).
  TScriptedStream& Expects(std::string_view bytes);
  // The peer closes the connection: reads find the end of the stream.
  TScriptedStream& Closes();
  // The peer sends nothing: the next read fails as a time-out would, after
  // TimeoutMs.
  TScriptedStream& GoesSilent();
  // Runs `action` at this point of the script, when the side under test
  // next reads: something else changes the world between two exchanges (a
  // message leaves the folder while a session is open).
  TScriptedStream& Meanwhile(std::function<void()> action);

  // The time-out that GoesSilent waits and reports (default 10 ms).
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }
  // At most this many bytes per read, to split lines and line ends across
  // reads (0: no limit).
  void SetChunkSize(std::size_t bytes) { chunkSize_ = bytes; }
  // What failure texts call the side under test (default "the client").
  void SetSideUnderTest(std::string name) { side_ = std::move(name); }

  // Succeeds when every step was used, nothing unexpected was sent and no
  // byte the peer sent was left unread.
  ::testing::AssertionResult Finished() const;
  // Every byte the client wrote.
  const std::string& Sent() const { return sent_; }
  bool ClosedByClient() const { return closedByClient_; }
  // The largest capacity a string that the client read lines into had
  // after a read: how much memory the client kept for a reply.
  std::size_t LargestReadBuffer() const { return largestReadBuffer_; }

  void ReadLineAppend(std::string& out) override;
  bool ReadLinePart(std::string& out, std::size_t max) override;
  void Write(std::string_view bytes) override;
  void Close() override;
  bool Connected() const override { return !closedByClient_; }
  std::string PeerText() const override { return peer_; }

 protected:
  std::size_t ReadSome(char* buf, std::size_t size) override;

 private:
  enum class TKind { Say, Expect, Close, Silent, Action };
  struct TStep {
    TKind Kind;
    std::string Bytes;
    std::function<void()> Action;
  };
  TScriptedStream& Add(TKind kind, std::string bytes, std::function<void()> action = {});
  [[noreturn]] void Fail(const std::string& what);
  std::string Describe(const TStep& step) const;

  std::string peer_;
  std::string side_ = "the client";
  std::vector<TStep> steps_;
  std::size_t next_ = 0;  // the step under way
  std::size_t done_ = 0;  // bytes of that step already said or matched
  int timeoutMs_ = 10;
  std::size_t chunkSize_ = 0;
  bool closedByPeer_ = false;
  bool closedByClient_ = false;
  std::string sent_;
  std::vector<std::string> failures_;
  std::size_t largestReadBuffer_ = 0;
};

// Bytes with CR, LF and other control or 8-bit bytes escaped, cut after
// `limit` characters, for readable failure messages.
std::string Printable(std::string_view bytes, std::size_t limit = 200);

}  // namespace pelmo::test
