// The laser instrument linked in directly and driven on the test thread with a stepped clock:
// the port number of "ComName", every initialisation case with its pauses at debug levels 1 and
// 4, and the worker's scheduling (PRERUN, the quiet period after host changes, START, failures,
// the 50 s repetition, stops). The control library is the fake of LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drivers/sources/lsmain/lsmain.h"
#include "framework/ticks.h"
#include "sim/laser/lsfake_ctl.h"
#include "sources/lsmain/init_cases.h"

using namespace vt;
using vt::lsmain::TFenmarkLS;

namespace {

lsfake::Fake& TheFake() {
  static lsfake::Fake* f = new lsfake::Fake;  // before any instrument loads the library
  return *f;
}

struct StepClock {
  static inline std::atomic<uint64_t> now{1000000};
  // Runs once, at the next reading of the clock (a worker turn in the middle of a host call).
  static inline std::function<void()> onTick;
  static uint64_t Tick() {
    if (onTick) std::exchange(onTick, nullptr)();
    return now.load();
  }
  static void Sleep(uint32_t ms) { now += ms; }
  StepClock() { SetClockSource(&src); }
  ~StepClock() {
    SetClockSource(nullptr);
    onTick = nullptr;
  }
  static constexpr ClockSource src{&StepClock::Tick, &StepClock::Sleep};
};

// What the instrument hands out: log lines (without "I1: ") and notifications.
struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int32_t> notes;
  static void VT_STDCALL LogCb(void* ctx, const char* msg) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    std::string l = msg;
    s->lines.push_back(l.rfind("I1: ", 0) == 0 ? l.substr(4) : l);
  }
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->notes.push_back(event);
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    lines.clear();
    notes.clear();
  }
};

// The instrument without a worker: its pauses step the clock and are noted in the fake's record.
class TestLS : public TFenmarkLS {
 public:
  TestLS(Sink& s, uint8_t level, bool oldStyle = false, std::string comName = "COM1") {
    InstrumentNo = 1;
    LogProc = &Sink::LogCb;
    NotifyProc = &Sink::NotifyCb;
    Context = &s;
    DebugLevel = level;
    OldLaserLogic = oldStyle;
    ComName = std::move(comName);
  }
  ~TestLS() override { CloseDevice(); }
  bool Pause(uint32_t ms) override {
    TheFake().Note("pause " + std::to_string(ms));
    StepClock::now += ms;
    if (stopAtPause > 0 && --stopAtPause == 0) Terminated = true;
    if (atPause && ms == RetryMs) std::exchange(atPause, nullptr)(*this);
    return Terminated;
  }
  // Turns until pred holds after one (at most limit turns); answers whether it did.
  template <class P>
  bool StepUntil(int limit, P pred) {
    for (int i = 0; i < limit; ++i) {
      Step();
      if (pred()) return true;
    }
    return false;
  }
  bool Write(int32_t item, int32_t kind, long double v) {
    return SetZoneValue(vt::ztSource, 0, vt::pgUnit, item, kind, v);
  }
  double ReadyValue() { return static_cast<double>(GetZoneValue(1, 0, 4, 0, vkReady)); }

  int stopAtPause = 0;  // the n-th pause from now on sees a stop request
  // Runs once, in the next pause after a failed try (a host call while the laser is initialised).
  std::function<void(TestLS&)> atPause;
  using TFenmarkLS::InitLaser;
  using TFenmarkLS::LastInit;
  using TFenmarkLS::Step;
  using TFenmarkLS::Terminated;
};

class LsUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    TheFake().Script("");
    sink.Clear();
  }
  // Every instrument gave its use of the library back.
  void TearDown() override { EXPECT_EQ(vt::lsmain::LaserLibrary().Users(), 0); }
  // The fake's record from mark on, as "Name args" (pauses included).
  std::vector<std::string> Since(size_t mark) { return lsfake::Briefs(TheFake().Calls(mark)); }
  int CountSince(size_t mark, const std::string& brief) {
    int n = 0;
    for (const std::string& b : Since(mark)) n += b == brief;
    return n;
  }

  StepClock clock;
  Sink sink;
};

// ---------------------------------------------------------------------------------------------

TEST(LsPort, ComNameGivesThePortNumber) {
  const struct {
    const char* name;
    int port;
  } cases[] = {
      {"", 0},          {"auto", 0},        {"AUTO", 0},          {"aUtO", 0},
      {"COM3", 3},      {"com3", 0},        {"Com3", 0},          {"/dev/COM12", 12},
      {"xCOM7", 7},     {"COM", 0},         {"COM3a", 0},         {"COM 3", 0},
      {"COM+3", 0},     {"COM-3", 0},       {"COM0x3", 0},        {"COM$A", 0},
      {"COM 3 ", 0},    {"COM300", 44},     {"COM256", 0},        {"COM511", 255},
      {"COM007", 7},    {"COMCOM5", 0},     {"COM5COM6", 0},      {"COM2147483647", 255},
      {"COM2147483648", 0}, {"COM99999999999999999999", 0}, {"auto3", 0}, {"%sCOM4", 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vt::lsmain::PortNumber(c.name), c.port) << '"' << c.name << '"';
}

// Every initialisation case at debug levels 4 and 1: the calls with their bytes and pauses, the
// lines the level lets through, and -4 only when the laser became ready.
TEST_F(LsUnit, InitialisationCases) {
  for (const lstest::InitCase& c : lstest::InitCases()) {
    for (uint8_t level : {4, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", DebugLevel " + std::to_string(level));
      TheFake().Script(c.script);
      TestLS ins(sink, level, c.oldStyle);
      ins.OpenDevice();
      sink.Clear();
      const size_t mark = TheFake().Count();
      ins.SetState(vt::stPrerun);
      ASSERT_TRUE(ins.Step());
      std::vector<std::string> want = {"pause 500", "GetAlarmState"};
      want.insert(want.end(), c.calls.begin(), c.calls.end());
      EXPECT_EQ(Since(mark), want);
      std::vector<std::string> lines;
      for (const auto& [l, text] : c.lines)
        if (l <= level) lines.push_back(text);
      EXPECT_EQ(sink.lines, lines);
      EXPECT_EQ(sink.notes, c.ready ? std::vector<int32_t>{-4} : std::vector<int32_t>{});
      EXPECT_EQ(ins.ReadyValue(), c.ready ? 1.0 : 0.0);
    }
  }
}

// Delays and power reach the library as their low 8 bits and read back as written.
TEST_F(LsUnit, ValuesReachTheLibraryAsTheirLowByte) {
  const struct {
    long double delay0, delay1, power;
    std::vector<std::string> calls;
  } cases[] = {
      {300, 7, 37.5, {"SetDelayQsw 44 0", "SetDelayQsw 7 1", "SetPowerLamp 75"}},
      {255, 256, 128.0, {"SetDelayQsw 255 0", "SetDelayQsw 0 1", "SetPowerLamp 0"}},
      {2.5, 3.5, 0.25, {"SetDelayQsw 2 0", "SetDelayQsw 4 1", "SetPowerLamp 0"}},  // halves to even
      {0, 2147483647.0L, 1073741823.5, {"SetDelayQsw 0 0", "SetDelayQsw 255 1", "SetPowerLamp 255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls[0]);
    TestLS ins(sink, 1);
    ins.OpenDevice();
    ASSERT_TRUE(ins.Write(0, TestLS::vkDelay, c.delay0));
    ASSERT_TRUE(ins.Write(1, TestLS::vkDelay, c.delay1));
    ASSERT_TRUE(ins.Write(7, TestLS::vkLampPower, c.power));
    const size_t mark = TheFake().Count();
    ASSERT_TRUE(ins.StepUntil(12, [&] { return CountSince(mark, "SetModeLamp 16") > 0; }));
    std::vector<std::string> got;
    for (const std::string& b : Since(mark))
      if (b.rfind("SetDelayQsw", 0) == 0 || b.rfind("SetPowerLamp", 0) == 0) got.push_back(b);
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(ins.GetZoneValue(1, 0, 4, 0, TestLS::vkDelay), static_cast<long double>(
                                                                 vt::RoundHalfEven(c.delay0)));
    EXPECT_EQ(ins.GetZoneValue(1, 0, 4, 1, TestLS::vkDelay), static_cast<long double>(
                                                                 vt::RoundHalfEven(c.delay1)));
    EXPECT_EQ(ins.GetZoneValue(1, 0, 4, 0, TestLS::vkLampPower),
              static_cast<long double>(static_cast<double>(c.power)));
  }
}

// ---------------------------------------------------------------------------------------------
// Scheduling

TEST_F(LsUnit, IdleTurnsPollTheAlarmStateOncePerTurn) {
  TheFake().Script("GetAlarmState 1:3 1:5");
  TestLS ins(sink, 4);
  ins.OpenDevice();
  const size_t mark = TheFake().Count();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ins.Step());
  EXPECT_EQ(Since(mark), (std::vector<std::string>{"pause 500", "GetAlarmState", "pause 500",
                                                   "GetAlarmState", "pause 500", "GetAlarmState"}));
  EXPECT_TRUE(sink.notes.empty());
}

TEST_F(LsUnit, PrerunClearsReadyAtOnceAndInitialisesOnTheNextTurn) {
  TestLS ins(sink, 1);
  ins.OpenDevice();
  ins.SetState(vt::stPrerun);
  ASSERT_TRUE(ins.Step());
  ASSERT_EQ(ins.ReadyValue(), 1.0);
  // Ready: PRERUN again clears it before the worker applies the request.
  ins.SetState(vt::stNormal);
  ASSERT_TRUE(ins.Step());
  EXPECT_EQ(ins.ReadyValue(), 1.0);
  ins.SetState(vt::stPrerun);
  EXPECT_EQ(ins.ReadyValue(), 0.0);
  const size_t mark = TheFake().Count();
  ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 1);
  EXPECT_EQ(ins.ReadyValue(), 1.0);
  EXPECT_EQ(ins.GetState(), vt::stPrerun);
  // Ready in PRERUN: no further initialisation.
  const size_t after = TheFake().Count();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(after, "SetModeLamp 16"), 0);
}

// Two writes 2000 ms apart: the initialisation comes with the first turn later than 3000 ms
// after the second one, and not before; also in PRERUN, where the laser the writes made unready
// is due for an initialisation at once but waits for the quiet period too.
TEST_F(LsUnit, HostChangesInitialiseAfterTheirQuietPeriod) {
  for (int32_t state : {vt::stNormal, vt::stPrerun}) {
    SCOPED_TRACE(state);
    sink.Clear();
    TestLS ins(sink, 1);
    ins.OpenDevice();
    ins.SetState(state);
    ASSERT_TRUE(ins.Step());
    ASSERT_EQ(ins.ReadyValue(), state == vt::stPrerun ? 1.0 : 0.0);
    sink.Clear();
    const uint64_t t0 = StepClock::now;
    ASSERT_TRUE(ins.Write(0, TestLS::vkLampPower, 10));
    const size_t mark = TheFake().Count();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ins.Step());
    ASSERT_EQ(StepClock::now - t0, 2000u);
    ASSERT_TRUE(ins.Write(0, TestLS::vkDelay, 9));
    ASSERT_TRUE(ins.StepUntil(20, [&] { return CountSince(mark, "SetModeLamp 16") > 0; }));
    EXPECT_EQ(StepClock::now - t0 - CountSince(mark, "pause 100") * 100, 5500u);
    EXPECT_EQ(ins.ReadyValue(), 1.0);
    EXPECT_EQ(sink.notes, std::vector<int32_t>{-4});
  }
}

// A worker turn while a host write is under way (here at the write's reading of the clock) sees
// either no change yet or the change with its deadline: it never initialises before the quiet
// period.
TEST_F(LsUnit, ATurnDuringAWriteWaitsForTheQuietPeriod) {
  TestLS ins(sink, 1);
  ins.OpenDevice();
  const size_t mark = TheFake().Count();
  StepClock::onTick = [&] { ASSERT_TRUE(ins.Step()); };
  ASSERT_TRUE(ins.Write(0, TestLS::vkLampPower, 10));
  ASSERT_FALSE(StepClock::onTick) << "a turn ran inside the write";
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 0) << "2500 ms after the write";
  ASSERT_TRUE(ins.StepUntil(4, [&] { return CountSince(mark, "SetModeLamp 16") > 0; }));
}

// Only PRERUN asks for an initialisation of a laser that is not ready: POSTRUN, COOLING and
// NORMAL leave it alone.
TEST_F(LsUnit, OnlyPrerunInitialisesALaserThatIsNotReady) {
  for (int32_t state : {vt::stNormal, vt::stPostrun, vt::stCooling}) {
    SCOPED_TRACE(state);
    TestLS ins(sink, 1);
    ins.OpenDevice();
    ins.SetState(state);
    const size_t mark = TheFake().Count();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(ins.Step());
    EXPECT_EQ(ins.GetState(), state);
    EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 0);
    EXPECT_EQ(ins.ReadyValue(), 0.0);
  }
}

// A host change while the laser is being initialised (here during the pause after a failed
// delay): that initialisation reports nothing (Ready 0, "UNREADY", no -4), since the laser did
// not get the change; the initialisation the change asks for follows as usual and sends the new
// values. A change just before START leaves Ready at 0 for the whole run.
TEST_F(LsUnit, HostChangeDuringAnInitialisationLeavesReadyAtZero) {
  const struct {
    const char* what;
    std::function<void(TestLS&)> change;
    const char* sent;  // the changed value as the next initialisation sends it
    bool thenStart;
  } cases[] = {
      {"lamp power written", [](TestLS& i) { EXPECT_TRUE(i.Write(0, TestLS::vkLampPower, 12)); },
       "SetPowerLamp 24", false},
      {"delay written", [](TestLS& i) { EXPECT_TRUE(i.Write(1, TestLS::vkDelay, 33)); },
       "SetDelayQsw 33 1", false},
      {"PRERUN requested", [](TestLS& i) { i.SetState(vt::stPrerun); }, "SetDelayQsw 120 0",
       false},
      {"power written, then START", [](TestLS& i) {
         EXPECT_TRUE(i.Write(0, TestLS::vkLampPower, 12));
         i.SetState(vt::stStart);
       }, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TheFake().Script("SetDelayQsw/0 1 0");
    TestLS ins(sink, 4);
    ins.OpenDevice();
    sink.Clear();
    ins.SetState(vt::stPrerun);
    ins.atPause = c.change;
    ins.stopAtPause = 0;
    ASSERT_TRUE(ins.Step());
    ASSERT_FALSE(ins.atPause) << "the change came inside the initialisation";
    EXPECT_EQ(ins.ReadyValue(), 0.0);
    EXPECT_TRUE(sink.notes.empty());
    EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "READY"), 0);
    EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "UNREADY"), 1);
    const size_t mark = TheFake().Count();
    if (c.thenStart) {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(ins.Step());
      EXPECT_EQ(ins.GetState(), vt::stStart);
      EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 0);
      EXPECT_EQ(ins.ReadyValue(), 0.0) << "the run starts with Ready 0";
      EXPECT_TRUE(sink.notes.empty());
      continue;
    }
    ASSERT_TRUE(ins.StepUntil(12, [&] { return !sink.notes.empty(); }));
    EXPECT_EQ(sink.notes, std::vector<int32_t>{-4});
    EXPECT_EQ(ins.ReadyValue(), 1.0);
    EXPECT_EQ(CountSince(mark, c.sent), 1);
  }
}

TEST_F(LsUnit, ReadyLaserIsInitialisedAgainAfter50Seconds) {
  TestLS ins(sink, 1);
  ins.OpenDevice();
  ins.SetState(vt::stPrerun);
  ASSERT_TRUE(ins.Step());
  const int64_t first = ins.LastInit;
  ASSERT_NE(first, -1);
  ins.SetState(vt::stNormal);
  const size_t mark = TheFake().Count();
  ASSERT_TRUE(ins.StepUntil(200, [&] { return CountSince(mark, "SetModeLamp 16") > 0; }));
  // The first turn more than 50000 ms after the last success.
  EXPECT_GT(StepClock::now - static_cast<uint64_t>(first), 50000u);
  EXPECT_LE(StepClock::now - static_cast<uint64_t>(first), 50500u);
  EXPECT_GT(ins.LastInit, first);
  EXPECT_EQ(sink.notes, (std::vector<int32_t>{-4, -4}));
}

// A failed initialisation in NORMAL is not repeated, also after an earlier success: the 50 s
// repetition counts from a success only.
TEST_F(LsUnit, FailedInitialisationInNormalIsNotRepeated) {
  for (bool earlierSuccess : {false, true}) {
    SCOPED_TRACE(earlierSuccess ? "after a success" : "the first");
    TheFake().Script("");
    sink.Clear();
    TestLS ins(sink, 1);
    ins.OpenDevice();
    if (earlierSuccess) {
      ins.SetState(vt::stPrerun);
      ASSERT_TRUE(ins.Step());
      ASSERT_NE(ins.LastInit, -1);
      ins.SetState(vt::stNormal);
      ASSERT_TRUE(ins.Step());
      sink.Clear();
    }
    TheFake().Script("SetModeLamp 1");
    ASSERT_TRUE(ins.Write(0, TestLS::vkLampPower, 1));
    const size_t mark = TheFake().Count();
    for (int i = 0; i < 140; ++i) ASSERT_TRUE(ins.Step());  // 70 s
    EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 1);
    EXPECT_EQ(ins.LastInit, -1);
    EXPECT_EQ(ins.ReadyValue(), 0.0);
    EXPECT_TRUE(sink.notes.empty());
  }
}

TEST_F(LsUnit, FailedInitialisationInPrerunIsRetriedEveryTurn) {
  TheFake().Script("SetModeLamp 1");
  TestLS ins(sink, 1);
  ins.OpenDevice();
  ins.SetState(vt::stPrerun);
  const size_t mark = TheFake().Count();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 3);
  // Once the library answers, the laser becomes ready and stays so.
  TheFake().Script("");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 4);
  EXPECT_EQ(sink.notes, std::vector<int32_t>{-4});
}

TEST_F(LsUnit, StartRefusesWritesAndHoldsTheInitialisations) {
  TestLS ins(sink, 1);
  ins.OpenDevice();
  ins.SetState(vt::stPrerun);
  ASSERT_TRUE(ins.Step());
  ins.SetState(vt::stStart);
  ASSERT_TRUE(ins.Step());
  ASSERT_EQ(ins.GetState(), vt::stStart);
  EXPECT_FALSE(ins.Write(0, TestLS::vkLampPower, 20));
  EXPECT_FALSE(ins.Write(1, TestLS::vkDelay, 20));
  EXPECT_EQ(ins.GetZoneValue(1, 0, 4, 0, TestLS::vkLampPower), 0.0L);
  EXPECT_EQ(ins.GetZoneValue(1, 0, 4, 1, TestLS::vkDelay), 140.0L);
  const size_t mark = TheFake().Count();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(ins.Step());  // past the 50 s repetition
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 0);
  EXPECT_EQ(CountSince(mark, "GetAlarmState"), 120);
  EXPECT_EQ(ins.ReadyValue(), 1.0);  // START keeps it
  // Back in NORMAL the overdue repetition comes with the next turn.
  ins.SetState(vt::stNormal);
  ASSERT_TRUE(ins.Step());
  EXPECT_EQ(CountSince(mark, "SetModeLamp 16"), 1);
}

TEST_F(LsUnit, WithoutAConnectionStateRequestsStillApplyOnePerTurn) {
  TheFake().Script("ConnectToLaser 0");
  TestLS ins(sink, 1);
  ins.OpenDevice();
  EXPECT_EQ(sink.lines, std::vector<std::string>{"LASER NOT FOUND!"}) << "shown at level 1";
  ins.SetState(vt::stPrerun);
  ins.SetState(vt::stStart);
  const size_t mark = TheFake().Count();
  ASSERT_TRUE(ins.Step());
  EXPECT_EQ(ins.GetState(), vt::stPrerun);
  ASSERT_TRUE(ins.Step());
  EXPECT_EQ(ins.GetState(), vt::stStart);
  EXPECT_EQ(Since(mark), (std::vector<std::string>{"pause 500", "pause 500"}));
}

// A stop during a pause of the initialisation: no further call, the initialisation fails, and
// the worker's loop ends.
TEST_F(LsUnit, StopEndsAPauseAndTheInitialisation) {
  TheFake().Script("SetDelayQsw/0 1");
  TestLS ins(sink, 4);
  ins.OpenDevice();
  ins.SetState(vt::stPrerun);
  ins.stopAtPause = 3;  // the turn's pause, then the second pause after a failed delay
  const size_t mark = TheFake().Count();
  EXPECT_FALSE(ins.Step());
  EXPECT_EQ(Since(mark), (std::vector<std::string>{"pause 500", "GetAlarmState", "GetAlarmState",
                                                   "SetModeLamp 16", "SetModeQsw 0",
                                                   "SetDelayQsw 120 0", "pause 100",
                                                   "SetDelayQsw 120 0", "pause 100"}));
  EXPECT_EQ(ins.ReadyValue(), 0.0);
  EXPECT_TRUE(sink.notes.empty());
  // A stop seen by the turn's pause ends the turn before any call.
  const size_t after = TheFake().Count();
  EXPECT_FALSE(ins.Step());
  EXPECT_EQ(Since(after), std::vector<std::string>{"pause 500"});
}

}  // namespace
