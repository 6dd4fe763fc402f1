// Host reads of vkReady while an instrument's worker initialises the laser against a control
// library that takes 20 ms per call, side by side with the same reads on an idle instrument of
// the same plug-in. Counters: "p99_idle_ns" and "p99_init_ns" (99th percentile of one read),
// "ratio" = p99_init / p99_idle (goal: at most 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "sim/laser/lsfake_ctl.h"

namespace {

constexpr int32_t kLaser = host::ZoneId(1, 0);
constexpr int32_t kUnit = host::ZoneId(4, 0);
constexpr int32_t vkReady = 3019;

void VT_STDCALL NoLog(void*, const char*) {}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t P99(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_ReadyReadLatency(benchmark::State& state) {
  static lsfake::Fake fake;
  // Every call takes 20 ms; the second Q-switch never reads, so each initialisation runs through
  // all its steps and four retries, and the busy instrument (PRERUN, never ready) starts another
  // one every turn.
  fake.Script("slow * 20\nGetQswState/1 0");
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=COM1\n[I2]\nComName=COM2\n");
  host::Plugin plugin(host::PluginPath("zephrin"));
  if (!plugin.Loaded() || plugin.drvOpenEx(NoLog, nullptr) != -1) {
    state.SkipWithError("cannot load libzephrin");
    return;
  }
  const int32_t idle = plugin.fcbInitialize(1, nullptr, nullptr);
  const int32_t busy = plugin.fcbInitialize(2, nullptr, nullptr);
  plugin.drvSetState(busy, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the first initialisation runs

  std::vector<int64_t> idleNs, busyNs;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      int64_t t0 = NowNs();
      benchmark::DoNotOptimize(plugin.fcbGetZoneValueEx(idle, kLaser, kUnit, vkReady));
      int64_t t1 = NowNs();
      benchmark::DoNotOptimize(plugin.fcbGetZoneValueEx(busy, kLaser, kUnit, vkReady));
      int64_t t2 = NowNs();
      idleNs.push_back(t1 - t0);
      busyNs.push_back(t2 - t1);
    }
  }
  size_t initCalls = 0;
  for (const auto& c : fake.Calls())
    if (c.name == "SetModeLamp") ++initCalls;
  plugin.drvClose();
  const double pIdle = static_cast<double>(P99(idleNs));
  const double pBusy = static_cast<double>(P99(busyNs));
  state.counters["p99_idle_ns"] = pIdle;
  state.counters["p99_init_ns"] = pBusy;
  state.counters["ratio"] = pIdle > 0 ? pBusy / pIdle : 0;
  state.counters["inits"] = static_cast<double>(initCalls);
}
BENCHMARK(BM_ReadyReadLatency)->MinTime(3.0)->UseRealTime();

}  // namespace

// The control library is found through LD_LIBRARY_PATH as the process starts: start again with
// the fake's directory on it when it is not there yet.
int main(int argc, char** argv) {
  const std::string dir = lsfake::Fake::VariantDir("complete");
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (!path || std::string(path).find(dir) == std::string::npos) {
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
