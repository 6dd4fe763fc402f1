// The photometer instrument on its own (no port, no worker): the baseline path without a
// settings section, and how points beyond the baseline table count in the scan modes.
#include <gtest/gtest.h>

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

}  // namespace
