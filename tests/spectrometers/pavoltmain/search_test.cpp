// The port search of the scanning spectrometer instrument in-process, over two pseudo-terminals:
// what a rejected first candidate leaves behind (a partial reply line, the channel bits of its
// identity) never reaches the verdict on the second candidate or the accepted device's values.
#include <gtest/gtest.h>

#include <string>

#include "comm_instrument/unitdriver.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "sim/peer.h"
#include "sim/portdir.h"
#include "sim/scanspec/scansim.h"

namespace {

using host::ZoneId;
using vt::sim::PtyPeer;
using vt::sim::ScanSim;

constexpr int32_t kDetector = ZoneId(2, 0);
constexpr int32_t kSettings = ZoneId(9, 0);

// The first candidate answers the identity request with another device's identity (which has
// every kind of channel) and then the start of a line that the second candidate's reply would
// complete to an accepted identity.
TEST(PavoltSearch, RejectedCandidateLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool secondIsController;
  } cases[] = {
      {"second candidate another device", false},
      {"second candidate the controller", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=1\n");
    vt::test::UnitDriver driver(vt::pavoltmain::RegisterUnit);
    PtyPeer first;
    first.OnLine([](vt::sim::Peer& p, const std::string& line) {
      if (line == "IIRD") p.Send("RDII Other,1.0,0,2,2,2\r\nRDII Scann");
    });
    PtyPeer other;
    other.Answer("IIRD", {"er-9,1.0,0,1,0,0"});  // no identity reply of its own
    ScanSim controller(ScanSim::Link::Pty);
    controller.SetIdentity("Scanner-2", 1, 0, 0);
    vt::sim::SearchPorts ports({first.SlavePath(), c.secondIsController ? controller.CommName() : other.SlavePath()});

    int32_t h = driver.Open(1);
    EXPECT_EQ(h != 0, c.secondIsController);
    if (!c.secondIsController) {
      EXPECT_EQ(driver.rec.CountLog("SCNR: I1: Not found at any COMM"), 1);
      continue;
    }
    EXPECT_EQ(driver.ZoneText(h, kDetector, -1), "Scanner-2");
    EXPECT_EQ(driver->GetZoneValue(h, kDetector, kSettings, 1010), 3.0L) << "counters only";
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

}  // namespace
