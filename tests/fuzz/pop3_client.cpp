// Fuzzes the POP3 client's reading of server replies: the first byte of the
// input picks how the client goes about it, the rest is all the server
// says, and a whole session is driven over it, read in short pieces: the
// synchronous calls first, then a batch of commands through tickets
// (pipelined when the server's CAPA offers it). Bad replies must end in an
// error, never in a crash or a hang; a reply over the size limit must leave
// the session usable; every ticket is answered exactly once, and none is
// left waiting once the session is over.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/Pop3Client.h"

using namespace pelmo;

namespace {

// A peer that says the fuzzer's bytes and takes whatever is written.
class TBytesPeer : public TBufferedLineStream {
 public:
  explicit TBytesPeer(std::string_view bytes) : bytes_(bytes) {}
  void Write(std::string_view) override {}
  void Close() override { closed_ = true; }
  bool Connected() const override { return !closed_; }
  std::string PeerText() const override { return "fuzz:110"; }

 protected:
  std::size_t ReadSome(char* buf, std::size_t size) override {
    // Short reads split lines and line ends across calls.
    const std::size_t n = std::min({size, bytes_.size(), std::size_t{7}});
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  bool closed_ = false;
};

}  // namespace

// What the first input byte asks of the client.
enum : std::uint8_t {
  kAllowPipelining = 1,
  kTakeLastFirst = 2,  // tickets taken in the reverse order: replies read ahead
  kDrainFirst = 4,     // every reply read before the first Take
};

enum class TKind { Text, Size, Done };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  TBytesPeer peer(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  TPop3Client client(peer);
  client.AllowPipelining((options & kAllowPipelining) != 0);
  // Small, so that replies over the limit (skipped to their end, with the
  // session going on) are fuzzed as often as the ones under it.
  client.SetMaxMessageSize(64);
  // A text over the limit fails that command only, as the fetch expects.
  const auto tolerated = [&](const auto& command) {
    try {
      command();
    } catch (const TPop3MessageTooLarge&) {
      if (client.State() != TPop3State::Transaction) __builtin_trap();
    }
  };
  try {
    client.Connect();
    try {
      client.Capa();
    } catch (const TPop3Error&) {
      // A capability list over its limit leaves the session usable.
      if (client.State() != TPop3State::Authorization) throw;
    }
    client.Login("user", "secret");
    client.Stat();
    client.List(1);
    tolerated([&] { client.Top(1, 0); });
    tolerated([&] { client.Retr(1); });
    client.Dele(1);

    std::vector<std::pair<TKind, TPop3Client::TTicket>> tickets;
    for (std::uint64_t n = 2; n <= 4 && client.State() == TPop3State::Transaction; ++n) {
      try {
        tickets.emplace_back(TKind::Text, client.SendTop(n, 0));
        tickets.emplace_back(TKind::Size, client.SendList(n));
        tickets.emplace_back(TKind::Text, client.SendRetr(n));
        tickets.emplace_back(TKind::Done, client.SendDele(n));
      } catch (const TConnectionError&) {
        // Waiting for room ended the session: the tickets so far hold why.
      } catch (const TPop3Error&) {
      }
    }
    if (options & kDrainFirst) {
      client.Drain();
      for (const auto& [kind, ticket] : tickets) {
        if (!client.Ready(ticket)) __builtin_trap();
      }
    }
    if (options & kTakeLastFirst) std::reverse(tickets.begin(), tickets.end());
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      const auto [kind, ticket] = tickets[i];
      try {
        if (kind == TKind::Text) client.TakeText(ticket);
        if (kind == TKind::Size) client.TakeSize(ticket);
        if (kind == TKind::Done) client.TakeDone(ticket);
      } catch (const std::logic_error&) {
        __builtin_trap();  // a ticket sent is answered once
      } catch (const std::exception&) {
        // Its own failure, or the end of the session.
      }
      bool takenTwice = false;
      try {
        client.TakeDone(ticket);
      } catch (const std::logic_error&) {
        takenTwice = true;
      }
      if (!takenTwice) __builtin_trap();
      // No reply comes after the end: every ticket left holds its error.
      if (client.State() == TPop3State::Closed) {
        for (std::size_t j = i + 1; j < tickets.size(); ++j) {
          if (!client.Ready(tickets[j].second)) __builtin_trap();
        }
      }
    }
    client.Quit();
  } catch (const std::exception&) {
    // Errors are how bad replies end a session.
  }
  return 0;
}
