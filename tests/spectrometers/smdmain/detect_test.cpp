// Detection of the step-motor drive in-process: the modem lines raised on a serial candidate
// (recorded through the terminal seam, a pty having none), the port search over two candidates,
// and the detection status of a port that does not open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "comm/ttyio.h"
#include "comm_instrument/unitdriver.h"
#include "drivers/spectrometers/smdmain/smdmain.h"
#include "sim/capture.h"
#include "sim/drive/drivesim.h"
#include "sim/peer.h"
#include "sim/portdir.h"

namespace {

using host::ZoneId;
using vt::sim::DriveSim;
using vt::sim::PtyPeer;
namespace tty = vt::tty;

constexpr int32_t kMono = ZoneId(6, 0);

std::vector<std::string> g_lines;  // the modem-line requests seen by the seam

int RecordLines(int, bool raise, uint32_t bits) {
  g_lines.push_back(std::string(raise ? "raise " : "lower ") +
                    (bits == tty::kTIOCM_DTR ? "DTR" : bits == tty::kTIOCM_RTS ? "RTS" : "?"));
  return 0;
}

TEST(SorvexDetect, SerialCandidateGetsDtrThenRts) {
  struct Case {
    DriveSim::Link link;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The port's own set-up lowers both (no line control configured); detection raises them.
      {DriveSim::Link::Pty, {"lower DTR", "lower RTS", "raise DTR", "raise RTS"}},
      {DriveSim::Link::Tcp, {}},
  };
  for (const auto& c : cases) {
    DriveSim sim(c.link);
    SCOPED_TRACE(sim.CommName());
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() + "\n");
    vt::test::UnitDriver driver(vt::smdmain::RegisterUnit);
    g_lines.clear();
    tty::SetModemLinesHook(RecordLines);
    int32_t h;
    {
      vt::sim::StdoutCapture quiet;  // the serial set-up's console lines
      h = driver.Open(1);
    }
    tty::SetModemLinesHook(nullptr);
    ASSERT_NE(h, 0);
    EXPECT_EQ(g_lines, c.lines);
    EXPECT_EQ(sim.Commands().at(0), "IIRD");
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

// The first candidate answers the identity request with another device's identity and then the
// start of an identity line that the second candidate's reply would complete. The real modem
// line requests fail on these pseudo-terminals, which is no error.
TEST(SorvexDetect, PortSearchJudgesEachCandidateOnItsOwn) {
  struct Case {
    const char* what;
    bool secondIsDrive;
  } cases[] = {
      {"second candidate another device", false},
      {"second candidate the drive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=1\n");
    vt::test::UnitDriver driver(vt::smdmain::RegisterUnit);
    PtyPeer first;
    first.OnLine([](vt::sim::Peer& p, const std::string& line) {
      if (line == "IIRD") p.Send("RDII Other,1\r\nRDII Monochromator ");
    });
    PtyPeer other;
    other.Answer("IIRD", {"OTHER,1"});  // no identity reply of its own
    DriveSim drive(DriveSim::Link::Pty);
    vt::sim::SearchPorts ports(
        {first.SlavePath(), c.secondIsDrive ? drive.CommName() : other.SlavePath()});
    int32_t h;
    {
      vt::sim::StdoutCapture quiet;
      h = driver.Open(1);
    }
    EXPECT_EQ(h != 0, c.secondIsDrive);
    if (!c.secondIsDrive) {
      EXPECT_EQ(driver.rec.CountLog("SORVEX: I1: Not found at any COMM"), 1);
      continue;
    }
    EXPECT_EQ(driver.ZoneText(h, kMono, -1), "Monochromator drive SMD-2");
    // Found: "BUSY" while the start commands are out, then "OK".
    const int64_t end = host::NowMs() + 3000;
    while (driver.ZoneText(h, ZoneId(16384, 0), 0) != "OK" && host::NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(driver.ZoneText(h, ZoneId(16384, 0), 0), "OK");
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

class TTestSorvex : public vt::smdmain::TSorvexIns {
 public:
  void SetComName(const std::string& name) { ComName = name; }
};

TEST(SorvexDetect, StatusWhileFindingAndWhenNotFound) {
  TTestSorvex ins;
  ins.SetComName("/nonexistent/drive-port");
  EXPECT_EQ(ins.StatusText(), "Finding...");
  {
    vt::sim::StdoutCapture quiet;  // the open's failure line
    EXPECT_FALSE(ins.OpenDevice());
  }
  EXPECT_EQ(ins.StatusText(), "Not Found");
  ins.CloseDevice();
}

}  // namespace
