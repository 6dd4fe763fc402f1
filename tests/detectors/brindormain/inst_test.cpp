// The digitizer's instrument linked in directly and driven on the test thread (no worker, no
// transport) on a stepped clock: what a frame hands over, the delayed apply of settings writes
// and what the states do with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/detectors/brindormain/brindormain.h"
#include "drivers/detectors/brindormain/frame.h"
#include "framework/ticks.h"

using namespace vt;
using namespace vt::brindormain;

namespace {

uint64_t gNow = 0;
const ClockSource kStepped{[] { return gNow; }, [](uint32_t ms) { gNow += ms; }};

void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}
void VT_STDCALL NoLog(void*, const char*) {}

// Records each hand-over's info and moves the clock on by 7 ms per hand-over.
struct Deliveries {
  std::vector<TDoubleInfo> infos;
  static void VT_STDCALL Cb(void* c, const void*, int32_t, uint32_t, const TDoubleInfo* info) {
    static_cast<Deliveries*>(c)->infos.push_back(*info);
    gNow += 7;
  }
};

class TestIns : public TkelvexInstrument {
 public:
  TestIns() {
    InstrumentNo = 1;
    NotifyProc = &NoNotify;
    LogProc = &NoLog;
    SetClientCount(ChannelCount);
    Spectrum.assign(RecordSamples, 0.0);  // as the open makes it
  }
  using TkelvexInstrument::OnFrame;
  // A state request taken by the worker's next step.
  void Step(int32_t state) {
    SetState(state);
    Poll();
  }
  long double Accumulations() { return GetZoneValue(2, 0, 9, 0, 3006); }
};

class BrindorIns : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 100000;
    SetClockSource(&kStepped);
  }
  void TearDown() override { SetClockSource(nullptr); }
};

TEST_F(BrindorIns, AFrameOfTheFullLengthOrLongerHandsOverEighteenRecordsEachWithItsOwnTime) {
  const struct {
    int32_t dataLength;
    size_t records;
  } cases[] = {{FullDataLength - 1, 0}, {FullDataLength, 18}, {FullDataLength + 100, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataLength);
    TestIns ins;
    Deliveries d;
    ASSERT_TRUE(ins.OpenChannel(reinterpret_cast<void*>(&Deliveries::Cb), &d, SpectrumChannel));
    std::vector<uint8_t> data(static_cast<size_t>(c.dataLength), 0);
    const uint64_t t0 = gNow;
    ins.OnFrame(data.data(), c.dataLength, 0);
    ASSERT_EQ(d.infos.size(), c.records);
    for (size_t r = 0; r < d.infos.size(); ++r) {
      EXPECT_EQ(d.infos[r].Index, static_cast<int32_t>(r));
      EXPECT_EQ(d.infos[r].TimeMs, static_cast<uint32_t>(t0 + 7 * r)) << r;  // read per record
    }
  }
}

TEST_F(BrindorIns, EveryAcceptedWriteArmsTheApplyAndUpdateZeroDoesNotBringItForward) {
  TestIns ins;
  ASSERT_TRUE(ins.SetZoneValue(2, 0, 9, 0, 3006, 0));
  gNow += 2000;
  ins.Update(0);  // changes nothing
  ins.Poll();
  EXPECT_EQ(ins.Accumulations(), 0.0L);
  ASSERT_TRUE(ins.SetZoneValue(2, 0, 255, 2, 2, 0));  // an action that does nothing else
  gNow += 1500;  // past the first write's 3000 ms, not the second's
  ins.Poll();
  EXPECT_EQ(ins.Accumulations(), 0.0L);
  gNow += 1600;
  ins.Poll();
  EXPECT_EQ(ins.Accumulations(), 1.0L);
}

TEST_F(BrindorIns, PrerunAndStartApplyAPendingWriteAtOnce) {
  for (int32_t state : {stPrerun, stStart}) {
    SCOPED_TRACE(state);
    TestIns ins;
    ASSERT_TRUE(ins.SetZoneValue(2, 0, 9, 0, 3006, 0));
    ins.Step(state);
    EXPECT_EQ(ins.GetState(), state);
    EXPECT_EQ(ins.Accumulations(), 1.0L);
  }
}

TEST_F(BrindorIns, NormalClearsTheRunFlag) {
  TestIns ins;
  ins.Step(stPrerun);
  ASSERT_TRUE(ins.SetZoneValue(2, 0, 9, 0, 21, 1));
  EXPECT_EQ(ins.GetZoneValue(2, 0, 9, 0, 21), 1.0L);
  ins.Step(stNormal);
  EXPECT_EQ(ins.GetState(), stNormal);
  EXPECT_EQ(ins.GetZoneValue(2, 0, 9, 0, 21), 0.0L);
}

}  // namespace
