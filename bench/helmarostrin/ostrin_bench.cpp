// The photometer's reply path on 64 KiB of measurement and wavelength replies, against the line's
// maximum rate (2400 baud 8N2 = 218 bytes/s) and against a plain byte loop over the same stream.
// Counters: "x_link" = bytes per second / 218 (goal for the reply path: at least 10000),
// "B/s" = bytes per second.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/framework/measure.h"
#include "legacy/helmarostrin/helmarostrin.h"

using namespace vt::legacy::helmarostrin;

namespace {

constexpr double kLinkBytesPerSecond = 2400.0 / 11.0;

// One reply as the device sends it: each field's hex digits least significant first, 0A, then
// the terminator 40.
std::string Field(uint32_t v, bool hex) {
  char buf[16];
  std::snprintf(buf, sizeof buf, hex ? "%X" : "%u", v);
  std::string s;
  for (const char* p = buf + std::char_traits<char>::length(buf); p != buf;) {
    const char c = *--p;
    s.push_back(c >= 'A' ? static_cast<char>(0x3A + (c - 'A')) : c);
  }
  s.push_back('\n');
  return s;
}

// About 64 KiB: a wavelength reply, then four measurement replies, over and over.
const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    for (uint32_t i = 0; out.size() < 65536; ++i) {
      out.append(Field(325 + i % 576, false)).push_back('\x40');
      for (uint32_t k = 0; k < 4; ++k) {
        out.append(Field(40000 + i * 7 + k, true)).append(Field(1000 + k, true));
        out.append(Field(20000 + i * 3, true)).append(Field(500 + k, true)).push_back('\x40');
      }
    }
    return out;
  }();
  return s;
}

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = Stream();
  vtbench::LookAtEachByte(state, s, [](char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0; });
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_PlainByteLoop);

void VT_STDCALL NoOp(void*, const void*, int32_t, uint32_t) {}

// The instrument with the opening's wavelength range, so that every measurement has its point.
class BenchIns : public THelmarOstrin {
 public:
  BenchIns() {
    MinWavelength = 325.0;
    MaxWavelength = 900.0;
  }
};

// The instrument's reply path: ProcessByte, completion, the measurement against the baseline
// table and the delivery to seven open channels whose callbacks do nothing.
void BM_ReplyPath(benchmark::State& state) {
  const std::string& s = Stream();
  BenchIns ins;
  ins.SetClientCount(ChannelCount);
  for (int32_t c = 0; c < ChannelCount; ++c) ins.OpenChannel(NoOp, nullptr, c);
  for (auto _ : state) {
    for (char c : s) ins.ProcessByte(static_cast<uint8_t>(c));
  }
  benchmark::DoNotOptimize(ins.GetPointIndex());
  vtbench::ReportByteRate(state, s.size(), "x_link", kLinkBytesPerSecond);
}
BENCHMARK(BM_ReplyPath);

}  // namespace

BENCHMARK_MAIN();
