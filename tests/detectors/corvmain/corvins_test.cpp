// The LVDS instrument linked in directly and driven on the test thread (no worker): the ring and
// block sizes of an open against the simulated board, the heartbeat of the worker step on a
// stepped clock, also past 2^31 ms, and DataReady on reads the test writes frame by frame.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "framework/ticks.h"
#include "sim/corvale/corvsim.h"

using namespace vt;

namespace {

struct Notes {
  std::mutex mu;
  std::vector<int32_t> events;
  static void VT_STDCALL Cb(void* c, int32_t event, int32_t) {
    auto* n = static_cast<Notes*>(c);
    std::lock_guard<std::mutex> g(n->mu);
    n->events.push_back(event);
  }
  int Count(int32_t e) {
    std::lock_guard<std::mutex> g(mu);
    int k = 0;
    for (int32_t x : events) k += x == e;
    return k;
  }
};

class TestIns : public corvmain::TlvdsInstrument {
 public:
  explicit TestIns(Notes& n) {
    InstrumentNo = 1;
    NotifyProc = &Notes::Cb;
    Context = &n;
  }
  using TlvdsInstrument::Execute;
};

// The spectra handed over: the first value of each (frame ids are in spectrum 1).
struct Spectra {
  std::mutex mu;
  std::vector<double> first;
  static void VT_STDCALL Cb(void* c, const void* data, int32_t, uint32_t, const TDoubleInfo*) {
    auto* s = static_cast<Spectra*>(c);
    std::lock_guard<std::mutex> g(s->mu);
    s->first.push_back(static_cast<const double*>(data)[0]);
  }
  // The frame ids of the frames delivered so far (spectrum 1 of each pair).
  std::vector<int> Frames() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> f;
    for (size_t i = 1; i < first.size(); i += 2) f.push_back(static_cast<int>(first[i]));
    return f;
  }
};

uint64_t gNow = 0;
const ClockSource kStepped{[] { return gNow; }, [](uint32_t ms) { gNow += ms; }};

TEST(CorvIns, OpenSizesTheRingAndTheBlockFromTheStatus) {
  sim::CorvBoard board;
  lvds::TLvdsStatus s;
  s.ArraySize = 1024;
  s.LineCount = 30;
  board.SetStatus(s);
  sim::WorkDir dir(board.Dir());
  lvds::InitUnit();
  {
    Notes n;
    TestIns ins(n);
    ASSERT_TRUE(ins.OpenDevice());
    EXPECT_EQ(ins.NPix.load(), 1024);
    EXPECT_EQ(ins.Lines.load(), 30);
    EXPECT_EQ(ins.GetBlockFrames(), 15);
    EXPECT_EQ(ins.RingBytes(), 2u * 75u * 1025u);
    ins.CloseDevice();
    ins.CloseDevice();  // once only
  }
  // Two stops of the open, two of the one close (removing the callback and closing each stop).
  ASSERT_TRUE(board.WaitRecords(sim::CorvBoard::Kind::Stop, 4, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(board.RecordsOf(sim::CorvBoard::Kind::Stop).size(), 4u);
  lvds::FinalizeUnit();
}

TEST(CorvIns, HeartbeatComesOncePerSecondAlsoPastTwoToTheThirtyOneMilliseconds) {
  Notes n;
  TestIns ins(n);
  gNow = (uint64_t{1} << 31) - 1500;
  SetClockSource(&kStepped);
  const struct {
    uint32_t step;
    int beats;
  } steps[] = {{0, 1}, {500, 1}, {501, 2}, {999, 2}, {2, 3}, {1001, 4}};
  for (const auto& s : steps) {
    gNow += s.step;
    ins.Execute();
    EXPECT_EQ(n.Count(-1), s.beats) << gNow;
  }
  EXPECT_GT(gNow, uint64_t{1} << 31);
  SetClockSource(nullptr);
}

// The instrument open on a board of 8 pixels and 4 lines (blocks of 2 frames) that sends nothing
// by itself: the test writes the frames of each read and calls DataReady as the wait thread would.
class CorvRun : public ::testing::Test {
 protected:
  void SetUp() override {
    board = std::make_unique<sim::CorvBoard>();
    lvds::TLvdsStatus s;
    s.ArraySize = 8;
    s.LineCount = 4;
    board->SetStatus(s);
    board->SetSilent(true);
    dir = std::make_unique<sim::WorkDir>(board->Dir());
    lvds::InitUnit();
    ins = std::make_unique<TestIns>(notes);
    ASSERT_TRUE(ins->OpenDevice());
    ASSERT_TRUE(ins->OpenChannel(reinterpret_cast<void*>(&Spectra::Cb), &spectra,
                                 corvmain::SpectrumChannel));
  }
  void TearDown() override {
    ins->CloseDevice();
    ins.reset();
    lvds::FinalizeUnit();
    dir.reset();
    board.reset();
  }
  // A run of blocks spectra per line (4 lines: 4 x blocks spectra).
  void Start(int blocks) {
    ASSERT_TRUE(ins->SetZoneValue(2, 0, 9, 0, 3006, blocks));
    ASSERT_TRUE(ins->StartRun());
  }
  // One read of these frames (id, marked); frame id f carries f in spectrum 1.
  void Read(const std::vector<std::pair<int, bool>>& frames) {
    std::string b;
    for (const auto& [id, mark] : frames)
      for (uint32_t w = 0; w <= 8; ++w) {
        const uint32_t v = w < 8 ? static_cast<uint32_t>(id) << 16 | w : (mark ? 4u : 0u);
        for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
      }
    board->peer().Send(b);
    ASSERT_TRUE(board->peer().WaitIdle(2000));
    ins->DataReady();
  }

  Notes notes;
  Spectra spectra;
  std::unique_ptr<sim::CorvBoard> board;
  std::unique_ptr<sim::WorkDir> dir;
  std::unique_ptr<TestIns> ins;
};

TEST_F(CorvRun, TheLastMarkOfAReadStartsTheBlock) {
  Start(1);
  Read({{1, true}, {2, false}, {3, true}, {4, false}});  // a block cut short, then a whole one
  EXPECT_TRUE(spectra.Frames().empty());
  Read({{5, true}});
  EXPECT_EQ(spectra.Frames(), (std::vector<int>{3, 4}));
}

TEST_F(CorvRun, ACompletedBlockEndsAtItsLastFrameWhateverTheReadHeldAfterIt) {
  Start(1);
  Read({{1, true}});
  Read({{2, false}, {3, true}, {4, false}, {5, false}});  // the next mark, then more frames
  EXPECT_EQ(spectra.Frames(), (std::vector<int>{1, 2}));
}

TEST_F(CorvRun, EveryBlockMayBeReadAgainOnceWhenItsEndMarkIsMissing) {
  Start(2);
  for (int block = 0; block < 2; ++block) {
    SCOPED_TRACE(block);
    const int base = 10 * block;
    Read({{base + 1, true}, {base + 2, false}, {base + 3, false}});  // no end mark: read again
    EXPECT_EQ(spectra.Frames().size(), static_cast<size_t>(2 * block));
    Read({{base + 4, true}, {base + 5, false}});
    Read({{base + 6, true}});
    ASSERT_EQ(spectra.Frames().size(), static_cast<size_t>(2 * block + 2));
    EXPECT_EQ(spectra.Frames().back(), base + 5);
  }
}

TEST_F(CorvRun, AResetEndsTheRunStateAndNoDataFlowsAfterIt) {
  Start(1);
  EXPECT_EQ(ins->GetState(), stStart);
  ASSERT_TRUE(ins->SetZoneValue(2, 0, 255, 1, 2, 0));  // the reset action
  EXPECT_EQ(ins->GetState(), stNormal);
  Read({{1, true}, {2, false}});
  Read({{3, true}});  // a whole block
  EXPECT_TRUE(spectra.Frames().empty());
}

TEST_F(CorvRun, TheRunsElapsedTimeCountsFromItsStart) {
  gNow = 5000;
  SetClockSource(&kStepped);
  ins->Execute();
  EXPECT_EQ(ins->GetZoneValue(-1, 0, 0, 0, 14), 0.0L);  // no run
  Start(1);
  gNow += 1500;
  ins->Execute();
  const long double elapsed = ins->GetZoneValue(-1, 0, 0, 0, 14);
  SetClockSource(nullptr);
  EXPECT_GE(elapsed, 1500.0L);
  EXPECT_LE(elapsed, 1700.0L);  // the step's own pause of 100 ms
}

}  // namespace
