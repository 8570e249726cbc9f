// Fuzzes the POP3 client's reading of server replies: the input is all the
// server says, and a whole session is driven over it, read in short pieces.
// Bad replies must end in an error, never in a crash or a hang; a reply
// over the size limit must leave the session usable.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TBytesPeer peer(std::string_view(reinterpret_cast<const char*>(data), size));
  TPop3Client client(peer);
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
    client.Login("user", "secret");
    client.Stat();
    client.List(1);
    tolerated([&] { client.Top(1, 0); });
    tolerated([&] { client.Retr(1); });
    client.Dele(1);
    client.Quit();
  } catch (const std::exception&) {
    // Errors are how bad replies end a session.
  }
  return 0;
}
