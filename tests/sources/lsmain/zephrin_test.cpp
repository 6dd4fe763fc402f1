// libzephrin end to end through the host kit against the complete fake control library: opening
// on the worker, idle polling, closing with one disconnection and one release, ComName edge
// cases, connection outcomes, values and zones, every initialisation case, several instruments
// and concurrent opens and closes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "sources/lsmain/init_cases.h"
#include "sources/lsmain/zephrin_fixture.h"

using namespace lstest;

namespace {

std::vector<std::string> Names(const std::vector<lsfake::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.Brief());
  return out;
}

TEST_F(Zephrin, OpensOnTheWorkerPollsWhileIdleAndClosesOnce) {
  // Loading the plug-in and drvOpenEx leave the library alone.
  const auto before = TheFake().Calls();
  EXPECT_TRUE(before.empty() || before.back().name == "unload");
  const size_t m0 = TheFake().Count();
  const int32_t h = Open(1, "[I1]\nComName=COM3\nDebugLevel=4\n");
  ASSERT_NE(h, 0);
  // Before fcbInitializeEx returned: the library was loaded and exactly these calls were made,
  // all on the worker thread.
  const auto opened = TheFake().Calls(m0);
  EXPECT_EQ(Names(opened), (std::vector<std::string>{"load", "ConnectToLaser 3", "GetModelID",
                                                     "GetDelayQsw 0", "GetDelayQsw 1"}));
  const long worker = WorkerTid(1);
  ASSERT_GT(worker, 0);
  EXPECT_NE(worker, ThisTid());
  for (size_t i = 1; i < opened.size(); ++i) EXPECT_EQ(opened[i].tid, worker) << opened[i].name;
  EXPECT_EQ(plugin->ZoneText(h, kLaser, Unit(0)), "LASER model #7");
  EXPECT_EQ(Get(h, 0, vkDelay), 120.0L);
  EXPECT_EQ(Get(h, 1, vkDelay), 140.0L);
  EXPECT_EQ(Get(h, 0, vkReady), 0.0L);
  const auto lines = Lines(1);
  auto at = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t); };
  ASSERT_NE(at("Finding FENMARK Laser device #0 @COM3"), lines.end());
  EXPECT_LT(at("Load FENMARK CTRL Laser module"), at("Finding FENMARK Laser device #0 @COM3"));
  EXPECT_LT(at("Finding FENMARK Laser device #0 @COM3"), at("LASER model #7 OK"));
  EXPECT_NE(at("LASER model #7 OK"), lines.end());

  // Idle: only the alarm state, on the worker.
  const size_t m1 = TheFake().Count();
  ASSERT_TRUE(WaitCalls(m1, "GetAlarmState", 2));
  for (const auto& c : TheFake().Calls(m1)) {
    EXPECT_EQ(c.name, "GetAlarmState");
    EXPECT_EQ(c.tid, worker);
  }

  // Closing: one disconnection, then the release, nothing after.
  const size_t m2 = TheFake().Count();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  auto closing = Names(TheFake().Calls(m2));
  closing.erase(std::remove(closing.begin(), closing.end(), "GetAlarmState"), closing.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"DisconnectFromLaser", "unload"}));
  EXPECT_EQ(TheFake().Calls(m2).back().name, "unload");
  EXPECT_EQ(Count(m2, "DisconnectFromLaser", ThisTid()), 1);  // on the closing thread
  EXPECT_TRUE(HasLine(1, "LASER disconnected"));
  const size_t m3 = TheFake().Count();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(TheFake().Count(), m3);
}

TEST_F(Zephrin, ComNameGivesThePortAndIsLoggedVerbatim) {
  const struct {
    std::string name;
    int port;
  } cases[] = {{"", 0},        {"auto", 0},     {"AUTO", 0},        {"COM3", 3},
               {"com3", 0},    {"/dev/COM12", 12}, {"COM300", 44},  {"COM3a", 0},
               {"%s%n%d", 0},  {"%sCOM4", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    const size_t mark = TheFake().Count();
    const int32_t h = Open(1, "[I1]\nDebugLevel=2\nComName=" + c.name + "\n");
    ASSERT_NE(h, 0);
    EXPECT_EQ(Count(mark, "ConnectToLaser " + std::to_string(c.port)), 1);
    EXPECT_TRUE(HasLine(1, "Finding FENMARK Laser device #0 @" + c.name));
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

TEST_F(Zephrin, ConnectionOutcomes) {
  const struct {
    const char* what;
    std::string script;
    std::string name;
    long double delay0, delay1;
    std::string line;
    bool connected;
  } cases[] = {
      {"connected", "", "LASER model #7", 120, 140, "LASER model #7 OK", true},
      {"not found", "ConnectToLaser 0", "FENMARK LS unknown", 0, 0, "LASER NOT FOUND!", false},
      {"model not written", "GetModelID 0", "LASER model #0", 120, 140, "LASER model #0 OK", true},
      {"model above 127", "GetModelID 0:200", "LASER model #200", 120, 140,
       "LASER model #200 OK", true},
      {"delays not read", "GetDelayQsw 0:55", "LASER model #7", 0, 0, "LASER model #7 OK", true},
      {"second delay not read", "GetDelayQsw/1 0:55", "LASER model #7", 120, 0,
       "LASER model #7 OK", true},
      {"connect result counts all 32 bits", "ConnectToLaser 0x100", "LASER model #7", 120, 140,
       "LASER model #7 OK", true},
      {"negative connect result", "ConnectToLaser 0xFFFFFFFF", "LASER model #7", 120, 140,
       "LASER model #7 OK", true},
      {"delay result counts its low byte only", "GetDelayQsw 0x100:77", "LASER model #7", 0, 0,
       "LASER model #7 OK", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TheFake().Script(c.script);
    rec.Clear();
    const size_t mark = TheFake().Count();
    const int32_t h = Open(1, "[I1]\nDebugLevel=4\nComName=COM1\n");
    ASSERT_NE(h, 0);
    EXPECT_EQ(plugin->ZoneText(h, kLaser, Unit(3)), c.name);
    EXPECT_EQ(Get(h, 0, vkDelay), c.delay0);
    EXPECT_EQ(Get(h, 1, vkDelay), c.delay1);
    EXPECT_TRUE(HasLine(1, c.line));
    // A state request is applied within a turn either way; only a connection polls.
    ASSERT_EQ(plugin->drvSetState(h, 3), -1);
    ASSERT_TRUE(WaitState(h, 3));
    if (c.connected) {
      EXPECT_TRUE(WaitCalls(mark, "GetAlarmState", 1));
    } else {
      EXPECT_EQ(Names(TheFake().Calls(mark)),
                (std::vector<std::string>{"load", "ConnectToLaser 1"}));
    }
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    EXPECT_EQ(Count(mark, "DisconnectFromLaser"), c.connected ? 1 : 0);
    EXPECT_EQ(Count(mark, "unload"), 1);
  }
}

TEST_F(Zephrin, ZonesAnswerOnlyTheLaserUnit) {
  TheFake().Script("ConnectToLaser 0");
  const int32_t h = Open(1, "[I1]\n");
  ASSERT_NE(h, 0);
  const struct {
    int32_t zone, param;
    bool laser;
  } addresses[] = {
      {kLaser, Unit(0), true},       {kLaser, Unit(65535), true},
      {host::ZoneId(1, 1), Unit(0), false}, {host::ZoneId(2, 0), Unit(0), false},
      {kLaser, host::ZoneId(5, 0), false},  {kLaser, -1, false},
      {-1, Unit(0), false},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(std::to_string(a.zone) + "/" + std::to_string(a.param));
    for (int32_t kind : {0, 3, vkDelay, vkLampPower, vkReady, 77}) {
      EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, a.zone, a.param, kind), a.laser ? -1 : 0);
      EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, a.zone, a.param, kind), a.laser ? -1 : 0);
    }
    EXPECT_EQ(plugin->ZoneText(h, a.zone, a.param), a.laser ? "FENMARK LS unknown" : "<false>");
    if (!a.laser) {
      EXPECT_EQ(plugin->fcbGetZoneValueEx(h, a.zone, a.param, vkLampPower), -1000.0L);
      EXPECT_EQ(plugin->fcbSetZoneValueEx(h, a.zone, a.param, vkLampPower, 1.0L), 0);
    }
  }
  // Values other than the two delays, the lamp power and Ready.
  EXPECT_EQ(Get(h, 2, vkDelay), -1000.0L);
  EXPECT_EQ(Get(h, 0, 2), -1000.0L);
  EXPECT_EQ(Set(h, 2, vkDelay, 1), 0);
  EXPECT_EQ(Set(h, 0, 2, 1), 0);
  EXPECT_EQ(Set(h, 0, vkReady, 1), 0);
  EXPECT_EQ(Get(h, 0, vkLampPower), 0.0L);
}

// Writes on a ready laser: refused ones change nothing (Ready stays), accepted ones read back
// and clear Ready; during START every write is refused.
TEST_F(Zephrin, WritesAreCheckedAndClearReady) {
  const int32_t h = Open(1, "[I1]\nDebugLevel=4\n");
  ASSERT_NE(h, 0);
  ASSERT_EQ(plugin->drvSetState(h, 1), -1);
  ASSERT_TRUE(WaitUntil(5000, [&] { return Get(h, 0, vkReady) == 1.0L; }));
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const struct {
    int item;
    int32_t kind;
    long double value;
  } refused[] = {
      {0, vkDelay, nan},          {0, vkDelay, inf},         {1, vkDelay, -inf},
      {1, vkDelay, -1},           {0, vkDelay, -0.25},       {0, vkDelay, 2147483647.5L},
      {1, vkDelay, 1e30L},        {0, vkLampPower, nan},     {0, vkLampPower, inf},
      {0, vkLampPower, -0.5},     {0, vkLampPower, 1073741823.75L},
      {0, vkLampPower, 1e300L},   {0, vkLampPower, 1e4000L},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(static_cast<double>(r.value)));
    EXPECT_EQ(Set(h, r.item, r.kind, r.value), 0);
  }
  EXPECT_EQ(Get(h, 0, vkDelay), 120.0L);
  EXPECT_EQ(Get(h, 1, vkDelay), 140.0L);
  EXPECT_EQ(Get(h, 0, vkLampPower), 0.0L);
  EXPECT_EQ(Get(h, 0, vkReady), 1.0L);

  const struct {
    int item;
    int32_t kind;
    long double value, reads;
  } accepted[] = {
      {0, vkDelay, 300, 300},  {1, vkDelay, 2.5L, 2},           {1, vkDelay, 2147483647, 2147483647},
      {0, vkDelay, -0.0L, 0},  {5, vkLampPower, 37.5L, 37.5L},  {0, vkLampPower, 1073741823.5L, 1073741823.5L},
  };
  for (const auto& a : accepted) {
    SCOPED_TRACE(std::to_string(a.kind) + " " + std::to_string(static_cast<double>(a.value)));
    EXPECT_EQ(Set(h, a.item, a.kind, a.value), -1);
    EXPECT_EQ(Get(h, a.kind == vkDelay ? a.item : 0, a.kind), a.reads);
    EXPECT_EQ(Get(h, 0, vkReady), 0.0L);
  }

  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitState(h, 2));
  EXPECT_EQ(Set(h, 0, vkLampPower, 12), 0);
  EXPECT_EQ(Set(h, 0, vkDelay, 12), 0);
  EXPECT_EQ(Get(h, 0, vkLampPower), 1073741823.5L);
  EXPECT_EQ(Get(h, 0, vkDelay), 0.0L);
}

// Every initialisation case through the plug-in: a PRERUN request, then the calls with their
// arguments, the lines at DebugLevel 4 up to READY or UNREADY, and one -4 only when ready.
TEST_F(Zephrin, InitialisationCases) {
  for (const InitCase& c : InitCases()) {
    SCOPED_TRACE(c.what);
    TheFake().Script(c.script);
    rec.Clear();
    const int32_t h =
        Open(1, std::string("[I1]\nDebugLevel=4\nOldLaserLogic=") + (c.oldStyle ? "1" : "0") + "\n");
    ASSERT_NE(h, 0);
    const size_t mark = TheFake().Count();
    const size_t lineMark = Lines(1).size();
    ASSERT_EQ(plugin->drvSetState(h, 1), -1);
    ASSERT_TRUE(WaitUntil(10000, [&] { return HasLine(1, "READY") || HasLine(1, "UNREADY"); }));
    std::vector<std::string> want = {"GetAlarmState"};
    for (const std::string& call : c.calls)
      if (call.rfind("pause", 0) != 0) want.push_back(call);
    auto got = Names(TheFake().Calls(mark));
    ASSERT_GE(got.size(), want.size());
    got.resize(want.size());
    EXPECT_EQ(got, want);
    auto lines = Lines(1);
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(lineMark));
    auto end = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l == "READY" || l == "UNREADY"; });
    lines.erase(end + 1, lines.end());
    std::vector<std::string> wantLines;
    for (const auto& [level, text] : c.lines) wantLines.push_back(text);
    EXPECT_EQ(lines, wantLines);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    int minus4 = 0;
    for (const auto& n : rec.Notifications()) minus4 += n.event == -4;
    EXPECT_EQ(minus4, c.ready ? 1 : 0);
  }
}

TEST_F(Zephrin, ClosingOneInstrumentLeavesTheOthersAndDrvCloseReleasesOnce) {
  const size_t m0 = TheFake().Count();
  std::string settings;
  for (int no = 1; no <= 3; ++no)
    settings += "[I" + std::to_string(no) + "]\nDebugLevel=4\nComName=COM" + std::to_string(no) + "\n";
  int32_t h[4] = {};
  for (int no = 1; no <= 3; ++no) {
    h[no] = Open(no, settings);
    ASSERT_NE(h[no], 0);
  }
  EXPECT_EQ(Count(m0, "load"), 1);
  for (int no = 1; no <= 3; ++no) EXPECT_EQ(Count(m0, "ConnectToLaser " + std::to_string(no)), 1);

  const size_t m1 = TheFake().Count();
  EXPECT_EQ(plugin->drvCloseInstrument(h[2]), -1);
  EXPECT_EQ(Count(m1, "DisconnectFromLaser"), 1);
  EXPECT_EQ(Count(m1, "unload"), 0);
  // The others keep working.
  const size_t m2 = TheFake().Count();
  EXPECT_TRUE(WaitCalls(m2, "GetAlarmState", 2, WorkerTid(1)));
  EXPECT_TRUE(WaitCalls(m2, "GetAlarmState", 2, WorkerTid(3)));
  EXPECT_EQ(Count(m2, "GetAlarmState", WorkerTid(2)), 0);
  ASSERT_EQ(plugin->drvSetState(h[3], 1), -1);
  EXPECT_TRUE(rec.WaitNotification(-4, 5000));

  const size_t m3 = TheFake().Count();
  EXPECT_EQ(plugin->drvClose(), -1);
  auto closing = TheFake().Calls(m3);
  EXPECT_EQ(Count(m3, "DisconnectFromLaser", ThisTid()), 2);
  EXPECT_EQ(Count(m3, "unload"), 1);
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing.back().name, "unload");
}

// A host that closes one laser from inside a notification another laser's worker runs: the close
// answers at once without waiting for the closed laser's worker; the laser is disconnected by the
// last of that worker's end and the close (its lines no longer reach the host); the library is
// released with the last instrument.
TEST_F(Zephrin, CloseFromAnotherInstrumentsCallback) {
  const std::string settings = "[I1]\nDebugLevel=4\nComName=COM1\n[I2]\nDebugLevel=4\nComName=COM2\n";
  const int32_t h1 = Open(1, settings);
  ASSERT_NE(h1, 0);
  const int32_t h2 = Open(2, settings);
  ASSERT_NE(h2, 0);
  const long worker1 = WorkerTid(1), worker2 = WorkerTid(2);
  ASSERT_GT(worker1, 0);
  ASSERT_GT(worker2, 0);
  std::atomic<int32_t> closed{0};
  rec.onNotify = [&](int32_t event, int32_t handle) {
    if (event == -4 && handle == h2 && closed.load() == 0) closed = plugin->drvCloseInstrument(h1);
  };
  const size_t m0 = TheFake().Count();
  ASSERT_EQ(plugin->drvSetState(h2, 1), -1);
  ASSERT_TRUE(WaitUntil(10000, [&] { return closed.load() != 0; }));
  EXPECT_EQ(closed.load(), -1);
  EXPECT_EQ(plugin->drvGetState(h1), -1) << "no longer open";
  // Disconnected by whichever ended last: its own worker, or the close on the other's worker.
  EXPECT_TRUE(WaitCalls(m0, "DisconnectFromLaser", 1))
      << "the closed laser stays connected until some later call";
  EXPECT_EQ(Count(m0, "DisconnectFromLaser", worker1) + Count(m0, "DisconnectFromLaser", worker2), 1);
  EXPECT_FALSE(HasLine(1, "LASER disconnected")) << "a line of a closed instrument reached the host";
  EXPECT_EQ(Count(m0, "unload"), 0) << "instrument 2 still holds the library";

  const size_t m1 = TheFake().Count();
  EXPECT_EQ(plugin->drvClose(), -1);
  EXPECT_EQ(Count(m1, "DisconnectFromLaser", ThisTid()), 1);
  EXPECT_EQ(Count(m1, "unload"), 1);
}

// Host threads open and close instruments at the same time: every connection is disconnected
// once, the library is loaded and released in turn, and nothing is called while it is released.
TEST_F(Zephrin, ConcurrentOpensAndCloses) {
  std::string settings;
  for (int no = 1; no <= 4; ++no) settings += "[I" + std::to_string(no) + "]\n";
  host::SharedSettings().Write("Vantrel.ini", settings);
  const size_t m0 = TheFake().Count();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int no = 1; no <= 4; ++no) {
    threads.emplace_back([&, no] {
      for (int i = 0; i < 4; ++i) {
        int32_t h = plugin->fcbInitialize(no, host::Recorder::NotifyCb, rec.NotifyContext());
        if (h == 0) ++failures;
        if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (plugin->drvCloseInstrument(h) != -1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto calls = TheFake().Calls(m0);
  EXPECT_EQ(Count(m0, "ConnectToLaser 0"), 16);
  EXPECT_EQ(Count(m0, "DisconnectFromLaser"), 16);
  bool loaded = false;
  for (const auto& c : calls) {
    if (c.name == "load") {
      EXPECT_FALSE(loaded) << "loaded twice";
      loaded = true;
    } else if (c.name == "unload") {
      EXPECT_TRUE(loaded) << "released while not loaded";
      loaded = false;
    } else {
      EXPECT_TRUE(loaded) << c.name << " called on a released library";
    }
  }
  EXPECT_FALSE(loaded);
}

// A host that unloads the plug-in with its driver and an instrument still open: the worker is
// stopped, the laser disconnected and the library released before the plug-in goes. (A process
// of its own: the driver left open stays allocated, which leak checking would report.)
class ZephrinUnload : public Zephrin {
 protected:
  void SetUp() override {
    TheFake().Script("");
    plugin = std::make_unique<host::Plugin>(host::PluginPath("zephrin"), false);
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_EQ(plugin->drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext()), -1);
  }
  void TearDown() override { plugin.reset(); }
};

TEST_F(ZephrinUnload, WithAnOpenInstrumentDisconnectsAndReleases) {
  const int32_t h = Open(1, "[I1]\n");
  ASSERT_NE(h, 0);
  const size_t mark = TheFake().Count();
  plugin->Unload();
  auto names = Names(TheFake().Calls(mark));
  names.erase(std::remove(names.begin(), names.end(), "GetAlarmState"), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"DisconnectFromLaser", "unload"}));
}

}  // namespace
