// LVDS frames per second from the simulated board, as a multiple of the board's largest rate:
// the integration time counts milliseconds and a run sends at least 1, so 1000 frames/s (16,388
// bytes each at 4096 pixels). Lines 30: blocks of 15 frames, each block a stop and a go. Counters:
// "frames/s" = block frames per second, "x_board" = frames/s / 1000 (goal: at least 4 at 4096
// pixels), and in BM_Instrument "x_plain", its rate over BM_PlainRead's of the same size in this run
// (goal: at least 0.5).
//   BM_PlainRead   the same frames from the same terminal with plain read() calls: the test writes
//                  each go itself and reads the block and the next mark (the raw limit)
//   BM_Instrument  the access layer and DataReady: the board's signals, reads into the ring, the
//                  mark search, two spectra per frame to a counting channel callback, stop and go
//                  per block (a run of a million spectra per line)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "sim/corvale/corvsim.h"

namespace {

constexpr double kBoardFramesPerSecond = 1000.0;
constexpr int kLines = 30;
constexpr int kBlock = (kLines + 1) / 2;
constexpr int kFramesPerIteration = 20 * kBlock;

std::map<int64_t, double> gPlainRate;  // pixels -> frames/s of BM_PlainRead in this run

std::unique_ptr<vt::sim::CorvBoard> MakeBoard(int pixels) {
  auto board = std::make_unique<vt::sim::CorvBoard>();
  vt::lvds::TLvdsStatus s;
  s.ArraySize = static_cast<uint16_t>(pixels);
  s.LineCount = kLines;
  board->SetStatus(s);
  board->SetLeadIn(0);
  return board;
}

void Report(benchmark::State& state, double frames, double seconds) {
  const double rate = frames / seconds;
  state.counters["frames/s"] = rate;
  state.counters["x_board"] = rate / kBoardFramesPerSecond;
}

void WriteWords(int fd, const vt::lvds::TWords& w) {
  const std::vector<uint8_t> b = vt::lvds::WordBytes(w);
  if (write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
}

void BM_PlainRead(benchmark::State& state) {
  const int pixels = static_cast<int>(state.range(0));
  auto board = MakeBoard(pixels);
  board->SetStatusReply(vt::sim::CorvBoard::StatusReply::None);
  const int fd = open((board->Dir() + "/\\\\.\\CorvDev").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) std::abort();
  WriteWords(fd, vt::lvds::OpenRecord(static_cast<uint32_t>(pixels)));
  const size_t goBytes = static_cast<size_t>(kBlock + 1) * (static_cast<size_t>(pixels) + 1) * 4;
  std::vector<uint8_t> buf(goBytes);
  double frames = 0, seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFramesPerIteration; f += kBlock) {
      WriteWords(fd, vt::lvds::GoRecord());
      size_t got = 0;
      while (got < goBytes) {
        const ssize_t n = read(fd, buf.data() + got, goBytes - got);
        if (n <= 0) std::abort();
        got += static_cast<size_t>(n);
      }
      WriteWords(fd, vt::lvds::StopRecord());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += kFramesPerIteration;
  }
  close(fd);
  Report(state, frames, seconds);
  gPlainRate[pixels] = frames / seconds;
}

std::atomic<int64_t> gSpectra{0};
void VT_STDCALL Count(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) { ++gSpectra; }
void VT_STDCALL Quiet(void*, const char*) {}
void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}

class BenchIns : public vt::corvmain::TlvdsInstrument {
 public:
  BenchIns() {
    InstrumentNo = 1;
    LogProc = &Quiet;
    NotifyProc = &NoNotify;
  }
};

void BM_Instrument(benchmark::State& state) {
  const int pixels = static_cast<int>(state.range(0));
  auto board = MakeBoard(pixels);
  vt::sim::WorkDir dir(board->Dir());
  vt::lvds::InitUnit();
  double frames = 0, seconds = 0;
  {
    BenchIns ins;
    if (!ins.OpenDevice()) std::abort();
    ins.OpenChannel(reinterpret_cast<void*>(&Count), nullptr, vt::corvmain::SpectrumChannel);
    ins.SetZoneValue(2, 0, 9, 0, 3006, 1000000);
    ins.StartRun();
    for (auto _ : state) {
      const int64_t from = gSpectra.load();
      const auto t0 = std::chrono::steady_clock::now();
      const auto end = t0 + std::chrono::seconds(30);
      while (gSpectra.load() - from < 2 * kFramesPerIteration) {
        if (std::chrono::steady_clock::now() > end) {
          state.SkipWithError("no frames");
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      frames += static_cast<double>(gSpectra.load() - from) / 2;
    }
    ins.StopRun();
    ins.CloseDevice();
  }
  vt::lvds::FinalizeUnit();
  Report(state, frames, seconds);
  if (gPlainRate.count(pixels)) state.counters["x_plain"] = frames / seconds / gPlainRate[pixels];
}

BENCHMARK(BM_PlainRead)->Arg(4096)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Instrument)->Arg(4096)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
