// What the comm benchmarks share: the transport registry, a driver of probe instruments with
// their settings, pseudo-terminals owned by the benchmark and a loopback TCP listener.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/bufsock.h"
#include "comm/commext.h"
#include "comm/comsock.h"
#include "comm_instrument/probe.h"
#include "host/hostkit.h"
#include "bench/framework/measure.h"
#include <benchmark/benchmark.h>
#include <vector>

namespace vtbench {

inline void VT_STDCALL NoLog(void*, const char*) {}
inline void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}

// The transports, registered once for the process.
inline void InitTransports() {
  static bool done = [] {
    vt::InitCommRegistry();
    vt::RegisterSocketTransports();
    vt::RegisterBufSocketTransport();
    vt::RegisterExtCommTransport();
    return true;
  }();
  (void)done;
}

// A driver whose instruments are of class T; settings are the text of the settings file.
template <class TDrv, class TIns>
std::unique_ptr<TDrv> MakeDriver(const std::string& settings) {
  InitTransports();
  host::SharedSettings().Write("Vantrel.ini", settings);
  vt::InstrumentClass = vt::InstrumentClassOf<TIns>("TBenchIns");
  return std::make_unique<TDrv>(NoLog, nullptr);
}

template <class TDrv>
void CloseDriver(std::unique_ptr<TDrv>& d) {
  if (d) d->SetInstrumentCount(0);
  d.reset();
}

// A raw pseudo-terminal held by the benchmark: the instrument opens SlavePath(); the benchmark
// reads the master and may write the slave itself.
class Pty {
 public:
  Pty() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool Ok() const { return !path_.empty(); }
  int Master() const { return master_; }
  int Slave() const { return slave_; }
  const std::string& SlavePath() const { return path_; }
  // Reads what the master has until nothing more arrives for quietMs.
  std::string Drain(int quietMs) {
    std::string got;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, quietMs) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string path_;
};

// A loopback TCP listener on an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return port_; }
  std::string CommName() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  // The next connection, or -1 after timeoutMs.
  int Accept(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // A plain client connection to this listener.
  int Connect() {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      return -1;
    }
    return c;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The serial port writes its set-up lines to standard output; while this object lives they go
// to /dev/null (the benchmark's own report is printed after each benchmark).
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, 1);
    if (null >= 0) close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

// Writes all of data to fd; false on an error.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The raw limit of a reader: a loopback TCP connection whose reading end a thread drains with
// read()s into a buffer of bufferSize bytes. For each of `rounds` rounds of roundBytes bytes,
// push(fd, arrived) sends the round on fd and returns the nanoseconds until arrived() held (0
// when it did not). The sum, 0 when the connection failed.
template <class Push>
int64_t RawReadRounds(size_t bufferSize, int64_t rounds, uint64_t roundBytes, Push push) {
  Listener listener;
  int client = listener.Connect();
  int server = client >= 0 ? listener.Accept(2000) : -1;
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    std::vector<char> buf(bufferSize);
    for (;;) {
      ssize_t n = read(client, buf.data(), buf.size());
      if (n <= 0) break;
      received.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
  });
  int64_t ns = 0;
  for (int64_t i = 0; i < rounds && server >= 0; ++i) {
    const uint64_t target = static_cast<uint64_t>(i + 1) * roundBytes;
    ns += push(server, [&] { return received.load(std::memory_order_acquire) >= target; });
  }
  if (server >= 0) shutdown(server, SHUT_WR);
  reader.join();
  if (server >= 0) close(server);
  if (client >= 0) close(client);
  return ns;
}

// An instrument with an empty ProcessByte, and its driver: the reader's throughput with no
// parsing. Each read is counted once, then goes the base's way (ProcessByte byte by byte).
class TSinkIns : public vt::TcommInstrument {
 public:
  const char* ClassName() const override { return "TSinkIns"; }
  bool SendDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  bool CheckDetect(std::unique_ptr<vt::TCommModule>&) override { return true; }
  void ProcessByte(uint8_t) override {}
  void ProcessBytes(const uint8_t* data, int32_t count) override {
    Bytes.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
    TcommInstrument::ProcessBytes(data, count);
  }
  std::atomic<uint64_t> Bytes{0};
};

class TSinkDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "PROBE"; }
  TSinkIns* Sink(int32_t h) { return static_cast<TSinkIns*>(Find(h)); }
};

// The counters of a queued-command latency run: quantiles of the queued samples and of the
// direct ones, in microseconds.
inline void LatencyCounters(benchmark::State& state, std::vector<double>& queued,
                            std::vector<double>& direct) {
  state.counters["samples"] = static_cast<double>(queued.size());
  state.counters["p50_us"] = Quantile(queued, 0.5);
  state.counters["p99_us"] = Quantile(queued, 0.99);
  state.counters["max_us"] = Quantile(queued, 1.0);
  state.counters["raw_p50_us"] = Quantile(direct, 0.5);
  state.counters["raw_p99_us"] = Quantile(direct, 0.99);
}

}  // namespace vtbench
