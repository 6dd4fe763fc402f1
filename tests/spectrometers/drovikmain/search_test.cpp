// The port search of the step-motor monochromator instrument in-process, over two
// pseudo-terminals: a partial reply line left by a rejected first candidate never reaches the
// verdict on the second candidate or the accepted device's identity.
#include <gtest/gtest.h>

#include <string>

#include "comm_instrument/unitdriver.h"
#include "drivers/spectrometers/drovikmain/drovikmain.h"
#include "sim/drovik/drovsim.h"
#include "sim/peer.h"
#include "sim/portdir.h"

namespace {

using host::ZoneId;
using vt::sim::DrovSim;
using vt::sim::PtyPeer;

constexpr int32_t kMono = ZoneId(6, 0);

// The first candidate answers the identity request with another device's identity and then the
// start of an identity line that the second candidate's reply would complete.
TEST(QuintrelSearch, RejectedCandidateLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool secondIsMonochromator;
  } cases[] = {
      {"second candidate another device", false},
      {"second candidate the monochromator", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=1\n");
    vt::test::UnitDriver driver(vt::drovikmain::RegisterUnit);
    PtyPeer first;
    first.OnLine([](vt::sim::Peer& p, const std::string& line) {
      if (line == "IIRD") p.Send("RDII Other,1\r\nRDII Drovik ");
    });
    PtyPeer other;
    other.Answer("IIRD", {"OTHER,1"});  // no identity reply of its own
    DrovSim mono(DrovSim::Link::Pty);
    vt::sim::SearchPorts ports({first.SlavePath(), c.secondIsMonochromator ? mono.CommName() : other.SlavePath()});

    int32_t h = driver.Open(1);
    EXPECT_EQ(h != 0, c.secondIsMonochromator);
    if (!c.secondIsMonochromator) {
      EXPECT_EQ(driver.rec.CountLog("Drovik-847: I1: Not found at any COMM"), 1);
      continue;
    }
    EXPECT_EQ(driver.ZoneText(h, kMono, -1), "Drovik 847");
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

}  // namespace
