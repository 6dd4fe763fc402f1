// Reply handling of the spark generator (ProcessByte through the reply tests) on a stream of
// RD/WR/ST and pump lines, against the link's byte rate (115200 baud 8N1 = 11520 bytes/s) and a
// plain byte loop over the same bytes; and on a stream of equal size without line ends, whose
// cost per byte the line cap keeps flat.
// Counters: "x_link" = bytes per second / 11520 (goal: at least 1000), "B/s" = bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/sources/sgmain/sgmain.h"

using namespace vt::sgmain;

namespace {

constexpr double kLinkBytesPerSecond = 11520.0;

// About 64 KiB of read-backs, echoes, status and pump replies with changing values.
const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < 65536; ++i) {
      const std::string v = std::to_string(100 + (i * 37) % 900);
      switch (i % 5) {
        case 0: out += "RDHV " + v + ",2,10,2,300," + std::to_string(i % 65536) + "\r\n"; break;
        case 1: out += "WRSG " + v + ",3,11,4,301,7\r\n"; break;
        case 2: out += "STSG 1\r\n"; break;
        case 3: out += "RDAR Y," + v + ".25\r\n"; break;
        case 4: out += "CFVP N,0.50\r\n"; break;
      }
    }
    return out;
  }();
  return s;
}

// The same number of bytes without a single line end.
const std::string& EndlessStream() {
  static const std::string s = [] {
    std::string out = Stream();
    for (char& c : out)
      if (c == '\r' || c == '\n') c = ' ';
    return out;
  }();
  return s;
}

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = Stream();
  vtbench::LookAtEachByte(state, s, [](char c) { return c == '\n' || c == '\r'; });
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_PlainByteLoop);

// The instrument on no port and at log level 0: every line goes through the reply tests and
// updates the values under the instrument's lock.
class BenchIns : public TNardekSG {
 public:
  BenchIns() {
    LoadSettings();
    DebugLevel = 0;
  }
};

void Run(benchmark::State& state, const std::string& s) {
  BenchIns ins;
  for (auto _ : state)
    for (char c : s) ins.ProcessByte(static_cast<uint8_t>(c));
  benchmark::DoNotOptimize(ins.GetLineCount());
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}

void BM_ProcessByteReplies(benchmark::State& state) { Run(state, Stream()); }
BENCHMARK(BM_ProcessByteReplies);

// Goal: within a factor of 2 of BM_ProcessByteReplies.
void BM_ProcessByteNoLineEnds(benchmark::State& state) { Run(state, EndlessStream()); }
BENCHMARK(BM_ProcessByteNoLineEnds);

}  // namespace

BENCHMARK_MAIN();
