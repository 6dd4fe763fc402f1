// Reader throughput: bytes per second from a TCP peer through the worker's reader loop into a
// ProcessByte that does next to nothing, against a plain read() loop with a buffer of the same size on
// the same kind of connection (the raw limit).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"

namespace {

class TSinkIns : public vt::TcommInstrument {
 public:
  const char* ClassName() const override { return "TSinkIns"; }
  void ConfigureComm(vt::TCommModule& t) override { t.SetTimeout(50); }
  bool SendDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  bool CheckDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  // As good as empty: one compare per byte; the data holds 0xFF only as the last byte of a round.
  void ProcessByte(uint8_t b) override {
    if (b == 0xFF) Rounds.fetch_add(1, std::memory_order_release);
  }
  std::atomic<uint64_t> Rounds{0};
  static constexpr size_t BufferSize = ReadBufferSize;
};

class TSinkDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "PROBE"; }
  TSinkIns* Sink(int32_t h) { return static_cast<TSinkIns*>(Find(h)); }
};

constexpr size_t kChunk = 1 << 20;
constexpr size_t kRound = 32u << 20;  // bytes per benchmark iteration

// One round of data: chunks of bytes 0..254, the very last byte 0xFF.
struct RoundData {
  RoundData() : chunk(kChunk), last(kChunk) {
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = last[i] = static_cast<char>((i * 131 + 7) % 255);
    last[kChunk - 1] = static_cast<char>(0xFF);
  }
  std::vector<char> chunk, last;
};

// Sends one round on fd, then waits until done() says it has all been taken in; the elapsed
// nanoseconds, or 0 when it did not arrive within 10 s.
template <class Done>
int64_t PushRound(int fd, const RoundData& data, Done done) {
  int64_t t0 = vtbench::NowNs();
  for (size_t sent = 0; sent < kRound; sent += kChunk) {
    const std::vector<char>& c = sent + kChunk < kRound ? data.chunk : data.last;
    if (!vtbench::WriteAll(fd, c.data(), c.size())) return 0;
  }
  while (!done()) {
    if (vtbench::NowNs() - t0 > 10'000'000'000) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return vtbench::NowNs() - t0;
}

void BM_ReaderThroughput(benchmark::State& state) {
  static const RoundData data;
  vtbench::Listener listener;
  auto driver = vtbench::MakeDriver<TSinkDriver, TSinkIns>(
      "[I1]\nComName=" + listener.CommName() + "\nDetectMs=0\n");
  int32_t h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  int peer = h ? listener.Accept(2000) : -1;
  if (peer < 0) {
    state.SkipWithError("the sink instrument did not connect");
    vtbench::CloseDriver(driver);
    return;
  }
  TSinkIns* sink = driver->Sink(h);
  int64_t insNs = 0, rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    const uint64_t target = static_cast<uint64_t>(rounds) + 1;
    int64_t ns = PushRound(peer, data, [&] { return sink->Rounds.load(std::memory_order_acquire) >= target; });
    if (ns == 0) failed = true;
    insNs += ns;
    ++rounds;
  }
  close(peer);
  vtbench::CloseDriver(driver);

  // The raw limit: a thread that read()s into a buffer as large as the instrument's.
  const int64_t rawNs = vtbench::RawReadRounds(
      TSinkIns::BufferSize, rounds, kRound,
      [&](int fd, auto arrived) { return PushRound(fd, data, arrived); });

  if (failed || rawNs == 0) {
    state.SkipWithError("data did not arrive");
    return;
  }
  double bytes = static_cast<double>(kRound) * static_cast<double>(rounds);
  double insMBps = bytes / (static_cast<double>(insNs) / 1e9) / 1e6;
  double rawMBps = bytes / (static_cast<double>(rawNs) / 1e9) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = insMBps;
  state.counters["raw_MB_per_s"] = rawMBps;
  state.counters["ratio"] = insMBps / rawMBps;
}
BENCHMARK(BM_ReaderThroughput)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
