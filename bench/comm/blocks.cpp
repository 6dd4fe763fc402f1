// The reader loop handing whole reads to a block parser, against a plain read() loop on the same
// kind of descriptor (a connected Unix stream pair, a pseudo-terminal): bytes per second through
// each, side by side, with the per-byte path (ProcessByte for every byte) beside them. The
// parsers count: the block parser adds each block's length, the per-byte one compares each byte.
#include <benchmark/benchmark.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/comm/setup.h"
#include "bench/framework/measure.h"

namespace {

class TCountIns : public vt::TcommInstrument {
 public:
  const char* ClassName() const override { return "TCountIns"; }
  void ConfigureComm(vt::TCommModule& t) override { t.SetTimeout(50); }
  bool SendDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  bool CheckDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  // Per byte: one compare; the data holds 0xFF only as the last byte of a round.
  void ProcessByte(uint8_t b) override {
    if (b == 0xFF) Rounds.fetch_add(1, std::memory_order_release);
  }
  void ProcessBytes(const uint8_t* data, int32_t count) override {
    if (!PerByte) {
      Bytes.fetch_add(static_cast<uint64_t>(count), std::memory_order_release);
      return;
    }
    TcommInstrument::ProcessBytes(data, count);
  }
  static inline std::atomic<bool> PerByte{false};  // set before the instrument opens
  std::atomic<uint64_t> Rounds{0}, Bytes{0};
};

class TCountDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "PROBE"; }
  TCountIns* Ins(int32_t h) { return static_cast<TCountIns*>(Find(h)); }
};

// One round of data: chunks of bytes 0..254, the very last byte 0xFF.
struct RoundData {
  explicit RoundData(size_t round) : round(round), chunk(kChunk), last(kChunk) {
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = last[i] = static_cast<char>((i * 131 + 7) % 255);
    last[kChunk - 1] = static_cast<char>(0xFF);
  }
  static constexpr size_t kChunk = 1 << 16;
  size_t round;
  std::vector<char> chunk, last;
};

// Writes one round to fd, then waits until done() says it was all taken in: the nanoseconds, or
// 0 when it did not arrive within 20 s.
template <class Done>
int64_t PushRound(int fd, const RoundData& data, Done done) {
  int64_t t0 = vtbench::NowNs();
  for (size_t sent = 0; sent < data.round; sent += RoundData::kChunk) {
    const std::vector<char>& c = sent + RoundData::kChunk < data.round ? data.chunk : data.last;
    if (!vtbench::WriteAll(fd, c.data(), c.size())) return 0;
  }
  while (!done()) {
    if (vtbench::NowNs() - t0 > 20'000'000'000) return 0;
    std::this_thread::yield();
  }
  return vtbench::NowNs() - t0;
}

// A Unix stream listener in a fresh directory: the instrument connects as "unix:<path>".
class UnixListener {
 public:
  UnixListener() {
    char tmpl[] = "/tmp/vt-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    path_ = dir_ + "/s";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 2) != 0) path_.clear();
  }
  ~UnixListener() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool Ok() const { return !path_.empty(); }
  std::string CommName() const { return "unix:" + path_; }
  int Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::string dir_, path_;
};

enum Link { kUnix, kPty };

// One instrument fed through its reader: per byte or in blocks; the nanoseconds of `rounds`
// rounds, 0 when the set-up or a round failed.
int64_t ThroughInstrument(Link link, bool perByte, const RoundData& data, int64_t rounds) {
  TCountIns::PerByte = perByte;
  UnixListener listener;
  vtbench::Pty pty;
  std::string name = link == kUnix ? listener.CommName() : pty.SlavePath();
  auto driver = vtbench::MakeDriver<TCountDriver, TCountIns>("[I1]\nComName=" + name + "\n");
  int32_t h;
  {
    vtbench::QuietStdout quiet;
    h = driver->OpenInstrument(1, vtbench::NoNotify, nullptr, nullptr);
  }
  int writeFd = -1;
  if (h != 0) writeFd = link == kUnix ? listener.Accept(2000) : pty.Master();
  int64_t ns = 0;
  if (writeFd >= 0) {
    TCountIns* ins = driver->Ins(h);
    for (int64_t i = 0; i < rounds; ++i) {
      const uint64_t target = static_cast<uint64_t>(i + 1);
      int64_t r = PushRound(writeFd, data, [&] {
        return perByte ? ins->Rounds.load(std::memory_order_acquire) >= target
                       : ins->Bytes.load(std::memory_order_acquire) >= target * data.round;
      });
      if (r == 0) {
        ns = 0;
        break;
      }
      ns += r;
    }
  }
  if (link == kUnix && writeFd >= 0) close(writeFd);
  vtbench::CloseDriver(driver);
  return ns;
}

// A thread read()ing the same kind of descriptor into a buffer as large as the reader's.
int64_t ThroughReadLoop(Link link, const RoundData& data, int64_t rounds) {
  int readFd = -1, writeFd = -1;
  int pair[2];
  vtbench::Pty pty;
  if (link == kUnix) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    readFd = pair[0];
    writeFd = pair[1];
  } else {
    if (!pty.Ok()) return 0;
    readFd = pty.Slave();
    writeFd = pty.Master();
  }
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(196608);
    pollfd p{readFd, POLLIN, 0};
    while (!stop.load()) {
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(readFd, buf.data(), buf.size());
      if (n <= 0) break;
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  });
  int64_t ns = 0;
  for (int64_t i = 0; i < rounds; ++i) {
    const uint64_t target = static_cast<uint64_t>(i + 1) * data.round;
    int64_t r = PushRound(writeFd, data, [&] { return received.load(std::memory_order_acquire) >= target; });
    if (r == 0) {
      ns = 0;
      break;
    }
    ns += r;
  }
  stop = true;
  reader.join();
  if (link == kUnix) {
    close(pair[0]);
    close(pair[1]);
  }
  return ns;
}

void BM_ReaderBlocks(benchmark::State& state) {
  const Link link = static_cast<Link>(state.range(0));
  static const RoundData unixData(16u << 20), ptyData(4u << 20);
  const RoundData& data = link == kUnix ? unixData : ptyData;
  int64_t rounds = 0;
  for (auto _ : state) ++rounds;  // the measured work follows, alternating the three paths
  int64_t blockNs = 0, byteNs = 0, rawNs = 0;
  for (int rep = 0; rep < 3; ++rep) {
    rawNs += ThroughReadLoop(link, data, rounds);
    blockNs += ThroughInstrument(link, false, data, rounds);
    byteNs += ThroughInstrument(link, true, data, rounds);
  }
  if (blockNs == 0 || byteNs == 0 || rawNs == 0) {
    state.SkipWithError("data did not arrive");
    return;
  }
  const double bytes = 3.0 * static_cast<double>(data.round) * static_cast<double>(rounds);
  auto mbps = [&](int64_t ns) { return bytes / (static_cast<double>(ns) / 1e9) / 1e6; };
  state.SetLabel(link == kUnix ? "unix stream pair" : "pty");
  state.counters["block_MB_per_s"] = mbps(blockNs);
  state.counters["byte_MB_per_s"] = mbps(byteNs);
  state.counters["raw_MB_per_s"] = mbps(rawNs);
  state.counters["ratio"] = mbps(blockNs) / mbps(rawNs);
  state.counters["byte_ratio"] = mbps(byteNs) / mbps(rawNs);
}
BENCHMARK(BM_ReaderBlocks)->Arg(kUnix)->Arg(kPty)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
