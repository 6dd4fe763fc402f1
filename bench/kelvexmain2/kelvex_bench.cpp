// Block reception of the matrix detector for its example identity (2048 points x 3 lines), in
// both protocols: a block-start line, the frame's bytes and the block-end line, fed through the
// instrument's byte path in read-buffer pieces, each frame delivered to a counting callback on
// channel 8. Side by side with a memcpy of the same bytes (the raw limit on this machine).
// Counters: "frames/s"; "B/s" (bytes per second); "x_device" = frames/s / 33.33 (the device's
// largest frame rate: each exposure is charged at least 30 ms; goal: at least 100);
// "x_link" = bytes/s / 53,248,000 (the fastest link: USB 2.0 high speed, 13 bulk packets of 512
// bytes per 125 us; goal: at least 1).
//   BM_Memcpy/P           the same stream copied in the same pieces (P: 2 or 4 bytes per point)
//   BM_ByteStream/P       TkelvexInstrument::ProcessBytes on it, every frame delivered
//   BM_EndToEnd           libtorvane loaded as the host loads it, the simulator in video mode
//                         over loopback TCP with exposures of 0 ms (wall time for the frames)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/framework/delivery.h"
#include "bench/framework/measure.h"
#include "drivers/detectors/kelvexmain2/kelvexmain2.h"
#include "sim/matrix/matsim.h"

namespace {

constexpr int kWidth = 2048, kHeight = 3;
constexpr double kDeviceFramesPerSecond = 1000.0 / 30.0;
constexpr double kLinkBytesPerSecond = 13.0 * 512.0 * 8000.0;
constexpr int kFrames = 64;

// kFrames frames: "SB.R 0,0,0", the block, "EN.R".
std::vector<uint8_t> MakeStream(int bytesPerPoint) {
  const std::string dev = bytesPerPoint == 2 ? "SR" : "YR";
  std::vector<uint8_t> out;
  for (int f = 0; f < kFrames; ++f) {
    const std::string head = "SB" + dev + " 0,0,0\r\n";
    out.insert(out.end(), head.begin(), head.end());
    for (int k = 0; k < kWidth * kHeight; ++k) {
      const uint32_t v = vt::sim::MatrixSim::DefaultSample(f, 0, k);
      for (int b = 0; b < bytesPerPoint; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    const std::string tail = "EN" + dev + "\r\n";
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

const std::vector<uint8_t>& Stream(int bytesPerPoint) {
  static const std::vector<uint8_t> s2 = MakeStream(2), s4 = MakeStream(4);
  return bytesPerPoint == 2 ? s2 : s4;
}

void Report(benchmark::State& state, size_t bytes) {
  vtbench::ReportByteRate(state, bytes, "x_link", kLinkBytesPerSecond);
  vtbench::ReportFrameRate(state, kFrames, "x_device", kDeviceFramesPerSecond);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& s = Stream(static_cast<int>(state.range(0)));
  vtbench::CopyInPieces(state, s);
  Report(state, s.size());
}
BENCHMARK(BM_Memcpy)->Arg(2)->Arg(4);

vtbench::DeliveryCounter g_calls;
void VT_STDCALL NoLog(void*, const char*) {}

// The instrument after its identity reply, in video mode with a continuous series running, so
// every block end delivers.
class BenchIns : public vt::kelvexmain2::TkelvexInstrument {
 public:
  explicit BenchIns(int bytesPerPoint) {
    LogProc = &NoLog;
    VideoMode = 1;
    AcquisitionDefaults();
    OpenChannel(reinterpret_cast<void*>(&vtbench::DeliveryCounter::Cb), &g_calls,
                vt::kelvexmain2::FrameChannel);
    const std::string id = "RDII DORVEL-2 2048x3,2048," + std::to_string(8 * bytesPerPoint) +
                           ",25,2,0,0,G,T,0.0,65535.0\r\n";
    ProcessBytes(reinterpret_cast<const uint8_t*>(id.data()), static_cast<int32_t>(id.size()));
    Continuous = true;
    StartRun();
    Poll();  // the frame buffer is made here
  }
};

void BM_ByteStream(benchmark::State& state) {
  const int bpp = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& s = Stream(bpp);
  BenchIns ins(bpp);
  g_calls.calls = 0;
  for (auto _ : state)
    vtbench::FeedInPieces(s, [&](const uint8_t* data, int32_t n) { ins.ProcessBytes(data, n); });
  const int64_t perFrame = bpp == 2 ? 1 : 3;
  if (g_calls.calls.load() != perFrame * kFrames * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("frames were not delivered");
  Report(state, s.size());
}
BENCHMARK(BM_ByteStream)->Arg(2)->Arg(4);

// Video mode with exposures of 0 ms; the series starts with the run zone, three deliveries a
// frame.
void BM_EndToEnd(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const bool loaded = vtbench::TimeDeliveries<vt::sim::MatrixSim>(
      state, "torvane", 3LL * frames,
      [](vt::sim::MatrixSim& sim) {
        sim.SetIdentity("DORVEL-2", kWidth, kHeight, 32);
        sim.SetVideo(true);
        sim.SetExposureMs(0);
        return "[I1]\nComName=" + sim.CommName() + "\nVideoMode=1\n";
      },
      [](host::Plugin& plugin, int32_t h, vt::sim::MatrixSim&) {
        plugin.fcbSetZoneValueEx(h, host::ZoneId(2, 0), host::ZoneId(9, 0), 21, 1.0L);
      });
  if (loaded) vtbench::ReportFrameRate(state, frames, "x_device", kDeviceFramesPerSecond);
}
BENCHMARK(BM_EndToEnd)->Arg(2000)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
