// fcbGetZoneValueEx on open instruments at host numbers 0 and 65535, in one run: the handle
// lookup must not walk the table, so the second costs about what the first does. The "ratio"
// counter of the second is its time per call over the first's (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/hostkit.h"

namespace {

void VT_STDCALL NoLog(void*, const char*) {}

struct Opened {
  host::Plugin* plugin;
  int32_t low, high;
};

Opened& Instruments() {
  static Opened o = [] {
    host::SharedSettings().Write("Vantrel.ini", "");
    auto* p = new host::Plugin(host::TestPluginPath("legacydev"));
    if (!p->Loaded()) {
      std::fprintf(stderr, "cannot load the test plug-in: %s\n", p->Error().c_str());
      std::exit(1);
    }
    p->drvOpenEx(NoLog, nullptr);
    Opened r{p, p->fcbInitialize(0, nullptr, nullptr), p->fcbInitialize(65535, nullptr, nullptr)};
    if (r.low == 0 || r.high == 0) {
      std::fprintf(stderr, "cannot open the instruments\n");
      std::exit(1);
    }
    return r;
  }();
  return o;
}

double g_lowNs = 0;

double Run(benchmark::State& state, int32_t handle) {
  host::Plugin& p = *Instruments().plugin;
  const int32_t zone = host::ZoneId(1, 0);
  auto t0 = std::chrono::steady_clock::now();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.fcbGetZoneValueEx(handle, zone, 0, 0));
    ++n;
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  return n ? ns / static_cast<double>(n) : 0;
}

void BM_ZoneValueAtNumber0(benchmark::State& state) {
  g_lowNs = Run(state, Instruments().low);
}
BENCHMARK(BM_ZoneValueAtNumber0)->MinTime(0.3);

void BM_ZoneValueAtNumber65535(benchmark::State& state) {
  double ns = Run(state, Instruments().high);
  if (g_lowNs > 0) state.counters["ratio"] = ns / g_lowNs;
}
BENCHMARK(BM_ZoneValueAtNumber65535)->MinTime(0.3);

}  // namespace
