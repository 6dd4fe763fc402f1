// libtambrel end to end: the plug-in loaded as the host loads it, driving the simulated monitor
// unit on a pseudo-terminal and on a loopback TCP port.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/monitor/monsim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::MonSim;
using Kind = MonSim::Kind;

namespace {

// The answer drvGetZoneValue gives for an address that has no value. ZonesAndChannels also expects
// the two check calls to return 0 exactly where this comes back.
constexpr long double kNoValue = -1000.0L;
const int32_t kSource = ZoneId(1, 0);
// A well-formed block-$11 reply, used as the simulated unit's answer to a probe.
const std::string kReply11("\x5A\x01\x06\x11\x68\x24", 6);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The predicate is tested before the deadline, so one that turns true on the last 10 ms pass still
// counts. The return is false only once the deadline has passed with the predicate still false.
bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(10);
  }
  return true;
}

// Same form as the protocol dump, a space and an upper-case pair per byte, so the strings match
// the packet tables byte for byte.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    s += ' ';
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The requests after the two probes.
std::vector<MonSim::Request> AfterProbes(const MonSim& sim) {
  // Only a leading run of probe requests is skipped; a probe kind later in the list stays.
  std::vector<MonSim::Request> r = sim.Requests();
  size_t from = 0;
  while (from < r.size() && (r[from].kind == Kind::Probe1 || r[from].kind == Kind::Probe2)) ++from;
  return std::vector<MonSim::Request>(r.begin() + from, r.end());
}

int Count(const MonSim& sim, Kind k) {
  int n = 0;
  for (const auto& r : sim.Requests()) n += r.kind == k;
  return n;
}

// Each test loads the tambrel plug-in under the TESMER-Mon name and opens instruments through
// drvOpenInstrumentEx; plugin and rec come from PluginTest.
class Tambrel : public host::PluginTest {
 protected:
  Tambrel() : PluginTest("tambrel", "TESMER-Mon", OpenWith::OpenInstrumentEx) {}

  // True once at least count requests of kind k have reached the simulator, so a slower worker
  // only lengthens the wait up to timeoutMs.
  bool WaitRequests(const MonSim& sim, Kind k, int count, int timeoutMs) {
    return WaitUntil(timeoutMs, [&] { return Count(sim, k) >= count; });
  }
  // Writes to item `item` of parameter group 255 on the source zone. The tests show every value
  // kind and value perform the action, so the defaults are arbitrary.
  int32_t Act(int32_t h, int32_t item, int32_t kind = 2, long double v = 1.0L) {
    return plugin->drvSetZoneValue(h, kSource, ZoneId(255, item), kind, v);
  }
};

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(Tambrel, DetectionOnPtyAndTcp) {
  using L = MonSim::Link;
  // 5A 01 07 followed by 247 zeros is one byte past the 249-byte receive buffer, so it yields
  // exactly one overflow error.
  const std::string overflow = "\x5A\x01\x07" + std::string(247, '\x00');  // 250 bytes
  struct Case {
    const char* what;
    L link;
    std::string probe1, probe2;  // the unit's answers to the two probes
    uint32_t delayMs;            // of the answers
    std::string more;            // settings
    bool opens;
    std::vector<std::string> lines;  // "{port}" stands for the comm name
    std::string port = {};           // instead of the simulator's
  };
  const std::string found = "Found at {port}", notFound = "Not found at {port}";
  // cbuf is the bytes left buffered, cpkt the packets and cerr the errors. Half packets leave 2 +
  // 3 = 5 bytes. One reply with no error is found, an overflow with one reply is not, and an
  // overflow with two replies is. A reply after 1200 ms still counts, while one after 4000 ms
  // comes after the verdict.
  const Case cases[] = {
      {"two replies on a pty", L::Pty, kReply11, kReply11, 0, "", true,
       {"Opening specified comm: {port}", "Connected to port {port}",
        "Detection results cbuf=0 cpkt=2 cerr=0", found}},
      {"two replies on tcp", L::Tcp, kReply11, kReply11, 0, "", true,
       {"Opening specified comm: {port}", "Connected to port {port}",
        "Detection results cbuf=0 cpkt=2 cerr=0", found}},
      {"one reply with a broken check byte", L::Pty, std::string("\x5A\x01\x06\x11\x00\x24", 6), "",
       0, "", true, {"Detection results cbuf=0 cpkt=1 cerr=0", found}},
      {"silence", L::Tcp, "", "", 0, "", false,
       {"Detection results cbuf=0 cpkt=0 cerr=0", notFound, "Device not opened"}},
      {"stray bytes only", L::Pty, "\x01\x02", "\xFF", 0, "", false,
       {"Desync error  1", "Desync error  2", "Desync error FF",
        "Detection results cbuf=0 cpkt=0 cerr=0", notFound}},
      {"half packets", L::Tcp, kReply11.substr(0, 2), kReply11.substr(0, 3), 0, "", false,
       {"Detection results cbuf=5 cpkt=0 cerr=0", notFound}},
      {"an overflow and one reply", L::Pty, overflow, kReply11, 0, "", false,
       {"Buffer overflow", "Detection results cbuf=0 cpkt=1 cerr=1", notFound}},
      {"an overflow and two replies", L::Tcp, overflow + kReply11, kReply11, 0, "", true,
       {"Buffer overflow", "Detection results cbuf=0 cpkt=2 cerr=1", found}},
      {"the largest reply, 249 bytes", L::Tcp, MonSim::Reply(2, 0x60, std::string(243, '\x01')), "",
       0, "", true, {"Detection results cbuf=0 cpkt=1 cerr=0", found}},
      {"replies late in the wait", L::Pty, kReply11, "", 1200, "", true,
       {"Detection results cbuf=0 cpkt=1 cerr=0", found}},
      {"replies after the verdict", L::Tcp, kReply11, "", 4000, "", false,
       {"Detection results cbuf=0 cpkt=0 cerr=0", notFound}},
      {"IgnoreDetect accepts silence", L::Pty, "", "", 0, "IgnoreDetect=1\n", true,
       {"Detection results cbuf=0 cpkt=0 cerr=0", found}},
      {"a port that does not exist", L::Pty, "", "", 0, "", false,
       {"Can't connect to port {port}", "Device not opened"}, "/nonexistent/ttyQ9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MonSim sim(c.link);
    sim.SetAnswer(Kind::Probe1, c.probe1);
    sim.SetAnswer(Kind::Probe2, c.probe2);
    sim.SetReplyDelay(c.delayMs);
    // The missing-port case names its own path; every other case talks to the simulator's port.
    std::string port = c.port.empty() ? sim.CommName() : c.port;
    // Clearing the recorder makes Lines count only this case's log, so each expected line must
    // appear exactly once per case.
    rec.Clear();
    int32_t h = Open(port, "DebugLevel=4\n" + c.more);
    // Taken on the simulator's clock right after Open returns, i.e. when detection has given its
    // verdict, so it can be compared with the request times below.
    int64_t judged = sim.peer().NowMs();
    EXPECT_EQ(h != 0, c.opens);
    for (std::string line : c.lines) {
      // "{port}" is six characters, which is the length replaced.
      if (auto p = line.find("{port}"); p != std::string::npos) line.replace(p, 6, port);
      EXPECT_EQ(Lines(line), 1) << line;
    }
    // Probes and timing are only checked when the simulator, not a nonexistent path, was the port.
    if (c.port.empty()) {
      // The two probes byte for byte, then the verdict about 2 s later.
      auto r = sim.Requests();
      ASSERT_GE(r.size(), 2u);
      EXPECT_EQ(Hex(r[0].bytes), " A5 00 06 00 87 24");
      EXPECT_EQ(Hex(r[1].bytes), " A5 01 06 00 86 24");
      // The verdict comes at least 1900 ms after the second probe. The upper bound of 6000 ms
      // leaves room for a slow machine.
      EXPECT_GE(judged - r[1].ms, 1900);
      EXPECT_LE(judged - r[1].ms, 6000);
    }
    if (h) {
      // The plug-in reports success as -1, here and for the other calls that return a flag.
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
}

TEST_F(Tambrel, SerialLineIs38400_8N1UnderTheComSettings) {
  struct Case {
    std::string more;
    speed_t speed;
    bool odd, twoStops;  // the serial port marks the parity by PARODD alone
  };
  const Case cases[] = {
      {"", B38400, false, false},
      {"ComRate=9600\nComStop=2\nComParity=O\n", B9600, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    MonSim sim;
    // No case sets the unit's answers, so the port is read back while the instrument is open; the
    // first case checks the defaults, the second that the Com settings override them.
    int32_t h = Open(sim.CommName(), c.more);
    ASSERT_NE(h, 0);
    termios t{};
    // The line settings the plug-in applied are read back through the simulator's master
    // descriptor of the pseudo-terminal.
    ASSERT_EQ(tcgetattr(sim.MasterFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// Polls

class TambrelLinks : public Tambrel, public ::testing::WithParamInterface<MonSim::Link> {};

TEST_P(TambrelLinks, ASilentUnitIsPolledInStrictAlternation) {
  MonSim sim(GetParam());
  sim.peer().SetSilent(true);
  // IgnoreDetect lets a silent unit open. DebugLevel 5 makes the plug-in log a "Send: " line for
  // each packet, which the end of the test compares.
  int32_t h = Open(sim.CommName(), "IgnoreDetect=1\nDebugLevel=5\n");
  ASSERT_NE(h, 0);
  // Keep-alives are about 3 s apart, so two of them can take most of the 10 s.
  ASSERT_TRUE(WaitRequests(sim, Kind::KeepAlive, 2, 10000));
  // Three more $60 polls after the second keep-alive give the sequence enough steps to check the
  // alternation.
  ASSERT_TRUE(WaitRequests(sim, Kind::Poll60, Count(sim, Kind::Poll60) + 3, 5000));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);

  auto r = AfterProbes(sim);
  ASSERT_GE(r.size(), 10u);
  EXPECT_EQ(r[0].kind, Kind::Poll11);
  EXPECT_EQ(r[1].kind, Kind::KeepAlive);  // before the first $60 poll
  Kind expected = Kind::Poll11;
  int64_t lastKeepAlive = -1;
  std::vector<int64_t> steps;
  // Keep-alives are checked and skipped: each must be directly followed by a $60 poll and come at
  // least 2700 ms after the previous one. All other requests must alternate $11, $60, $11 and so
  // on.
  for (size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(i);
    if (r[i].kind == Kind::KeepAlive) {
      ASSERT_LT(i + 1, r.size());
      EXPECT_EQ(r[i + 1].kind, Kind::Poll60);
      if (lastKeepAlive >= 0) {
        EXPECT_GE(r[i].ms - lastKeepAlive, 2700);
      }
      lastKeepAlive = r[i].ms;
      continue;
    }
    ASSERT_EQ(r[i].kind, expected);
    // A $60 poll with no keep-alive just before it must come within 3600 ms of the last
    // keep-alive. The i == 0 test keeps r[i - 1] in range.
    if (expected == Kind::Poll60 && (i == 0 || r[i - 1].kind != Kind::KeepAlive)) {
      EXPECT_LE(r[i].ms - lastKeepAlive, 3600);  // a keep-alive was not due yet
    }
    expected = expected == Kind::Poll11 ? Kind::Poll60 : Kind::Poll11;
    steps.push_back(r[i].ms);
  }
  // One step per read time-out of 100 ms (the median gap: a busy machine may bunch a few).
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < steps.size(); ++i) gaps.push_back(steps[i] - steps[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // The median gap between poll steps must lie between 80 and 400 ms.
  EXPECT_GE(gaps[gaps.size() / 2], 80);
  EXPECT_LE(gaps[gaps.size() / 2], 400);

  // A "Send: " line with the dump of every packet, in line order.
  std::vector<std::string> sent = LinesStarting("Send: ");
  std::vector<std::string> want;
  for (const auto& q : sim.Requests()) want.push_back("Send: " + Hex(q.bytes));
  // The log may hold sends the simulator has not recorded yet, so it is cut to the simulator's
  // count before the two lists are compared in order.
  ASSERT_GE(sent.size(), want.size());
  sent.resize(want.size());
  EXPECT_EQ(sent, want);
}

TEST_P(TambrelLinks, StateRequestsWhileThePollsGoOnThenAHangUp) {
  MonSim sim(GetParam());
  // The unit answers here, so this also shows the replies change no value, channel or
  // notification.
  int32_t h = Open(sim.CommName(), "DebugLevel=4\n");
  ASSERT_NE(h, 0);
  struct Step {
    int32_t state;
    int32_t note;  // 0: none
    const char* line;
  };
  // START notifies -2; POSTRUN and NORMAL each notify -3; PRERUN notifies nothing.
  const Step steps[] = {{1, 0, "Software changes state: PRERUN"},
                        {2, -2, "Software changes state: START"},
                        {3, -3, "Software changes state: POSTRUN"},
                        {0, -3, "Software changes state: NORMAL"}};
  // Counts the -3 notifications expected so far, so the wait for NORMAL's notice asks for the
  // second -3 rather than finding POSTRUN's again.
  int notes3 = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    int polls = Count(sim, Kind::Poll11);
    EXPECT_EQ(plugin->drvSetState(h, s.state), -1);
    // The state line is logged by the worker, so the test waits for it before asking drvGetState.
    ASSERT_TRUE(WaitUntil(3000, [&] { return Lines(s.line) == 1; }));
    EXPECT_EQ(plugin->drvGetState(h), s.state);
    if (s.note == -3) ++notes3;
    if (s.note) {
      EXPECT_TRUE(rec.WaitNotification(s.note, 3000, s.note == -3 ? notes3 : 1));
    }
    // The count is taken before the state change, and two more $11 polls must follow it within 3
    // s.
    EXPECT_TRUE(WaitRequests(sim, Kind::Poll11, polls + 2, 3000));  // the polls go on
  }
  // Replies are only logged: no value, channel call or notification comes of them.
  EXPECT_EQ(rec.Notifications().size(), 3u);
  EXPECT_TRUE(rec.Data().empty());
  EXPECT_GT(Count(sim, Kind::Poll60), 3);

  // A hang-up: one line, -666 every 500 ms, no packets meanwhile.
  sim.peer().HangUp();
  ASSERT_NO_FATAL_FAILURE(ExpectHangUpNotices(h));
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  // Closing after a hang-up must still return within two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Links, TambrelLinks, ::testing::Values(MonSim::Link::Pty, MonSim::Link::Tcp),
                         [](const auto& i) {
                           // Gives the instances readable names, Pty and Tcp, instead of indices.
                           return i.param == MonSim::Link::Pty ? std::string("Pty")
                                                               : std::string("Tcp");
                         });

// ---------------------------------------------------------------------------------------------
// Actions

TEST_F(Tambrel, ActionsGoOutInPlaceOfPollsInOrder) {
  MonSim sim(MonSim::Link::Tcp);
  int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  // Two $60 polls show the worker is polling before any action is written.
  ASSERT_TRUE(WaitRequests(sim, Kind::Poll60, 2, 5000));
  // Every action, written together with any value kind and value; then refused addresses.
  EXPECT_EQ(Act(h, 0, 0, 0.0L), -1);
  EXPECT_EQ(Act(h, 1, 3, -1.0L), -1);
  EXPECT_EQ(Act(h, 2), -1);
  EXPECT_EQ(Act(h, 3, 1, 99.0L), -1);
  EXPECT_EQ(Act(h, 4), -1);
  // Item 5 lies past the five actions and is refused with 0. The next two lines are refused for
  // the wrong zone and for parameter group 258.
  EXPECT_EQ(Act(h, 5), 0);
  EXPECT_EQ(plugin->drvSetZoneValue(h, ZoneId(1, 1), ZoneId(255, 0), 2, 1.0L), 0);
  EXPECT_EQ(plugin->drvSetZoneValue(h, kSource, ZoneId(258, 0), 1, 1.0L), 0);
  for (const char* s : {"Pump control?", "Generator OFF/ON 0", "Generator OFF/ON 1",
                        "Heating OFF/ON 0", "Heating OFF/ON 1"})
    EXPECT_EQ(Lines(s), 1) << s;
  // Actions appear in the simulator as Kind::Other.
  ASSERT_TRUE(WaitRequests(sim, Kind::Other, 5, 5000));
  int polls = Count(sim, Kind::Poll11);
  // Three more $11 polls after the actions, so the alternation check below spans them.
  ASSERT_TRUE(WaitRequests(sim, Kind::Poll11, polls + 3, 5000));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  // Exactly five Other requests, so the three refused writes queued nothing.
  EXPECT_EQ(Count(sim, Kind::Other), 5);  // the refused writes sent nothing

  auto r = AfterProbes(sim);
  std::vector<std::string> actions;
  // r.size() marks "no action seen yet"; the first action found replaces it.
  size_t first = r.size();
  for (size_t i = 0; i < r.size(); ++i)
    if (r[i].kind == Kind::Other) {
      if (first == r.size()) first = i;
      actions.push_back(Hex(r[i].bytes));
    }
  // Generator off and heating off send the same bytes; the order of the list is the order written.
  EXPECT_EQ(actions, (std::vector<std::string>{" A5 01 07 90 00 17 24", " A5 01 08 11 00 03 9A 24",
                                               " A5 01 08 11 10 03 8A 24", " A5 01 08 11 00 03 9A 24",
                                               " A5 01 08 11 C8 03 52 24"}));
  // One after the other, and the polls alternate across them as if they were not there.
  for (size_t i = first; i < first + 5; ++i) EXPECT_EQ(r[i].kind, Kind::Other) << i;
  Kind expected = Kind::Poll11;
  for (const auto& q : r) {
    // Skipping actions and keep-alives, the polls must still alternate from $11.
    if (q.kind == Kind::Other || q.kind == Kind::KeepAlive) continue;
    ASSERT_EQ(q.kind, expected);
    expected = expected == Kind::Poll11 ? Kind::Poll60 : Kind::Poll11;
  }
}

TEST_F(Tambrel, ClosingIsPromptWithPacketsStillQueued) {
  MonSim sim;
  sim.peer().SetSilent(true);
  // A silent unit and DebugLevel 0 keep the worker busy only with sending, so the 200 actions pile
  // up in its queue.
  int32_t h = Open(sim.CommName(), "IgnoreDetect=1\nDebugLevel=0\n");
  ASSERT_NE(h, 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Act(h, i % 5), -1);
  // Lets some of the queue go out before the close.
  Sleep(300);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  Sleep(300);  // what was written before the close has reached the unit
  int sent = Count(sim, Kind::Other);
  // Fewer than 200 arrived, so packets were still queued when the close returned.
  EXPECT_LT(sent, 200);
  Sleep(500);
  // A second count after another 500 ms must match, showing the queue is not drained after the
  // close.
  EXPECT_EQ(Count(sim, Kind::Other), sent);  // nothing goes out after the close
}

// ---------------------------------------------------------------------------------------------
// Zones and channels

TEST_F(Tambrel, ZonesAndChannels) {
  MonSim sim;
  // DriverFreq=33 is set to show below that the channel frequency does not come from it.
  int32_t h = Open(sim.CommName(), "DriverFreq=33\n");
  ASSERT_NE(h, 0);

  struct Value {
    int32_t zone, param, kind;
    long double value;
  };
  // Action items read 1.0 under every kind, even 99. Parameter 258,0 reads 2000 under kinds 1 and
  // 3 and nothing under 0 and 2. Other zones, groups and items read kNoValue.
  const Value values[] = {
      {kSource, ZoneId(255, 0), 0, 1.0},    {kSource, ZoneId(255, 2), 2, 1.0},
      {kSource, ZoneId(255, 4), 3, 1.0},    {kSource, ZoneId(255, 4), 99, 1.0},
      {kSource, ZoneId(255, 5), 2, kNoValue}, {kSource, ZoneId(258, 0), 0, kNoValue},
      {kSource, ZoneId(258, 0), 1, 2000.0}, {kSource, ZoneId(258, 0), 2, kNoValue},
      {kSource, ZoneId(258, 0), 3, 2000.0}, {kSource, ZoneId(258, 1), 1, kNoValue},
      {kSource, ZoneId(4, 0), 2, kNoValue}, {-1, ZoneId(6, 0), 2, kNoValue},
      {ZoneId(1, 1), ZoneId(255, 0), 2, kNoValue}, {ZoneId(2, 0), ZoneId(255, 0), 2, kNoValue},
      {kSource, -1, 2, kNoValue},
  };
  for (const Value& v : values) {
    // The trace splits each id into its upper and lower 16 bits.
    SCOPED_TRACE(testing::Message() << (v.zone >> 16) << "," << (v.zone & 0xFFFF) << " / "
                                    << (v.param >> 16) << "," << (v.param & 0xFFFF) << " kind "
                                    << v.kind);
    EXPECT_EQ(plugin->drvGetZoneValue(h, v.zone, v.param, v.kind), v.value);
    // The check calls return -1 exactly for the addresses that have a value, and 0 for the others.
    int32_t known = v.value == kNoValue ? 0 : -1;
    EXPECT_EQ(plugin->drvCheckReadZoneValue(h, v.zone, v.param, v.kind), known);
    EXPECT_EQ(plugin->drvCheckWriteZoneValue(h, v.zone, v.param, v.kind), known);
  }

  struct Info {
    int32_t zone, param, capacity;
    const char* text;
  };
  // Texts are cut to the capacity: 4 turns TESMER-Mon into TESM, and 7 turns Heating ON into
  // Heating.
  const Info infos[] = {
      {-1, ZoneId(6, 0), 1024, "?"},
      {-1, ZoneId(6, 77), 1024, "?"},
      {ZoneId(-1 & 0x7FFF, 3), ZoneId(6, 0), 1024, "<false>"},
      {kSource, ZoneId(4, 0), 1024, "TESMER-Mon"},
      {kSource, ZoneId(4, 9), 4, "TESM"},
      {kSource, ZoneId(255, 0), 1024, "Pump control"},
      {kSource, ZoneId(255, 1), 1024, "Generator OFF"},
      {kSource, ZoneId(255, 2), 1024, "Generator ON"},
      {kSource, ZoneId(255, 3), 1024, "Heating OFF"},
      {kSource, ZoneId(255, 4), 1024, "Heating ON"},
      {kSource, ZoneId(255, 4), 7, "Heating"},
      {kSource, ZoneId(255, 5), 1024, "<false>"},
      {kSource, ZoneId(258, 0), 1024, "<false>"},
      {ZoneId(1, 1), ZoneId(4, 0), 1024, "<false>"},
  };
  for (const Info& i : infos)
    EXPECT_EQ(plugin->ZoneText(h, i.zone, i.param, i.capacity), i.text)
        << (i.zone >> 16) << "," << (i.zone & 0xFFFF) << " / " << (i.param >> 16) << ","
        << (i.param & 0xFFFF);

  for (int32_t ch = -1; ch <= 4; ++ch) {
    SCOPED_TRACE(ch);
    // Every field starts with a value the plug-in would not give, so each check below sees it
    // overwritten.
    host::TChannelInfo info{reinterpret_cast<const char*>(1), 9, 9.0f, 9.0f};
    bool exists = ch >= 0 && ch <= 3;
    EXPECT_EQ(plugin->drvGetChannelInfo(h, ch, &info), exists ? -1 : 0);
    if (exists) {
      EXPECT_EQ(info.Name, nullptr);
      EXPECT_EQ(info.Kind, 1);
      EXPECT_EQ(info.Min, 0.0f);
      EXPECT_EQ(info.Max, 1.0f);
    }
    EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(ch), ch),
              exists ? -1 : 0);
    // Each existing channel reports 10 Hz whatever DriverFreq says; missing channels report 0.
    EXPECT_EQ(plugin->drvGetChannelFrequency(h, ch), exists ? 10.0f : 0.0f);  // not DriverFreq
  }
  // A null info pointer is refused with 0 even for an existing channel.
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  // The set frequency is returned and then read back from the same channel.
  EXPECT_EQ(plugin->drvSetChannelFrequency(h, 3, 5.0f), 5.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 3), 5.0f);
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 3), -1);
  Sleep(500);
  // Half a second after opening channels, still no sample has arrived.
  EXPECT_TRUE(rec.Data().empty());  // the channels never receive data
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

}  // namespace
