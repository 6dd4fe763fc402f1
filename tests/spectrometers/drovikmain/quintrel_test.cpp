// The step-motor monochromator plug-in end to end through the host kit, against the simulated
// monochromator on a pseudo-terminal and on TCP: detection, commands with their exact texts,
// replies, stop and reset, abort replies, the dispersion log lines, status texts, zones, captions
// and ramps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/drovik/drovsim.h"
#include "spectrometers/stepmchost.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::DrovSim;

namespace {

constexpr int32_t kNoParam = -1;
constexpr int32_t kLastError = ZoneId(253, 0);
constexpr int32_t kDispersion = ZoneId(12, 0);
int32_t Action(int item) { return ZoneId(255, item); }

const std::string kL = "\xC3\x8E\xC2\xBB";  // U+00CE U+00BB, as the dispersion lines carry it

using stepmc_host::Host;
using stepmc_host::kBoundMs;
using stepmc_host::kMain;
using stepmc_host::kMono;
using stepmc_host::kStatus;
using stepmc_host::WaitFor;

Host& H() {
  static Host* h = new Host("quintrel");  // lives for the process: the plug-in stays loaded
  return *h;
}

int CountEvent(int32_t event) { return H().CountEvent(event); }

// ---- detection

TEST(QuintrelDetect, IdentityWithoutTheDeviceWordFails) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  struct Case {
    int no;
    const char* identity;
    const char* extra;
    bool opens;
  };
  const Case cases[] = {
      {11, "Mono 12,SN3", "", false},
      {12, "Drovik-847", "", false},  // the driver name alone lacks the blank
      {13, "", "", false},            // no reply at all
      {14, "", "IgnoreDetect=1\n", true},
  };
  for (const auto& c : cases) {
    DrovSim sim;
    sim.SetIdentity(c.identity);
    sim.SetHold(c.opens);  // an accepted port answers nothing: the first command stays out
    H().rec.Clear();
    int32_t h = H().Open(c.no, "ComName=" + sim.CommName() + "\n" + c.extra);
    EXPECT_EQ(h != 0, c.opens) << c.no;
    ASSERT_FALSE(sim.Commands().empty()) << c.no;
    EXPECT_EQ(sim.Commands()[0], "IIRD") << c.no;
    std::string prefix = "Drovik-847: I" + std::to_string(c.no) + ": ";
    if (!c.opens) {
      EXPECT_EQ(H().rec.CountLog(prefix + "Not found at " + sim.CommName()), 1) << c.no;
      continue;
    }
    // Accepted without an answer: the identity is the driver name; the first command stays
    // outstanding, so the status shows BUSY.
    EXPECT_EQ(H().plugin->ZoneText(h, kMono, kNoParam), "Drovik-847");
    EXPECT_TRUE(sim.WaitCommand("AMRD", kBoundMs));
    // Busy is set once the whole command was written, a moment after the device has it.
    EXPECT_TRUE(WaitFor(kBoundMs, [&] { return H().plugin->ZoneText(h, kStatus, 0) == "BUSY"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sim.CountCommand("AMST"), 0);  // no reply time-out, no resend
    EXPECT_EQ(H().plugin->ZoneText(h, kStatus, 0), "BUSY");
    EXPECT_EQ(H().plugin->drvCloseInstrument(h), -1);
  }
}

// ---- one instrument on a pseudo-terminal for the command and reply cases

class Quintrel : public stepmc_host::OneInstrument<DrovSim, H> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
    sim = new DrovSim;
    h = H().Open(1, "ComName=" + sim->CommName() + "\n");
    ASSERT_NE(h, 0);
    ASSERT_TRUE(sim->WaitCommand("AMST", kBoundMs));  // the second start command
  }
  static size_t IndexOf(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) return i;
    return v.size();
  }
};

TEST_F(Quintrel, StartReadsPositionAndStatus) {
  // The start commands are answered: identity, position, status values.
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 2015) == 3.0L; }));
  EXPECT_EQ(P().ZoneText(h, kMono, kNoParam), "Drovik 847");
  EXPECT_EQ(Get(kMain, 3), 500.0L);
  EXPECT_EQ(Get(kMain, 2017), 500.0L);  // StepScale from the status reply
  EXPECT_EQ(Get(kMain, 2013), 1.0L);
  EXPECT_EQ(Get(kMain, 2014), 2.0L);
  EXPECT_EQ(Get(kMain, 2015), 3.0L);
  EXPECT_EQ(Get(kMain, 0), 100.0L);
  EXPECT_EQ(Get(kMain, 1), 10000.0L);
  EXPECT_EQ(Get(kMain, 2004), 30.0L);
  EXPECT_EQ(Get(kMain, 2008), 2.0L);
  EXPECT_EQ(Status(), "OK");
}

TEST_F(Quintrel, GoToSendsTheTargetWithTwoDecimals) {
  GoTo(510.0);
  auto cmds = sim->Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "AMGO 510.00");
  EXPECT_EQ(cmds[1], "AMRD");  // queued again after the acknowledgement
  EXPECT_GE(CountEvent(-1), 1);  // the position reply

  sim->ClearCommands();
  struct Case {
    long double target;
    const char* sent;  // nullptr: nothing is sent
  };
  const Case cases[] = {
      {510.000004L, nullptr},        // within 0.00001 of the position
      {510.0001L, "AMGO 510.00"},
      {1234.5678L, "AMGO 1234.57"},
      {-3.0L, "AMGO -3.00"},         // not checked against the limits
  };
  for (const auto& c : cases) {
    sim->ClearCommands();
    long double before = Get(kMain, 2);
    ASSERT_EQ(Set(kMain, 2, c.target), -1);
    if (!c.sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(sim->Commands().empty());
      EXPECT_EQ(Get(kMain, 2), before);  // the target stays
      continue;
    }
    EXPECT_EQ(Get(kMain, 2), static_cast<double>(c.target));
    EXPECT_TRUE(sim->WaitCommand(c.sent, kBoundMs)) << c.sent;
    ASSERT_TRUE(Settle());
  }
  GoTo(500.0);
}

TEST_F(Quintrel, RunCalibrateAndTheirRefusals) {
  struct Case {
    int32_t param, kind;
    long double v;
    int32_t answer;
    const char* sent;
  };
  const Case cases[] = {
      {kMain, 10, -2.5L, -1, "AMRU -2.5000"},
      {kMain, 10, 0.0L, -1, nullptr},  // nothing for 0, still accepted
      {kMain, 20, 1.4L, -1, "AMCL"},
      {kMain, 20, 1.5L, 0, nullptr},
      {Action(3), 2, 0.0L, -1, "AMCL"},
      {Action(0), 2, 1.0L, 0, nullptr},
      {kMain, 20, std::numeric_limits<long double>::quiet_NaN(), 0, nullptr},
      {kMain, 10, std::numeric_limits<long double>::infinity(), 0, nullptr},
      {kMain, 2, std::numeric_limits<long double>::infinity(), 0, nullptr},
  };
  for (const auto& c : cases) {
    sim->ClearCommands();
    EXPECT_EQ(Set(c.param, c.kind, c.v), c.answer) << c.param << "/" << c.kind;
    if (c.sent) {
      EXPECT_TRUE(sim->WaitCommand(c.sent, kBoundMs)) << c.sent;
      ASSERT_TRUE(Settle());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_TRUE(sim->Commands().empty()) << c.param << "/" << c.kind;
    }
  }
  EXPECT_EQ(R().CountLog("Drovik-847: TdrovikDrv.SetZoneValue "), 3);
  GoTo(500.0);
}

TEST_F(Quintrel, StopGoesAheadOfQueuedMoves) {
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 700.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("AMGO 700.00", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  ASSERT_EQ(Set(kMain, 2, 710.0L), -1);
  ASSERT_EQ(Set(kMain, 2, 720.0L), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(sim->Commands().size(), 1u);  // one command outstanding at a time
  EXPECT_EQ(Set(kMain, 21, 1.0L), 0);     // stop takes only 0.0
  ASSERT_EQ(Set(Action(1), 2, 0.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("STOP", kBoundMs));  // goes out at once
  sim->SetHold(false);
  ASSERT_TRUE(sim->WaitCommand("AMGO 720.00", kBoundMs));
  auto cmds = sim->Commands();
  EXPECT_EQ(cmds[0], "AMGO 700.00");
  EXPECT_EQ(cmds[1], "STOP");
  EXPECT_LT(IndexOf(cmds, "AMGO 710.00"), IndexOf(cmds, "AMGO 720.00"));
  ASSERT_TRUE(Settle());

  // Stop by value kind 21.
  sim->ClearCommands();
  ASSERT_EQ(Set(kMain, 21, 0.0L), -1);
  EXPECT_TRUE(sim->WaitCommand("STOP", kBoundMs));
  GoTo(500.0);
}

TEST_F(Quintrel, ResetClearsTheQueueAndSendsEsc) {
  const long double position = Get(kMain, 3);
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 800.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("AMGO 800.00", kBoundMs));
  ASSERT_EQ(Set(kMain, 2, 810.0L), -1);
  // The start of a reply line that the reset cuts off.
  sim->peer().Send("RDAM 0,7");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Set(Action(2), 2, 0.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("<ESC>", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  // The reset forgot the partial line: its rest does not complete it to "RDAM 0,777.5".
  sim->peer().Send("77.5\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Get(kMain, 3), position);
  sim->SetHold(false);
  // The queued go-to is gone; a new one goes out at once.
  ASSERT_EQ(Set(kMain, 2, 820.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("AMGO 820.00", kBoundMs));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(sim->CountCommand("AMGO 810.00"), 0);
  auto cmds = sim->Commands();
  EXPECT_EQ(cmds[0], "AMGO 800.00");
  EXPECT_EQ(cmds[1], "<ESC>");
  GoTo(500.0);
}

TEST_F(Quintrel, AbortRepliesKeepTheirLineUntilAGoodReply) {
  sim->AbortNext("ABAM 5,bad target");
  ASSERT_EQ(Set(kMain, 2, 900.0L), -1);
  ASSERT_TRUE(R().WaitNotification(-666, kBoundMs));
  EXPECT_TRUE(R().WaitLog("Drovik-847: I1: Operation failed!", kBoundMs));
  EXPECT_EQ(P().ZoneText(h, kMono, kLastError), "ABAM 5,bad target");
  // A reply of another unit leaves it; a good reply of the motor unit clears it.
  sim->peer().SendLine("RDWL 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(P().ZoneText(h, kMono, kLastError), "ABAM 5,bad target");
  sim->AbortNext("ABAM");
  ASSERT_EQ(Set(kMain, 20, 1.0L), -1);
  ASSERT_TRUE(R().WaitNotification(-666, kBoundMs, 2));
  EXPECT_EQ(P().ZoneText(h, kMono, kLastError), "ABAM");
  ASSERT_EQ(Set(kMain, 20, 1.0L), -1);  // answered "CLAM 0"
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return P().ZoneText(h, kMono, kLastError).empty(); }));
  // The empty text answers true with one zero byte.
  char buf[4] = {1, 1, 1, 1};
  int32_t size = 4;
  EXPECT_EQ(P().drvGetZoneInfo(h, kMono, kLastError, buf, &size), -1);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf[0], 0);
  GoTo(500.0);
}

TEST_F(Quintrel, PositionRepliesAndTheirThrottle) {
  // Wavelength-register replies: one -4 per second at most; each still moves the position.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  sim->peer().SendLine("RDWL 0,600.5");
  sim->peer().SendLine("WRWL 0,7,601.25");
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 3) == 601.25L; }));
  EXPECT_EQ(Get(kMain, 2003), 7.0L);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CountEvent(-4), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  sim->peer().SendLine("RDWL 0,602");
  ASSERT_TRUE(R().WaitNotification(-4, kBoundMs, 2));
  EXPECT_EQ(Get(kMain, 3), 602.0L);
  // A motor position reply notifies -1.
  R().Clear();
  sim->peer().SendLine("RDAM 0,603.5");
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs));
  EXPECT_EQ(Get(kMain, 3), 603.5L);
  EXPECT_EQ(CountEvent(-4), 0);
  GoTo(500.0);
}

TEST_F(Quintrel, ShortStatusReplyBadLinesAndOverflow) {
  // A status reply with two fields sets the step scale and the first setting; the others stay.
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 2015) == 3.0L; }));
  sim->peer().SendLine("STAM 250.5,9");
  ASSERT_TRUE(R().WaitNotification(-1, kBoundMs));
  EXPECT_EQ(Get(kMain, 2017), 250.5L);
  EXPECT_EQ(Get(kMain, 2013), 9.0L);
  EXPECT_EQ(Get(kMain, 2014), 2.0L);
  EXPECT_EQ(Get(kMain, 2015), 3.0L);

  // A line under four characters is logged; it still releases the outstanding command.
  sim->SetHold(true);
  ASSERT_EQ(Set(kMain, 2, 700.0L), -1);
  ASSERT_TRUE(sim->WaitCommand("AMGO 700.00", kBoundMs));
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  sim->peer().SendLine("ABC");
  EXPECT_TRUE(R().WaitLog("Drovik-847: I1: bad response: ABC", kBoundMs));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  EXPECT_EQ(CountEvent(-666), 0);

  // The 1024th byte without CR and LF drops the line: it releases nothing. A line of 1023
  // printable bytes fits and does.
  ASSERT_EQ(Set(kMain, 21, 0.0L), -1);  // STOP, held too
  ASSERT_TRUE(sim->WaitCommand("STOP", kBoundMs));
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Status() == "BUSY"; }));
  sim->peer().Send(std::string(1024, 'y') + "\r\n");
  EXPECT_TRUE(R().WaitLog("Drovik-847: I1: Response overflow", kBoundMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Status(), "BUSY");
  sim->peer().SendLine(std::string(1023, 'x'));
  EXPECT_TRUE(WaitFor(kBoundMs, [] { return Status() == "OK"; }));
  EXPECT_EQ(R().CountLog("Response overflow"), 1);
  EXPECT_EQ(R().CountLog("bad response"), 1);

  sim->SetHold(false);
  ASSERT_TRUE(Settle());
  sim->peer().SendLine("STAM 500,1,2,3,4");
  ASSERT_TRUE(WaitFor(kBoundMs, [] { return Get(kMain, 2017) == 500.0L; }));
  GoTo(500.0);
}

// Whether line holds the fragments in order, the first at its start.
bool HasInOrder(const std::string& line, const std::vector<std::string>& fragments) {
  size_t at = 0;
  for (size_t i = 0; i < fragments.size(); ++i) {
    size_t p = line.find(fragments[i], at);
    if (p == std::string::npos || (i == 0 && p != 0)) return false;
    at = p + fragments[i].size();
  }
  return true;
}

TEST_F(Quintrel, DispersionLogLines) {
  vt::sim::StdoutCapture out;
  const std::string I = "Drovik-847: I1: ";
  const std::string D = "/dl(" + kL + ")=";
  // Fragments of the four lines (the last digits of %g may differ between configurations).
  struct Case {
    const char* reply;
    std::vector<std::vector<std::string>> lines;
  };
  const Case cases[] = {
      {"RDWL 0,500",
       {{I + "At 500.000 nm dispersion d" + kL + D + "0.94947047833", " "},
        {I + "At 500.000 nm dispersionPoly d" + kL + D + "0.94946878130", " "},
        {I + "diff d1-d2=1.6970306"},
        {I + "Sensor is in range 486.1453267", "->500->513.8546732"}}},
      {"RDWL 0,300",
       {{I + "At 300.000 nm dispersion d" + kL + D + "0.93547566110", " "},
        {I + "At 300.000 nm dispersionPoly d" + kL + D + "0.93755352687", " "},
        {I + "diff d1-d2=-0.0020778657"},
        {I + "Sensor is in range 286.3495391", "->300->313.6504608"}}},
      {"RDWL 0,1200.5",
       {{I + "At 1200.500 nm dispersion d" + kL + "/dl(" + kL +
         ") has no value: beyond the grating equation"},
        {I + "At 1200.500 nm dispersionPoly d" + kL + D + "0.", " "},
        {I + "diff d1-d2 has no value"},
        {I + "Sensor range has no value at 1200.5"}}},
  };
  for (const auto& c : cases) {
    R().Clear();
    sim->peer().SendLine(c.reply);
    ASSERT_TRUE(R().WaitLog("Sensor", kBoundMs)) << c.reply;
    std::vector<std::string> got;
    for (auto& l : R().AllLog())
      if (l.find("ispersion") != std::string::npos || l.find("diff") != std::string::npos ||
          l.find("Sensor") != std::string::npos)
        got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << c.reply;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(HasInOrder(got[i], c.lines[i])) << got[i];
      if (c.lines[i].size() == 2 && c.lines[i][1] == " ") {
        EXPECT_EQ(got[i].back(), ' ') << got[i];
      }
      EXPECT_EQ(got[i].find("NAN"), std::string::npos) << got[i];
    }
  }
  // The console line of each position: a time stamp, a TAB and the wavelength.
  auto console = out.Lines();
  for (const char* x : {"=500", "=300", "=1200.5"}) {
    int n = 0;
    for (auto& l : console) {
      size_t tab = l.find('\t');
      n += tab != std::string::npos && l.substr(tab + 1) == kL + x;
    }
    EXPECT_EQ(n, 1) << x;
  }
  GoTo(500.0);
}

TEST_F(Quintrel, ZonesCaptionsAndRamps) {
  struct Text {
    int32_t zone, param;
    int32_t answer;
    std::string bytes;
  };
  const Text texts[] = {
      {kMono, Action(0), -1, "\xD0\xA1\xD0\xB2\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xB0"},
      {kMono, Action(1), -1, "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBF"},
      {kMono, Action(2), -1, "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81"},
      {kMono, Action(3), -1, "\xD0\xA0\xD0\xB5\xD0\xBF\xD0\xB5\xD1\x80"},
      {kMono, Action(4), 0, ""},
      {kMono, kMain, 0, ""},
      {ZoneId(4, 0), kMain, 0, ""},
      {ZoneId(6, 1), kNoParam, 0, ""},
      {kStatus, ZoneId(3, 3), -1, "OK"},
  };
  for (const auto& t : texts) {
    std::vector<char> buf(64, '\x7F');
    int32_t size = 64;
    EXPECT_EQ(P().drvGetZoneInfo(h, t.zone, t.param, buf.data(), &size), t.answer) << t.param;
    if (t.answer) {
      EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(size)), t.bytes) << t.param;
    }
  }

  // Dispersion queries from the grating model; NoValue above the grating's limit.
  double buf[3] = {500.0, 0.0, -1.0};
  int32_t size = 24;
  ASSERT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 0, &size, buf), -1);
  EXPECT_NEAR(buf[0], 0.9494704783392864, 1e-12);
  EXPECT_EQ(buf[1], 0.0);
  EXPECT_EQ(buf[2], -1.0);
  double high[3] = {1200.0, 981.0, 300.0};
  ASSERT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 0, &size, high), -1);
  EXPECT_EQ(high[0], -1000.0);
  EXPECT_NEAR(high[1], 0.4549127318431749, 1e-12);
  EXPECT_NEAR(high[2], 0.9354756611017372, 1e-12);
  int32_t small = 16;
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 0, &small, buf), 0);
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 0, nullptr, buf), 0);
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 0, &size, nullptr), 0);
  EXPECT_EQ(P().drvGetProgRampEx(h, kMono, kDispersion, 1, &size, buf), 0);
  EXPECT_EQ(P().drvSetProgRampEx(h, kMono, kDispersion, 0, 24, buf), 0);

  // Checks: everything of zone 6/0 reads; the current value does not write.
  struct Check {
    int32_t zone, param, kind, read, write;
  };
  const Check checks[] = {
      {kMono, kMain, 3, -1, 0},     {kMono, kMain, 2900, -1, -1}, {kMono, ZoneId(77, 1), 5, -1, -1},
      {ZoneId(6, 1), kMain, 0, 0, 0}, {ZoneId(4, 0), kMain, 0, 0, 0},
  };
  for (const auto& c : checks) {
    EXPECT_EQ(P().fcbCheckReadZoneValue(h, c.zone, c.param, c.kind), c.read) << c.kind;
    EXPECT_EQ(P().fcbCheckWriteZoneValue(h, c.zone, c.param, c.kind), c.write) << c.kind;
  }

  // Register write and configuration send nothing to this device.
  sim->ClearCommands();
  EXPECT_EQ(Set(kMain, 2003, 4.0L), -1);
  EXPECT_EQ(Set(kMain, 24, 1.0L), -1);
  EXPECT_EQ(Get(kMain, 2003), 4.0L);
  EXPECT_EQ(Set(kMain, 2900, 1.0L), -1);
  EXPECT_TRUE(R().WaitLog("Drovik-847: I1: Sending device configuration", kBoundMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(sim->Commands().empty());
  for (int mode : {0, 1, 2, 255}) EXPECT_EQ(P().drvUpdate(h, mode), -1) << mode;
}

TEST_F(Quintrel, HostStateRequestsAreNeverApplied) {
  EXPECT_EQ(P().drvSetState(h, 2), -1);
  EXPECT_EQ(P().drvSetState(h, 3), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(P().drvGetState(h), 0);
  EXPECT_EQ(CountEvent(-2) + CountEvent(-3), 0);
}

// ---- TCP: detection, a go-to, and the lost connection

TEST(QuintrelTcp, DetectionCommandsAndLostConnection) {
  ASSERT_TRUE(H().plugin->Loaded()) << H().plugin->Error();
  DrovSim sim(DrovSim::Link::Tcp);
  sim.SetPosition(432.1);
  sim.SetReportMoves(true);
  H().rec.Clear();
  int64_t t0 = host::NowMs();
  int32_t h = H().Open(21, "ComName=" + sim.CommName() + "\nDebugLevel=5\n");
  ASSERT_NE(h, 0);
  EXPECT_GE(host::NowMs() - t0, 1900);  // the detection wait of a non-serial port
  Plugin& p = *H().plugin;
  EXPECT_EQ(p.ZoneText(h, kMono, kNoParam), "Drovik 847");
  ASSERT_TRUE(WaitFor(kBoundMs, [&] { return p.fcbGetZoneValueEx(h, kMono, kMain, 3) == 432.1; }));
  ASSERT_EQ(p.fcbSetZoneValueEx(h, kMono, kMain, 2, 455.25L), -1);
  ASSERT_TRUE(sim.WaitCommand("AMGO 455.25", kBoundMs));
  ASSERT_TRUE(H().rec.WaitNotification(-4, kBoundMs));  // the reported move
  EXPECT_EQ(p.fcbGetZoneValueEx(h, kMono, kMain, 3), 455.25L);
  EXPECT_TRUE(H().rec.WaitLog("Drovik-847: I21: Sending command: AMGO 455.25", kBoundMs));
  EXPECT_TRUE(H().rec.WaitLog("Drovik-847: I21: Got response: GOAM 0", kBoundMs));

  // The peer goes away: -666 every 500 ms, the line logged once.
  sim.peer().HangUp();
  ASSERT_TRUE(H().rec.WaitNotification(-666, 4000, 3));
  EXPECT_EQ(H().rec.CountLog("Drovik-847: I21: Connection closed from the peer"), 1);
  EXPECT_EQ(p.drvCloseInstrument(h), -1);
}

}  // namespace
