// The buffered socket "tcb:" and the "ext:" bridge. Throughput: 64 MiB from a TCP peer through
// the reader thread, the ring and the worker into an empty ProcessByte, against a plain read()
// loop on a loopback connection in the same run (and the same instrument on "tcp:"). Latency: a command queued by a
// host thread on an idle link until its first byte arrives at the peer, against a direct write; on
// an "ext:" relay against the module's read time-out, which bounds it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"

namespace {

class TTcbSinkIns : public vt::TcommInstrument {
 public:
  const char* ClassName() const override { return "TTcbSinkIns"; }
  bool SendDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  bool CheckDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  // An empty ProcessByte behind the base's per-byte loop; the block is counted once.
  void ProcessByte(uint8_t) override {}
  void ProcessBytes(const uint8_t* data, int32_t count) override {
    TcommInstrument::ProcessBytes(data, count);
    Bytes.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  }
  std::atomic<uint64_t> Bytes{0};
};

class TTcbSinkDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "PROBE"; }
  TTcbSinkIns* Sink(int32_t h) { return static_cast<TTcbSinkIns*>(Find(h)); }
};

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kTotal = 64ull << 20;

// Sends kTotal bytes on fd and waits until done() says they were all taken in: the elapsed
// nanoseconds, or 0 when they did not arrive within 30 s.
template <class Done>
int64_t Push(int fd, Done done) {
  static const std::vector<char> chunk(kChunk, 0x5A);
  int64_t t0 = vtbench::NowNs();
  for (uint64_t sent = 0; sent < kTotal; sent += kChunk)
    if (!vtbench::WriteAll(fd, chunk.data(), chunk.size())) return 0;
  while (!done()) {
    if (vtbench::NowNs() - t0 > 30'000'000'000) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return vtbench::NowNs() - t0;
}

// The sink instrument on a connection named prefix + "127.0.0.1:<port>": nanoseconds for
// rounds of kTotal bytes, 0 when they did not all arrive.
int64_t SinkRun(const std::string& prefix, int64_t rounds) {
  vtbench::Listener listener;
  auto driver = vtbench::MakeDriver<TTcbSinkDriver, TTcbSinkIns>(
      "[I1]\nComName=" + prefix + "127.0.0.1:" + std::to_string(listener.Port()) + "\n");
  int32_t h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  int peer = h ? listener.Accept(2000) : -1;
  int64_t total = 0;
  if (peer >= 0) {
    TTcbSinkIns* sink = driver->Sink(h);
    for (int64_t i = 0; i < rounds; ++i) {
      const uint64_t target = static_cast<uint64_t>(i + 1) * kTotal;
      int64_t ns = Push(peer, [&] { return sink->Bytes.load(std::memory_order_relaxed) >= target; });
      if (ns == 0) {
        total = 0;
        break;
      }
      total += ns;
    }
    close(peer);
  }
  vtbench::CloseDriver(driver);
  return total;
}

void BM_TcbThroughput(benchmark::State& state) {
  int64_t tcbNs = 0, rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    int64_t ns = SinkRun("tcb:", 1);
    failed |= ns == 0;
    tcbNs += ns;
    ++rounds;
  }
  // The same instrument on "tcp:", whose worker reads the socket itself.
  const int64_t tcpNs = failed ? 0 : SinkRun("tcp:", rounds);

  // The raw limit: a plain read() loop with a buffer as large as the worker's.
  const int64_t rawNs = vtbench::RawReadRounds(
      196608, rounds, kTotal, [&](int fd, auto arrived) { return Push(fd, arrived); });
  if (failed || rawNs == 0 || tcpNs == 0) {
    state.SkipWithError("data did not arrive");
    return;
  }
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(rounds);
  const auto mbps = [&](int64_t ns) { return bytes / (static_cast<double>(ns) / 1e9) / 1e6; };
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB_per_s"] = mbps(tcbNs);
  state.counters["raw_MB_per_s"] = mbps(rawNs);
  state.counters["ratio"] = mbps(tcbNs) / mbps(rawNs);
  state.counters["tcp_MB_per_s"] = mbps(tcpNs);
  state.counters["ratio_to_tcp"] = mbps(tcbNs) / mbps(tcpNs);
}
BENCHMARK(BM_TcbThroughput)->MinTime(1.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Waits for bytes at fd: the time the first arrived (0 on a time-out); reads expected bytes.
int64_t FirstByteNs(int fd, size_t expected) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return 0;
  int64_t at = vtbench::NowNs();
  char buf[256];
  size_t got = 0;
  while (got < expected) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < expected && poll(&p, 1, 2000) <= 0) break;
  }
  return at;
}

// Queued commands of the probe instrument on an idle link named by the argument's comm name, and
// direct writes on a plain loopback connection for comparison.
void QueuedLatency(benchmark::State& state, const std::string& comName, int readTimeoutMs) {
  const int samples = static_cast<int>(state.range(0));
  vtbench::Listener listener;
  std::string name = comName + std::to_string(listener.Port());
  auto driver = vtbench::MakeDriver<probe::TProbeDriver, probe::TProbeIns>(
      "[I1]\nComName=" + name + "\nIgnoreDetect=1\nDetectMs=0\nReadTimeout=" +
      std::to_string(readTimeoutMs) + "\n");
  int32_t h;
  {
    vtbench::QuietStdout quiet;
    h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  }
  int peer = h ? listener.Accept(2000) : -1;
  if (peer < 0) {
    state.SkipWithError("the probe instrument did not connect");
    vtbench::CloseDriver(driver);
    return;
  }
  FirstByteNs(peer, 6);  // the detection request
  int client = listener.Connect();
  int server = client >= 0 ? listener.Accept(2000) : -1;
  const std::string command = "CMD5\r\n";  // what zone type 5 queues
  std::vector<double> queued, direct;
  int lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int64_t t0 = vtbench::NowNs();
      driver->SetZoneValue(h, host::ZoneId(5, 0), 0, 2, 1.0L);
      int64_t t1 = FirstByteNs(peer, command.size());
      if (t1 == 0) ++lost;
      else queued.push_back(static_cast<double>(t1 - t0) / 1e3);

      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      t0 = vtbench::NowNs();
      vtbench::WriteAll(client, command.data(), command.size());
      t1 = FirstByteNs(server, command.size());
      if (t1 == 0) ++lost;
      else direct.push_back(static_cast<double>(t1 - t0) / 1e3);
    }
  }
  if (server >= 0) close(server);
  if (client >= 0) close(client);
  close(peer);
  vtbench::CloseDriver(driver);
  if (lost) state.SkipWithError("commands did not arrive");
  state.counters["samples"] = static_cast<double>(queued.size());
  state.counters["p50_us"] = vtbench::Quantile(queued, 0.5);
  state.counters["p99_us"] = vtbench::Quantile(queued, 0.99);
  state.counters["max_us"] = vtbench::Quantile(queued, 1.0);
  state.counters["raw_p50_us"] = vtbench::Quantile(direct, 0.5);
  state.counters["raw_p99_us"] = vtbench::Quantile(direct, 0.99);
  state.counters["bound_us"] = readTimeoutMs * 1000.0;
}

void BM_TcbQueuedLatency(benchmark::State& state) {
  QueuedLatency(state, "tcb:127.0.0.1:", 100);  // "tcb:" waits 5 ms whatever is asked
}
BENCHMARK(BM_TcbQueuedLatency)->Arg(500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExtRelayQueuedLatency(benchmark::State& state) {
  QueuedLatency(state, "ext:" VT_EXTMOD_DIR "/libextmod.so:relay=127.0.0.1:", 20);
}
BENCHMARK(BM_ExtRelayQueuedLatency)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
