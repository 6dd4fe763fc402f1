// What the detector benchmarks share: a channel callback that counts deliveries, a stream handed
// over in read-buffer pieces, and the end-to-end run of a plug-in loaded as the host loads it,
// reading a simulator over loopback TCP.
#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "sim/peer.h"

namespace vtbench {

constexpr size_t kReadPiece = 196608;  // the comm instrument's read buffer

// A channel callback counting what it is handed; the counter is the callback's context.
struct DeliveryCounter {
  std::atomic<int64_t> calls{0};
  static void VT_STDCALL Cb(void* ctx, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
    static_cast<DeliveryCounter*>(ctx)->calls.fetch_add(1, std::memory_order_relaxed);
  }
};

// Hands s to feed(data, count) in pieces of at most kReadPiece bytes, as the reader would.
template <class Feed>
void FeedInPieces(const std::vector<uint8_t>& s, Feed&& feed) {
  for (size_t i = 0; i < s.size(); i += kReadPiece)
    feed(s.data() + i, static_cast<int32_t>(std::min(kReadPiece, s.size() - i)));
}

// The raw limit: every iteration copies s in the same pieces.
inline void CopyInPieces(benchmark::State& state, const std::vector<uint8_t>& s) {
  std::vector<uint8_t> dst(kReadPiece);
  for (auto _ : state) {
    FeedInPieces(s, [&](const uint8_t* data, int32_t count) {
      std::memcpy(dst.data(), data, static_cast<size_t>(count));
      benchmark::ClobberMemory();
    });
  }
}

// Loads plug-in `name` and, per iteration, on a fresh simulator of type TSim on TCP: setup(sim)
// prepares it and returns the settings of instrument 1; instrument 1 opens with channel 8 on a
// DeliveryCounter; start(plugin, handle, sim) sets the data going; the iteration's time is the
// wall time from there until `deliveries` calls arrived (at most 60 s, then the benchmark fails).
// False when the plug-in does not load (the benchmark is skipped with an error).
template <class TSim, class Setup, class Start>
bool TimeDeliveries(benchmark::State& state, const char* name, int64_t deliveries, Setup&& setup,
                    Start&& start) {
  host::Recorder rec;
  host::Plugin plugin(host::PluginPath(name));
  if (!plugin.Loaded() || plugin.drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext()) != -1) {
    state.SkipWithError("plug-in not loaded");
    return false;
  }
  for (auto _ : state) {
    TSim sim(vt::sim::DevicePort::Link::Tcp);
    host::SharedSettings().Write("Vantrel.ini", setup(sim));
    const int32_t h =
        plugin.fcbInitializeEx(1, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
    DeliveryCounter count;
    plugin.drvOpenDoubleInfoChannel(h, &DeliveryCounter::Cb, &count, 8);
    const auto t0 = std::chrono::steady_clock::now();
    start(plugin, h, sim);
    while (count.calls.load() < deliveries &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (count.calls.load() < deliveries) state.SkipWithError("frames missing");
    plugin.drvCloseInstrument(h);
  }
  plugin.drvClose();
  return true;
}

// TimeDeliveries for a streaming simulator (rate, frame limit, start on connect): `frames`
// frames at full speed, the clock starting after the detection wait, deliveriesPerFrame calls
// for each.
template <class TSim>
bool TimeStreamedFrames(benchmark::State& state, const char* name, int frames,
                        int64_t deliveriesPerFrame) {
  return TimeDeliveries<TSim>(
      state, name, deliveriesPerFrame * frames,
      [&](TSim& sim) {
        sim.SetRate(0);
        sim.SetFrameLimit(frames);
        sim.SetStartOnConnect(false);
        return "[I1]\nComName=" + sim.CommName() + "\n";
      },
      [](host::Plugin&, int32_t, TSim& sim) { sim.Start(); });
}

}  // namespace vtbench
