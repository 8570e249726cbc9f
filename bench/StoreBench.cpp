// Figures for the message store: parsing and serialising messages of mixed
// sizes, and scanning and purging a folder of 10,000 messages (purging
// message 1 renames every later file, so the cost must grow linearly).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "protocol/MailMessage.h"
#include "store/TolvarMessageCollection.h"

namespace pelmo {
namespace {

// Builds a CRLF message whose header varies with seed, then pads the body with whole lines until
// it holds at least bodyBytes. With bodyBytes 0 the loop never runs and only the header is
// returned.
std::string SampleMessage(size_t bodyBytes, int seed) {
  std::string m =
      "Return-Path: <sender@example.org>\r\n"
      "Received: from mail.example.org (mail.example.org [192.0.2." + std::to_string(seed % 250) + "])\r\n"
      "\tby mx.example.net with ESMTP; Sat, 05 Dec 2026 14:03:09 +0100\r\n"
      "From: \"Sender " + std::to_string(seed) + "\" <sender@example.org>\r\n"
      "To: Bob <bob@example.net>\r\nSubject: =?UTF-8?Q?Caf=C3=A9_report?= " + std::to_string(seed) + "\r\n"
      "Date: Sat, 5 Dec 2026 14:03:00 +0100\r\nMessage-ID: <" + std::to_string(seed) + "@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
  while (m.size() < bodyBytes) m += (m.size() / line.size()) % 17 == 0 ? "." + line : line;
  return m;
}

void BM_ParseSerialise(benchmark::State& state) {
  std::vector<std::string> mix;
  // Every eighth message (i = 0, 8, … 56, so eight of them) is 200,000 bytes. The other 56 range
  // over 2,000 to 5,000 bytes, stepping by 500 with i % 7.
  for (int i = 0; i < 64; ++i) mix.push_back(SampleMessage(i % 8 == 0 ? 200000 : 2000 + 500 * (i % 7), i));
  size_t bytes = 0;
  // The input size is summed once, outside the timed loop, for the bytes-per-second figure.
  for (const auto& m : mix) bytes += m.size();
  for (auto _ : state) {
    for (const auto& text : mix) {
      TMailMessage m;
      m.Parse(text);
      // Keeping the serialised text alive stops the compiler from dropping the parse and save.
      benchmark::DoNotOptimize(m.SaveToStoredText());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseSerialise)->Unit(benchmark::kMillisecond);

// The MIME view with every part decoded, as the view and re-filtering use
// it: a multipart message with a text part, an HTML part and a 1 MB base64
// attachment.
void BM_ParseDecodedMime(benchmark::State& state) {
  std::string attachment;
  // At least 1,400,000 base64 characters decode to roughly 1 MB, since every 4 characters give 3
  // bytes.
  for (int i = 0; attachment.size() < 1400000; ++i)
    attachment += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
  // Keeps the sample header up to its Content-Type line and puts a multipart header with three
  // parts in its place. The text part ends in a quoted-printable soft break ("=").
  const std::string text = SampleMessage(0, 1).substr(0, SampleMessage(0, 1).find("Content-Type")) +
                           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                           "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                           std::string(2000, 'x') + "=\r\nend\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n"
                           "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n" +
                           attachment + "--b--\r\n";
  for (auto _ : state) {
    TMailMessage m;
    m.Parse(text);
    // Decoding each part every round makes decoding part of the timed work, not just splitting.
    for (const auto& part : m.Parts()) benchmark::DoNotOptimize(part.DecodedBytes().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDecodedMime)->Unit(benchmark::kMillisecond);

// A temporary folder holding count copies of one message, deleted with its whole tree when the
// object is destroyed.
class Folder {
 public:
  explicit Folder(int count) {
    char templ[] = "/tmp/pelmo-bench-XXXXXX";
    // mkdtemp replaces the X's in templ. The trailing slash lets file names be appended directly.
    path_ = WithTrailingSlash(::mkdtemp(templ));
    // A closing ".\r\n" line is appended to each stored message.
    const std::string text = SampleMessage(3000, 1) + ".\r\n";
    for (int i = 0; i < count; ++i) WriteFileAtomic(path_ + MessageFileName(i), text);
  }
  ~Folder() { RemoveTree(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_ScanFolder(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TTolvarMessageCollection c(folder.Path());
    benchmark::DoNotOptimize(c.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanFolder)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PurgeFirstMessage(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The setup below is left out of the timing; only the purge is measured.
    state.PauseTiming();
    TTolvarMessageCollection c(folder.Path());
    // Put a message back in front so every round purges the same count.
    WriteFileAtomic(folder.Path() + "0.msg", SampleMessage(3000, 2) + ".\r\n");
    // The collection was built before the file was written, so it must reload to see it.
    c.Reload();
    c.GetItem(0)->SetDeleted(true);
    state.ResumeTiming();
    c.PurgeDeleted();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The run is fixed at three rounds whatever the folder size.
BENCHMARK(BM_PurgeFirstMessage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace pelmo
