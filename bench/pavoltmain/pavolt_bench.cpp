// DATA lines of the scanning spectrometer parsed and delivered to six open channels (one
// value/abscissa record per call), against the device's fastest stream on its serial line
// (115200 baud 8N1 = 11520 bytes/s of full DATA lines) and against a plain byte loop.
// Counters: "lines/s"; "x_device" = lines per second / the device's lines per second on the
// same lines (goal: at least 1000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"

namespace {

constexpr double kLinkBytesPerSecond = 11520.0;

struct TStream {
  std::string bytes;
  int lines = 0;
};

// About 64 KiB of DATA lines: a position and six values of changing widths.
const TStream& Stream() {
  static const TStream s = [] {
    TStream out;
    for (int i = 0; out.bytes.size() < 65536; ++i, ++out.lines) {
      out.bytes.append("DATA ").append(std::to_string(400 + i % 300)).append(".");
      out.bytes.append(std::to_string(10 + i % 90));
      for (int k = 0; k < 6; ++k) out.bytes.append(",").append(std::to_string((i * 7919 + k * 104729) % 65536));
      out.bytes.append("\r\n");
    }
    return out;
  }();
  return s;
}

void Report(benchmark::State& state, const TStream& s) {
  const double lines = static_cast<double>(s.lines) * static_cast<double>(state.iterations());
  const double deviceLinesPerSecond = kLinkBytesPerSecond * s.lines / static_cast<double>(s.bytes.size());
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(s.bytes.size()) * state.iterations()));
  state.counters["lines/s"] = benchmark::Counter(lines, benchmark::Counter::kIsRate);
  state.counters["x_device"] =
      benchmark::Counter(lines / deviceLinesPerSecond, benchmark::Counter::kIsRate);
}

// The raw limit: one look at each byte.
void BM_PlainByteLoop(benchmark::State& state) {
  const TStream& s = Stream();
  vtbench::LookAtEachByte(state, s.bytes, [](char c) { return c == '\n'; });
  Report(state, s);
}
BENCHMARK(BM_PlainByteLoop);

double g_sum = 0;
void VT_STDCALL Sink(void*, const void* data, int32_t count, uint32_t) {
  g_sum += static_cast<const double*>(data)[0] * count;
}
void VT_STDCALL NoLog(void*, const char*) {}
void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}

class BenchIns : public vt::pavoltmain::TScanInst {
 public:
  BenchIns() {
    LogProc = &NoLog;
    NotifyProc = &NoNotify;
    DebugLevel = 1;
    OpenDefaults();
    AfterOpen();
    ChannelMask = 0x3F;
    for (int ch = 0; ch < vt::pavoltmain::ChannelCount; ++ch)
      OpenChannel(reinterpret_cast<void*>(&Sink), nullptr, ch);
  }
};

// Line assembly, reply dispatch, DATA parsing and six channel deliveries per line.
void BM_DataLinesToChannels(benchmark::State& state) {
  const TStream& s = Stream();
  BenchIns ins;
  for (auto _ : state) {
    for (char c : s.bytes) ins.ProcessByte(static_cast<uint8_t>(c));
  }
  benchmark::DoNotOptimize(g_sum);
  Report(state, s);
}
BENCHMARK(BM_DataLinesToChannels);

}  // namespace
BENCHMARK_MAIN();
