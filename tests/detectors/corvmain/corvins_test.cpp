// The LVDS instrument linked in directly and driven on the test thread (no worker): the ring and
// block sizes of an open against the simulated board, and the heartbeat of the worker step on a
// stepped clock, also past 2^31 ms.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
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

}  // namespace
