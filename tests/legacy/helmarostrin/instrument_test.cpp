// The photometer instrument on its own (no port, no worker): the baseline path without a
// settings section, how points beyond the baseline table count in the scan modes, when the drive
// is at a scan point, and a scan start that becomes visible only with its commands queued.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/pathtools.h"
#include "framework/proc.h"
#include "host/hostkit.h"
#include "legacy/helmarostrin/helmarostrin.h"
#include "sim/photometer/photsim.h"

using namespace vt::legacy::helmarostrin;
using vt::sim::PhotSim;

namespace {

// The opening's presets without a port.
class Ins : public THelmarOstrin {
 public:
  Ins() {
    MinWavelength = 325.0;
    MaxWavelength = 900.0;
    ScanStart = 400.0;
    ScanEnd = 404.0;
    ScanStep = 2.0;
  }
  void Feed(const std::string& bytes) {
    for (char c : bytes) ProcessByte(static_cast<uint8_t>(c));
  }
  void Hold(bool on) { HoldWavelength = on; }
  void MakeQueue() { CmdList = std::make_unique<vt::TCmdList>(); }
  std::mutex& QueueLock() { return CmdLock; }
  using THelmarOstrin::AdvanceScan;
  // The queued commands, oldest first, taken out of the queue.
  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    while (auto* c = static_cast<vt::TCommand*>(CmdList->First())) {
      out.emplace_back(c->Data, c->Data + c->Len);
      CmdList->Delete(0);
    }
    return out;
  }
  void Scan(double start, double step) {
    ScanStart = start;
    ScanEnd = start + 10 * step;
    ScanStep = step;
  }
};

TEST(HelmarOstrin, BaselinePathWithoutASettingsSection) {
  host::SharedSettings().Write("Vantrel.ini", "[I7]\nComName=x\n");
  Ins ins;  // instrument 0: no section
  ins.LoadDeviceSettings();
  EXPECT_EQ(ins.BaselineFilePath(),
            vt::FileName::ExtractFilePath(vt::Process::ExeName()) + "ostrinbaseline.bin");
}

TEST(HelmarOstrin, PointsBeyondTheTableCountInAWavelengthScanOnly) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    Ins ins;
    ins.Hold(hold);
    ASSERT_TRUE(ins.StartScan());
    EXPECT_EQ(ins.GetPointIndex(), 0);
    ins.Feed(PhotSim::WavelengthReply(950));
    EXPECT_EQ(ins.GetWavelength(0), 950.0L);
    ins.Feed(PhotSim::MeasurementReply({1000, 0, 500, 0}));  // beyond the table
    ins.Feed(PhotSim::MeasurementReply({9, 9, 500, 0}));     // zero reference
    ins.Feed(PhotSim::MeasurementReply({1000, 0, 500, 0}).replace(0, 1, "\x2F"));  // bad digit
    EXPECT_EQ(ins.GetPointIndex(), hold ? 0 : 3);
    ins.Feed(PhotSim::WavelengthReply(400));
    ins.Feed(PhotSim::MeasurementReply({1000, 0, 500, 0}));
    EXPECT_EQ(ins.GetPointIndex(), hold ? 1 : 4);
    EXPECT_EQ(ins.Baseline(75), 0.0);  // nothing captured without channel 5
  }
}

// The drive is at a point when its position rounded half up is the point's whole nanometre (the
// go-to's rounding, halves to even): each position is at one whole nanometre only. Otherwise a
// step of one moves it towards the point, or a go-to for longer steps.
void VT_STDCALL NoData(void*, const void*, int32_t, uint32_t) {}

TEST(HelmarOstrin, ScanPointReachedAtTheWholeNanometre) {
  std::vector<uint8_t> goTo450;
  ASSERT_TRUE(GoToCommand(450, goTo450));
  const std::vector<uint8_t> measure{Measure};
  const struct {
    double at, start, step;
    std::vector<uint8_t> next;
  } cases[] = {
      {450.5, 450, 1, StepDown},   {450.5, 451, 1, measure},   {449.5, 450, 1, measure},
      {450.49, 450, 1, measure},   {449.49, 450, 1, StepUp},   {451.5, 451, -1, StepDown},
      {450.5, 450.4, 1, StepDown}, {450.3, 450.5, 1, measure}, {450.5, 450, 2, goTo450},
      {449.5, 450, -2, measure},   {449.4, 450, 3, goTo450},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at << " for " << c.start << " by " << c.step);
    Ins ins;
    ins.MakeQueue();
    ins.SetClientCount(ChannelCount);
    ASSERT_TRUE(ins.OpenChannel(&NoData, nullptr, 0));
    ins.Scan(c.start, c.step);
    ASSERT_TRUE(ins.StartScan());
    ins.Drain();  // the start's commands
    ins.Feed(PhotSim::WavelengthReply(c.at));
    ins.AdvanceScan();
    const auto queued = ins.Drain();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued[0], c.next);
  }
}

// A scan start queues its commands before the worker can see the scan: while the queue cannot
// take them (its lock held here), the scan is not yet visible, so the worker never finds a
// running scan with nothing queued and queues a second go-to of its own.
TEST(HelmarOstrin, ScanStartQueuesBeforeTheScanIsVisible) {
  Ins ins;
  ins.MakeQueue();
  std::unique_lock<std::mutex> queueLock(ins.QueueLock());
  std::thread host([&] { EXPECT_TRUE(ins.StartScan()); });
  bool early = false;
  for (int i = 0; i < 40 && !early; ++i) {
    early = ins.IsScanning();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(early) << "a scan visible without its commands";
  queueLock.unlock();
  host.join();
  EXPECT_TRUE(ins.IsScanning());
  EXPECT_EQ(ins.QueuedCount(), 3);  // start, go-to 400, read
}

}  // namespace
