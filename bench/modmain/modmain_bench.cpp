// The laser modulator's line assembler and reply decoder, side by side with a plain byte loop: on
// a stream of valid status replies and on a stream without line ends (every line dropped at the
// 1023-byte cap). Counters: "x_link" = bytes per second / 11520, the byte rate of 115200 baud 8N1
// (goal: at least 1000 for both streams), "B/s" = bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/sources/modmain/modmain.h"
#include "drivers/sources/modmain/protocol.h"

using namespace vt::modmain;

namespace {

// About 64 KiB of the two units' status replies.
const std::string& StatusStream() {
  static const std::string s = [] {
    std::string out;
    const char* const replies[] = {"STMD Y\r\n", "STLS Y\r\n", "STMD N\r\n", "RDLS ready,12\r\n",
                                   "RDMD Y,42\r\n", "CFMD Y\r\n"};
    for (int i = 0; out.size() < 65536; ++i) out += replies[i % 6];
    return out;
  }();
  return s;
}

// 64 KiB without a line end: the cap's path.
const std::string& EndlessStream() {
  static const std::string s = [] {
    std::string out(65536, 'x');
    for (size_t i = 0; i < out.size(); i += 7) out[i] = static_cast<char>(0x80 + i % 100);
    return out;
  }();
  return s;
}

const std::string& Stream(int which) { return which == 0 ? StatusStream() : EndlessStream(); }

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = Stream(static_cast<int>(state.range(0)));
  vtbench::LookAtEachByte(state, s, [](char c) { return static_cast<uint8_t>(c) < 32; });
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_PlainByteLoop)->ArgName("endless")->Arg(0)->Arg(1);

// The protocol layer: line assembly and reply decoding.
void BM_AssembleAndDecode(benchmark::State& state) {
  const std::string& s = Stream(static_cast<int>(state.range(0)));
  TLineAssembler a;
  vt::TStrLst fields;
  int64_t errors = 0;
  for (auto _ : state) {
    for (char c : s)
      if (a.Feed(static_cast<uint8_t>(c)) == TByteResult::Line)
        errors += DecodeReply(a.Line(), fields).Error;
    benchmark::DoNotOptimize(errors);
  }
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_AssembleAndDecode)->ArgName("endless")->Arg(0)->Arg(1);

// The instrument's byte parser (the assembler, the decoder and the state words).
void BM_InstrumentProcessByte(benchmark::State& state) {
  const std::string& s = Stream(static_cast<int>(state.range(0)));
  TLaserModulator ins;
  for (auto _ : state)
    for (char c : s) ins.ProcessByte(static_cast<uint8_t>(c));
  benchmark::DoNotOptimize(ins.PacketCount());
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_InstrumentProcessByte)->ArgName("endless")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
