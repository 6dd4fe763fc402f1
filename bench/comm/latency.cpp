// Host-to-wire latency: a host thread queues a command (through the driver, as the host's zone
// call does) while the worker waits in its read wait; the time until the command's first byte
// can be read at the pty master. The raw limit: a direct write() of the same bytes on the same pty.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"

namespace {

// Waits for the first byte at the master: the time of its arrival (0 on a time-out); the rest of
// the expected bytes are read too.
int64_t FirstByteNs(vtbench::Pty& pty, size_t expected) {
  pollfd p{pty.Master(), POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return 0;
  int64_t at = vtbench::NowNs();
  char buf[256];
  size_t got = 0;
  while (got < expected) {
    ssize_t n = read(pty.Master(), buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < expected && poll(&p, 1, 2000) <= 0) break;
  }
  return at;
}

void BM_HostToWireLatency(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  vtbench::Pty pty;
  if (!pty.Ok()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  // A read time-out far longer than a sample: only the wake-up can deliver the command in time.
  auto driver = vtbench::MakeDriver<probe::TProbeDriver, probe::TProbeIns>(
      "[I1]\nComName=" + pty.SlavePath() + "\nIgnoreDetect=1\nDetectMs=0\nReadTimeout=2000\n");
  int32_t h;
  {
    vtbench::QuietStdout quiet;
    h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  }
  if (h == 0) {
    state.SkipWithError("the probe instrument did not open");
    vtbench::CloseDriver(driver);
    return;
  }
  pty.Drain(50);  // the detection request
  const std::string command = "CMD5\r\n";  // what zone type 5 queues
  std::vector<double> queued, direct;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      // Both kinds alternate, each after a pause in which the worker returns to its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      int64_t t0 = vtbench::NowNs();
      driver->SetZoneValue(h, host::ZoneId(5, 0), 0, 2, 1.0L);
      int64_t t1 = FirstByteNs(pty, command.size());
      if (t1 == 0) ++lost;
      else queued.push_back(static_cast<double>(t1 - t0) / 1e3);

      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t0 = vtbench::NowNs();
      vtbench::WriteAll(pty.Slave(), command.data(), command.size());
      t1 = FirstByteNs(pty, command.size());
      if (t1 == 0) ++lost;
      else direct.push_back(static_cast<double>(t1 - t0) / 1e3);
    }
  }
  vtbench::CloseDriver(driver);
  if (lost) state.SkipWithError("commands did not arrive");
  double p50 = vtbench::Quantile(queued, 0.5), p99 = vtbench::Quantile(queued, 0.99);
  double r50 = vtbench::Quantile(direct, 0.5), r99 = vtbench::Quantile(direct, 0.99);
  state.counters["samples"] = static_cast<double>(queued.size());
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = vtbench::Quantile(queued, 1.0);
  state.counters["raw_p50_us"] = r50;
  state.counters["raw_p99_us"] = r99;
  state.counters["ratio_p50"] = r50 > 0 ? p50 / r50 : 0;
  state.counters["ratio_p99"] = r99 > 0 ? p99 / r99 : 0;
}
BENCHMARK(BM_HostToWireLatency)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
