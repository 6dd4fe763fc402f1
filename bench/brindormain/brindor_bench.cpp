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

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/comsock.h"
#include "drivers/detectors/brindormain/brindormain.h"
#include "host/hostkit.h"
#include "sim/digitizer/digsim.h"

namespace {

constexpr double kLinkFramesPerSecond = 125000000.0 / 37112.0;
constexpr size_t kPiece = 196608;  // the comm instrument's read buffer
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
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(bytes) * n));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames) * n, benchmark::Counter::kIsRate);
  state.counters["x_link"] = benchmark::Counter(static_cast<double>(frames) * n / kLinkFramesPerSecond,
                                                benchmark::Counter::kIsRate);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& s = Stream();
  std::vector<uint8_t> dst(kPiece);
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += kPiece) {
      const size_t n = std::min(kPiece, s.size() - i);
      std::memcpy(dst.data(), s.data() + i, n);
      benchmark::ClobberMemory();
    }
  }
  Report(state, kFrames, s.size());
}
BENCHMARK(BM_Memcpy);

std::atomic<int64_t> g_calls{0};
void VT_STDCALL NoLog(void*, const char*) {}
void VT_STDCALL NoOp(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
}

// The instrument as opening leaves it (the port itself does not open here), channel 8 going to a
// callback that does nothing.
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
    OpenChannel(reinterpret_cast<void*>(&NoOp), nullptr, vt::brindormain::SpectrumChannel);
  }
};

void BM_ParseDeliver(benchmark::State& state) {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  const std::vector<uint8_t>& s = Stream();
  BenchIns ins;
  g_calls = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += kPiece)
      ins.ProcessBytes(s.data() + i, static_cast<int32_t>(std::min(kPiece, s.size() - i)));
  }
  if (g_calls.load() < 18 * kFrames) state.SkipWithError("frames were not handed over");
  Report(state, kFrames, s.size());
  vt::FinalizeCommRegistry();
}
BENCHMARK(BM_ParseDeliver);

struct Counter {
  std::atomic<int64_t> records{0};
  static void VT_STDCALL Cb(void* ctx, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
    static_cast<Counter*>(ctx)->records.fetch_add(1, std::memory_order_relaxed);
  }
};

void BM_EndToEnd(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  host::Recorder rec;
  host::Plugin plugin(host::PluginPath("caldrex"));
  if (!plugin.Loaded() || plugin.drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext()) != -1) {
    state.SkipWithError("plug-in not loaded");
    return;
  }
  for (auto _ : state) {
    vt::sim::DigitizerSim sim(vt::sim::DevicePort::Link::Tcp);
    sim.SetRate(0);
    sim.SetFrameLimit(frames);
    sim.SetStartOnConnect(false);  // the clock starts after the detection wait
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() + "\n");
    const int32_t h = plugin.fcbInitializeEx(1, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
    Counter count;
    plugin.drvOpenDoubleInfoChannel(h, &Counter::Cb, &count, 8);
    const auto t0 = std::chrono::steady_clock::now();
    sim.Start();
    while (count.records.load() < 18LL * frames &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (count.records.load() < 18LL * frames) state.SkipWithError("frames missing");
    plugin.drvCloseInstrument(h);
  }
  Report(state, frames, static_cast<size_t>(frames) * 37112);
  plugin.drvClose();
}
BENCHMARK(BM_EndToEnd)->Arg(2000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
