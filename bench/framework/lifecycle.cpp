// The instrument life cycle as a host sees it, through the test plug-in loaded with dlopen:
// opening and closing an instrument whose device opens at once, against the least work the same
// cycle needs (start a thread, wait for its signal, stop it, join it); and the CPU that idle
// instruments use.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/framework/measure.h"
#include "host/hostkit.h"

namespace {

void VT_STDCALL NoLog(void*, const char*) {}
void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}

// The test plug-in, loaded once with an empty settings file and its driver open.
host::Plugin& TestPlugin() {
  static host::Plugin* p = [] {
    host::SharedSettings().Write("Vantrel.ini", "");
    auto* plugin = new host::Plugin(host::TestPluginPath("testdev"));
    if (!plugin->Loaded()) {
      std::fprintf(stderr, "cannot load the test plug-in: %s\n", plugin->Error().c_str());
      std::exit(1);
    }
    plugin->drvOpenEx(NoLog, nullptr);
    return plugin;
  }();
  return *p;
}

// The raw limit of one open/close cycle: a thread is started, signals that it is ready, is told to
// stop and is joined.
int64_t ThreadCycleNs() {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false, stop = false;
  int64_t t0 = vtbench::NowNs();
  std::thread t([&] {
    std::unique_lock<std::mutex> g(m);
    ready = true;
    cv.notify_all();
    cv.wait(g, [&] { return stop; });
  });
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ready; });
    stop = true;
    cv.notify_all();
  }
  t.join();
  return vtbench::NowNs() - t0;
}

void BM_OpenCloseInstrument(benchmark::State& state) {
  host::Plugin& p = TestPlugin();
  int64_t openNs = 0, closeNs = 0, worstNs = 0;
  int64_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    int64_t t0 = vtbench::NowNs();
    int32_t h = p.Open(1, NoNotify, NoLog, nullptr);
    int64_t t1 = vtbench::NowNs();
    if (h == 0) failed = true;
    p.drvCloseInstrument(h);
    int64_t t2 = vtbench::NowNs();
    openNs += t1 - t0;
    closeNs += t2 - t1;
    worstNs = std::max(worstNs, t2 - t0);
    ++n;
  }
  if (failed) state.SkipWithError("the test instrument did not open");
  int64_t rawNs = 0;
  for (int64_t i = 0; i < n; ++i) rawNs += ThreadCycleNs();
  double cycleUs = static_cast<double>(openNs + closeNs) / 1e3 / static_cast<double>(n);
  state.counters["open_us"] = static_cast<double>(openNs) / 1e3 / static_cast<double>(n);
  state.counters["close_us"] = static_cast<double>(closeNs) / 1e3 / static_cast<double>(n);
  state.counters["cycle_us"] = cycleUs;
  state.counters["worst_ms"] = static_cast<double>(worstNs) / 1e6;
  state.counters["raw_us"] = static_cast<double>(rawNs) / 1e3 / static_cast<double>(n);
  state.counters["ratio"] = static_cast<double>(openNs + closeNs) / static_cast<double>(rawNs);
}
BENCHMARK(BM_OpenCloseInstrument)->UseRealTime()->MinTime(0.5)->Unit(benchmark::kMicrosecond);

// N open instruments in their idle loop, against N threads that only repeat the same wait (the
// test device's worker waits 10 ms per pass).
void BM_IdleInstruments(benchmark::State& state) {
  host::Plugin& p = TestPlugin();
  const int count = static_cast<int>(state.range(0));
  std::vector<int32_t> handles;
  for (int i = 1; i <= count; ++i) handles.push_back(p.Open(i, NoNotify, NoLog, nullptr));
  usleep(200 * 1000);  // the workers settle in their waits
  vtbench::IdleCost c;
  for (auto _ : state) c = vtbench::MeasureIdle(3000);
  for (int32_t h : handles) p.drvCloseInstrument(h);
  if (std::count(handles.begin(), handles.end(), 0) > 0)
    state.SkipWithError("an instrument did not open");
  vtbench::IdleCost raw;
  {
    vtbench::RawWaiters waiters(count, [](const std::atomic<bool>& stop) {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, std::chrono::milliseconds(10), [&] { return stop.load(); });
    });
    usleep(100 * 1000);
    raw = vtbench::MeasureIdle(2000);
  }
  vtbench::ReportIdle(state, count, c, raw);
}
BENCHMARK(BM_IdleInstruments)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
