// libulmarin end to end: the plug-in loaded as the host loads it, driving the simulated vacuum
// controller on a pseudo-terminal and on a loopback TCP port.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/vacuum/vacsim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::VacSim;

namespace {

// drvGetZoneValue returns this when a zone, parameter or kind has no value. ZonesAndChannels uses
// it to decide which entries must also report as unreadable.
constexpr long double kNoValue = -1000.0L;
const int32_t kRange = ZoneId(2, 0);    // the range values: zone (2, 0), parameter (1, 0)
const int32_t kRangeParam = ZoneId(1, 0);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits (bounded) until pred holds.
bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  // pred is tested before the deadline, so a condition that already holds returns true at once.
  // After the deadline passes, one more false pred gives false.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(10);
  }
  return true;
}

// Command texts without their timestamps; from limits the list to commands sent after a point a
// test marked.
std::vector<std::string> Texts(const std::vector<VacSim::TimedLine>& lines, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].text);
  return out;
}

class Ulmarin : public host::PluginTest {
 protected:
  // The ulmarin plug-in, HASPRIN-01 and OpenInstrumentEx are passed to host::PluginTest. plugin,
  // rec, Open, OpenChannel, Lines and WaitLine below come from that base.
  Ulmarin() : PluginTest("ulmarin", "HASPRIN-01", OpenWith::OpenInstrumentEx) {}

  // Counts every matching command since the simulator started, not only new ones. That is why a
  // second STOP or a second VCRD needs count 2.
  bool WaitCommand(VacSim& sim, const std::string& cmd, int timeoutMs, int count = 1) {
    return WaitUntil(timeoutMs, [&] {
      int n = 0;
      for (const auto& c : sim.Commands()) n += c.text == cmd;
      return n >= count;
    });
  }
  // Kind 0 is Pa and kind 1 is Pb, in kPa. The simulator's SetRange(2500, 100) reads back as Pb
  // 2.5 and Pa 0.1.
  long double Range(int32_t h, int32_t kind) {
    return plugin->drvGetZoneValue(h, kRange, kRangeParam, kind);
  }
  int32_t SetRange(int32_t h, int32_t kind, long double v) {
    return plugin->drvSetZoneValue(h, kRange, kRangeParam, kind, v);
  }
  // Only the first value of each record, the pressure; the abscissa is dropped.
  std::vector<double> Readings() {
    std::vector<double> v;
    for (const auto& d : rec.Data()) v.push_back(d.values.at(0));
    return v;
  }
};

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(Ulmarin, DetectionOnPtyAndTcp) {
  using L = VacSim::Link;
  auto silent = [](VacSim& s) { s.peer().SetSilent(true); };
  struct Case {
    const char* what;
    L link;
    std::function<void(VacSim&)> script;
    std::string more;  // settings
    bool opens;
    std::vector<std::string> lines;  // "{port}" stands for the comm name
    std::string port = {};           // instead of the simulator's
  };
  // cb is the byte count of the identity reply: "RDII HASPRIN-01" is 15 characters, and CR LF
  // makes 17.
  const std::vector<std::string> found = {
      "Opening specified comm: {port}", "Connected to port {port}", "HASPRIN-01",
      "Detection results cb=17 cpkt=1 cerr=0", "Found at {port}"};
  // HAMMER-3 gives 13 + 2 = 15 bytes; its identity is logged but not accepted. Two noise bytes
  // before a correct reply make 19 bytes, with cerr=2 against cpkt=1, and the port is not
  // accepted. IgnoreDetect opens a port that sent nothing.
  const Case cases[] = {
      {"pty", L::Pty, {}, "DebugLevel=4\n", true, found},
      {"tcp", L::Tcp, {}, "DebugLevel=4\n", true, found},
      {"silent pty", L::Pty, silent, "DebugLevel=4\n", false,
       {"Detection results cb=0 cpkt=0 cerr=0", "Not found at {port}", "Device not opened"}},
      {"foreign identity on tcp", L::Tcp, [](VacSim& s) { s.SetIdentity("XYZ-7"); }, "", false,
       {"Wrong device ID", "Not found at {port}", "Device not opened"}},
      {"identity of a kindred device", L::Pty, [](VacSim& s) { s.SetIdentity("HAMMER-3"); },
       "DebugLevel=4\n", false,
       {"HAMMER-3", "Detection results cb=15 cpkt=1 cerr=0", "Not found at {port}"}},
      {"noise outnumbers the replies", L::Pty,
       [](VacSim& s) { s.SetIdentityReply("\x01\x02RDII HASPRIN-01\r\n"); }, "DebugLevel=4\n",
       false,
       {"unknown char=01", "unknown char=02", "HASPRIN-01", "Detection results cb=19 cpkt=1 cerr=2",
        "Not found at {port}"}},
      {"IgnoreDetect accepts a silent port", L::Tcp, silent, "IgnoreDetect=1\nDebugLevel=4\n", true,
       {"Detection results cb=0 cpkt=0 cerr=0", "Found at {port}"}},
      {"a port that does not exist", L::Pty, {}, "", false,
       {"Can't connect to port {port}", "Device not opened"}, "/nonexistent/ttyQ9"},
  };
  // A new simulator for each case, and rec is cleared, so each expected line must occur exactly
  // once within that case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VacSim sim(c.link);
    if (c.script) c.script(sim);
    std::string port = c.port.empty() ? sim.CommName() : c.port;
    rec.Clear();
    int32_t h = Open(port, c.more);
    EXPECT_EQ(h != 0, c.opens);
    for (std::string line : c.lines) {
      if (auto p = line.find("{port}"); p != std::string::npos) line.replace(p, 6, port);
      EXPECT_EQ(Lines(line), 1) << line;
    }
    // IIRD, the identity request, must be the first command. This is checked only when the
    // simulator is the port; the missing device never receives anything.
    if (c.port.empty()) {
      EXPECT_EQ(Texts(sim.Commands()).at(0), "IIRD");
    }
    // Closing answers -1 on success, as every export in these tests does; 0 means refused.
    if (h) {
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
}

// The line settings are read through the simulator's master side of the pseudo-terminal: 115200
// baud, 8 data bits, no parity, one stop bit.
TEST_F(Ulmarin, SerialLineIs115200_8N1) {
  // The modem lines (DTR, RTS) cannot be read back from a pseudo-terminal; the unit's tests
  // check them on the port object.
  VacSim sim;
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(sim.MasterFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// A run

TEST_F(Ulmarin, StatusRunAndClose) {
  // The status reply will carry Pb 2500 and Pa 100, read back below as 2.5 and 0.1 kPa.
  VacSim sim;
  sim.SetRange(2500, 100);
  int32_t h = Open(sim.CommName(), "DebugLevel=5\nDriverFreq=33\n");
  ASSERT_NE(h, 0);
  // Start-up asks the status; its reply loads Pb and Pa and tells the host.
  ASSERT_TRUE(WaitCommand(sim, "VCST", 3000));
  ASSERT_TRUE(rec.WaitNotification(-1, 3000));
  EXPECT_DOUBLE_EQ(static_cast<double>(Range(h, 0)), 0.1);
  EXPECT_DOUBLE_EQ(static_cast<double>(Range(h, 1)), 2.5);
  EXPECT_EQ(Lines("Send: VCST"), 1);

  // The channel must be open before PRERUN, or the readings have no receiver in rec.
  ASSERT_TRUE(OpenChannel(h, 0));
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 10.0f);  // the driver's rate, not DriverFreq

  // PRERUN starts the readings.
  EXPECT_EQ(plugin->drvSetState(h, 1), -1);
  ASSERT_TRUE(WaitCommand(sim, "VCRD", 3000));
  ASSERT_TRUE(rec.WaitData(3, 3000));
  EXPECT_EQ(plugin->drvGetState(h), 1);
  auto data = rec.Data();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i].channel, 0);
    EXPECT_EQ(data[i].count, 1);
    ASSERT_EQ(data[i].values.size(), 2u);  // one record: value and abscissa
    // The simulator's readings fall by 3 each time: 742, 739, 736. The abscissa is 0, and flags
    // stay 0 before START.
    EXPECT_EQ(data[i].values[0], 742.0 - 3.0 * static_cast<double>(i));
    EXPECT_EQ(data[i].values[1], 0.0);
    EXPECT_EQ(data[i].flags, 0u);
  }

  // START: the first reading in the run carries flags 2 (a change tag: later ones carry 0).
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-2, 3000));
  // All readings are counted, including the earlier ones with flags 0, so exactly one record in
  // the whole run may carry 2.
  size_t before = rec.Data().size();
  ASSERT_TRUE(rec.WaitData(before + 3, 3000));
  int flagged = 0;
  for (const auto& d : rec.Data()) flagged += d.flags == 2u;
  EXPECT_EQ(flagged, 1);

  // POSTRUN stops them.
  EXPECT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 3000));
  ASSERT_TRUE(WaitLine("HASPRIN stopped", 3000));
  EXPECT_FALSE(sim.Streaming());
  // The first pause lets readings already on their way land; the second must add none.
  Sleep(300);
  size_t stopped = rec.Data().size();
  Sleep(400);
  EXPECT_EQ(rec.Data().size(), stopped);

  auto cmds = sim.Commands();
  // IIRD at detection, VCST at start-up, VCRD at PRERUN, STOP at POSTRUN. START sends no command.
  EXPECT_EQ(Texts(cmds), (std::vector<std::string>{"IIRD", "VCST", "VCRD", "STOP"}));
  for (size_t i = 1; i < cmds.size(); ++i)  // at most one command per 200 ms
    EXPECT_GE(cmds[i].ms - cmds[i - 1].ms, 150) << cmds[i].text;
  for (const char* s : {"Software changes state: PRERUN", "Software changes state: START",
                        "Software changes state: POSTRUN", "Send: VCRD"})
    EXPECT_EQ(Lines(s), 1) << s;

  // Closing writes "STOP" at once.
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  // The second STOP overall; the first came from POSTRUN.
  EXPECT_TRUE(WaitCommand(sim, "STOP", 1000, 2));
  EXPECT_EQ(Texts(sim.Commands()).back(), "STOP");
  EXPECT_EQ(Lines("Send: STOP"), 2);
}

// ---------------------------------------------------------------------------------------------
// Range writes

TEST_F(Ulmarin, RangeWritesAreDebouncedIntoOneConfiguration) {
  VacSim sim(VacSim::Link::Tcp);
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-1, 3000));
  Sleep(400);  // the command gap after "VCST" has passed: only the debounce holds back
  // Marks where the commands caused by the writes begin.
  size_t from = sim.Commands().size();

  // t0 and t1 bracket both writes on the peer's clock, the same clock that stamps the commands.
  int64_t t0 = sim.peer().NowMs();
  EXPECT_EQ(SetRange(h, 0, 0.5L), -1);
  EXPECT_EQ(SetRange(h, 1, 12.3L), -1);
  int64_t t1 = sim.peer().NowMs();
  // Both writes merge into one configuration, preceded by STOP. Pb 12.3 -> 12300 and Pa 0.5 ->
  // 500.
  ASSERT_TRUE(WaitCommand(sim, "VCCF 12300,500", 3000));
  Sleep(600);  // nothing else follows
  auto cmds = sim.Commands();
  ASSERT_EQ(Texts(cmds, from), (std::vector<std::string>{"STOP", "VCCF 12300,500"}));
  // Measured from the second write, so the wait starts over with each write; 180 leaves room below
  // 200 for timing.
  EXPECT_GE(cmds[from].ms - t1, 180);  // about 200 ms after the last write
  EXPECT_LE(cmds[from + 1].ms - t0, 3000);
  EXPECT_TRUE(WaitLine("Range set: CFVC 12300,500", 2000));
  EXPECT_TRUE(WaitLine("HASPRIN stopped", 2000));
  EXPECT_EQ(sim.Pb(), 12300);
  EXPECT_EQ(sim.Pa(), 500);
  // The value is kept as a 64-bit double: 12.3L reads back as the double 12.3, not as the long
  // double literal.
  EXPECT_EQ(Range(h, 0), static_cast<long double>(0.5));
  EXPECT_EQ(Range(h, 1), static_cast<long double>(12.3));

  // Halves round to even.
  EXPECT_EQ(SetRange(h, 0, 0.0625L), -1);
  EXPECT_EQ(SetRange(h, 1, 0.1875L), -1);
  EXPECT_TRUE(WaitCommand(sim, "VCCF 188,62", 3000));

  // Values the command cannot carry are refused and change nothing.
  from = sim.Commands().size();
  // Cleared so the log counts below see only the refusals.
  rec.Clear();
  // NaN and infinity each log "not finite", which makes the count of 2. 3e6 logs out of range
  // once. Kind 2 is refused with neither message. Every refusal answers 0 and leaves Pa and Pb as
  // they were.
  EXPECT_EQ(SetRange(h, 0, std::numeric_limits<long double>::quiet_NaN()), 0);
  EXPECT_EQ(SetRange(h, 1, std::numeric_limits<long double>::infinity()), 0);
  EXPECT_EQ(SetRange(h, 0, 3e6L), 0);
  EXPECT_EQ(SetRange(h, 2, 1.0L), 0);
  auto log = rec.DriverLog();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "HASPRIN-01: TvacDriver.SetZoneValue Range value is not finite"),
            2);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "HASPRIN-01: TvacDriver.SetZoneValue Range value 3000000 kPa out of range"),
            1);
  EXPECT_EQ(Range(h, 0), 0.0625L);
  EXPECT_EQ(Range(h, 1), 0.1875L);
  // Long enough for any debounce and command gap to pass, so no command may follow a refused
  // write.
  Sleep(700);
  EXPECT_EQ(sim.Commands().size(), from);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Ulmarin, RangeWriteDuringStartKeepsTheReadingsComing) {
  VacSim sim;
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-1, 3000));
  ASSERT_TRUE(OpenChannel(h, 0));
  plugin->drvSetState(h, 1);
  ASSERT_TRUE(rec.WaitData(1, 3000));
  plugin->drvSetState(h, 2);
  ASSERT_TRUE(rec.WaitNotification(-2, 3000));
  size_t from = sim.Commands().size();

  // Pa 1.0 -> 1000, and Pb, unchanged at 10.0 kPa, -> 10000. The count of 2 skips the VCRD from
  // PRERUN: streaming must resume after the configuration.
  EXPECT_EQ(SetRange(h, 0, 1.0L), -1);
  ASSERT_TRUE(WaitCommand(sim, "VCRD", 3000, 2));
  EXPECT_EQ(Texts(sim.Commands(), from),
            (std::vector<std::string>{"STOP", "VCCF 10000,1000", "VCRD"}));
  // At least three more readings must arrive after the configuration.
  size_t resumed = rec.Data().size();
  EXPECT_TRUE(rec.WaitData(resumed + 3, 3000)) << "the readings did not continue";
  EXPECT_TRUE(sim.Streaming());
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// Zones and channels

TEST_F(Ulmarin, ZonesAndChannels) {
  VacSim sim;
  sim.SetRange(2500, 100);
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-1, 3000));

  struct Value {
    int32_t zone, param, kind;
    long double value;
  };
  // Range kinds 0 and 1 give Pa and Pb, and kinds 2..4 read 0. Kinds 5 and -1 have no value. Zone
  // (6, 0) gives Pa, Pb and a 0 for kind 3. Every other zone or parameter has no value.
  const Value values[] = {
      {kRange, kRangeParam, 0, 0.1},
      {kRange, kRangeParam, 1, 2.5},
      {kRange, kRangeParam, 2, 0.0},
      {kRange, kRangeParam, 3, 0.0},
      {kRange, kRangeParam, 4, 0.0},
      {kRange, kRangeParam, 5, kNoValue},
      {kRange, kRangeParam, -1, kNoValue},
      {ZoneId(6, 0), kRangeParam, 0, 0.1},
      {ZoneId(6, 0), kRangeParam, 1, 2.5},
      {ZoneId(6, 0), kRangeParam, 3, 0.0},
      {ZoneId(2, 1), kRangeParam, 0, kNoValue},
      {kRange, ZoneId(1, 1), 0, kNoValue},
      {ZoneId(3, 0), kRangeParam, 0, kNoValue},
      {-1, ZoneId(6, 0), 0, kNoValue},
      {kRange, -1, 0, kNoValue},
  };
  for (const Value& v : values) {
    // Each id is printed as its upper and lower 16-bit halves, as ZoneId takes them.
    SCOPED_TRACE(testing::Message() << (v.zone >> 16) << "," << (v.zone & 0xFFFF) << " / "
                                    << (v.param >> 16) << "," << (v.param & 0xFFFF) << " kind "
                                    << v.kind);
    long double got = plugin->drvGetZoneValue(h, v.zone, v.param, v.kind);
    // Compared as double: Pa 0.1 comes from 100 / 1000 and is not exact in long double.
    EXPECT_DOUBLE_EQ(static_cast<double>(got), static_cast<double>(v.value));
    // An entry reports readable and writable exactly when it has a value.
    int32_t readable = v.value == kNoValue ? 0 : -1;
    EXPECT_EQ(plugin->drvCheckReadZoneValue(h, v.zone, v.param, v.kind), readable);
    EXPECT_EQ(plugin->drvCheckWriteZoneValue(h, v.zone, v.param, v.kind), readable);
  }
  // Only Pa and Pb can be written.
  for (int32_t kind : {2, 3, 4, 5, -1}) EXPECT_EQ(SetRange(h, kind, 1.0L), 0) << kind;
  EXPECT_EQ(plugin->drvSetZoneValue(h, ZoneId(2, 1), kRangeParam, 0, 1.0L), 0);
  EXPECT_EQ(plugin->drvSetZoneValue(h, -1, ZoneId(6, 0), 0, 1.0L), 0);

  struct Info {
    int32_t zone, param;
    const char* text;
  };
  // Zones -1 and -7 both name Pa with ZoneId(6, 0) and Pb with ZoneId(6, 1); every other pairing
  // yields "<false>".
  const Info infos[] = {
      {-1, ZoneId(6, 0), "Pa,kPa"},     {-7, ZoneId(6, 0), "Pa,kPa"},
      {-1, ZoneId(6, 1), "Pb,kPa"},     {-1, ZoneId(6, 2), "<false>"},
      {ZoneId(0, 0), ZoneId(6, 0), "<false>"}, {kRange, kRangeParam, "<false>"},
  };
  for (const Info& i : infos) EXPECT_EQ(plugin->ZoneText(h, i.zone, i.param), i.text);

  for (int32_t ch = -1; ch <= 4; ++ch) {
    SCOPED_TRACE(ch);
    // Filled with 9s and a non-null pointer so that each field shows whether the driver wrote it.
    host::TChannelInfo info{reinterpret_cast<const char*>(1), 9, 9.0f, 9.0f};
    bool exists = ch >= 0 && ch <= 3;
    // Channels 0..3 are described with Kind 1 and range 0..1; -1 and 4 are refused.
    EXPECT_EQ(plugin->drvGetChannelInfo(h, ch, &info), exists ? -1 : 0);
    if (exists) {
      EXPECT_EQ(info.Name, nullptr);
      EXPECT_EQ(info.Kind, 1);
      EXPECT_EQ(info.Min, 0.0f);
      EXPECT_EQ(info.Max, 1.0f);
    }
  }
  // A null info pointer is refused.
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  // Two channels exist to be opened.
  EXPECT_TRUE(OpenChannel(h, 0));
  EXPECT_TRUE(OpenChannel(h, 1));
  // Channel 2 is described but cannot be opened; its frequency reads 0.
  EXPECT_FALSE(OpenChannel(h, 2));
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 1), 10.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 2), 0.0f);
  // Setting a frequency answers with the new value, which later reads back.
  EXPECT_EQ(plugin->drvSetChannelFrequency(h, 1, 5.0f), 5.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 1), 5.0f);
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 1), -1);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---------------------------------------------------------------------------------------------
// Faults

class UlmarinFaults : public Ulmarin, public ::testing::WithParamInterface<VacSim::Link> {};

TEST_P(UlmarinFaults, BadInputAndHangUp) {
  VacSim sim(GetParam());
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-1, 3000));
  ASSERT_TRUE(OpenChannel(h, 0));
  vt::sim::Peer& p = sim.peer();

  // Each byte outside the line alphabet is logged as hex.
  p.Send("\x01\x1F\xFF");
  for (const char* s : {"unknown char=01", "unknown char=1F", "unknown char=FF"})
    EXPECT_TRUE(WaitLine(s, 2000)) << s;
  // 161 characters overflow. The CR LF that follows closes an empty line, which is logged as an
  // unknown buffer with empty text.
  const std::string longLine(161, 'x');
  p.Send(longLine + "\r\n");
  EXPECT_TRUE(WaitLine("Buffer overflow: " + longLine, 2000));
  EXPECT_TRUE(WaitLine("Error! Unknown buffer : ", 2000));  // the empty rest of that line
  // STVC with one field and RDVC with none are wrong readings, logged with the text after the
  // prefix; XYZ is unknown.
  p.Send("STVC 2500\r\nRDVC\r\nXYZ\r\n");
  for (const char* s : {"Wrong readings: 2500", "Wrong readings: ", "Error! Unknown buffer : XYZ"})
    EXPECT_TRUE(WaitLine(s, 2000)) << s;

  // Replies in pieces and with stray line ends still arrive whole.
  p.SendSplit("RDVC 0,7\r\n", 3, 10);
  // A lone LF is ignored without losing "RD". In the next send, a mid-line CR arms the final LF.
  p.Send("RD\nVC 0,8\r\n");
  p.Send("RD\rVC 0,9\n");
  // Arbitrary bytes: every one outside the line alphabet is counted and logged.
  std::string garbage(3000, '\0');
  // 3000 pseudo-random bytes, each taken from the top 8 bits of a linear congruential step. bad
  // counts those outside LF, CR and 32..128, the bytes the assembler rejects.
  uint32_t x = 12345;
  int bad = 0;
  for (char& c : garbage) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
    uint8_t b = static_cast<uint8_t>(c);
    bad += !(b == 10 || b == 13 || (b >= 32 && b <= 128));
  }
  p.Send(garbage);
  // The leading CR LF ends whatever the noise left pending, so "RDVC 0,10" starts on a fresh line.
  p.Send("\r\nRDVC 0,10\r\n");
  ASSERT_TRUE(rec.WaitData(4, 5000));
  EXPECT_EQ(Readings(), (std::vector<double>{7, 8, 9, 10}));
  // Waits for all the log lines to arrive, then checks that there are no extra ones: the 3 bytes
  // sent earlier plus bad.
  EXPECT_TRUE(WaitUntil(5000, [&] { return rec.CountLog(": unknown char=") >= 3 + bad; }));
  EXPECT_EQ(rec.CountLog(": unknown char="), 3 + bad);

  // A hang-up: -666 every 500 ms, one log line, state requests wait.
  p.HangUp();
  ASSERT_NO_FATAL_FAILURE(ExpectHangUpNotices(h));
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  // The requested state is not applied while the link is down; it still reads 0 after 600 ms.
  plugin->drvSetState(h, 1);
  Sleep(600);
  EXPECT_EQ(plugin->drvGetState(h), 0);
  // Closing must finish within 3 s despite the dead link.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Links, UlmarinFaults,
                         ::testing::Values(VacSim::Link::Pty, VacSim::Link::Tcp),
                         [](const auto& i) {
                           // Names each instance Pty or Tcp in the test names.
                           return i.param == VacSim::Link::Pty ? std::string("Pty")
                                                               : std::string("Tcp");
                         });

}  // namespace
