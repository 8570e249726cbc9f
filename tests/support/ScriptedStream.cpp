/*
 * A scripted fake peer: the builder methods append steps to steps_, and the stream then replays
 * them in order through two cursors, next_ for the step under way and done_ for the bytes of it
 * already handed out or matched. ReadSome serves Say steps to the reader, runs pending Action
 * steps, reports a Close as end of stream and turns a Silent step into a timeout. Write checks the
 * side under test's bytes against Expect steps. Both paths advance the same cursors, so reads and
 * writes must alternate exactly as scripted. Any departure goes through Fail, and Finished later
 * checks that all steps were used and no peer bytes were left unread.
 */
#include "support/ScriptedStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace pelmo::test {

// The limit is checked before each byte and counts the opening quote and escapes, so a
// multi-character escape may run a few characters past it; with limit 5, "abcdefg" gives
// "abcd...(7 bytes)" in quotes.
std::string Printable(std::string_view bytes, std::size_t limit) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (out.size() >= limit) {
      out += "...(" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    // Unsigned, so bytes of 0x80 and above compare as 128 to 255 rather than as negatives.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

TScriptedStream::TScriptedStream(std::string peer) : peer_(std::move(peer)) {}

TScriptedStream& TScriptedStream::Add(TKind kind, std::string bytes, std::function<void()> action) {
  steps_.push_back({kind, std::move(bytes), std::move(action)});
  return *this;
}

TScriptedStream& TScriptedStream::Says(std::string_view line) { return SaysBytes(std::string(line) + "\r\n"); }

TScriptedStream& TScriptedStream::SaysLines(std::initializer_list<std::string_view> lines) {
  std::string bytes;
  for (const auto line : lines) {
    bytes.append(line);
    bytes.append("\r\n");
  }
  return SaysBytes(bytes);
}

TScriptedStream& TScriptedStream::SaysBytes(std::string_view bytes) {
  // An empty step is dropped: a zero-byte Say would make ReadSome return 0, the same value it
  // returns when the peer closes.
  if (bytes.empty()) return *this;
  return Add(TKind::Say, std::string(bytes));
}

TScriptedStream& TScriptedStream::Expects(std::string_view bytes) {
  if (bytes.empty()) return *this;
  return Add(TKind::Expect, std::string(bytes));
}

TScriptedStream& TScriptedStream::Closes() { return Add(TKind::Close, ""); }

TScriptedStream& TScriptedStream::GoesSilent() { return Add(TKind::Silent, ""); }

TScriptedStream& TScriptedStream::Meanwhile(std::function<void()> action) {
  return Add(TKind::Action, "", std::move(action));
}

std::string TScriptedStream::Describe(const TStep& step) const {
  switch (step.Kind) {
    case TKind::Say:
      return "the peer says " + Printable(step.Bytes);
    case TKind::Expect:
      return "the peer expects " + Printable(step.Bytes);
    case TKind::Close:
      return "the peer closes";
    case TKind::Silent:
      return "the peer goes silent";
    case TKind::Action:
      return "something happens meanwhile";
  }
  return "?";
}

void TScriptedStream::Fail(const std::string& what) {
  // Recorded before the throw, so Finished still reports it when the client catches the
  // TConnectionError; ADD_FAILURE marks the test failed without returning.
  failures_.push_back(what);
  ADD_FAILURE() << "Scripted peer: " << what;
  throw TConnectionError("Scripted peer " + peer_ + ": " + what);
}

std::size_t TScriptedStream::ReadSome(char* buf, std::size_t size) {
  if (closedByClient_) throw TConnectionError("Read from " + peer_ + ": not connected");
  // Once the peer has closed, every read returns 0 and consumes no step.
  if (closedByPeer_) return 0;
  // Every Action step in a row runs here, on one read, before the step to read is chosen.
  while (next_ < steps_.size() && steps_[next_].Kind == TKind::Action) {
    // Copied and passed first: the action may add steps or throw.
    const auto action = steps_[next_++].Action;
    action();
  }
  if (next_ >= steps_.size()) Fail(side_ + " reads past the end of the script");
  const TStep& step = steps_[next_];
  switch (step.Kind) {
    case TKind::Say: {
      // Bounded by the caller's buffer, the bytes left and the chunk size: Says("+OK") is 5 bytes,
      // so with chunk size 2 reads return 2, 2, 1, and only the third advances next_.
      std::size_t n = std::min(size, step.Bytes.size() - done_);
      if (chunkSize_ > 0) n = std::min(n, chunkSize_);
      std::memcpy(buf, step.Bytes.data() + done_, n);
      done_ += n;
      if (done_ == step.Bytes.size()) {
        ++next_;
        done_ = 0;
      }
      return n;
    }
    case TKind::Expect:
      // Fail never returns, so this case does not fall into Close.
      Fail(side_ + " waits for the peer while " + Describe(step) +
           (done_ > 0 ? " (" + std::to_string(done_) + " bytes of it sent)" : ""));
    case TKind::Close:
      ++next_;
      closedByPeer_ = true;
      return 0;
    case TKind::Action:
      break;  // run above
    case TKind::Silent:
      ++next_;
      // Real time passes and the step is consumed before the throw, so a later read moves on to
      // the next step.
      std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs_));
      throw TConnectionError("Read from " + peer_ + ": timed out after " + std::to_string(timeoutMs_) + " ms");
  }
  return 0;
}

void TScriptedStream::ReadLineAppend(std::string& out) {
  try {
    TBufferedLineStream::ReadLineAppend(out);
  } catch (...) {
    // Capacity is recorded on a throw as well, so a reply that failed partway still shows the
    // memory it took.
    largestReadBuffer_ = std::max(largestReadBuffer_, out.capacity());
    throw;
  }
  largestReadBuffer_ = std::max(largestReadBuffer_, out.capacity());
}

bool TScriptedStream::ReadLinePart(std::string& out, std::size_t max) {
  bool ended = false;
  try {
    ended = TBufferedLineStream::ReadLinePart(out, max);
  } catch (...) {
    largestReadBuffer_ = std::max(largestReadBuffer_, out.capacity());
    throw;
  }
  largestReadBuffer_ = std::max(largestReadBuffer_, out.capacity());
  return ended;
}

void TScriptedStream::Write(std::string_view bytes) {
  if (closedByClient_) throw TConnectionError("Write to " + peer_ + ": not connected");
  // Appended before the broken-pipe check, so Sent() includes bytes written after the peer closed.
  sent_.append(bytes);
  if (closedByPeer_) throw TConnectionError("Write to " + peer_ + ": Broken pipe");
  // Bytes already buffered or a pending Say mean the peer's text was not read in full before this
  // write.
  if (Buffered() > 0 || (next_ < steps_.size() && steps_[next_].Kind == TKind::Say)) {
    Fail(side_ + " sends " + Printable(bytes) + " before reading all the peer sent" +
         (next_ < steps_.size() ? "; next: " + Describe(steps_[next_]) : ""));
  }
  // One write may span several Expect steps and one step may be met by several writes: with
  // Expects("USER a\r\n"), Write("USER ") leaves done_ at 5 and a later Write("a\r\n") completes
  // it.
  while (!bytes.empty()) {
    if (next_ >= steps_.size()) Fail(side_ + " sends " + Printable(bytes) + " after the end of the script");
    const TStep& step = steps_[next_];
    if (step.Kind != TKind::Expect) Fail(side_ + " sends " + Printable(bytes) + " while " + Describe(step));
    const std::size_t n = std::min(bytes.size(), step.Bytes.size() - done_);
    if (bytes.substr(0, n) != std::string_view(step.Bytes).substr(done_, n)) {
      Fail(side_ + " sends " + Printable(bytes) + " while " + Describe(step) +
           (done_ > 0 ? " (" + std::to_string(done_) + " bytes of it matched)" : ""));
    }
    bytes.remove_prefix(n);
    done_ += n;
    if (done_ == step.Bytes.size()) {
      ++next_;
      done_ = 0;
    }
  }
}

void TScriptedStream::Close() {
  closedByClient_ = true;
  // Read-ahead bytes are dropped, so Finished does not count them as left unread.
  DiscardBuffered();
}

::testing::AssertionResult TScriptedStream::Finished() const {
  // Broken-script failures take precedence over leftover steps, which take precedence over unread
  // bytes.
  if (!failures_.empty()) {
    auto result = ::testing::AssertionFailure() << "the script was broken:";
    for (const auto& f : failures_) result << "\n  " << f;
    return result;
  }
  if (next_ < steps_.size()) {
    return ::testing::AssertionFailure() << "the script is not used up; next: " << Describe(steps_[next_])
                                         << (done_ > 0 ? " (partly done)" : "");
  }
  if (Buffered() > 0) {
    return ::testing::AssertionFailure() << Buffered() << " bytes the peer sent were left unread";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pelmo::test
