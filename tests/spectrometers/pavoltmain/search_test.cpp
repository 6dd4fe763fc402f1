// The port search of the scanning spectrometer instrument in-process, over two pseudo-terminals:
// what a rejected first candidate leaves behind (a partial reply line, the channel bits of its
// identity) never reaches the verdict on the second candidate or the accepted device's values.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/comsock.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "host/hostkit.h"
#include "sim/peer.h"
#include "sim/portdir.h"
#include "sim/scanspec/scansim.h"

namespace {

using host::Recorder;
using host::ZoneId;
using vt::sim::PtyPeer;
using vt::sim::ScanSim;

constexpr int32_t kDetector = ZoneId(2, 0);
constexpr int32_t kSettings = ZoneId(9, 0);

class PavoltSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vt::InitCommRegistry();
    vt::RegisterSocketTransports();
    vt::pavoltmain::RegisterUnit();
  }
  static void TearDownTestSuite() { vt::FinalizeCommRegistry(); }
  void SetUp() override {
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=1\n");
    driver.reset(vt::DriverClass.Create(Recorder::LogCb, rec.DriverLogContext()));
  }
  void TearDown() override { driver.reset(); }

  Recorder rec;
  std::unique_ptr<vt::TDriver> driver;
};

// The first candidate answers the identity request with another device's identity (which has
// every kind of channel) and then the start of a line that the second candidate's reply would
// complete to an accepted identity.
TEST_F(PavoltSearch, RejectedCandidateLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool secondIsController;
    bool found;
  } cases[] = {
      {"second candidate another device", false, false},
      {"second candidate the controller", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPeer first;
    first.OnLine([](vt::sim::Peer& p, const std::string& line) {
      if (line == "IIRD") p.Send("RDII Other,1.0,0,2,2,2\r\nRDII Scann");
    });
    PtyPeer other;
    other.Answer("IIRD", {"er-9,1.0,0,1,0,0"});  // no identity reply of its own
    ScanSim controller(ScanSim::Link::Pty);
    controller.SetIdentity("Scanner-2", 1, 0, 0);
    vt::sim::SearchPorts ports({first.SlavePath(), c.secondIsController ? controller.CommName() : other.SlavePath()});

    int32_t h = driver->OpenInstrument(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    EXPECT_EQ(h != 0, c.found);
    if (!c.found) {
      EXPECT_EQ(rec.CountLog("SCNR: I1: Not found at any COMM"), 1);
      continue;
    }
    char buf[64];
    int32_t size = sizeof buf;
    ASSERT_TRUE(driver->GetZoneInfo(h, kDetector, -1, buf, &size));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "Scanner-2");
    EXPECT_EQ(driver->GetZoneValue(h, kDetector, kSettings, 1010), 3.0L) << "counters only";
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

}  // namespace
