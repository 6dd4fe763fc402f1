// The step-motor drive plug-in end to end through the host kit, against the simulated drive on a
// pseudo-terminal and on TCP: detection, port set-up, commands with their exact texts (also under
// a decimal-comma locale), moves and their read-backs, configuration uploads, stop and reset,
// replies and line assembly, status texts, zones, captions and ramps, and the lost connection.
#include <gtest/gtest.h>
#include <termios.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "commalocale.h"
#include "host/hostkit.h"
#include "sim/drive/drivesim.h"
#include "spectrometers/stepmchost.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::DriveSim;

namespace {

constexpr int32_t kNoParam = -1;
constexpr int32_t kLastError = ZoneId(253, 0);
int32_t Action(int item) { return ZoneId(255, item); }

constexpr long double kInf = std::numeric_limits<long double>::infinity();
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();

using stepmc_host::Host;
using stepmc_host::kBoundMs;
using stepmc_host::kMain;
using stepmc_host::kMono;
using stepmc_host::kStatus;
using stepmc_host::WaitFor;

Host& H() {
  static Host* h = new Host("sorvex");  // lives for the process: the plug-in stays loaded
  return *h;
}

int CountEvent(int32_t event) { return H().CountEvent(event); }

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- detection

TEST(SorvexDetect, TheDeviceWordInTheIdentity) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  struct Case {
    int no;
    DriveSim::Link link;
    const char* identity;
    const char* extra;
    uint32_t replyDelayMs;
    bool opens;
  };
  const Case cases[] = {
      {11, DriveSim::Link::Pty, "Stepper drive 12,SN3", "", 0, false},
      {12, DriveSim::Link::Pty, "SORVEX", "", 0, false},  // the driver name alone
      {13, DriveSim::Link::Pty, "Drive,Monochromator", "", 0, false},  // only in field 1
      {14, DriveSim::Link::Pty, "", "", 0, false},  // no reply at all
      {15, DriveSim::Link::Pty, "Monochromator 2", "", 1600, false},  // after the 1000 ms wait
      {16, DriveSim::Link::Tcp, "SORVEX", "", 0, false},
      {17, DriveSim::Link::Tcp, "Monochromator 2", "", 2600, false},  // after the 2000 ms wait
      {18, DriveSim::Link::Pty, "", "IgnoreDetect=1\n", 0, true},
      {19, DriveSim::Link::Tcp, "Stepper drive", "IgnoreDetect=1\n", 0, true},
      {21, DriveSim::Link::Pty, "SMD-2 Monochromator,SN7", "", 0, true},  // anywhere in field 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    DriveSim sim(c.link);
    sim.SetIdentity(c.identity);
    sim.SetReplyDelay(c.replyDelayMs);
    const bool answered = c.opens && !*c.extra;  // accepted on its answer
    // An accepted port answers nothing: the first command stays out.
    sim.SetHold(c.opens && !answered);
    H().rec.Clear();
    int32_t h = H().Open(c.no, "ComName=" + sim.CommName() + "\n" + c.extra);
    EXPECT_EQ(h != 0, c.opens);
    ASSERT_FALSE(sim.Commands().empty());
    EXPECT_EQ(sim.Commands()[0], "IIRD");
    std::string prefix = "SORVEX: I" + std::to_string(c.no) + ": ";
    if (!c.opens) {
      EXPECT_EQ(H().rec.CountLog(prefix + "Not found at " + sim.CommName()), 1);
      continue;
    }
    if (answered) {
      EXPECT_EQ(H().plugin->ZoneText(h, kMono, kNoParam), "SMD-2 Monochromator");
      EXPECT_EQ(H().plugin->drvCloseInstrument(h), -1);
      continue;
    }
    // Accepted without an answer: the identity is the driver name; the first command stays
    // outstanding, so the status shows BUSY.
    EXPECT_EQ(H().plugin->ZoneText(h, kMono, kNoParam), "SORVEX");
    EXPECT_TRUE(sim.WaitCommand("SMRD 0", kBoundMs));
    EXPECT_TRUE(WaitFor(kBoundMs, [&] { return H().plugin->ZoneText(h, kStatus, 0) == "BUSY"; }));
    Pause(300);
    EXPECT_EQ(sim.CountCommand("SMST 0"), 0);  // no reply time-out, no resend
    EXPECT_EQ(H().plugin->ZoneText(h, kStatus, 0), "BUSY");
    EXPECT_EQ(H().plugin->drvCloseInstrument(h), -1);
  }
}

TEST(SorvexDetect, InputWaitingBeforeTheRequestIsPurged) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  // A drive of another kind whose port still holds an old identity line of a monochromator
  // drive: only the answer to this request counts.
  DriveSim sim(DriveSim::Link::Pty);
  sim.SetIdentity("Stepper drive 12");
  sim.peer().Send("RDII Monochromator stale\r\n");
  ASSERT_TRUE(sim.peer().WaitIdle(kBoundMs));
  H().rec.Clear();
  EXPECT_EQ(H().Open(20, "ComName=" + sim.CommName() + "\n"), 0);
  EXPECT_EQ(H().rec.CountLog("SORVEX: I20: Not found at " + sim.CommName()), 1);
}

TEST(SorvexDetect, PortSetUpWithTheConfiguredKeysOverIt) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  // What reaches a pseudo-terminal: the rate and the stop bits (it keeps no parity).
  struct Case {
    int no;
    const char* keys;
    bool twoStopBits;
    speed_t rate;
  };
  const Case cases[] = {
      {31, "", false, B115200},  // the drive's own set-up: 115200 baud, 8 bits, one stop bit
      {32, "ComRate=19200\nComStop=2\nComParity=E\n", true, B19200},
      {33, "ComRate=9600\nComWord=8\n", false, B9600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    DriveSim sim(DriveSim::Link::Pty);
    int32_t h = H().Open(c.no, "ComName=" + sim.CommName() + "\n" + c.keys);
    ASSERT_NE(h, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(sim.MasterFd(), &t), 0) << errno;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(cfgetospeed(&t), c.rate);
    EXPECT_EQ(H().plugin->drvCloseInstrument(h), -1);
  }
}

// ---- one instrument on a pseudo-terminal for the command and reply cases

class Sorvex : public stepmc_host::OneInstrument<DriveSim, H> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
    sim = new DriveSim;
    H().rec.Clear();
    h = H().Open(1, "ComName=" + sim->CommName() + "\n");
    ASSERT_NE(h, 0);
    ASSERT_TRUE(sim->WaitCommand("SMST 0", kBoundMs));  // the second start command
    startCommands = sim->Commands();
    ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 2007) == 7.75L; }));
    startMinus4 = CountEvent(-4);
  }
  // Also forgets the bytes the device received before the test.
  void SetUp() override {
    OneInstrument::SetUp();
    if (!HasFatalFailure()) sim->peer().ClearReceived();
  }

  // Waits until the commands received so far are exactly want.
  static bool CommandsAre(const std::vector<std::string>& want) {
    return WaitFor(kBoundMs, [&] { return sim->Commands() == want; });
  }
  static std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += "[" + x + "]";
    return s;
  }

  static std::vector<std::string> startCommands;
  static int startMinus4;
};
std::vector<std::string> Sorvex::startCommands;
int Sorvex::startMinus4 = 0;

TEST_F(Sorvex, StartReadsPositionAndStatus) {
  ASSERT_GE(startCommands.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(startCommands.begin(), startCommands.begin() + 3),
            (std::vector<std::string>{"IIRD", "SMRD 0", "SMST 0"}));
  EXPECT_EQ(startMinus4, 0);  // a read-back with no move pending is silent
  EXPECT_EQ(P().ZoneText(h, kMono, kNoParam), "Monochromator drive SMD-2");
  struct Case {
    int32_t kind;
    long double want;
  };
  const Case cases[] = {
      {3, 500.0L},  {0, 100.0L},  {1, 10000.0L}, {2013, 1.0L}, {2014, 2.0L}, {2015, 3.0L},
      {2016, 4.5L}, {2006, 6.25L}, {2007, 7.75L}, {2003, 0.0L}, {2017, 500.0L}, {2004, 30.0L},
      {2008, 2.0L}, {1013, 0.0L},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(kMain, c.kind), c.want) << c.kind;
  EXPECT_EQ(Status(), "OK");
}

TEST_F(Sorvex, GoToTextsAndThreshold) {
  GoTo(510.0);
  EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"SMGO 0,510.00", "SMRD 0"}));
  EXPECT_EQ(CountEvent(-4), 1);
  struct Case {
    long double target;
    const char* sent;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {510.000004L, nullptr},  // within 0.00001 of the position
      {kNaN, nullptr},         // never reaches the wire
      {510.0001L, "SMGO 0,510.00"},
      {1234.5678L, "SMGO 0,1234.57"},
      {0.125L, "SMGO 0,0.12"},  // a half to the even neighbour
      {0.375L, "SMGO 0,0.38"},
      {-3.0L, "SMGO 0,-3.00"},  // not checked against the limits
      {20000.0L, "SMGO 0,20000.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<double>(c.target));
    sim->ClearCommands();
    long double before = Get(kMain, 2);
    ASSERT_EQ(Set(kMain, 2, c.target), -1);
    if (!c.sent) {
      Pause(200);
      EXPECT_TRUE(sim->Commands().empty());
      EXPECT_EQ(Get(kMain, 2), before);  // the target stays
      continue;
    }
    EXPECT_EQ(Get(kMain, 2), static_cast<double>(c.target));
    EXPECT_TRUE(sim->WaitCommand(c.sent, kBoundMs));
    ASSERT_TRUE(Settle());
  }
  GoTo(500.0);
}

TEST_F(Sorvex, CommandsAndRefusedWrites) {
  struct Case {
    int32_t param, kind;
    long double v;
    int32_t answer;
    const char* sent;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {kMain, 10, -2.5L, -1, "SMRU 0,-2.5000"},
      {kMain, 10, 1.03125L, -1, "SMRU 0,1.0312"},
      {kMain, 10, 0.0L, -1, nullptr},  // nothing for 0, still accepted
      {kMain, 10, kInf, 0, nullptr},
      {kMain, 10, kNaN, 0, nullptr},
      {kMain, 2, kInf, 0, nullptr},
      {kMain, 2, -kInf, 0, nullptr},
      {kMain, 20, 1.4L, -1, "SMCL 0"},
      {kMain, 20, 1.5L, 0, nullptr},
      {Action(3), 2, 0.0L, -1, "SMCL 0"},
      {Action(0), 2, 1.0L, 0, nullptr},
      {kMain, 2003, 7.0L, -1, nullptr},
      {kMain, 2011, 3.5L, -1, nullptr},
      {kMain, 24, 1.0L, -1, "SMWR 0,7,3.50"},
      {kMain, 24, 0.0L, 0, nullptr},
      {kMain, 2011, -0.125L, -1, nullptr},
      {kMain, 24, 1.0L, -1, "SMWR 0,7,-0.12"},
      {kMain, 2011, kInf, -1, nullptr},
      {kMain, 24, 1.0L, 0, nullptr},  // a register value that is not finite
      {kMain, 2011, kNaN, -1, nullptr},
      {kMain, 24, 1.0L, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.param) + "/" + std::to_string(c.kind));
    sim->ClearCommands();
    EXPECT_EQ(Set(c.param, c.kind, c.v), c.answer);
    if (c.sent) {
      EXPECT_TRUE(sim->WaitCommand(c.sent, kBoundMs));
      ASSERT_TRUE(Settle());
    } else {
      Pause(150);
      EXPECT_TRUE(sim->Commands().empty()) << Joined(sim->Commands());
    }
  }
  EXPECT_EQ(sim->Register(7), -0.12);
  EXPECT_EQ(Get(kMain, 2003), 7.0L);
  // The refused go-to, run and register writes are logged by the zone guard.
  EXPECT_EQ(R().CountLog("SORVEX: TSorvex.SetZoneValue "), 6);
  ASSERT_EQ(Set(kMain, 2011, 0.0L), -1);
  GoTo(500.0);
}

TEST_F(Sorvex, CommandsUnderADecimalCommaLocale) {
  const std::string saved = smdtest::UseCommaLocale();
  if (saved.empty()) GTEST_SKIP() << "no decimal-comma locale here (localedef failed)";
  ASSERT_TRUE(smdtest::CommaInForce());
  sim->SendStatus();  // settings 1, 2, 3; limits 100, 10000; 2016, 2006, 2007 = 4.5, 6.25, 7.75
  EXPECT_TRUE(R().WaitNotification(-1, kBoundMs));
  // The register write first: every read-back names the drive's register, which becomes the one
  // written, so a move's read-back arriving before the write would redirect it.
  EXPECT_EQ(Set(kMain, 2003, 3.0L), -1);
  EXPECT_EQ(Set(kMain, 2011, 0.5L), -1);
  EXPECT_EQ(Set(kMain, 24, 1.0L), -1);
  EXPECT_EQ(Set(kMain, 2, 512.25L), -1);
  EXPECT_EQ(Set(kMain, 10, 1.03125L), -1);
  EXPECT_EQ(Set(kMain, 2017, 0.5L), -1);
  EXPECT_EQ(Set(kMain, 2900, 1.0L), -1);
  const bool sent = sim->WaitCommand("SMCF 0,Y,1,2,3,50,5000,2,3,4", kBoundMs);
  const bool settled = Settle();
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_TRUE(sent);
  EXPECT_TRUE(settled);
  const std::vector<std::string> want = {"SMWR 0,3,0.50", "SMGO 0,512.25", "SMRU 0,1.0312",
                                         "SMCF 0,Y,1,2,3,50,5000,2,3,4"};
  std::vector<std::string> got;
  for (auto& c : sim->Commands())
    if (c.rfind("SMRD", 0) != 0) got.push_back(c);
  EXPECT_EQ(got, want);
  // The drive's numbers are read with "." too: the last read-back's position is taken.
  EXPECT_EQ(static_cast<double>(Get(kMain, 3)), 513.28);
  ASSERT_EQ(Set(kMain, 2017, 500.0L), -1);
  ASSERT_EQ(Set(kMain, 2011, 0.0L), -1);
  GoTo(500.0);
}

// A scripted exchange with the drive held: the driver's commands are checked in order as they go
// out, the drive's lines are played by the test.
//   "go X", "run X", "cal", "reset", "stop"   host actions
//   ">TEXT"                                    the next command out is TEXT
//   "<LINE"                                    the drive sends LINE
//   "-4=N", "-666=N"                           notifications so far
struct MoveCase {
  const char* what;
  std::vector<std::string> steps;
};

TEST_F(Sorvex, MovesAndTheirReadBacks) {
  const std::string rb = "<RDSM 0,Y,0,999.5,100,10000,6.25,7.75";
  const MoveCase cases[] = {
      {"acknowledgement, read-back for the acknowledged motor, one -4",
       {"go 600", ">SMGO 0,600.00", "<GOSM 0", ">SMRD 0", "-4=0", rb, "-4=1"}},
      {"the acknowledgement names another motor",
       {"go 601", ">SMGO 0,601.00", "<GOSM 3", ">SMRD 3", "<RDSM 3,Y,0,999.5", "-4=1"}},
      {"read-backs with no move pending are silent", {rb, rb, "<CLSM 0,Y,0,253.65", "-4=0"}},
      {"a command queued between acknowledgement and read-back",
       {"go 602", ">SMGO 0,602.00", "<GOSM 0", ">SMRD 0", "go 603", rb, "-4=1",
        ">SMGO 0,603.00", "<GOSM 0", ">SMRD 0", rb, "-4=2"}},
      {"two acknowledged operations, two -4",
       {"go 604", ">SMGO 0,604.00", "run 5", "<GOSM 0", ">SMRU 0,5.0000", "<RUSM 0",
        ">SMRD 0", rb, "-4=1", ">SMRD 0", rb, "-4=2", rb, "-4=2"}},
      {"an abort in between",
       {"go 605", ">SMGO 0,605.00", "<GOSM 0", ">SMRD 0", "<ABSM 0,5", "-666=1", "-4=0", rb,
        "-4=1"}},
      {"an abort instead of the acknowledgement", {"go 606", ">SMGO 0,606.00", "<ABSM 2", "-666=1", rb, "-4=0"}},
      {"acknowledgements without a field",
       {"go 607", ">SMGO 0,607.00", "<GOSM", "run 1", ">SMRU 0,1.0000", "<RUSM", rb, "-4=0"}},
      {"a register write and a calibration",
       {"reg 0", ">SMWR 0,0,0.00", "<WRSM 1", ">SMRD 1", "cal", "<CLSM 1,Y,0,253.65", "-4=1",
        ">SMCL 0", "<CLSM 0,Y,0,253.65", "-4=1"}},
      {"a read-back with three fields still ends the move",
       {"go 608", ">SMGO 0,608.00", "<GOSM 0", ">SMRD 0", "<RDSM 0,Y,3", "-4=1"}},
      {"a reset forgets the acknowledged operations",
       {"go 609", ">SMGO 0,609.00", "<GOSM 0", ">SMRD 0", "reset", "><ESC>", rb, "-4=0"}},
      {"stop goes out at once and waits for its reply",
       {"go 610", ">SMGO 0,610.00", "go 611", "stop", ">STOP", "<GOSM 0", ">SMGO 0,611.00",
        "<OPST 0", ">SMRD 0", "<GOSM 0", ">SMRD 0", rb, "-4=1", rb, "-4=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->SetHold(true);
    sim->ClearCommands();
    R().Clear();
    size_t out = 0;  // commands checked so far
    for (const std::string& s : c.steps) {
      SCOPED_TRACE(s);
      if (s[0] == '>') {
        const std::string want = s.substr(1);
        ASSERT_TRUE(WaitFor(kBoundMs, [&] { return sim->Commands().size() > out; }))
            << Joined(sim->Commands());
        ASSERT_EQ(sim->Commands()[out], want) << Joined(sim->Commands());
        ++out;
        if (want != "<ESC>") {  // sent under Busy: wait until it counts as outstanding
          ASSERT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
        }
      } else if (s[0] == '<') {
        sim->peer().SendLine(s.substr(1));
      } else if (s[0] == '-') {
        const int32_t event = std::stoi(s.substr(0, s.find('=')));
        const int want = std::stoi(s.substr(s.find('=') + 1));
        // Lines sent so far have been handled once the drive's next read-back or a pause passed.
        ASSERT_TRUE(sim->peer().WaitIdle(kBoundMs));
        if (want > 0) {
          EXPECT_TRUE(R().WaitNotification(event, kBoundMs, want));
        }
        Pause(150);
        EXPECT_EQ(CountEvent(event), want);
      } else if (s.rfind("go ", 0) == 0) {
        ASSERT_EQ(Set(kMain, 2, std::stold(s.substr(3))), -1);
      } else if (s.rfind("run ", 0) == 0) {
        ASSERT_EQ(Set(kMain, 10, std::stold(s.substr(4))), -1);
      } else if (s == "cal") {
        ASSERT_EQ(Set(kMain, 20, 1.0L), -1);
      } else if (s.rfind("reg ", 0) == 0) {
        ASSERT_EQ(Set(kMain, 2003, std::stold(s.substr(4))), -1);
        ASSERT_EQ(Set(kMain, 2011, 0.0L), -1);
        ASSERT_EQ(Set(kMain, 24, 1.0L), -1);
      } else if (s == "reset") {
        ASSERT_EQ(Set(Action(2), 2, 0.0L), -1);
      } else if (s == "stop") {
        ASSERT_EQ(Set(Action(1), 2, 0.0L), -1);
      } else {
        FAIL() << "unknown step";
      }
    }
    Pause(200);
    EXPECT_EQ(sim->Commands().size(), out) << Joined(sim->Commands());
    // Let the held commands be answered and everything settle before the next case.
    sim->SetHold(false);
    ASSERT_TRUE(Settle());
    Pause(100);
    ASSERT_TRUE(Settle());
  }
  GoTo(500.0);
}

TEST_F(Sorvex, StopGoesAheadOfQueuedMoves) {
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 700.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("SMGO 0,700.00", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  ASSERT_EQ(Set(kMain, 2, 710.0L), -1);
  ASSERT_EQ(Set(kMain, 2, 720.0L), -1);
  Pause(150);
  EXPECT_EQ(sim->Commands().size(), 1u);  // one command outstanding at a time
  EXPECT_EQ(Set(kMain, 21, 1.0L), 0);     // stop takes only 0.0
  ASSERT_EQ(Set(kMain, 21, 0.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("STOP", kBoundMs));  // goes out at once
  sim->SetHold(false);
  ASSERT_TRUE(sim->WaitCommand("SMGO 0,720.00", kBoundMs));
  auto cmds = sim->Commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "SMGO 0,700.00");
  EXPECT_EQ(cmds[1], "STOP");
  EXPECT_EQ(cmds[2], "SMGO 0,710.00");
  ASSERT_TRUE(Settle());
  GoTo(500.0);
}

TEST_F(Sorvex, ResetSendsEscAloneAndForgetsTheQueueAndThePartialLine) {
  const long double position = Get(kMain, 3);
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 800.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("SMGO 0,800.00", kBoundMs));
  ASSERT_EQ(Set(kMain, 2, 810.0L), -1);
  // The start of a read-back line that the reset cuts off.
  sim->peer().Send("RDSM 0,Y,0,7");
  ASSERT_TRUE(sim->peer().WaitIdle(kBoundMs));
  Pause(200);
  ASSERT_EQ(Set(Action(2), 2, 0.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("<ESC>", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  // Its rest does not complete it to "RDSM 0,Y,0,777.5,...".
  sim->peer().Send("77.5,100,10000,0,0\r\n");
  ASSERT_TRUE(sim->peer().WaitIdle(kBoundMs));
  Pause(200);
  EXPECT_EQ(Get(kMain, 3), position);
  // The queued go-to is gone; a new one goes out right behind the ESC, which went alone.
  ASSERT_EQ(Set(kMain, 2, 820.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("SMGO 0,820.00", kBoundMs));
  Pause(150);
  EXPECT_EQ(sim->peer().ReceivedBytes(), "SMGO 0,800.00\r\n\x1bSMGO 0,820.00\r\n");
  EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"SMGO 0,800.00", "<ESC>", "SMGO 0,820.00"}));
  sim->SetHold(false);
  ASSERT_TRUE(Settle());
  GoTo(500.0);
}

TEST_F(Sorvex, ConfigurationUploads) {
  sim->SendStatus();  // settings 1, 2, 3; 2016, 2006, 2007 = 4.5, 6.25, 7.75
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs));
  struct Case {
    const char* what;
    long double scale, min, max;
    const char* sent;  // nullptr: refused
  };
  const Case cases[] = {
      {"the opening presets", 500.0L, 100.0L, 10000.0L, "SMCF 0,Y,1,2,3,50000,5000000,2250,3125,3875"},
      {"halves to even", 0.5L, 5.0L, 7.0L, "SMCF 0,Y,1,2,3,2,4,2,3,4"},
      {"beyond 32 bits", 1e6L, 100.0L, 10000.0L,
       "SMCF 0,Y,1,2,3,100000000,10000000000,4500000,6250000,7750000"},
      {"a negative scale", -2.0L, 100.0L, 10000.0L, "SMCF 0,Y,1,2,3,-200,-20000,-9,-12,-16"},
      {"a zero scale", 0.0L, 100.0L, 10000.0L, "SMCF 0,Y,1,2,3,0,0,0,0,0"},
      {"a product beyond 64 bits", 1e16L, 100.0L, 10000.0L, nullptr},
      {"a scale that is not a number", kNaN, 100.0L, 10000.0L, nullptr},
      {"an infinite scale", kInf, 100.0L, 10000.0L, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Set(kMain, 2017, c.scale), -1);  // no check
    ASSERT_EQ(Set(kMain, 0, c.min), -1);
    ASSERT_EQ(Set(kMain, 1, c.max), -1);
    sim->ClearCommands();
    R().Clear();
    EXPECT_EQ(Set(kMain, 2900, 1.0L), c.sent ? -1 : 0);
    if (!c.sent) {
      Pause(150);
      EXPECT_TRUE(sim->Commands().empty()) << Joined(sim->Commands());
      EXPECT_TRUE(R().AllLog().empty());  // nothing logged
      continue;
    }
    ASSERT_TRUE(sim->WaitCommand(c.sent, kBoundMs)) << Joined(sim->Commands());
    EXPECT_TRUE(WaitFor(kBoundMs, [&] { return sim->LastConfig() == c.sent; }));
    ASSERT_TRUE(Settle());
    // The line before the command; the drive's acknowledgement moves nothing.
    EXPECT_EQ(R().AllLog(), std::vector<std::string>{"SORVEX: I1: Sending device configuration"});
    EXPECT_EQ(CountEvent(-4), 0);
  }
  EXPECT_EQ(Set(kMain, 2900, 0.0L), 0);
  ASSERT_EQ(Set(kMain, 2017, 500.0L), -1);
  ASSERT_EQ(Set(kMain, 0, 100.0L), -1);
  ASSERT_EQ(Set(kMain, 1, 10000.0L), -1);
}

TEST_F(Sorvex, WavelengthRegisterRepliesAndTheirThrottle) {
  // One -1 per second at most (never -4); each reply still moves the position.
  Pause(1100);
  sim->SendWavelength(600.5);
  sim->SendRegister(7, 601.25);
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 3) == 601.25L; }));
  EXPECT_EQ(Get(kMain, 2003), 7.0L);
  Pause(250);  // a reply a quarter of a second later is still inside the second
  sim->SendRegister(7, 602.5);
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 3) == 602.5L; }));
  Pause(200);
  EXPECT_EQ(CountEvent(-1), 1);
  Pause(1000);
  sim->peer().SendLine("RDWL 0,abc");  // no number: the position stays, the notification goes
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs, 2));
  EXPECT_EQ(Get(kMain, 3), 602.5L);
  Pause(1100);
  sim->peer().SendLine("RDWL");  // no field: nothing
  sim->peer().SendLine("GOWL 0,1");  // another operation: nothing
  ASSERT_TRUE(sim->peer().WaitIdle(kBoundMs));
  Pause(200);
  EXPECT_EQ(CountEvent(-1), 2);
  EXPECT_EQ(CountEvent(-4), 0);
  GoTo(500.0);
}

TEST_F(Sorvex, StatusIdentityAbortAndShortReplies) {
  // A status reply: the limits strictly (a garbled one keeps its value), settings leniently.
  sim->peer().SendLine("STSM 0,y,9,x,7,abc,20000,1.5,2.5,3.5");
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs));
  const std::pair<int32_t, long double> after[] = {
      {0, 100.0L}, {1, 20000.0L}, {2013, 9.0L}, {2014, 0.0L}, {2015, 7.0L},
      {2016, 1.5L}, {2006, 2.5L}, {2007, 3.5L},
  };
  for (auto [kind, want] : after) EXPECT_EQ(Get(kMain, kind), want) << kind;
  sim->SendStatus();
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs, 2));
  EXPECT_EQ(Get(kMain, 1), 10000.0L);

  // An identity with bytes that are not UTF-8 reaches the host repaired.
  sim->peer().SendLine("RDII \xFF\xFEMonochromator x,SN9");
  ASSERT_TRUE(WaitFor(kBoundMs, [] {
    return P().ZoneText(h, kMono, kNoParam) == "\xEF\xBF\xBD\xEF\xBF\xBDMonochromator x";
  })) << P().ZoneText(h, kMono, kNoParam);

  // An abort: a line, -666, nothing stored, no read-back queued; no error text to read.
  sim->AbortNext("ABSM 0,5,900.5");
  ASSERT_EQ(Set(kMain, 2, 900.0L), -1);
  ASSERT_TRUE(R().WaitNotification(-666, kBoundMs));
  EXPECT_TRUE(R().WaitLog("SORVEX: I1: Operation failed!", kBoundMs));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(sim->Commands(), std::vector<std::string>{"SMGO 0,900.00"});
  EXPECT_EQ(Get(kMain, 3), 500.0L);
  EXPECT_EQ(P().ZoneText(h, kMono, kLastError), "<false>");

  // A line under four characters is logged; it still releases the outstanding command.
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 700.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("SMGO 0,700.00", kBoundMs));
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  sim->peer().SendLine("ABC");
  EXPECT_TRUE(R().WaitLog("SORVEX: I1: bad response: ABC", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  EXPECT_EQ(CountEvent(-666), 1);
  sim->SetHold(false);
  ASSERT_TRUE(Settle());
  sim->peer().SendLine("RDII Monochromator drive SMD-2,SN0042");
  GoTo(500.0);
}

TEST_F(Sorvex, LineAssembly) {
  // A CR inside a line does not end it; CR and LF in either order do; a lone CR or LF on an
  // empty buffer and control bytes are ignored.
  struct Case {
    std::string bytes;
    long double position;
  };
  const Case cases[] = {
      {"RDWL 0,6\r01.5\n", 601.5L},
      {"\r\n\nRDWL 0,602.5\n\r", 602.5L},
      {"RD\x01WL\x1b 0,603\t.5\r\n", 603.5L},
      {"RDWL 0,604.5\rRDWL 0,9\n", 603.5L},  // one line "RDWL 0,604.5RDWL 0,9": no number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    sim->peer().SendSplit(c.bytes, 3, 5);
    ASSERT_TRUE(sim->peer().WaitIdle(kBoundMs));
    Pause(150);
    EXPECT_EQ(Get(kMain, 3), c.position);
  }

  // The 1024th byte without CR and LF drops the line: it releases nothing. A line of 1023
  // printable bytes fits and does.
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 21, 0.0L), -1);  // STOP, held
  ASSERT_TRUE(sim->WaitCommand("STOP", kBoundMs));
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  sim->peer().Send(std::string(1024, 'y') + "\r\n");
  EXPECT_TRUE(R().WaitLog("SORVEX: I1: Response overflow", kBoundMs));
  Pause(150);
  EXPECT_EQ(Status(), "BUSY");
  sim->peer().SendLine(std::string(1023, 'x'));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  EXPECT_EQ(R().CountLog("Response overflow"), 1);
  sim->SetHold(false);
  ASSERT_TRUE(Settle());
  GoTo(500.0);
}

TEST_F(Sorvex, ZonesCaptionsChecksAndRamps) {
  struct Text {
    int32_t zone, param;
    std::string text;  // "<false>" for a refused address
  };
  const Text texts[] = {
      {kMono, Action(0), "\xD0\xA1\xD0\xB2\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xB0"},
      {kMono, Action(1), "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBF"},
      {kMono, Action(2), "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81"},
      {kMono, Action(3), "\xD0\xA0\xD0\xB5\xD0\xBF\xD0\xB5\xD1\x80"},
      {kMono, Action(4), "<false>"},
      {kMono, Action(-1), "<false>"},
      {kMono, ZoneId(-1, 5), "Monochromator drive SMD-2"},
      {kMono, kLastError, "<false>"},
      {kMono, kMain, "<false>"},
      {ZoneId(4, 0), kMain, "<false>"},
      {ZoneId(6, 1), kNoParam, "<false>"},
      {kStatus, ZoneId(3, 3), "OK"},
  };
  for (const auto& t : texts)
    EXPECT_EQ(P().ZoneText(h, t.zone, t.param), t.text) << t.zone << "/" << t.param;

  // Reads as (address, kind) -> value.
  struct Read {
    int32_t zone, param, kind;
    long double value;
  };
  const Read reads[] = {
      {kMono, kMain, 20, 1.0L},       {kMono, kMain, 24, 1.0L},   {kMono, kNoParam, 3, 500.0L},
      {kMono, kMain, 9999, -1000.0L}, {kMono, ZoneId(1, 0), 2010, 0.0L},
      {kMono, ZoneId(1, 2), 2010, -1000.0L}, {kMono, Action(2), 3, 1.0L},
      {kMono, Action(2), 2, -1000.0L}, {ZoneId(6, 1), kMain, 3, -1000.0L},
  };
  for (const auto& r : reads)
    EXPECT_EQ(Get(r.param, r.kind, r.zone), r.value) << r.param << "/" << r.kind;

  // Writes as (address, kind, value) -> answer, with what reads back.
  struct Write {
    int32_t zone, param, kind;
    long double value;
    int32_t answer;
    long double back;  // read back at the same kind; NAN: not read
  };
  const Write writes[] = {
      {kMono, kMain, 0, 0.0L, 0, 100.0L},        {kMono, kMain, 0, 150.0L, -1, 150.0L},
      {kMono, kMain, 0, 100.0L, -1, 100.0L},     {kMono, kMain, 1, -1.0L, 0, 10000.0L},
      {kMono, kMain, 2013, 4.6L, -1, 5.0L},      {kMono, kMain, 2013, 0.0L, 0, 5.0L},
      {kMono, kMain, 2013, 1.0L, -1, 1.0L},      {kMono, kMain, 2016, 4.5L, -1, 4.5L},
      {kMono, kMain, 2006, 1.0L, 0, 6.25L},      {kMono, kMain, 3, 1.0L, 0, 500.0L},
      {kMono, kMain, 2008, 5.0L, 0, 2.0L},       {kMono, ZoneId(1, 0), 2010, 3.0L, -1, 0.0L},
      {ZoneId(6, 1), kMain, 0, 5.0L, 0, -1000.0L},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(std::to_string(w.kind) + " " + std::to_string(static_cast<double>(w.value)));
    EXPECT_EQ(Set(w.param, w.kind, w.value, w.zone), w.answer);
    EXPECT_EQ(Get(w.param, w.kind, w.zone), w.back);
  }

  // Checks: everything of zone 6/0 reads; the current value does not write.
  struct Check {
    int32_t zone, param, kind, read, write;
  };
  const Check checks[] = {
      {kMono, kMain, 3, -1, 0},          {kMono, kMain, 2900, -1, -1},
      {kMono, ZoneId(77, 1), 5, -1, -1}, {ZoneId(6, 1), kMain, 0, 0, 0},
      {ZoneId(4, 0), kMain, 0, 0, 0},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(P().fcbCheckReadZoneValue(h, c.zone, c.param, c.kind), c.read) << c.kind;
    EXPECT_EQ(P().fcbCheckWriteZoneValue(h, c.zone, c.param, c.kind), c.write) << c.kind;
  }

  // No ramps, with good and null pointers alike.
  double buf[3] = {500.0, 0.0, -1.0};
  int32_t size = 24;
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, ZoneId(12, 0), 0, &size, buf), 0);
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, ZoneId(12, 0), 0, nullptr, nullptr), 0);
  EXPECT_EQ(P().drvSetProgRampEx(h, kMono, ZoneId(12, 0), 0, 24, buf), 0);
  EXPECT_EQ(P().drvSetProgRampEx(h, kMono, ZoneId(12, 0), 0, 24, nullptr), 0);
  EXPECT_EQ(buf[0], 500.0);
  EXPECT_EQ(size, 24);
  for (int mode : {0, 1, 2, 255}) EXPECT_EQ(P().drvUpdate(h, mode), -1) << mode;
}

TEST_F(Sorvex, HostStateRequestsAreNeverApplied) {
  EXPECT_EQ(P().drvSetState(h, 2), -1);
  EXPECT_EQ(P().drvSetState(h, 3), -1);
  Pause(400);
  EXPECT_EQ(P().drvGetState(h), 0);
  EXPECT_EQ(CountEvent(-2) + CountEvent(-3), 0);
  EXPECT_TRUE(sim->Commands().empty());
}

// ---- TCP: detection, a move, and the lost connection

TEST(SorvexTcp, DetectionMoveAndLostConnection) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  DriveSim sim(DriveSim::Link::Tcp);
  sim.SetPosition(432.1);
  sim.SetAckMotor(2);
  sim.SetReportMoves(true);
  H().rec.Clear();
  int64_t t0 = host::NowMs();
  int32_t h = H().Open(21, "ComName=" + sim.CommName() + "\nDebugLevel=5\n");
  ASSERT_NE(h, 0);
  EXPECT_GE(host::NowMs() - t0, 1900);  // the detection wait of a non-serial port
  Plugin& p = *H().plugin;
  EXPECT_EQ(p.ZoneText(h, kMono, kNoParam), "Monochromator drive SMD-2");
  ASSERT_TRUE(WaitFor(kBoundMs, [&] { return p.fcbGetZoneValueEx(h, kMono, kMain, 3) == 432.1; }));
  ASSERT_EQ(p.fcbSetZoneValueEx(h, kMono, kMain, 2, 455.25L), -1);
  ASSERT_TRUE(sim.WaitCommand("SMGO 0,455.25", kBoundMs));
  ASSERT_TRUE(H().rec.WaitNotification(-4, kBoundMs));  // the read-back of motor 2
  EXPECT_EQ(sim.CountCommand("SMRD 2"), 1);
  EXPECT_EQ(p.fcbGetZoneValueEx(h, kMono, kMain, 3), 455.25L);
  EXPECT_TRUE(H().rec.WaitLog("SORVEX: I21: Sending command: SMGO 0,455.25", kBoundMs));
  EXPECT_TRUE(H().rec.WaitLog("SORVEX: I21: Got response: GOSM 2", kBoundMs));

  // The drive goes away: -666 every 500 ms, the line logged once; the close is prompt.
  H().rec.Clear();
  sim.peer().HangUp();
  ASSERT_TRUE(H().rec.WaitNotification(-666, 4000, 3));
  EXPECT_EQ(H().rec.CountLog("SORVEX: I21: Connection closed from the peer"), 1);
  std::vector<int64_t> at;
  for (auto& n : H().rec.Notifications())
    if (n.event == -666) at.push_back(n.atMs);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 400) << i;
  t0 = host::NowMs();
  EXPECT_EQ(p.drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 2000);
}

}  // namespace
