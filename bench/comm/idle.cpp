// Idle cost: open probe instruments on silent pseudo-terminals, each worker in its read wait;
// the CPU the whole process uses over ten seconds, from /proc. The raw limit: as many threads
// that only repeat the same wait (poll on the port with the read time-out).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"

namespace {

constexpr int kReadTimeoutMs = 50;  // the probe's default

void BM_IdleCommInstruments(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<vtbench::Pty>> ptys;
  std::string ini;
  for (int i = 1; i <= count; ++i) {
    ptys.push_back(std::make_unique<vtbench::Pty>());
    if (!ptys.back()->Ok()) {
      state.SkipWithError("no pseudo-terminal");
      return;
    }
    ini += "[I" + std::to_string(i) + "]\nComName=" + ptys.back()->SlavePath() +
           "\nIgnoreDetect=1\nDetectMs=0\nReadTimeout=" + std::to_string(kReadTimeoutMs) + "\n";
  }
  auto driver = vtbench::MakeDriver<probe::TProbeDriver, probe::TProbeIns>(ini);
  bool failed = false;
  {
    vtbench::QuietStdout quiet;
    for (int i = 1; i <= count; ++i)
      if (driver->OpenInstrument(i, vtbench::NoNotify, nullptr, nullptr) == 0) failed = true;
  }
  usleep(200 * 1000);  // the workers settle in their waits
  vtbench::IdleCost c;
  for (auto _ : state) c = vtbench::MeasureIdle(10000);
  vtbench::CloseDriver(driver);
  if (failed) state.SkipWithError("an instrument did not open");
  vtbench::IdleCost raw;
  {
    std::atomic<int> next{0};
    vtbench::RawWaiters waiters(count, [&](const std::atomic<bool>&) {
      thread_local int fd = ptys[static_cast<size_t>(next++)]->Slave();
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, kReadTimeoutMs);
    });
    usleep(100 * 1000);
    raw = vtbench::MeasureIdle(5000);
  }
  vtbench::ReportIdle(state, count, c, raw);
}
BENCHMARK(BM_IdleCommInstruments)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
