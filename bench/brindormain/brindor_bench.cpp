// Frame parsing and delivery of the digitizer in frames per second, as a multiple of the fastest
// stream the plug-in can be given: no device rate is set, so a saturated gigabit link,
// 125,000,000 bytes/s / 37,112 bytes per frame = 3,368 frames/s. Counters: "x_link" = frames per
// second / 3,368 (goal: at least 3), "frames/s", "B/s" = bytes per second.
//   BM_Memcpy         the same bytes copied in the same pieces (the raw limit on this machine)
//   BM_ParseDeliver   the instrument's block parser on generated frames fed in read-buffer pieces;
//                     every frame: 18 conversions and hand-overs to a no-op channel callback
//   BM_EndToEnd       libcaldrex loaded as the host loads it, reading the simulator at full speed
//                     over loopback TCP (wall time until the last record arrived)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/framework/delivery.h"
#include "bench/framework/measure.h"
#include "comm/comsock.h"
#include "drivers/detectors/brindormain/brindormain.h"
#include "sim/digitizer/digsim.h"

namespace {

constexpr double kLinkFramesPerSecond = 125000000.0 / 37112.0;
constexpr int kFrames = 16;

const std::vector<uint8_t>& Stream() {
  static const std::vector<uint8_t> s = [] {
    std::string out;
    for (int f = 0; f < kFrames; ++f) out += vt::sim::DigitizerSim::Frame(f);
    return std::vector<uint8_t>(out.begin(), out.end());
  }();
  return s;
}

void Report(benchmark::State& state, int64_t frames, size_t bytes) {
  state.SetBytesProcessed(
      static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(state.iterations())));
  vtbench::ReportFrameRate(state, static_cast<double>(frames), "x_link", kLinkFramesPerSecond);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& s = Stream();
  vtbench::CopyInPieces(state, s);
  Report(state, kFrames, s.size());
}
BENCHMARK(BM_Memcpy);

vtbench::DeliveryCounter g_calls;
void VT_STDCALL NoLog(void*, const char*) {}

// The instrument as opening leaves it (the port itself does not open here), channel 8 going to a
// callback that only counts.
class BenchIns : public vt::brindormain::TkelvexInstrument {
 public:
  BenchIns() {
    LogProc = &NoLog;
    ComName = "tcp:127.0.0.1:1";
    Terminated = true;
    OpenDevice();
    Terminated = false;
    Spectrum.assign(1024, 0.0);
    SetClientCount(vt::brindormain::ChannelCount);
    OpenChannel(reinterpret_cast<void*>(&vtbench::DeliveryCounter::Cb), &g_calls,
                vt::brindormain::SpectrumChannel);
  }
};

void BM_ParseDeliver(benchmark::State& state) {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  const std::vector<uint8_t>& s = Stream();
  BenchIns ins;
  g_calls.calls = 0;
  for (auto _ : state)
    vtbench::FeedInPieces(s, [&](const uint8_t* data, int32_t n) { ins.ProcessBytes(data, n); });
  if (g_calls.calls.load() < 18 * kFrames) state.SkipWithError("frames were not handed over");
  Report(state, kFrames, s.size());
  vt::FinalizeCommRegistry();
}
BENCHMARK(BM_ParseDeliver);

void BM_EndToEnd(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  if (vtbench::TimeStreamedFrames<vt::sim::DigitizerSim>(state, "caldrex", frames, 18))
    Report(state, frames, static_cast<size_t>(frames) * 37112);
}
BENCHMARK(BM_EndToEnd)->Arg(2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
