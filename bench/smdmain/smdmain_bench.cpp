// The step-motor drive's reply handling (ProcessByte: line assembly, split and the reply table,
// storing values and notifying) on a stream of read-back, status and wavelength-register lines,
// side by side with a plain byte loop over the same bytes. Counters: "x_link" = bytes per second
// / 11520, the byte rate of 115200 baud 8N1 (goal: at least 1000), "B/s" = bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/framework/measure.h"
#include "drivers/spectrometers/smdmain/smdmain.h"

namespace {

// About 64 KiB of the drive's replies.
const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    const char* const replies[] = {
        "RDSM 0,Y,3,512.25,100,10000,6.25,7.75\r\n",
        "STSM 0,Y,1,2,3,100,10000,4.5,6.25,7.75\r\n",
        "RDWL 0,512.25\r\n",
        "WRWL 0,7,513.5\r\n",
        "CLSM 0,Y,0,253.65,100,10000,6.25,7.75\r\n",
    };
    for (int i = 0; out.size() < 65536; ++i) out += replies[i % 5];
    return out;
  }();
  return s;
}

// The raw limit: one pass over the bytes doing the least a parser must (look at each byte).
void BM_PlainByteLoop(benchmark::State& state) {
  const std::string& s = Stream();
  vtbench::LookAtEachByte(state, s, [](char c) { return static_cast<uint8_t>(c) < 32; });
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_PlainByteLoop);

void VT_STDCALL Nop(void*, int32_t, int32_t) {}

// An instrument without a port or a worker, its notifications going to a callback that does
// nothing.
class TBenchSorvex : public vt::smdmain::TSorvexIns {
 public:
  TBenchSorvex() { NotifyProc = Nop; }
};

// The instrument's byte parser through the reply table.
void BM_ProcessByte(benchmark::State& state) {
  const std::string& s = Stream();
  TBenchSorvex ins;
  for (auto _ : state)
    for (char c : s) ins.ProcessByte(static_cast<uint8_t>(c));
  benchmark::DoNotOptimize(ins.GetWavelength(0));
  vtbench::ReportLinkRate(state, s.size());
}
BENCHMARK(BM_ProcessByte);

}  // namespace

BENCHMARK_MAIN();
