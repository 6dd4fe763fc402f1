// librowvane end to end: the plug-in loaded as the host loads it, driving the simulated spark
// generator on a pseudo-terminal and on a loopback TCP port: exports, detection, the serial
// set-up, the start-up queries, uploads, zones, replies, urgent writes during a paced upload and
// a hang-up. Timing is checked in the unit's tests on a stepped clock; here order and content.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/ttyprobe.h"
#include "host/commalocale.h"
#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/spark/sparksim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::SparkSim;
using Lines = std::vector<std::string>;
using Link = SparkSim::Link;

namespace {

// kNoValue is what Get returns for any zone, parameter or kind the plug-in does not serve. In
// ZoneTable a read equal to it means both check calls must answer 0, and any other value means -1.
constexpr long double kNoValue = -1000.0L;
// kSource is the one zone the tests address. ZoneId(1, 1), ZoneId(2, 0) and ZoneId(6, 0) are
// refused below.
constexpr int32_t kSource = ZoneId(1, 0);
// Builds a parameter id from a group and an item through ZoneId. For example, P(kHv, 1) is item 1
// of group kHv.
constexpr int32_t P(int group, int item) { return ZoneId(group, item); }
// Writes to item 0 of this group go out as HVWR and writes to item 1 as SGWR, as the expected
// upload lines below show.
constexpr int32_t kHv = 0x102;
// Bounds of waits; generous for the emulated and sanitized configurations.
constexpr int kBoundMs = 8000;

// The queries the plug-in sends after the identity query IIRD when an instrument opens, in this
// order. SGST is the last, so waiting for it means the start-up is over.
const Lines kStartQueries = {"ARST", "ARRD", "VPST", "VPRD", "MPST",
                             "MPRD", "HVRD", "SGRD", "SGST"};

// Polls done every 5 ms on host::NowMs until it holds. It returns false only after a check of done
// failed past the deadline, so done is checked at least once even with a zero timeout.
bool WaitUntil(int timeoutMs, const std::function<bool()>& done) {
  const int64_t end = host::NowMs() + timeoutMs;
  while (!done()) {
    if (host::NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Gives the parameterized tests their name suffix. Any link that is not Pty is named Tcp.
std::string LinkName(Link l) { return l == Link::Pty ? "Pty" : "Tcp"; }

// The plug-in and the Recorder are created once per suite and shared by every test. Each test
// holds at most one instrument handle, h, at a time.
class Rowvane : public ::testing::Test {
 protected:
  // Settings come first, then the recorder, then loading, then drvOpenEx, which must answer -1
  // (the plug-in's true). drvOpenEx gets the recorder's log callback, so later Log counts see the
  // driver's lines. Setting ROWVANE_ECHO echoes what is recorded.
  static void SetUpTestSuite() {
    host::SharedSettings();
    rec = new Recorder;
    rec->echo = getenv("ROWVANE_ECHO") != nullptr;
    plugin = new Plugin(host::PluginPath("rowvane"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec->DriverLogContext()), -1);
  }
  // drvClose is called only if the library loaded, since SetUpTestSuite may have stopped at its
  // first ASSERT with a plugin that failed to load.
  static void TearDownTestSuite() {
    if (plugin->Loaded()) plugin->drvClose();
    delete plugin;
    delete rec;
  }
  // Closes a handle that a test left open when an assertion returned early. Tests that close the
  // handle themselves set h to 0 so it is not closed twice.
  void TearDown() override {
    if (h) plugin->drvCloseInstrument(h);
    h = 0;
  }

  // Writes the settings of instrument no and opens it through fcbInitialize (the plug-in has no
  // fcbInitializeEx: its lines go to the driver's log).
  int32_t Open(const std::string& comName, const std::string& more = "", int no = 1) {
    this->no = no;
    // For example, no 1 with more "ComRate=9600\n" writes the section [I1] with ComName,
    // DebugLevel=4 and ComRate.
    host::SharedSettings().Write("Vantrel.ini", "[I" + std::to_string(no) + "]\nComName=" +
                                                    comName + "\nDebugLevel=4\n" + more);
    // Clearing makes log counts and notifications start from this open. A failed open returns 0,
    // which the detection cases expect.
    rec->Clear();
    h = plugin->fcbInitialize(no, Recorder::NotifyCb, rec->NotifyContext());
    return h;
  }
  // The prefix of the driver's log lines for instrument no, for example "Source: I1: ".
  std::string Tag() const { return "Source: I" + std::to_string(no) + ": "; }
  int Log(const std::string& text) { return rec->CountLog(Tag() + text); }
  // To wait for a new occurrence of a line, pass its current count plus one.
  bool WaitLog(const std::string& text, int count = 1, int timeoutMs = kBoundMs) {
    return WaitUntil(timeoutMs, [&] { return Log(text) >= count; });
  }
  // Only notifications for the current handle count, so notifications for other handles in the
  // recorder are ignored.
  int Events(int32_t event) {
    int n = 0;
    for (auto& x : rec->Notifications()) n += x.handle == h && x.event == event;
    return n;
  }
  // Always addresses zone kSource. It answers -1 for an accepted write and 0 for a refused write
  // or an action.
  int32_t Set(int32_t param, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kSource, param, kind, v);
  }
  long double Get(int32_t param, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kSource, param, kind);
  }
  // Commands the device received from index from on.
  static Lines From(const SparkSim& sim, size_t from) {
    Lines all = sim.Commands();
    // from is clamped to the list size, so a later index yields an empty list rather than an
    // iterator past the end.
    return Lines(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  // Uploads the device received: each ends with "VPST", which the start-up sends once too.
  static int Uploads(const SparkSim& sim) { return sim.CountCommand("VPST") - 1; }
  // Waits until the device received the last command of an upload (count uploads in all).
  static bool WaitUpload(const SparkSim& sim, int count = 1) {
    // Upload number count is the VPST with count + 1 in all, because the start-up sends the first
    // one.
    return sim.WaitCommand("VPST", kBoundMs, count + 1);
  }

  // These are static so that every test of the suite sees one loaded plug-in and one recorder.
  static inline Recorder* rec = nullptr;
  static inline Plugin* plugin = nullptr;
  int32_t h = 0;
  int no = 1;
};

// Each TEST_P of this fixture runs once per link listed in the instantiation at the end of the
// file.
class RowvaneLinks : public Rowvane, public ::testing::WithParamInterface<Link> {};

// ---------------------------------------------------------------------------------------------
// Exports

TEST_F(Rowvane, ExportsExactlyItsColumn) {
  // The plug-in must export each of these names. The size check guards the list itself against an
  // edit.
  const Lines column = {"drvOpenEx",         "drvClose",          "fcbInitialize",
                        "drvCloseInstrument", "drvSetState",      "drvGetState",
                        "drvUpdate",         "drvGetZoneInfo",    "fcbSetZoneValueEx",
                        "fcbGetZoneValueEx", "fcbCheckReadZoneValue", "fcbCheckWriteZoneValue",
                        "drvSetProgRampEx",  "drvGetProgRampEx"};
  EXPECT_EQ(column.size(), 14u);
  for (const std::string& n : column) EXPECT_TRUE(plugin->Has(n.c_str())) << n;
  // The plug-in must export none of these entry points. Has looks each name up in the loaded
  // library.
  for (const char* n :
       {"fcbInitializeEx", "drvOpenInstrument", "drvOpenInstrumentEx", "drvOpenDoubleInfoChannel",
        "drvOpenDoubleChannelEx", "drvCloseChannelEx", "drvGetChannelInfo",
        "drvGetChannelFrequency", "drvSetChannelFrequency", "drvSetZoneValue", "drvGetZoneValue",
        "drvCheckReadZoneValue", "drvCheckWriteZoneValue"})
    EXPECT_FALSE(plugin->Has(n)) << n;
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(Rowvane, DetectionVerdicts) {
  // script adjusts the simulator before the open. opens says whether a handle must come back. Each
  // entry of lines must appear in the log exactly once.
  struct Case {
    const char* what;
    Link link;
    std::function<void(SparkSim&)> script;
    std::string more;  // settings
    bool opens;
    Lines lines;       // "{port}" stands for the port name
    std::string port;  // instead of the simulator's
  };
  const Lines found = {"Opening specified comm: {port}", "Connected to port {port}",
                       "[begin] waiting device settle", "Found at {port}",
                       "[end] waiting device settle"};
  const Lines notFound = {"Not found at {port}", "Device not opened", "[end] waiting device settle"};
  // A reply delay of 3000 ms is refused while an identity 1000 ms late is accepted. The name must
  // match in case. An extra BAD line gives one "Unknown response" line. IgnoreDetect=1 accepts a
  // foreign identity.
  const Case cases[] = {
      {"pty", Link::Pty, {}, "", true, found, ""},
      {"tcp", Link::Tcp, {}, "", true, found, ""},
      {"silent", Link::Pty, [](SparkSim& s) { s.peer().SetSilent(true); }, "", false, notFound, ""},
      {"late", Link::Tcp, [](SparkSim& s) { s.SetReplyDelay(3000); }, "", false, notFound, ""},
      {"an identity 1000 ms late", Link::Tcp,
       [](SparkSim& s) { s.peer().Answer("IIRD", {"RDII Spark Source SG-1,1000,10,20,10,450"}, 1000); },
       "", true, found, ""},
      {"another identity", Link::Tcp, [](SparkSim& s) { s.SetIdentity(" Lamp Source,1"); }, "",
       false, notFound, ""},
      {"the name's case", Link::Pty, [](SparkSim& s) { s.SetIdentity(" spark source"); }, "", false,
       notFound, ""},
      {"as many errors as lines", Link::Pty,
       [](SparkSim& s) { s.SetIdentity(" Spark Source\r\nBAD"); }, "", false,
       {"Unknown response: BAD", "Not found at {port}"}, ""},
      {"IgnoreDetect takes another device", Link::Tcp,
       [](SparkSim& s) { s.SetIdentity(" Lamp Source"); }, "IgnoreDetect=1\n", true, found, ""},
      {"a port that does not exist", Link::Pty, {}, "", false,
       {"Can't connect to port {port}", "Device not opened", "[end] waiting device settle"},
       "/nonexistent/ttyQ9"},
      {"a refused connection", Link::Tcp, {}, "", false,
       {"Can't connect to port {port}", "Device not opened"}, "tcp:127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparkSim sim(c.link);
    if (c.script) c.script(sim);
    // A fixed port in the case replaces the simulator's, for the missing device and the refused
    // connection.
    const std::string port = c.port.empty() ? sim.CommName() : c.port;
    const int64_t t0 = host::NowMs();
    Open(port, c.more);
    const int64_t spent = host::NowMs() - t0;
    EXPECT_EQ(h != 0, c.opens);
    for (std::string line : c.lines) {
      // Only the first "{port}" is replaced, since each template holds at most one. The 6 is the
      // length of "{port}".
      if (auto p = line.find("{port}"); p != std::string::npos) line.replace(p, 6, port);
      EXPECT_EQ(Log(line), 1) << line;
    }
    if (!c.opens) {
      // No settle wait after a failed open: only the detection wait (2 s) passed.
      EXPECT_LT(spent, 8000) << "the settle wait ran on";
    }
    // This check runs only against the simulator's own port. There, the first line the device
    // received must be the identity query.
    if (c.port.empty()) {
      EXPECT_TRUE(sim.peer().WaitLine("IIRD", kBoundMs));
      EXPECT_EQ(sim.peer().Lines().at(0), "IIRD");
    }
    // The handle is closed here rather than in TearDown because the loop opens again on the next
    // case. drvCloseInstrument answers -1.
    if (h) {
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
      h = 0;
    }
  }
}

TEST_F(Rowvane, SerialSetUpAndPortKeys) {
  // A pseudo-terminal always keeps 8 data bits without parity, so the port keys are shown on
  // the rate and the stop bits.
  struct Case {
    const char* what;
    std::string more;
    // speedBits is the expected value of the CBAUD bits of the pty's c_cflag.
    uint32_t speedBits;
    bool twoStops;
  } cases[] = {
      {"115200 8N1", "", 0010002 /* B115200 */, false},
      {"the port keys over it", "ComRate=9600\nComStop=2\n", 0000015 /* B9600 */, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparkSim sim(Link::Pty);
    // Swallows console output while it lives, which covers this case's open.
    vt::sim::StdoutCapture quiet;  // the serial set-up's console lines
    ASSERT_NE(Open(sim.CommName(), c.more), 0);
    vt::probe::TtyState t;
    // Reads the terminal settings from the master side of the pty. The reference dynamic_cast
    // would throw std::bad_cast for a peer that is not a PtyPeer.
    ASSERT_TRUE(vt::probe::Get(dynamic_cast<vt::sim::PtyPeer&>(sim.peer()).MasterFd(), t));
    EXPECT_EQ(t.cflag & vt::probe::kCBAUD, c.speedBits);
    EXPECT_EQ(t.cflag & vt::probe::kCSIZE, vt::probe::kCS8);
    EXPECT_EQ(t.cflag & vt::probe::kPARENB, 0u);
    EXPECT_EQ((t.cflag & vt::probe::kCSTOPB) != 0, c.twoStops);
    // Raw mode means no canonical input and no echo. The next check also requires no output
    // processing.
    EXPECT_EQ(t.lflag & (vt::probe::kICANON | vt::probe::kECHO), 0u) << "raw";
    EXPECT_EQ(t.oflag & vt::probe::kOPOST, 0u) << "raw";
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    h = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_P(RowvaneLinks, StartUpQueriesOneAtATimeAndTheirValues) {
  SparkSim sim(GetParam());
  // Only the part before the first comma becomes the zone text, " Spark Source SG-2", as the
  // ZoneText checks show.
  sim.SetIdentity(" Spark Source SG-2,900,9,19,8,400");
  // From these fields, 500 reads as P(kHv, 0) kinds 2 and 3, 3 as P(0x103, 0) kind 3, 350 as P(2,
  // 0) kind 2, and the last field, 9, as kind 14.
  sim.SetValues(0, "500,3,12,4,350,9");
  sim.SetValues(1, "410.5,2.25,11,3,290,65000");
  // AR feeds P(1, 1) and VP feeds P(1, 0), as the reads below show.
  sim.SetPump("AR", "Y,4.5");
  sim.SetPump("VP", "N,1.25");
  // Every answer comes 20 ms after its query, which gives the lower bound on the gaps checked
  // below.
  sim.SetReplyDelay(20);
  ASSERT_NE(Open(sim.CommName()), 0);
  // Creation returned once HV, a read-back and a status had come: the values are there at once.
  EXPECT_EQ(Get(P(kHv, 0), 2), 500.0L);
  EXPECT_EQ(Get(P(kHv, 0), 3), 500.0L);
  EXPECT_EQ(Get(P(0x103, 0), 3), 3.0L);
  EXPECT_EQ(Get(P(2, 0), 2), 350.0L);
  EXPECT_EQ(Get(P(kHv, 0), 14), 9.0L);
  // Item 1's values arrive with the later SGRD answer, so they are waited for rather than read at
  // once.
  EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return Get(P(kHv, 1), 14) == 65000.0L; }));
  EXPECT_EQ(Get(P(kHv, 1), 2), 410.5L);
  EXPECT_EQ(Get(P(0x103, 1), 3), 2.25L);
  EXPECT_EQ(Get(P(1, 1), 2), 4.5L);
  EXPECT_EQ(Get(P(1, 0), 3), 1.25L);
  EXPECT_EQ(plugin->ZoneText(h, kSource, -1), " Spark Source SG-2");
  // A group 4 parameter gives the identity text just as -1 does.
  EXPECT_EQ(plugin->ZoneText(h, kSource, P(4, 7)), " Spark Source SG-2");

  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  Lines expected = {"IIRD"};
  expected.insert(expected.end(), kStartQueries.begin(), kStartQueries.end());
  EXPECT_EQ(sim.Commands(), expected);
  // One outstanding at a time: each query arrives only after the answer to the one before,
  // which the device sends 20 ms after the query.
  std::vector<int64_t> at;
  // Each '\n' ends a received command, so at[i] is the arrival time of expected[i].
  for (const auto& chunk : sim.peer().Received())
    for (char ch : chunk.bytes)
      if (ch == '\n') at.push_back(chunk.ms);
  ASSERT_EQ(at.size(), expected.size());
  // The gap after IIRD is not checked. From ARRD on, each query comes at least 20 ms after the one
  // before.
  for (size_t i = 2; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 20) << expected[i];
  EXPECT_EQ(Log("[begin] waiting device settle"), 1);
}

// ---------------------------------------------------------------------------------------------
// Uploads

TEST_P(RowvaneLinks, UploadLinesAndTheirOrder) {
  host::CommaLocale comma;  // as a host may set one: the wire keeps "."
  SparkSim sim(GetParam());
  // With these identity fields the values below are clamped. 1500 goes out as 1000, -4 as 0 and
  // 70000 as 65535. Halves round to even: 2.5 becomes 2 and 6.5 becomes 6. 300.5 goes out as 300.
  sim.SetIdentity(" Spark Source,1000,10,20,-3,450");
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  // The index after the start-up, so From shows only the upload's lines.
  const size_t before = sim.Commands().size();
  // A burst of writes: one upload, with the values clamped and halves rounded to even.
  EXPECT_EQ(Set(P(kHv, 0), 2, 1500.0L), -1);
  EXPECT_EQ(Get(P(kHv, 0), 2), 1500.0L) << "accepted until the upload";
  EXPECT_EQ(Set(P(0x103, 0), 2, 2.5L), -1);
  EXPECT_EQ(Set(P(0x101, 1), 2, -4.0L), -1);
  EXPECT_EQ(Set(P(2, 1), 2, 300.5L), -1);
  EXPECT_EQ(Set(P(kHv, 1), 14, 70000.0L), -1);
  EXPECT_EQ(Set(P(kHv, 0), 14, 6.5L), -1);  // 6
  EXPECT_EQ(Set(P(1, 1), 2, 4.567L), -1);
  EXPECT_EQ(Set(P(1, 0), 2, 0.125e1L), -1);
  ASSERT_TRUE(WaitUpload(sim));
  // An upload sends HVWR, then SGWR, then each pump's CF line followed by its status query, AR
  // before VP. Pump values go out with two decimals, so 4.567 is sent as 4.57 and 0.125e1 as 1.25.
  EXPECT_EQ(From(sim, before), (Lines{"HVWR 1000,2,10,0,300,6", "SGWR 400,2,0,0,300,65535",
                                      "ARCF Y,4.57", "ARST", "VPCF N,1.25", "VPST"}));
  // The echo sets set value and read-back; the clamped values read back.
  EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return Get(P(kHv, 0), 3) == 1000.0L; }));
  EXPECT_EQ(Get(P(kHv, 0), 2), 1000.0L);
  // Read after the echo, which sets this group's value from the sent line.
  EXPECT_EQ(Get(P(0x100, 0), 2), 0.0L);
  EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return Get(P(kHv, 1), 14) == 65535.0L; }));
  EXPECT_EQ(Get(P(2, 1), 2), 300.0L) << "the echo of the rounded value";
  EXPECT_EQ(sim.Values(1), "400,2,0,0,300,65535");
  EXPECT_EQ(sim.Pump("AR"), "Y,4.57");

  // Writes 300 ms apart: still one upload, after the last of them.
  const size_t second = sim.Commands().size();
  // Writes at i = 0, 1 and 2 set 100, 101 and 102. Only 102 reaches the device, in the fifth field
  // of HVWR.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Set(P(2, 0), 2, 100.0L + i), -1);
    Sleep(300);
  }
  ASSERT_TRUE(WaitUpload(sim, 2));
  // Leaves time for a further upload to show up in From, which must not happen.
  Sleep(2000);
  EXPECT_EQ(From(sim, second),
            (Lines{"HVWR 1000,2,10,0,102,6", "SGWR 400,2,0,0,300,65535", "ARCF Y,4.57", "ARST",
                   "VPCF N,1.25", "VPST"}));
}

TEST_P(RowvaneLinks, UploadWaitsForStatesAndLocks) {
  SparkSim sim(GetParam());
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  {
    SCOPED_TRACE("START holds it, NORMAL lets it go");
    // State 2 holds a pending upload. The wait is for the -2 notification that follows the state
    // change.
    EXPECT_EQ(plugin->drvSetState(h, 2), -1);
    ASSERT_TRUE(rec->WaitNotification(-2, kBoundMs));
    EXPECT_EQ(Set(P(2, 0), 2, 111.0L), -1);
    // This wait is longer than the quiet time before an upload, yet none goes out while in this
    // state.
    Sleep(2500);
    EXPECT_EQ(Uploads(sim), 0);
    EXPECT_EQ(plugin->drvSetState(h, 0), -1);
    ASSERT_TRUE(WaitUpload(sim, 1));
    // Only the fifth field changed. The others keep the simulator's defaults 400, 2, 10 and 2.
    EXPECT_EQ(sim.Values(0), "400,2,10,2,111,0");
  }
  {
    SCOPED_TRACE("an update lock holds it, its release lets it go");
    // While drvUpdate holds a lock of 1, a pending upload waits. Releasing the lock with 0 lets it
    // go.
    EXPECT_EQ(plugin->drvUpdate(h, 1), -1);
    EXPECT_EQ(Set(P(2, 0), 2, 122.0L), -1);
    Sleep(3500);
    EXPECT_EQ(Uploads(sim), 1);
    EXPECT_EQ(plugin->drvUpdate(h, 0), -1);
    ASSERT_TRUE(WaitUpload(sim, 2));
    EXPECT_EQ(sim.Values(0), "400,2,10,2,122,0");
  }
  {
    SCOPED_TRACE("PRERUN cancels it for good");
    EXPECT_EQ(Set(P(2, 0), 2, 133.0L), -1);
    // Entering state 1 drops the pending write of 133. It is not uploaded after returning to state
    // 0 either.
    EXPECT_EQ(plugin->drvSetState(h, 1), -1);
    EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 1; }));
    EXPECT_EQ(plugin->drvSetState(h, 0), -1);
    EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 0; }));
    Sleep(2500);
    EXPECT_EQ(Uploads(sim), 2);
    // The host's value is not rolled back when the upload is dropped.
    EXPECT_EQ(Get(P(2, 0), 2), 133.0L) << "still reads as set";
  }
  {
    SCOPED_TRACE("POSTRUN: STOP, NORMAL, POSTRUN with one -3; uploads go");
    const int before = Events(-3);
    // State 3 sends STOP to the device, logs "Stop called" and gives exactly one -3 notification.
    // Writes are uploaded in this state.
    EXPECT_EQ(plugin->drvSetState(h, 3), -1);
    EXPECT_TRUE(sim.WaitCommand("STOP", kBoundMs));
    EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 3; }));
    EXPECT_TRUE(WaitLog("Stop called"));
    // Leaves time for a second -3 to arrive, which would fail the count.
    Sleep(300);
    EXPECT_EQ(Events(-3), before + 1);
    EXPECT_EQ(Set(P(2, 0), 2, 144.0L), -1);
    ASSERT_TRUE(WaitUpload(sim, 3));
    EXPECT_EQ(sim.Values(0), "400,2,10,2,144,0");
  }
}

// ---------------------------------------------------------------------------------------------
// Zones

TEST_F(Rowvane, ZoneTable) {
  SparkSim sim(Link::Tcp);
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  // Texts.
  struct Text {
    int32_t zone, param;
    std::string text;
  } texts[] = {
      {kSource, -1, " Spark Source SG-1"},
      {kSource, P(4, 0), " Spark Source SG-1"},
      {kSource, P(255, 0), "Свойства"},
      {kSource, P(255, 1), "Стоп"},
      {kSource, P(255, 2), "Сброс"},
      {kSource, P(255, 3), "<false>"},
      {kSource, P(kHv, 0), "<false>"},
      {ZoneId(1, 1), -1, "<false>"},
      {ZoneId(2, 0), -1, "<false>"},
  };
  for (const Text& t : texts)
    EXPECT_EQ(plugin->ZoneText(h, t.zone, t.param), t.text) << std::hex << t.zone << " " << t.param;

  // Reads and checks: (param, kind) -> value; a value other than NoValue is readable and
  // writable.
  struct Read {
    int32_t param, kind;
    long double value;
  } reads[] = {
      {P(kHv, 0), 2, 400.0L},     {P(kHv, 0), 3, 400.0L},  {P(0x103, 1), 2, 2.0L},
      {P(0x101, 0), 3, 10.0L},    {P(0x100, 1), 2, 2.0L},  {P(2, 0), 2, 300.0L},
      {P(kHv, 1), 14, 0.0L},      {P(0x103, 0), 14, kNoValue}, {P(kHv, 0), 0, kNoValue},
      {P(kHv, 0), 1, kNoValue},   {P(kHv, 2), 2, kNoValue},  {P(1, 0), 2, 0.0L},
      {P(1, 1), 3, 5.0L},         {P(1, 2), 2, kNoValue},  {P(0, 0), 3012, 0.0L},
      {P(0, 5), 3012, 0.0L},      {P(0, 0), 2, kNoValue},  {P(255, 0), 2, 1.0L},
      {P(255, 1), 3, 2.0L},       {P(255, 2), 2, 3.0L},    {P(255, 3), 2, kNoValue},
      {P(3, 0), 2, kNoValue},     {-1, 2, kNoValue},  // a negative id is (-1; -1)
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(testing::Message() << std::hex << r.param << std::dec << " kind " << r.kind);
    EXPECT_EQ(Get(r.param, r.kind), r.value);
    // Both check calls must answer -1 exactly when the read gave a value other than kNoValue.
    const int32_t readable = r.value == kNoValue ? 0 : -1;
    EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, kSource, r.param, r.kind), readable);
    EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, kSource, r.param, r.kind), readable);
  }
  // Another zone of the same instrument serves nothing, even for a parameter that kSource serves.
  EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(1, 1), P(kHv, 0), 2), kNoValue);
  EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, ZoneId(6, 0), P(kHv, 0), 2), 0);

  // Writes: (param, kind, value) -> answer, then a read-back.
  struct Write {
    int32_t param, kind;
    long double value;
    int32_t answer;
    int32_t readKind;
    long double read;
  } writes[] = {
      {P(0x103, 1), 2, 7.5L, -1, 2, 7.5L},
      {P(0x101, 0), 3, 1.0L, 0, 2, 10.0L},  // the read-back is not written
      {P(kHv, 1), 14, 2.5L, -1, 14, 2.0L},
      {P(0x103, 1), 14, 2.0L, 0, 14, kNoValue},
      {P(1, 0), 2, 3.25L, -1, 3, 3.25L},
      {P(1, 2), 2, 1.0L, 0, 2, kNoValue},  // pump MP is not the host's
      {P(0, 0), 3012, 2.0L, -1, 3012, 1.0L},
      {P(0, 0), 3012, -1.0L, -1, 3012, 0.0L},
      {P(0, 1), 3012, 1.0L, 0, 3012, 0.0L},
      {P(kHv, 0), 2, std::numeric_limits<long double>::quiet_NaN(), 0, 2, 400.0L},
      {P(kHv, 0), 14, 1e10L, 0, 14, 0.0L},
      {P(kHv, 0), 1, 5.0L, 0, 2, 400.0L},
      {P(3, 0), 2, 1.0L, 0, 2, kNoValue},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(testing::Message() << std::hex << w.param << std::dec << " kind " << w.kind);
    EXPECT_EQ(Set(w.param, w.kind, w.value), w.answer);
    EXPECT_EQ(Get(w.param, w.readKind), w.read);
  }
  EXPECT_EQ(plugin->fcbSetZoneValueEx(h, ZoneId(2, 0), P(kHv, 0), 2, 1.0L), 0);
  // Ramps.
  int32_t size = 4;
  double buf[4] = {};
  // Both ramp calls answer 0 for this parameter with a four-entry buffer.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kSource, P(kHv, 0), 0, 4, buf), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kSource, P(kHv, 0), 0, &size, buf), 0);
  // The writes above that answered -1 lead to an upload.
  ASSERT_TRUE(WaitUpload(sim)) << "the writes that answered true";
  Sleep(1800);  // a slow machine may have spread the writes over two uploads
  // The upload count after this settles. Actions below must not add to it.
  const int uploads = Uploads(sim);

  // Actions: they act and answer false.
  const size_t before = sim.Commands().size();
  // Action item 0 answers 0 like every action.
  EXPECT_EQ(Set(P(255, 0), 2, 1.0L), 0);
  // Entering state 2 first gives the STOP action a state to change back.
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 2; }));
  const int stateEvents = Events(-3);
  // Item 1 sets state 0 at once, without a -3 notification, and sends STOP.
  EXPECT_EQ(Set(P(255, 1), 2, 1.0L), 0);
  EXPECT_EQ(plugin->drvGetState(h), 0) << "NORMAL at once";
  // Item 2 sends an ESC.
  EXPECT_EQ(Set(P(255, 2), 2, 1.0L), 0);
  // The device records an ESC as it arrives and a line at its end: both, in either order.
  EXPECT_TRUE(sim.WaitCommand("<ESC>", kBoundMs));
  EXPECT_TRUE(sim.WaitCommand("STOP", kBoundMs));
  Sleep(200);
  EXPECT_EQ(sim.CountCommand("STOP"), 1);
  EXPECT_EQ(From(sim, before).size(), 2u);
  EXPECT_EQ(Events(-3), stateEvents) << "no notification";
  // The last 7 bytes are STOP (4), CR LF (2) and ESC (1). The ESC came after the STOP line was
  // complete.
  EXPECT_EQ(sim.peer().ReceivedBytes().substr(sim.peer().ReceivedBytes().size() - 7),
            "STOP\r\n\x1B");
  // This wait is longer than an upload's quiet time, so a scheduled upload would have shown.
  Sleep(2500);
  EXPECT_EQ(Uploads(sim), uploads) << "actions schedule no upload";
}

// ---------------------------------------------------------------------------------------------
// Replies

TEST_P(RowvaneLinks, RepliesAsTheyCome) {
  SparkSim sim(GetParam());
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  vt::sim::Peer& p = sim.peer();
  // send injects bytes from the device side. aborts is how many more -666 notifications, which the
  // test counts as aborts, must follow. param, kind and value give a read that must reach value.
  struct Case {
    const char* what;
    std::function<void()> send;
    Lines log;
    int aborts;
    int32_t param, kind;  // a value to read afterwards
    long double value;
  };
  // The cases run in order on one instrument, and later expectations rest on earlier ones. For
  // example, "abort" still reads the 406 from "empty fields".
  const Case cases[] = {
      {"read-back with CR LF", [&] { p.Send("RDHV 401,3,11,4,301,5\r\n"); }, {}, 0, P(kHv, 0), 3,
       401.0L},
      {"CR only", [&] { p.Send("RDHV 402\r"); }, {}, 0, P(kHv, 0), 2, 402.0L},
      {"LF only", [&] { p.Send("RDSG 403\n"); }, {}, 0, P(kHv, 1), 3, 403.0L},
      {"LF CR", [&] { p.Send("RDSG 404\n\r"); }, {}, 0, P(kHv, 1), 2, 404.0L},
      {"in pieces", [&] { p.SendSplit("WRHV 405,1,2,3,4,6\r\n", 3, 10); }, {}, 0, P(kHv, 0), 14,
       6.0L},
      {"empty fields", [&] { p.Send("RDHV 406,,x,4\r\n"); }, {}, 0, P(0x103, 0), 3, 0.0L},
      {"pump", [&] { p.Send("RDAR Y,4.5\r\n"); }, {}, 0, P(1, 1), 2, 4.5L},
      {"abort", [&] { p.Send("ABHV 3\r\n"); }, {"Command aborted: ABHV 3"}, 1, P(kHv, 0), 2,
       406.0L},
      {"abort of a pump", [&] { p.Send("ABAR 7.5\r\n"); }, {"Command aborted: ABAR 7.5"}, 1,
       P(1, 1), 2, 4.5L},
      {"unknown lines", [&] { p.Send("ab\rcd\n"); },
       {"Unknown response: ab", "Unknown response: cd"}, 0, P(kHv, 0), 2, 406.0L},
      {"generator started", [&] { p.Send("GOSG\r\n"); }, {"Generator started"}, 0, P(kHv, 0), 2,
       406.0L},
      {"over-long line", [&] { p.Send(std::string(3000, 'L') + "\r\nRDHV 407\r\n"); },
       {"Response overflow"}, 0, P(kHv, 0), 2, 407.0L},
      {"garbage, NUL and ESC", [&] {
         p.SendGarbage(4000, 7);
         const char tail[] = "\r\nX\0Y\x1BZ\r\nRDHV 408\r\n";
         p.Send(std::string(tail, sizeof tail - 1));
       }, {}, 0, P(kHv, 0), 2, 408.0L},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> counts;
    // The counts before sending, so WaitLog looks for one more of each.
    for (const std::string& l : c.log) counts.push_back(Log(l));
    const int aborts = Events(-666);
    c.send();
    EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return Get(c.param, c.kind) == c.value; }))
        << static_cast<double>(Get(c.param, c.kind));
    for (size_t i = 0; i < c.log.size(); ++i)
      EXPECT_TRUE(WaitLog(c.log[i], counts[i] + 1)) << c.log[i];
    // The abort notifications must reach exactly the previous count plus the case's aborts.
    EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return Events(-666) == aborts + c.aborts; }));
  }
  // None of the injected lines changed the identity text.
  EXPECT_EQ(plugin->ZoneText(h, kSource, -1), " Spark Source SG-1");

  // The device's STOP line: NORMAL without notification and a status query. Answered by an
  // unknown line, that query waits for its time-out and is given up without a resend.
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 2; }));
  const int state = Events(-3);
  const int sgst = sim.CountCommand("SGST");
  // The simulator answers its next command with this line, which the plug-in does not know.
  sim.AbortNext("HUH 1");
  // The device's own STOP line. The plug-in answers it with a new SGST query.
  sim.SendStop();
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs, sgst + 1));
  EXPECT_TRUE(WaitUntil(kBoundMs, [&] { return plugin->drvGetState(h) == 0; }));
  EXPECT_TRUE(WaitLog("Unknown response: HUH 1"));
  // The 15000 ms bound leaves room for the query's own time-out.
  EXPECT_TRUE(WaitLog("Command: SGST timed out", 1, 15000));
  EXPECT_TRUE(WaitLog("Giving up"));
  EXPECT_EQ(Events(-3), state);
  // Gives a resend time to show, so its absence means something.
  Sleep(300);
  EXPECT_EQ(sim.CountCommand("SGST"), sgst + 1) << "no resend";
  // The queue goes on.
  EXPECT_EQ(Set(P(2, 0), 2, 99.0L), -1);
  EXPECT_TRUE(WaitUpload(sim));
}

// ---------------------------------------------------------------------------------------------
// Urgent writes from host threads during a paced upload

TEST_F(Rowvane, StopAndEscNeverSplitAPacedLine) {
  SparkSim sim(Link::Pty);
  // A short reply delay keeps the start-up fast.
  sim.SetReplyDelay(5);
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  // Every complete line the device may receive. Anything else on the wire counts as split or
  // unknown.
  std::set<std::string> expected = {"STOP"};
  for (int round = 0; round < 3; ++round) {
    // For example, round 1 writes 1001 as kind 14 to both items. 1001 is the last field of its
    // HVWR and SGWR lines.
    const std::string marker = std::to_string(1000 + round);
    EXPECT_EQ(Set(P(kHv, 0), 14, 1000.0L + round), -1);
    EXPECT_EQ(Set(P(kHv, 1), 14, 1000.0L + round), -1);
    expected.insert("HVWR 400,2,10,2,300," + marker);
    expected.insert("SGWR 400,2,10,2,300," + marker);
    // Fire STOP and ESC from two host threads while the upload is paced out.
    ASSERT_TRUE(sim.WaitCommand("HVWR 400,2,10,2,300," + marker, kBoundMs))
        << "the upload did not start";
    std::atomic<bool> done{false};
    std::vector<std::thread> hosts;
    // Item 1 sends STOP and item 2 sends ESC, each every 2 ms from its own thread.
    for (int item : {1, 2})
      hosts.emplace_back([&, item] {
        while (!done) {
          Set(P(255, item), 2, 1.0L);
          Sleep(2);
        }
      });
    const bool uploaded = WaitUpload(sim, round + 1);
    done = true;
    for (auto& t : hosts) t.join();
    // The assertion comes after the join. An early return with joinable threads would destroy them
    // and call std::terminate.
    ASSERT_TRUE(uploaded);
  }
  // Pump lines at the simulator's defaults, IIRD and the start-up queries are also complete lines
  // the device receives.
  for (const char* c : {"ARCF Y,5.00", "ARST", "VPCF N,0.00", "VPST", "IIRD"}) expected.insert(c);
  for (const std::string& q : kStartQueries) expected.insert(q);
  Sleep(200);
  // An ESC byte counts on its own. Everything else must be a line ended by CR LF and found in
  // expected, so an ESC or a STOP inside a line would show as an unknown line.
  const std::string bytes = sim.peer().ReceivedBytes();
  size_t pos = 0;
  int escs = 0, stops = 0, lines = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] == '\x1B') {
      ++escs;
      ++pos;
      continue;
    }
    const size_t end = bytes.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "an unfinished line at " << pos;
    const std::string line = bytes.substr(pos, end - pos);
    EXPECT_TRUE(expected.count(line)) << "a split or unknown line: " << line;
    stops += line == "STOP";
    ++lines;
    pos = end + 2;
  }
  // More than three of each over the three rounds shows that the urgent writes really went out
  // during uploads.
  EXPECT_GT(escs, 3);
  EXPECT_GT(stops, 3);
  EXPECT_GT(lines, 30);
}

// ---------------------------------------------------------------------------------------------
// Hang-up

TEST_P(RowvaneLinks, HangUpReportsAndClosesPromptly) {
  SparkSim sim(GetParam());
  ASSERT_NE(Open(sim.CommName()), 0);
  ASSERT_TRUE(sim.WaitCommand("SGST", kBoundMs));
  // Closes the device side of the link.
  sim.peer().HangUp();
  // At least three -666 notifications must follow the hang-up.
  ASSERT_TRUE(rec->WaitNotification(-666, kBoundMs, 3));
  std::vector<int64_t> at;
  for (const auto& n : rec->Notifications())
    if (n.event == -666 && n.handle == h) at.push_back(n.atMs);
  // Consecutive -666 notifications must be 400 to 2000 ms apart.
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 400);
    EXPECT_LE(at[i] - at[i - 1], 2000);
  }
  EXPECT_EQ(Log("Connection closed from the peer"), 1);
  // Actions and writes are harmless.
  EXPECT_EQ(Set(P(255, 1), 2, 1.0L), 0);
  EXPECT_EQ(Set(P(255, 2), 2, 1.0L), 0);
  EXPECT_EQ(Set(P(2, 0), 2, 1.0L), -1);
  // Closing while host threads fire actions.
  std::atomic<bool> done{false};
  std::vector<std::thread> hosts;
  // A copy of the handle for the threads, since h is set to 0 after the close.
  const int32_t handle = h;
  for (int item : {1, 2})
    hosts.emplace_back([&, item] {
      while (!done) plugin->fcbSetZoneValueEx(handle, kSource, P(255, item), 2, 1.0L);
    });
  // Lets both threads get going before the close.
  Sleep(50);
  const int64_t t0 = host::NowMs();
  // The close must end within 3 s while the threads keep calling with the handle.
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 3000);
  h = 0;
  // The threads are stopped only after the close, so they also call with the closed handle.
  done = true;
  for (auto& t : hosts) t.join();
}

// The generator gives the tests names ending in /Pty and /Tcp.
INSTANTIATE_TEST_SUITE_P(Links, RowvaneLinks, ::testing::Values(Link::Pty, Link::Tcp),
                         [](const auto& i) { return LinkName(i.param); });

}  // namespace
