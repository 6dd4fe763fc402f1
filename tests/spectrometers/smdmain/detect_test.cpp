// Detection of the step-motor drive in-process: the modem lines raised on a serial candidate
// (recorded through the terminal seam, a pty having none), the port search over two candidates,
// and the detection status of a port that does not open; and, on ports of their own, a reset
// with a reply still unread and a command that goes out only in part.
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
  void UsePort(std::unique_ptr<vt::TCommModule> port) { Comm = std::move(port); }
  void Queue(const std::string& cmd) { CmdQueue.Add(cmd); }
  bool IsBusy() const { return Busy.load(); }
  double Position() const { return CurrentWavelength.load(); }
};

// A port that takes every write but its last two bytes (the line end never goes out).
class TShortWriteComm : public vt::TCommModule {
 public:
  TShortWriteComm() : TCommModule("TShortWriteComm") { Handle = 1; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  int32_t Write(const void* buf, int32_t len) override {
    int32_t n = len > 2 ? len - 2 : 0;
    Written.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(n));
    return n;
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Purge() override { return 0; }
  int32_t LastError() override { return 0; }
  std::string ErrorText(int32_t code) override { return vt::SystemErrorText(code); }
  std::vector<std::string> Written;
};

// A reset drops what the port holds unread: a reply that came before it is never parsed.
TEST(SorvexCommands, ResetDropsUnreadInput) {
  vt::InitCommRegistry();
  {
    PtyPeer peer;
    TTestSorvex ins;
    std::unique_ptr<vt::TCommModule> pty;
    {
      vt::sim::StdoutCapture quiet;  // the serial set-up's console lines
      pty = vt::CreateComm(peer.SlavePath());
      ASSERT_TRUE(pty->Open());
    }
    pty->SetTimeout(100);
    vt::TCommModule* port = pty.get();
    ins.UsePort(std::move(pty));
    const double before = ins.Position();
    const std::string reply = "RDSM 0,Y,0,777.5,100,10000,0,0\r\n";
    peer.Send(reply);
    const int64_t end = host::NowMs() + 3000;  // until the whole line waits at the port
    while (port->InQueue() < static_cast<int32_t>(reply.size()) && host::NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(port->InQueue(), static_cast<int32_t>(reply.size()));
    ins.Reset();
    ins.Poll();  // purges, then ESC
    ASSERT_TRUE(peer.WaitBytes(1, 3000));
    ins.ReadLoop();
    EXPECT_EQ(ins.Position(), before);
  }
  vt::FinalizeCommRegistry();
}

// A command whose bytes went out only in part is not outstanding: the next one goes out at the
// next step instead of waiting for a reply that cannot come.
TEST(SorvexCommands, ACommandWrittenInPartIsNotOutstanding) {
  TTestSorvex ins;
  auto port = std::make_unique<TShortWriteComm>();
  TShortWriteComm* p = port.get();
  ins.UsePort(std::move(port));
  ins.Queue("SMRD 0");
  ins.Queue("SMST 0");
  ins.Poll();
  EXPECT_FALSE(ins.IsBusy());
  ins.Poll();
  EXPECT_EQ(p->Written, (std::vector<std::string>{"SMRD 0", "SMST 0"}));
}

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
