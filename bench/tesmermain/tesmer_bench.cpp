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

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/comsock.h"
#include "drivers/detectors/tesmermain/tesmermain.h"
#include "host/hostkit.h"
#include "sim/multisensor/mssim.h"

namespace {

constexpr double kMaxStreamBytesPerSecond = 200.0 * 196608.0;
constexpr size_t kPiece = 196608;  // the comm instrument's read buffer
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
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["x_stream"] =
      benchmark::Counter(total / kMaxStreamBytesPerSecond, benchmark::Counter::kIsRate);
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
  Report(state, s.size());
}
BENCHMARK(BM_Memcpy);

std::atomic<int64_t> g_calls{0};
void VT_STDCALL NoLog(void*, const char*) {}
void VT_STDCALL NoOp(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
}

// The instrument after its own part of opening (the port itself does not open here), with the
// spectra and one virtual channel going to a callback that does nothing.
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
    OpenChannel(reinterpret_cast<void*>(&NoOp), nullptr, 8);
    OpenChannel(reinterpret_cast<void*>(&NoOp), nullptr, 0);
    double wave = 200.0;
    SetProgRamp(2, 0, 9, 1, 0, 8, &wave);
  }
};

void BM_AssembleConvert(benchmark::State& state) {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  const std::vector<uint8_t>& s = Stream();
  BenchIns ins;
  g_calls = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < s.size(); i += kPiece)
      ins.ProcessBlock(s.data() + i, static_cast<int32_t>(std::min(kPiece, s.size() - i)));
  }
  if (g_calls.load() < 13 * kFrames) state.SkipWithError("frames were not handed over");
  Report(state, s.size());
  vt::FinalizeCommRegistry();
}
BENCHMARK(BM_AssembleConvert);

struct Counter {
  std::atomic<int64_t> spectra{0};
  static void VT_STDCALL Cb(void* ctx, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
    static_cast<Counter*>(ctx)->spectra.fetch_add(1, std::memory_order_relaxed);
  }
};

void BM_EndToEnd(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  host::Recorder rec;
  host::Plugin plugin(host::PluginPath("merrowin"));
  if (!plugin.Loaded() || plugin.drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext()) != -1) {
    state.SkipWithError("plug-in not loaded");
    return;
  }
  for (auto _ : state) {
    vt::sim::MultisensorSim sim(vt::sim::DevicePort::Link::Tcp);
    sim.SetRate(0);
    sim.SetFrameLimit(frames);
    sim.SetStartOnConnect(false);  // the clock starts after the detection wait
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() + "\n");
    const int32_t h = plugin.fcbInitializeEx(1, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
    Counter count;
    plugin.drvOpenDoubleInfoChannel(h, &Counter::Cb, &count, 8);
    const auto t0 = std::chrono::steady_clock::now();
    sim.Start();
    while (count.spectra.load() < 12LL * frames &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (count.spectra.load() < 12LL * frames) state.SkipWithError("frames missing");
    plugin.drvCloseInstrument(h);
  }
  Report(state, static_cast<size_t>(frames) * 196608);
  plugin.drvClose();
}
BENCHMARK(BM_EndToEnd)->Arg(400)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
