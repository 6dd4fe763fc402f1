// The spectrometer monitor's reply parser at the default DebugLevel 1, side by side with a plain
// byte loop: on a stream of valid block-$11 and block-$60 replies (no text is built), and on a
// stream of stray bytes (one "Desync error" line per byte, into a host log callback that discards
// it). Counters: "x_link" = bytes per second / 3840 (38400 baud 8N1); goals: at least 1000 for
// valid replies, at least 10 for stray bytes, so that a misaligned unit never starves the worker.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/sources/tesmermain/tesmermain.h"

using namespace vt::tesmermon;

namespace {

constexpr double kLinkBytesPerSecond = 3840.0;

std::string Reply(uint8_t kind, uint8_t block, const std::string& data) {
  std::string p = {'\x5A', static_cast<char>(kind), static_cast<char>(data.size() + 6),
                   static_cast<char>(block)};
  p += data;
  uint8_t x = PacketEnd;
  for (char c : p) x ^= static_cast<uint8_t>(c);
  p += static_cast<char>(x);
  p += '$';
  return p;
}

// About 64 KiB of block-$11 replies and block-$60 replies with 16 values, in turn.
const std::string& ValidStream() {
  static const std::string s = [] {
    std::string out;
    std::string values(1, '\0');
    for (int i = 0; i < 64; ++i) values += static_cast<char>(i * 37);
    while (out.size() < 65536) {
      out += Reply(1, 0x11, std::string("\x10\x03\x00\x00", 4));
      out += Reply(2, 0x60, values);
    }
    return out;
  }();
  return s;
}

// About 64 KiB of bytes that are never a reply's start byte.
const std::string& StrayStream() {
  static const std::string s = [] {
    std::string out(65536, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
      auto b = static_cast<uint8_t>(i * 131 + 7);
      out[i] = static_cast<char>(b == ReplyStart ? 0 : b);
    }
    return out;
  }();
  return s;
}

void VT_STDCALL DiscardLog(void*, const char* msg) { benchmark::DoNotOptimize(msg); }

// The instrument at the default level, its log lines going to a host callback that drops them.
class BenchMon : public TtesmerMon {
 public:
  BenchMon() {
    InstrumentNo = 1;
    LogProc = &DiscardLog;
    DebugLevel = 1;
  }
  void Feed(const std::string& s) {
    ProcessBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
  }
};

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = ValidStream();
  vtbench::LookAtEachByte(state, s, [](char c) { return static_cast<uint8_t>(c) == ReplyStart; });
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_PlainByteLoop);

void BM_ValidReplies(benchmark::State& state) {
  const std::string& s = ValidStream();
  BenchMon mon;
  for (auto _ : state) mon.Feed(s);
  benchmark::DoNotOptimize(mon.PacketCount());
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_ValidReplies);

void BM_StrayBytes(benchmark::State& state) {
  const std::string& s = StrayStream();
  BenchMon mon;
  for (auto _ : state) mon.Feed(s);
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_StrayBytes);

}  // namespace

BENCHMARK_MAIN();
