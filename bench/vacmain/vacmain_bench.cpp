// Reply parsing of the vacuum controller on a stream of valid RDVC lines, against the link's
// maximum byte rate (115200 baud 8N1 = 11520 bytes/s) and against a plain byte loop.
// Counters: "x_link" = bytes per second / 11520 (goal: at least 1000), "B/s" = bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/sources/vacmain/vacmain.h"

using namespace vt::vacmain;

namespace {

// About 64 KiB of readings with changing codes and values.
const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < 65536; ++i) {
      out.append("RDVC ").append(std::to_string(i % 4)).append(",");
      out.append(std::to_string(100 + (i * 37) % 90000)).append("\r\n");
    }
    return out;
  }();
  return s;
}

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = Stream();
  vtbench::LookAtEachByte(state, s, [](char c) { return c == '\n'; });
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_PlainByteLoop);

// The protocol layer: line assembly and reply decoding.
void BM_AssembleAndDecode(benchmark::State& state) {
  const std::string& s = Stream();
  TLineAssembler a;
  vt::TStrLst fields;
  int64_t sum = 0;
  for (auto _ : state) {
    for (char c : s) {
      if (a.Feed(static_cast<uint8_t>(c)) == TByteResult::Line) sum += DecodeReply(a.Taken(), fields).F1;
    }
    benchmark::DoNotOptimize(sum);
  }
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_AssembleAndDecode);

// The instrument's own byte parser: each reading is delivered to channel 0 (opened by no host
// here, so the delivery stops at the channel table).
class BenchIns : public TvacIns {
 public:
  BenchIns() { SetClientCount(2); }
};

void BM_InstrumentProcessByte(benchmark::State& state) {
  const std::string& s = Stream();
  BenchIns ins;
  for (auto _ : state) {
    for (char c : s) ins.ProcessByte(static_cast<uint8_t>(c));
  }
  benchmark::DoNotOptimize(ins.PacketCount());
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_InstrumentProcessByte);

}  // namespace

BENCHMARK_MAIN();
