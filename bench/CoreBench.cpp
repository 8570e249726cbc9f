// Figures for the per-message work of the engine core: the seen-register key
// of a header and its lookup, and reading an account's options.ini.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/InfoFiles.h"
#include "engine/SeenRegister.h"
#include "platform/TextLines.h"

namespace pelmo {
namespace {

std::string SampleHeader(size_t bytes) {
  std::string h;
  int i = 0;
  while (h.size() < bytes)
    h += "Received: from relay" + std::to_string(i++) + ".example.net (relay.example.net [192.0.2.7])\r\n";
  return h;
}

void BM_MessageKey(benchmark::State& state) {
  const std::string header = SampleHeader(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MessageKey(header));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(header.size()));
}
BENCHMARK(BM_MessageKey)->Arg(2 << 10)->Arg(64 << 10);

// A register of a long-lived account holds tens of thousands of keys.
void BM_SeenLookup(benchmark::State& state) {
  TSeenRegister reg;
  std::mt19937 rng(1);
  for (int64_t i = 0; i < state.range(0); ++i) reg.MarkSeen(rng());
  std::uint32_t probe = 0;
  for (auto _ : state) benchmark::DoNotOptimize(reg.IsSeen(probe++));
}
BENCHMARK(BM_SeenLookup)->Arg(1000)->Arg(100000);

void BM_AccountOptionsRead(benchmark::State& state) {
  std::string text = "[options]\r\n";
  for (int i = 0; i < 28; ++i) text += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\r\n";
  const auto lines = SplitLines(text);
  for (auto _ : state) {
    std::string v;
    for (int i = 0; i < 28; ++i) benchmark::DoNotOptimize(FindInfoValue(lines, "options", "key27", v));
  }
}
BENCHMARK(BM_AccountOptionsRead);

}  // namespace
}  // namespace pelmo
