// libvespral end to end: the plug-in loaded as the host loads it, driving the simulated laser
// modulator controller on a pseudo-terminal and on a loopback TCP port.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/capture.h"
#include "sim/modulator/modsim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::ModSim;

namespace {

constexpr long double kNoValue = -1000.0L;
const int32_t kZone = ZoneId(1, 0);  // the modulator's only zone
const int32_t kUnit = ZoneId(4, 0);  // its unit group (item 0)
constexpr int32_t kReady = 3019;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

class Vespral : public host::PluginTest {
 protected:
  Vespral() : PluginTest("vespral", "VESPRAL", OpenWith::InitializeEx) {}

  long double Get(int32_t h, int32_t param, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kZone, param, kind);
  }
  int32_t Set(int32_t h, int32_t param, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kZone, param, kind, v);
  }
  int32_t Action(int32_t h, int32_t item, int32_t kind = 2) {
    return Set(h, ZoneId(255, item), kind, 1.0L);
  }
  long double Ready(int32_t h) { return Get(h, kUnit, kReady); }
  std::vector<int32_t> Events() {
    std::vector<int32_t> e;
    for (const auto& n : rec.Notifications()) e.push_back(n.event);
    return e;
  }
};

// ---------------------------------------------------------------------------------------------
// Detection and the port

// Every case opens its own instrument at the same time as the others: each verdict comes from
// one read after the 1000 ms wait.
TEST_F(Vespral, DetectionOnPtyAndTcp) {
  using L = ModSim::Link;
  struct Case {
    const char* what;
    L link;
    std::function<void(ModSim&)> script;
    std::string more;      // settings
    std::string identity;  // the zone text of an opened instrument; "<closed>": refused
    std::string port = {};  // instead of the simulator's
  };
  const std::string refused = "<closed>";
  const Case cases[] = {
      {"pty", L::Pty, {}, "", "Modulator Laser ML-2"},
      {"tcp", L::Tcp, {}, "", "Modulator Laser ML-2"},
      {"an error line before the identity", L::Pty,
       [](ModSim& s) { s.SetIdentityReply("XYZW\r\nRDII Modulator Laser X,1,2\r\n"); }, "",
       "Modulator Laser X"},
      {"LF line ends, TABs and blanks", L::Tcp,
       [](ModSim& s) { s.SetIdentityReply("\n  RDII Modulator\tLaser,1,2 \n"); }, "",
       "Modulator Laser"},
      {"a reply in pieces within the wait", L::Pty, [](ModSim& s) { s.SetSplit(4, 20); }, "",
       "Modulator Laser ML-2"},
      {"an identity of two fields", L::Tcp, [](ModSim& s) { s.SetIdentity("Modulator Laser,1"); },
       "", refused},
      {"another device", L::Pty, [](ModSim& s) { s.SetIdentity("Spectro 7,1,2"); }, "", refused},
      {"a reply after the wait", L::Tcp, [](ModSim& s) { s.SetReplyDelay(1500); }, "", refused},
      {"the identity beyond byte 101", L::Pty,
       [](ModSim& s) {
         s.SetIdentityReply(std::string(100, ' ') + "\rRDII Modulator Laser,1,2\r");
       },
       "", refused},
      {"IgnoreDetect on a mute device", L::Tcp, [](ModSim& s) { s.SetMute(true); },
       "IgnoreDetect=1\n", ""},
      {"a port that does not exist", L::Pty, {}, "", refused, "/nonexistent/ttyQ9"},
  };
  constexpr size_t n = std::size(cases);
  std::vector<std::unique_ptr<ModSim>> sims;
  std::string ini;
  for (size_t i = 0; i < n; ++i) {
    sims.push_back(std::make_unique<ModSim>(cases[i].link));
    if (cases[i].script) cases[i].script(*sims[i]);
    std::string port = cases[i].port.empty() ? sims[i]->CommName() : cases[i].port;
    ini += "[I" + std::to_string(i + 1) + "]\nComName=" + port + "\n" + cases[i].more;
  }
  settings.Write("Vantrel.ini", ini);
  std::vector<int32_t> handles(n);
  std::vector<std::thread> openers;
  for (size_t i = 0; i < n; ++i)
    openers.emplace_back([&, i] { handles[i] = OpenNo(static_cast<int32_t>(i + 1)); });
  for (std::thread& t : openers) t.join();
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    int32_t h = handles[i];
    EXPECT_EQ(h ? plugin->ZoneText(h, kZone, kUnit) : refused, c.identity);
    if (c.port.empty()) {
      ASSERT_GE(sims[i]->CommandCount(), 1u);
      EXPECT_EQ(sims[i]->CommandTexts().at(0), "IIRD");
    }
    if (h == 0) {
      EXPECT_FALSE(sims[i]->WaitCommandCount(2, 200)) << "a refused port was written after IIRD";
      EXPECT_EQ(Lines("Device not opened", static_cast<int>(i + 1)), 1);
    } else {
      EXPECT_TRUE(sims[i]->WaitCommand("LSST", 2000)) << "the opened instrument polls";
      if (!c.more.empty()) {
        EXPECT_EQ(Ready(h), 1.0L);  // IgnoreDetect: 1 whatever the device says
      }
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
}

// A pseudo-terminal keeps 8 data bits without parity whatever it is asked for: the rate and the
// stop bits are read back from the line, the data bits and parity from the control word that the
// port's set-up wrote (its console line).
TEST_F(Vespral, SerialSetUpReadBackFromThePty) {
  struct Case {
    std::string more;
    speed_t speed;
    uint32_t size;
    bool odd, twoStops;
  };
  const Case cases[] = {
      {"", B115200, CS8, false, false},
      {"ComRate=9600\nComStop=1\nComParity=E\n", B9600, CS8, false, true},
      {"ComRate=57600\nComWord=7\nComParity=O\n", B57600, CS7, true, false},
  };
  const std::regex written(R"(new ospeed=[0-9A-F]{8} ispeed=[0-9A-F]{8} flag=([0-9A-F]{8}))");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    ModSim sim;
    int32_t h;
    std::string console;
    {
      vt::sim::StdoutCapture cap;
      h = Open(sim.CommName(), c.more);
      console = cap.Finish();
    }
    ASSERT_NE(h, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(sim.MasterFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    uint32_t word = 0;
    for (std::sregex_iterator m(console.begin(), console.end(), written), end; m != end; ++m)
      word = static_cast<uint32_t>(std::stoul((*m)[1].str(), nullptr, 16));  // the last one
    EXPECT_EQ(word & CSIZE, c.size);
    EXPECT_EQ(word & PARENB, 0u);  // the serial port's parity setting moves PARODD only
    EXPECT_EQ((word & PARODD) != 0, c.odd);
    EXPECT_EQ((word & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// The command stream

TEST_F(Vespral, StatusPollsUnitWritesStartAndClose) {
  ModSim sim;
  sim.SetModState("Y");
  sim.SetLaserState("Y");
  int32_t h = Open(sim.CommName(), "DebugLevel=5\n");
  ASSERT_NE(h, 0);
  // Start-up: one pair from the worker's start, one from its first step.
  ASSERT_TRUE(sim.WaitCommandCount(5, 2000));
  EXPECT_EQ(sim.CommandTexts(), (std::vector<std::string>{"IIRD", "MDST", "LSST", "MDST", "LSST"}));
  ASSERT_TRUE(WaitUntil(2000, [&] { return Ready(h) == 1.0L; }));
  for (const char* s : {"Send command MDST", "Send command LSST", "Resp: STMD Y", "Resp: STLS Y"})
    EXPECT_TRUE(WaitLine(s, 2000, 2)) << s;
  EXPECT_EQ(Lines("Resp: RDII Modulator Laser ML-2,1.04,00417"), 1);

  // The next pair 3000 ms after the first step's.
  ASSERT_TRUE(sim.WaitCommandCount(7, 5000));
  auto cmds = sim.Commands();
  EXPECT_EQ(cmds[5].text, "MDST");
  EXPECT_EQ(cmds[6].text, "LSST");
  EXPECT_GE(cmds[5].ms - cmds[3].ms, 2900);
  EXPECT_LE(cmds[5].ms - cmds[3].ms, 4000);

  // A unit write clears the ready value and moves the next pair to 3000 ms after it.
  Sleep(1000);
  int64_t written = sim.peer().NowMs();
  EXPECT_EQ(Set(h, ZoneId(4, 0), 14, 12.7L), -1);
  EXPECT_EQ(Ready(h), 0.0L);
  EXPECT_EQ(Get(h, ZoneId(4, 0), 14), kNoValue);
  ASSERT_TRUE(sim.WaitCommandCount(9, 5000));
  cmds = sim.Commands();
  EXPECT_EQ(cmds[7].text, "MDST");
  EXPECT_GE(cmds[7].ms - written, 2900);
  EXPECT_LE(cmds[7].ms - written, 4000);
  EXPECT_TRUE(WaitUntil(2000, [&] { return Ready(h) == 1.0L; }));

  // START: no polls.
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-2, 2000));
  size_t before = sim.CommandCount();
  EXPECT_FALSE(sim.WaitCommandCount(before + 1, 3500));
  const auto texts = sim.CommandTexts();
  const int pairs = static_cast<int>(std::count(texts.begin(), texts.end(), "LSST"));
  EXPECT_EQ(plugin->drvSetState(h, 0), -1);  // polls again at once
  EXPECT_TRUE(sim.WaitCommand("LSST", 2000, pairs + 1));

  // Closing writes "STOP" last.
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_TRUE(sim.WaitCommand("STOP", 2000));
  EXPECT_EQ(sim.CommandTexts().back(), "STOP");
  EXPECT_EQ(Lines("Send command STOP"), 0);
}

// ---------------------------------------------------------------------------------------------
// Replies and line assembly through the plug-in

TEST_F(Vespral, RepliesAndLineAssembly) {
  ModSim sim(ModSim::Link::Tcp);
  int32_t h = Open(sim.CommName(), "DebugLevel=5\n");
  ASSERT_NE(h, 0);
  ASSERT_TRUE(sim.WaitCommandCount(5, 2000));
  ASSERT_TRUE(WaitLine("Resp: STLS N", 2000, 2));
  sim.SetMute(true);  // only the rows below reach the driver
  vt::sim::Peer& p = sim.peer();
  struct Row {
    const char* what;
    std::function<void()> send;
    std::vector<std::string> lines;  // new log lines (each once more than before)
    long double ready;
  };
  auto bytes = [&](std::string b) { return [&p, b] { p.Send(b); }; };
  const Row rows[] = {
      {"the modulator's status", bytes("STMD Y\r\n"), {"Resp: STMD Y"}, 0},
      {"the laser's status with a TAB", bytes("STLS\tY\r\n"), {"Resp: STLS Y"}, 1},
      {"the laser's N", bytes("STLS N\n"), {"Resp: STLS N"}, 0},
      {"a laser reading, blanks around it", bytes("  RDLS Y \t\r"), {"Resp: RDLS Y"}, 1},
      {"a modulator reading with a bad number", bytes("RDMD Y,1.5\r\n"), {"Resp: RDMD Y,1.5"}, 1},
      {"a written value that is no integer", bytes("WRMD 1e3\r\n"), {"Resp: WRMD 1e3"}, 1},
      {"another modulator operation", bytes("ABMD\r\n"),
       {"Resp: ABMD", "Unknown modulator command: ABMD"}, 1},
      {"another laser operation", bytes("ABLS 2\r\n"),
       {"Resp: ABLS 2", "Unknown laser command: ABLS"}, 1},
      {"neither unit", bytes("XYZW\x1F"), {"Resp: XYZW", "Unknown command: XYZW"}, 1},
      {"the laser's config answer", bytes("CFLS Y\r\n"), {"Resp: CFLS Y", "Laser config accepted"},
       1},
      {"bytes that are no UTF-8", bytes("\xC3\xA9T\xFF\r\n"),
       {"Resp: \xC3\xA9T\xEF\xBF\xBD", "Unknown command: \xC3\xA9T\xEF\xBF\xBD"}, 1},
      {"a reply in pieces", [&p] { p.SendSplit("STMD N\r\n", 2, 15); }, {"Resp: STMD N"}, 0},
      {"an over-long line, then a good one",
       bytes(std::string(1030, 'x') + "\r\nSTMD Y\r\n"), {"Buffer overflow", "Resp: STMD Y"}, 1},
      {"a line of blanks", bytes("   \r\n"), {"Resp: ", "Unknown command: "}, 1},
      {"the device's stop", bytes("STOP\r\n"), {"Resp: STOP", "Stop accepted"}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<int> had;
    for (const std::string& l : r.lines) had.push_back(Lines(l));
    r.send();
    for (size_t i = 0; i < r.lines.size(); ++i)
      EXPECT_TRUE(WaitLine(r.lines[i], 2000, had[i] + 1)) << r.lines[i];
    EXPECT_TRUE(WaitUntil(1000, [&] { return Ready(h) == r.ready; }));
  }
  EXPECT_EQ(rec.CountLog("Thread was terminated"), 0);  // a bad number raises nothing
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// Actions and states

TEST_F(Vespral, ActionsStatesAndStop) {
  ModSim sim;
  int32_t h = Open(sim.CommName(), "DebugLevel=5\n");
  ASSERT_NE(h, 0);
  ASSERT_TRUE(sim.WaitCommandCount(5, 2000));

  // The four commands, one at a time; the separators send nothing.
  struct Press {
    int32_t item;
    const char* command;
  };
  for (const Press& a : {Press{0, "MDCF Y"}, Press{2, nullptr}, Press{1, "MDCF N"},
                         Press{5, nullptr}, Press{3, "LSCF Y"}, Press{4, "LSCF N"}}) {
    SCOPED_TRACE(a.item);
    size_t before = sim.CommandCount();
    EXPECT_EQ(Action(h, a.item), -1);
    if (a.command) {
      ASSERT_TRUE(sim.WaitCommandCount(before + 1, 2000));
      EXPECT_EQ(sim.CommandTexts(before).at(0), a.command);
      EXPECT_TRUE(WaitLine(std::string("Send command ") + a.command, 2000));
    }
  }
  EXPECT_TRUE(WaitLine("Laser config accepted", 2000, 2));
  // Refused kinds and items.
  size_t before = sim.CommandCount();
  for (int32_t kind : {0, 1, 3, 23}) EXPECT_EQ(Action(h, 0, kind), 0) << kind;
  EXPECT_EQ(Action(h, 7), 0);
  EXPECT_EQ(Action(h, 255), 0);
  EXPECT_EQ(sim.CommandTexts(before), std::vector<std::string>{});

  // "STOP" goes out ahead of a backlog (a mute device: one queued command per 100 ms step).
  sim.SetMute(true);
  before = sim.CommandCount();
  // The worker logs "Send command" (level 5) just before it writes a queued command: the count
  // once STOP was asked for says what had left the queue, however far the simulator lags behind
  // and however long this thread was held up between the calls.
  auto taken = [&] {
    size_t n = 0;
    for (const std::string& l : rec.AllLog()) n += l.find(": Send command ") != std::string::npos;
    return n;
  };
  const size_t takenBefore = taken();
  for (int32_t item : {0, 1, 3, 4, 0, 1}) ASSERT_EQ(Action(h, item), -1);
  EXPECT_EQ(Action(h, 6), -1);
  // Ahead of STOP: what had left by then, and at most the command of the poll under way.
  const size_t takenByStop = taken() - takenBefore;
  ASSERT_TRUE(sim.WaitCommandCount(before + 7, 3000));
  std::vector<std::string> sent = sim.CommandTexts(before);
  auto stop = std::find(sent.begin(), sent.end(), "STOP");
  ASSERT_NE(stop, sent.end());
  EXPECT_LE(static_cast<size_t>(stop - sent.begin()), takenByStop + 1)
      << "STOP waited behind the queue";
  if (stop + 1 != sent.end()) {
    EXPECT_EQ(sent.back(), "MDCF N");  // the rest of the queue after it
  }
  EXPECT_EQ(Lines("Send command STOP"), 0);

  // PRERUN: the ready value clears at once, "MDCF Y" goes out, no notification. Every reply
  // sets the ready value again, so the device stays mute (the status lines below come after any
  // reply still under way) until "MDCF Y" was seen, and its answer is sent here.
  sim.peer().Send("STMD Y\r\nSTLS Y\r\n");
  ASSERT_TRUE(WaitUntil(2000, [&] { return Ready(h) == 1.0L; }));
  rec.Clear();
  before = sim.CommandCount();
  EXPECT_EQ(plugin->drvSetState(h, 1), -1);
  EXPECT_EQ(Ready(h), 0.0L);
  ASSERT_TRUE(WaitUntil(2000, [&] {
    const std::vector<std::string> t = sim.CommandTexts(before);
    return std::find(t.begin(), t.end(), "MDCF Y") != t.end();
  }));
  EXPECT_EQ(plugin->drvGetState(h), 1);
  sim.SetModState("Y");
  sim.SetMute(false);
  sim.peer().Send("CFMD Y\r\n");
  EXPECT_TRUE(WaitUntil(2000, [&] { return Ready(h) == 1.0L; }));  // "CFMD Y" sets it again
  EXPECT_EQ(Events(), std::vector<int32_t>{});

  // The device's "STOP" returns the instrument to NORMAL.
  sim.peer().Send("STOP\r\n");
  ASSERT_TRUE(rec.WaitNotification(-3, 2000));
  EXPECT_EQ(plugin->drvGetState(h), 0);
  EXPECT_EQ(Lines("Stop accepted"), 1);

  // In START every write is refused, actions included.
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-2, 2000));
  before = sim.CommandCount();
  for (int32_t item = 0; item < 7; ++item) EXPECT_EQ(Action(h, item), 0) << item;
  EXPECT_EQ(Set(h, kUnit, 23, 1.0L), 0);
  EXPECT_EQ(Set(h, kUnit, 14, 1.0L), 0);
  EXPECT_FALSE(sim.WaitCommandCount(before + 1, 300));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// Zones

TEST_F(Vespral, ZoneTableCaptionsAndRefusals) {
  ModSim sim(ModSim::Link::Tcp);
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  const std::string id = "Modulator Laser ML-2";
  struct Case {
    int32_t zone, param, kind;
    long double get;
    int32_t check;     // check-read and check-write
    int32_t set;       // writing 1.0
    std::string info;  // "<false>": none
  };
  const Case cases[] = {
      {kZone, ZoneId(4, 0), 23, 0.0L, -1, -1, id},
      {kZone, ZoneId(4, 9), 23, 1.0L, -1, -1, id},  // the value written just before
      {kZone, ZoneId(4, 0), 14, kNoValue, -1, -1, id},
      {kZone, ZoneId(4, 1), 14, kNoValue, -1, -1, id},
      {kZone, ZoneId(4, 2), 14, kNoValue, -1, 0, id},
      {kZone, ZoneId(4, 0), kReady, 0.0L, -1, 0, id},
      {kZone, ZoneId(4, 0), 2, kNoValue, -1, 0, id},
      {kZone, ZoneId(255, 0), 2, 1.0L, 0, -1, "Старт модулятора"},
      {kZone, ZoneId(255, 1), 3, 1.0L, 0, 0, "Стоп модулятора"},
      {kZone, ZoneId(255, 2), 2, 1.0L, 0, -1, "-"},
      {kZone, ZoneId(255, 3), 0, 1.0L, 0, 0, "Старт лазера"},
      {kZone, ZoneId(255, 4), 2, 1.0L, 0, -1, "Стоп лазера"},
      {kZone, ZoneId(255, 5), 1, 1.0L, 0, 0, "-"},
      {kZone, ZoneId(255, 7), 2, 0.0L, 0, 0, "<false>"},
      {kZone, ZoneId(255, 300), 3, 0.0L, 0, 0, "<false>"},
      {kZone, -1, 3, kNoValue, 0, 0, "<false>"},
      {kZone, ZoneId(9, 0), 3, kNoValue, 0, 0, "<false>"},
      {ZoneId(1, 1), ZoneId(4, 0), 23, kNoValue, 0, 0, "<false>"},
      {ZoneId(2, 0), ZoneId(4, 0), 23, kNoValue, 0, 0, "<false>"},
      {-1, ZoneId(4, 0), 23, kNoValue, 0, 0, "<false>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.zone >> 16) << "," << (c.zone & 0xFFFF) << " / "
                                    << (c.param >> 16) << "," << (c.param & 0xFFFF) << " kind "
                                    << c.kind);
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, c.zone, c.param, c.kind), c.get);
    EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, c.zone, c.param, c.kind), c.check);
    EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, c.zone, c.param, c.kind), c.check);
    EXPECT_EQ(plugin->fcbSetZoneValueEx(h, c.zone, c.param, c.kind, 1.0L), c.set);
    EXPECT_EQ(plugin->ZoneText(h, c.zone, c.param), c.info);
  }
  // Captions as UTF-8 bytes, cut to the host's buffer even inside a character, no zero after.
  const int32_t reset = ZoneId(255, 6);
  EXPECT_EQ(plugin->ZoneText(h, kZone, reset), "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81");
  EXPECT_EQ(plugin->ZoneText(h, kZone, reset, 3), "\xD0\xA1\xD0");
  char buf[16];
  std::fill(std::begin(buf), std::end(buf), '\x7F');
  int32_t size = 16;
  ASSERT_EQ(plugin->drvGetZoneInfo(h, kZone, reset, buf, &size), -1);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(buf[10], '\x7F');
  size = 4;
  ASSERT_EQ(plugin->drvGetZoneInfo(h, kZone, ZoneId(255, 0), buf, &size), -1);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::string(buf, 4), "\xD0\xA1\xD1\x82");

  // Delays are rounded half to even; values they cannot hold are refused with a log line.
  EXPECT_EQ(Set(h, ZoneId(4, 0), 14, 12.5L), -1);
  rec.Clear();
  EXPECT_EQ(Set(h, ZoneId(4, 0), 14, std::numeric_limits<long double>::quiet_NaN()), 0);
  EXPECT_EQ(Set(h, ZoneId(4, 1), 14, std::numeric_limits<long double>::infinity()), 0);
  EXPECT_EQ(Set(h, ZoneId(4, 1), 14, 2147483647.5L), 0);
  auto log = rec.DriverLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "VESPRAL: TLaserDriver.SetZoneValue Delay value is not finite"),
            2);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "VESPRAL: TLaserDriver.SetZoneValue Delay value 2147483647.5 out of range"),
            1);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// A hang-up

class VespralHangUp : public Vespral, public ::testing::WithParamInterface<ModSim::Link> {};

TEST_P(VespralHangUp, ReportsAndClosesPromptly) {
  ModSim sim(GetParam());
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(sim.WaitCommandCount(5, 2000));
  sim.peer().HangUp();
  ASSERT_NO_FATAL_FAILURE(ExpectHangUpNotices(h));
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  EXPECT_EQ(Action(h, 6), -1);  // a reset on a lost line is accepted and goes nowhere
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Links, VespralHangUp,
                         ::testing::Values(ModSim::Link::Pty, ModSim::Link::Tcp),
                         [](const auto& i) {
                           return i.param == ModSim::Link::Pty ? std::string("Pty")
                                                               : std::string("Tcp");
                         });

}  // namespace
