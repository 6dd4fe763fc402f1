// Frame assembly and conversion of the multisensor detector in bytes per second, as a multiple
// of the device's largest stream rate: channel frequencies stop at 200 per second, one frame of
// 196608 bytes per period, so 39,321,600 bytes/s. Counters: "x_stream" = bytes per second /
// 39,321,600 (goal: at least 10), "B/s" = bytes per second.
//   BM_Memcpy            the same bytes copied in the same pieces (the raw limit on this machine)
//   BM_AssembleConvert   the instrument's stream parser on generated frames with markers, fed in
//                        read-buffer pieces; every frame handed over: 12 conversions to a no-op
//                        channel callback and one virtual channel
//   BM_EndToEnd          libmerrowin loaded as the host loads it, reading the simulator at full
//                        speed over loopback TCP (wall time until the last spectrum arrived)
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/framework/delivery.h"
#include "bench/framework/measure.h"
#include "comm/comsock.h"
#include "drivers/detectors/tesmermain/tesmermain.h"
#include "sim/multisensor/mssim.h"

namespace {

constexpr double kMaxStreamBytesPerSecond = 200.0 * 196608.0;
constexpr int kFrames = 4;

// kFrames frames of the simulator's pattern with three markers each.
const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> s = [] {
    std::vector<uint8_t> out;
    for (int f = 0; f < kFrames; ++f)
      for (int w = 0; w < 12 * 4096; ++w) {
        if (w == 17 || w == 20000 || w == 49000) out.insert(out.end(), 4, 0x99);
        const uint32_t c = vt::sim::MultisensorSim::DefaultCount(f, w / 4096, w % 4096);
        out.insert(out.end(), {0xA5, static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                               static_cast<uint8_t>(c)});
      }
    return out;
  }();
  return s;
}

void Report(benchmark::State& state, size_t bytes) {
  vtbench::ReportByteRate(state, bytes, "x_stream", kMaxStreamBytesPerSecond);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& s = Stream();
  vtbench::CopyInPieces(state, s);
  Report(state, s.size());
}
BENCHMARK(BM_Memcpy);

vtbench::DeliveryCounter g_calls;
void VT_STDCALL NoLog(void*, const char*) {}

// The instrument after its own part of opening (the port itself does not open here), with the
// spectra and one virtual channel going to a callback that only counts.
class BenchIns : public vt::tesmermain::TtesmerIns {
 public:
  BenchIns() {
    LogProc = &NoLog;  // the marker and probe lines go to a host log that does nothing
    MinWave = 100.0;
    MaxWave = 10000.0;
    ComName = "tcp:127.0.0.1:1";
    Terminated = true;
    OpenDevice();
    Terminated = false;
    SetClientCount(vt::tesmermain::ChannelCount);
    OpenChannel(reinterpret_cast<void*>(&vtbench::DeliveryCounter::Cb), &g_calls, 8);
    OpenChannel(reinterpret_cast<void*>(&vtbench::DeliveryCounter::Cb), &g_calls, 0);
    double wave = 200.0;
    SetProgRamp(2, 0, 9, 1, 0, 8, &wave);
  }
};

void BM_AssembleConvert(benchmark::State& state) {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  const std::vector<uint8_t>& s = Stream();
  BenchIns ins;
  g_calls.calls = 0;
  for (auto _ : state)
    vtbench::FeedInPieces(s, [&](const uint8_t* data, int32_t n) { ins.ProcessBlock(data, n); });
  if (g_calls.calls.load() < 13 * kFrames) state.SkipWithError("frames were not handed over");
  Report(state, s.size());
  vt::FinalizeCommRegistry();
}
BENCHMARK(BM_AssembleConvert);

void BM_EndToEnd(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  if (vtbench::TimeStreamedFrames<vt::sim::MultisensorSim>(state, "merrowin", frames, 12))
    Report(state, static_cast<size_t>(frames) * 196608);
}
BENCHMARK(BM_EndToEnd)->Arg(400)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
