// The port search of the step-motor monochromator instrument in-process, over two
// pseudo-terminals: a partial reply line left by a rejected first candidate never reaches the
// verdict on the second candidate or the accepted device's identity.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "comm/comsock.h"
#include "drivers/spectrometers/drovikmain/drovikmain.h"
#include "host/hostkit.h"
#include "sim/drovik/drovsim.h"
#include "sim/peer.h"
#include "sim/portdir.h"

namespace {

using host::Recorder;
using host::ZoneId;
using vt::sim::DrovSim;
using vt::sim::PtyPeer;

constexpr int32_t kMono = ZoneId(6, 0);

class QuintrelSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vt::InitCommRegistry();
    vt::RegisterSocketTransports();
    vt::drovikmain::RegisterUnit();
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

// The first candidate answers the identity request with another device's identity and then the
// start of an identity line that the second candidate's reply would complete.
TEST_F(QuintrelSearch, RejectedCandidateLeavesNothingBehind) {
  struct Case {
    const char* what;
    bool secondIsMonochromator;
    bool found;
  } cases[] = {
      {"second candidate another device", false, false},
      {"second candidate the monochromator", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPeer first;
    first.OnLine([](vt::sim::Peer& p, const std::string& line) {
      if (line == "IIRD") p.Send("RDII Other,1\r\nRDII Drovik ");
    });
    PtyPeer other;
    other.Answer("IIRD", {"OTHER,1"});  // no identity reply of its own
    DrovSim mono(DrovSim::Link::Pty);
    vt::sim::SearchPorts ports({first.SlavePath(), c.secondIsMonochromator ? mono.CommName() : other.SlavePath()});

    int32_t h = driver->OpenInstrument(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    EXPECT_EQ(h != 0, c.found);
    if (!c.found) {
      EXPECT_EQ(rec.CountLog("Drovik-847: I1: Not found at any COMM"), 1);
      continue;
    }
    char buf[64];
    int32_t size = sizeof buf;
    ASSERT_TRUE(driver->GetZoneInfo(h, kMono, -1, buf, &size));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "Drovik 847");
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

}  // namespace
