// Measuring helpers shared by the benchmarks: the CPU use of this process as /proc reports it,
// its wake-ups, percentiles of a sample, a steady-clock stopwatch and the byte and frame rates a
// benchmark reports.
#pragma once
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vtbench {

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// User plus system CPU ticks of the whole process (fields 14 and 15 of /proc/self/stat).
inline long ProcessCpuTicks() {
  std::ifstream f("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) return utime + std::stol(field);
  }
  return -1;
}

inline long TicksPerSecond() { return sysconf(_SC_CLK_TCK); }

// CPU time of the process in nanoseconds (finer than the ticks, same quantity).
inline int64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Voluntary context switches of every thread of the process: each is one wake-up after a wait.
inline long VoluntarySwitches() {
  long total = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  closedir(d);
  return total;
}

// The CPU a quiet period costs: sleeps for ms and reports what the process used meanwhile.
struct IdleCost {
  long ticks = 0;
  double seconds = 0;
  double percentOfCore = 0;     // from the /proc ticks
  double percentOfCoreNs = 0;   // from the process CPU clock
  double wakeupsPerSecond = 0;  // voluntary context switches of all threads
  double cpuUsPerWakeup = 0;    // what one wake-up costs, from the CPU clock
};

inline IdleCost MeasureIdle(int ms) {
  IdleCost c;
  long t0 = ProcessCpuTicks(), w0 = VoluntarySwitches();
  int64_t c0 = ProcessCpuNs(), n0 = NowNs();
  usleep(static_cast<useconds_t>(ms) * 1000);
  long t1 = ProcessCpuTicks(), w1 = VoluntarySwitches();
  int64_t c1 = ProcessCpuNs(), n1 = NowNs();
  c.ticks = t1 - t0;
  c.seconds = static_cast<double>(n1 - n0) / 1e9;
  c.percentOfCore = 100.0 * static_cast<double>(c.ticks) / static_cast<double>(TicksPerSecond()) / c.seconds;
  c.percentOfCoreNs = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(n1 - n0);
  // The measuring thread itself wakes once.
  c.wakeupsPerSecond = static_cast<double>(w1 - w0 - 1) / c.seconds;
  if (w1 - w0 > 1) c.cpuUsPerWakeup = static_cast<double>(c1 - c0) / 1e3 / static_cast<double>(w1 - w0 - 1);
  return c;
}

// The counters of an idle measurement: count instruments (c) against as many bare waits (raw).
inline void ReportIdle(benchmark::State& state, int count, const IdleCost& c, const IdleCost& raw) {
  state.counters["instruments"] = count;
  state.counters["cpu_ticks"] = static_cast<double>(c.ticks);
  state.counters["core_pct"] = c.percentOfCore;
  state.counters["core_pct_ns"] = c.percentOfCoreNs;
  state.counters["wakeups_per_s"] = c.wakeupsPerSecond;
  state.counters["us_per_wakeup"] = c.cpuUsPerWakeup;
  state.counters["raw_core_pct_ns"] = raw.percentOfCoreNs;
  state.counters["raw_us_per_wakeup"] = raw.cpuUsPerWakeup;
  state.counters["ratio"] = raw.percentOfCoreNs > 0 ? c.percentOfCoreNs / raw.percentOfCoreNs : 0;
}

// The raw limit of idle instruments: count threads that each repeat the same bare wait (wait
// gets the stop flag and returns after one wait) until destroyed.
class RawWaiters {
 public:
  RawWaiters(int count, std::function<void(const std::atomic<bool>&)> wait) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, wait] {
        while (!stop_.load()) wait(stop_);
      });
  }
  ~RawWaiters() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  RawWaiters(const RawWaiters&) = delete;
  RawWaiters& operator=(const RawWaiters&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The q-quantile (0..1) of a sample, nearest rank; sorts the sample.
inline double Quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The raw limit of a byte parser: every iteration looks once at each byte of s, counting those
// mark(c) picks out so that the look is not optimised away.
template <class Mark>
void LookAtEachByte(benchmark::State& state, const std::string& s, Mark mark) {
  for (auto _ : state) {
    uint32_t marked = 0;
    for (char c : s) marked += mark(c);
    benchmark::DoNotOptimize(marked);
  }
}

// The byte rate of a benchmark whose every iteration handles `bytes` bytes: "B/s", and counter
// `name`, the same as a multiple of unitBytesPerSecond.
inline void ReportByteRate(benchmark::State& state, size_t bytes, const char* name,
                           double unitBytesPerSecond) {
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters[name] =
      benchmark::Counter(total / unitBytesPerSecond, benchmark::Counter::kIsRate);
}

// The frame rate of a benchmark whose every iteration handles `frames` frames: "frames/s", and
// counter `name`, the same as a multiple of unitFramesPerSecond.
inline void ReportFrameRate(benchmark::State& state, double frames, const char* name,
                            double unitFramesPerSecond) {
  const double total = frames * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters[name] =
      benchmark::Counter(total / unitFramesPerSecond, benchmark::Counter::kIsRate);
}

// ReportByteRate against a serial link's 11520 bytes per second (115200 baud 8N1): "x_link".
inline void ReportLinkRate(benchmark::State& state, size_t bytes) {
  ReportByteRate(state, bytes, "x_link", 11520.0);
}

}  // namespace vtbench
