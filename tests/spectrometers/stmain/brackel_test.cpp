// The monochromator emulator end to end through the host kit: moves with their timing and
// notifications, state requests, zone values, captions as bytes, actions, dispersion ramps and
// coefficients from the settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "drivers/spectrometers/drovikmain/grating.h"
#include "host/hostkit.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;

namespace {

// Zone and parameter ids built from their two halves; kMono is the zone every Get and Set uses
// unless told otherwise, and kStatus is the zone whose text reads "OK" or "BUSY".
constexpr int32_t kMono = ZoneId(6, 0);
constexpr int32_t kMain = ZoneId(0, 0);
constexpr int32_t kStatus = ZoneId(16384, 0);
constexpr int32_t kNoParam = -1;  // ParamGroup -1, ParamItem -1
// Item 0 is stop, 1 reset and 2 centre, as the Actions test uses them; item 3 reads as the
// no-value answer -1000.
int32_t Action(int item) { return ZoneId(255, item); }
int32_t Table(int item) { return ZoneId(1, item); }
// The only parameter drvGetProgRampEx answers for; ZoneId(13, 0) and ZoneId(12, 1) are refused in
// RampsThatAreRefused.
constexpr int32_t kDispersion = ZoneId(12, 0);

// Generous upper bound of a move (1000 ms plus a worker step), for slow configurations.
constexpr int kMoveBoundMs = 4000;

// Horner form of d0 + d1·x + d2·x² + d3·x³; for {1, 0.5, 0, 0} at x = 200 it gives ((0·200 +
// 0)·200 + 0.5)·200 + 1 = 101.
double Poly(const double d[4], double x) { return ((d[3] * x + d[2]) * x + d[1]) * x + d[0]; }
// The test compares ramps both with this array through Poly and with DispersionPoly, which ties
// the plug-in to both.
const double kBuiltIn[4] = {vt::grating::Disp0, vt::grating::Disp1, vt::grating::Disp2,
                            vt::grating::Disp3};

// One plug-in and instrument 1 are shared by every test, so the position left by one test is where
// the next starts; tests read their start rather than assume it.
class Brackel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Written once before any instrument opens: I1 only sets the debug level, while I2 to I4 carry
    // the coefficients DispersionFromConfiguredCoefficients checks.
    host::SharedSettings().Write("Vantrel.ini",
                                 "[I1]\nDebugLevel=1\n"
                                 "[I2]\nDisp[1]=0\n"
                                 "[I3]\nDisp[0]=1\nDisp[1]=0.5\nDisp[2]=0\nDisp[3]=0\n"
                                 "[I4]\nDisp[0]=not a number\nDisp[3]=2e-9\n");
    // The recorder is handed to drvOpenEx as the log context, and teardown deletes the plug-in
    // before it.
    rec = new Recorder;
    plugin = new Plugin(host::PluginPath("brackel"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    // The plug-in answers -1 for true and 0 for false throughout these tests.
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec->DriverLogContext()), -1);
    // A failed ASSERT here only leaves this static function, so SetUp checks h again to stop each
    // test at once.
    h = plugin->fcbInitializeEx(1, Recorder::NotifyCb, nullptr, rec->NotifyContext());
    ASSERT_NE(h, 0);
  }
  static void TearDownTestSuite() {
    if (plugin && plugin->Loaded()) plugin->drvClose();
    delete plugin;
    delete rec;
    plugin = nullptr;
    rec = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(h, 0);
    // Moves last about a second, so a move started late in an earlier test could still send its
    // notification into this test's records after the Clear below.
    ASSERT_TRUE(WaitStatus("OK", kMoveBoundMs)) << "a move of an earlier case still runs";
    rec->Clear();
  }

  static long double Get(int32_t param, int32_t kind, int32_t zone = kMono) {
    return plugin->fcbGetZoneValueEx(h, zone, param, kind);
  }
  static int32_t Set(int32_t param, int32_t kind, long double v, int32_t zone = kMono) {
    return plugin->fcbSetZoneValueEx(h, zone, param, kind, v);
  }
  static std::string Status() { return plugin->ZoneText(h, kStatus, 0); }
  // Polls every 10 ms; the status is checked before the deadline, so a match arriving exactly at
  // the end still counts.
  static bool WaitStatus(const std::string& want, int timeoutMs) {
    int64_t end = host::NowMs() + timeoutMs;
    while (Status() != want) {
      if (host::NowMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Counts only notifications since the last rec->Clear, which SetUp does.
  static int Count(int32_t event) {
    int n = 0;
    for (auto& x : rec->Notifications()) n += x.event == event;
    return n;
  }
  // Host time of the latest notification of that kind, or -1 if none came; timing tests subtract
  // their own start time from it.
  static int64_t LastAt(int32_t event) {
    int64_t at = -1;
    for (auto& x : rec->Notifications())
      if (x.event == event) at = x.atMs;
    return at;
  }

  static Recorder* rec;
  static Plugin* plugin;
  static int32_t h;
};
Recorder* Brackel::rec = nullptr;
Plugin* Brackel::plugin = nullptr;
int32_t Brackel::h = 0;

TEST_F(Brackel, OpensWithItsPresets) {
  EXPECT_EQ(plugin->ZoneText(h, kMono, kNoParam), "Brackel");
  // Kinds 0 and 1 are the limits; Actions uses their middle.
  EXPECT_EQ(Get(kMain, 0), 100.0L);
  EXPECT_EQ(Get(kMain, 1), 10000.0L);
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(plugin->drvGetState(h), 0);
}

TEST_F(Brackel, MoveTakesASecondAndEndsWithPositionNotification) {
  const long double start = Get(kMain, 3);
  // Choosing 520 when already at 500 makes sure a real move happens.
  const long double target = start == 500.0L ? 520.0L : 500.0L;
  int64_t t0 = host::NowMs();
  ASSERT_EQ(Set(kMain, 2, target), -1);
  // The target reads back at once, the position only when the move ends.
  EXPECT_EQ(Get(kMain, 2), target);
  EXPECT_EQ(Get(kMain, 3), start);
  EXPECT_EQ(Status(), "BUSY");
  ASSERT_TRUE(rec->WaitNotification(-4, kMoveBoundMs));
  int64_t took = LastAt(-4) - t0;
  // The 10 ms below the nominal 1000 ms allows for clock granularity.
  EXPECT_GE(took, 990);
  EXPECT_LT(took, kMoveBoundMs);
  EXPECT_EQ(Get(kMain, 3), target);
  EXPECT_TRUE(WaitStatus("OK", 1000));
  // The wait gives a second position notification time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(-4), 1);
}

TEST_F(Brackel, NewTargetDuringAMoveReplacesTargetAndEndTime) {
  const long double start = Get(kMain, 3);
  ASSERT_EQ(Set(kMain, 2, start + 100), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int64_t t1 = host::NowMs();
  ASSERT_EQ(Set(kMain, 2, start + 200), -1);
  ASSERT_TRUE(rec->WaitNotification(-4, kMoveBoundMs));
  // The second target comes about 400 ms in; an end at the first start plus 1000 ms would be only
  // about 600 ms after t1 and would fail this check.
  EXPECT_GE(LastAt(-4) - t1, 990);  // the second start counts
  EXPECT_EQ(Get(kMain, 3), start + 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(-4), 1);
}

TEST_F(Brackel, SmallMovesFollowTheirThresholds) {
  const long double start = Get(kMain, 3);
  // Read so the ignored request below can be shown to leave the target as it was.
  const long double target = Get(kMain, 2);

  // 0.000005 away: no move, the target stays.
  ASSERT_EQ(Set(kMain, 2, start + 0.000005L), -1);
  EXPECT_EQ(Status(), "OK");
  EXPECT_EQ(Get(kMain, 2), target);

  // 0.00005 away: a move that ends after a second without changing the position or notifying.
  int64_t t0 = host::NowMs();
  ASSERT_EQ(Set(kMain, 2, start + 0.00005L), -1);
  EXPECT_EQ(Status(), "BUSY");
  ASSERT_TRUE(WaitStatus("OK", kMoveBoundMs));
  EXPECT_GE(host::NowMs() - t0, 990);
  // Exact equality holds because a sub-threshold move never touches the position.
  EXPECT_EQ(Get(kMain, 3), start);

  // A move by 0 runs and ends the same way.
  ASSERT_EQ(Set(kMain, 10, 0.0L), -1);
  EXPECT_EQ(Status(), "BUSY");
  ASSERT_TRUE(WaitStatus("OK", kMoveBoundMs));
  EXPECT_EQ(Get(kMain, 3), start);
  // Still 0 since SetUp cleared the records: neither the 0.00005 move nor the move by 0 notified.
  EXPECT_EQ(Count(-4), 0);

  // 0.5 away by a relative move: it moves and notifies once.
  ASSERT_EQ(Set(kMain, 10, 0.5L), -1);
  // A relative target reads back at once as start plus the step.
  EXPECT_EQ(Get(kMain, 2), start + 0.5L);
  ASSERT_TRUE(rec->WaitNotification(-4, kMoveBoundMs));
  EXPECT_EQ(Get(kMain, 3), start + 0.5L);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(-4), 1);
}

TEST_F(Brackel, Actions) {
  // Reading the current value of an action tells that it exists.
  EXPECT_EQ(Get(Action(0), 3), 1.0L);
  EXPECT_EQ(Get(Action(1), 3), 2.0L);
  EXPECT_EQ(Get(Action(2), 3), 3.0L);
  // Item 3 does not exist, and kind 2 of an existing action has no value either.
  EXPECT_EQ(Get(Action(3), 3), -1000.0L);
  EXPECT_EQ(Get(Action(0), 2), -1000.0L);

  // Reset does nothing; centre moves to the middle of the limits.
  EXPECT_EQ(Set(Action(1), 2, 0.0L), -1);
  EXPECT_EQ(Status(), "OK");
  ASSERT_EQ(Set(Action(2), 2, 0.0L), -1);
  // (100 + 10000) / 2 = 5050, from the limits read in OpensWithItsPresets.
  EXPECT_EQ(Get(kMain, 2), 5050.0L);
  ASSERT_TRUE(rec->WaitNotification(-4, kMoveBoundMs));
  EXPECT_EQ(Get(kMain, 3), 5050.0L);

  // Stop ends a running move where the grating stands, with one notification.
  ASSERT_EQ(Set(kMain, 2, 600.0L), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int64_t t0 = host::NowMs();
  ASSERT_EQ(Set(Action(0), 2, 0.0L), -1);
  // The third argument waits for the second -4 since the Clear; the first came from the centre
  // move.
  ASSERT_TRUE(rec->WaitNotification(-4, kMoveBoundMs, 2));
  // The stop comes about 200 ms into a 1000 ms move, so a natural end would be some 800 ms later.
  EXPECT_LT(LastAt(-4) - t0, 700);  // before the move would have ended
  // The position is still the centre move's 5050, not a value between it and 600.
  EXPECT_EQ(Get(kMain, 3), 5050.0L);
  EXPECT_EQ(Status(), "OK");
  // Outlasts the stopped move's original end, showing it never notifies later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(Count(-4), 2);
  EXPECT_EQ(Get(kMain, 3), 5050.0L);

  // Stop without a move changes nothing.
  EXPECT_EQ(Set(Action(0), 2, 0.0L), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(-4), 2);
}

TEST_F(Brackel, StateRequestsAreApplied) {
  // The state need not have changed when drvSetState returns, so this polls for up to 2 s.
  auto waitState = [](int32_t s) {
    int64_t end = host::NowMs() + 2000;
    while (plugin->drvGetState(h) != s && host::NowMs() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return plugin->drvGetState(h) == s;
  };
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_TRUE(rec->WaitNotification(-3, 2000));
  EXPECT_TRUE(waitState(3));
  // A second POSTRUN while in POSTRUN sends nothing.
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Count(-3), 1);
  // Other states are stored without a notification.
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  EXPECT_TRUE(waitState(2));
  ASSERT_EQ(plugin->drvSetState(h, 4), -1);
  EXPECT_TRUE(waitState(4));
  ASSERT_EQ(plugin->drvSetState(h, 0), -1);
  EXPECT_TRUE(waitState(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count(-3), 1);
  // Only the first POSTRUN notified; no other kind came at all.
  EXPECT_EQ(rec->Notifications().size(), 1u);
}

TEST_F(Brackel, ZoneValues) {
  struct Case {
    int32_t zone, param, kind;
    long double want;
  };
  const Case reads[] = {
      {kMono, kMain, 0, 100.0L},         {kMono, kMain, 1, 10000.0L},
      {kMono, kNoParam, 1, 10000.0L},    {kMono, kMain, 1013, 0.0L},
      {kMono, kMain, 2004, 0.0L},        {kMono, kMain, 2006, 0.0L},
      {kMono, kMain, 2007, 0.0L},        {kMono, kMain, 2008, 0.0L},
      {kMono, kMain, 20, -1000.0L},      {kMono, kMain, 2017, -1000.0L},
      {kMono, Table(0), 2009, -1000.0L}, {kMono, Table(0), 2010, -1000.0L},
      {kMono, ZoneId(2, 0), 0, -1000.0L}, {ZoneId(6, 1), kMain, 0, -1000.0L},
      {ZoneId(2, 0), kMain, 0, -1000.0L},
  };
  for (const auto& c : reads)
    EXPECT_EQ(Get(c.param, c.kind, c.zone), c.want) << c.zone << "/" << c.param << "/" << c.kind;

  // Writes answer true everywhere, also where nothing changes.
  EXPECT_EQ(Set(Table(0), 2010, 5.0L), -1);
  EXPECT_EQ(Get(Table(0), 2010), -1000.0L);
  EXPECT_EQ(Set(kMain, 2017, 5.0L), -1);
  EXPECT_EQ(Set(kMain, 0, 50.0L), -1);
  EXPECT_EQ(Get(kMain, 0), 100.0L);
  // An unknown zone still answers -1 for a write.
  EXPECT_EQ(Set(kMain, 3, 50.0L, ZoneId(9, 9)), -1);

  // The register index rounds halves to even; values that do not round to it are refused.
  struct RegCase {
    long double v;
    int32_t answer;
    long double want;
  };
  // Worked: 2.5 goes to 2, 3.5 to 4, -2.5 to -2 and 7.4 to 7; NaN, infinity and 3e9 (past the
  // int32 maximum 2147483647) answer 0 and leave the last accepted 7.
  const RegCase regs[] = {
      {2.5L, -1, 2.0L},   {3.5L, -1, 4.0L},  {-2.5L, -1, -2.0L}, {7.4L, -1, 7.0L},
      {std::numeric_limits<long double>::quiet_NaN(), 0, 7.0L},
      {std::numeric_limits<long double>::infinity(), 0, 7.0L},
      {3e9L, 0, 7.0L},
  };
  for (const auto& r : regs) {
    EXPECT_EQ(Set(kMain, 2003, r.v), r.answer) << static_cast<double>(r.v);
    EXPECT_EQ(Get(kMain, 2003), r.want) << static_cast<double>(r.v);
  }
  EXPECT_EQ(rec->CountLog("Brackel: TStubMCDriver.SetZoneValue "), 3);
}

TEST_F(Brackel, CheckReadAndWrite) {
  struct Case {
    int32_t zone, param, kind;
    int32_t read, write;
  };
  // The expected read and write answers per zone, parameter and kind, checked one row at a time.
  const Case cases[] = {
      {kMono, kMain, 3, -1, 0},        {kMono, kMain, 2, -1, -1},
      {kMono, kMain, 2003, -1, -1},    {kMono, kMain, 10, 0, 0},  // writable, but reads no value
      {kMono, Action(2), 3, -1, 0},    {kMono, Action(2), 2, 0, 0},
      {ZoneId(4, 7), ZoneId(3, 3), 99, -1, -1},
      {ZoneId(2, 0), ZoneId(9, 5), 1, -1, -1},
      {ZoneId(2, 1), ZoneId(9, 5), 1, 0, 0},
      {ZoneId(4, 0), kMain, 3, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, c.zone, c.param, c.kind), c.read)
        << c.zone << "/" << c.param << "/" << c.kind;
    EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, c.zone, c.param, c.kind), c.write)
        << c.zone << "/" << c.param << "/" << c.kind;
  }
}

// Size goes in as the buffer's capacity and comes out as the bytes written; a refused call leaves
// it at the capacity passed.
TEST_F(Brackel, CaptionsAreExactBytes) {
  struct Case {
    int32_t zone, param;
    int32_t capacity;
    int32_t answer;
    std::string bytes;  // what the buffer holds after the call
    int32_t sizeAfter;
  };
  const std::string stop = "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBF";
  const std::string reset = "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81";
  const Case cases[] = {
      {kMono, Action(0), 32, -1, stop, 8},
      {kMono, Action(1), 32, -1, reset, 10},
      {kMono, Action(1), 4, -1, reset.substr(0, 4), 4},  // cut to the capacity
      {kMono, Action(2), 32, -1, std::string(1, '\0'), 0},
      {kMono, Action(3), 32, 0, "", 32},
      {kMono, kNoParam, 32, -1, "Brackel", 7},
      {kMono, kMain, 32, 0, "", 32},
      {kStatus, ZoneId(5, 5), 32, -1, "OK", 2},
      {ZoneId(16384, 1), 0, 32, 0, "", 32},
      {ZoneId(6, 1), kNoParam, 32, 0, "", 32},
  };
  for (const auto& c : cases) {
    // 64 bytes of 0x7F cover the largest capacity of 32, so any byte written past the expected
    // text shows.
    std::vector<char> buf(64, '\x7F');
    int32_t size = c.capacity;
    EXPECT_EQ(plugin->drvGetZoneInfo(h, c.zone, c.param, buf.data(), &size), c.answer)
        << c.zone << "/" << c.param;
    EXPECT_EQ(size, c.sizeAfter) << c.zone << "/" << c.param;
    EXPECT_EQ(std::string(buf.data(), c.bytes.size()), c.bytes) << c.zone << "/" << c.param;
    // Successful captions write no terminating zero; an empty caption writes a single NUL and
    // reports size 0.
    EXPECT_EQ(buf[c.bytes.size()], '\x7F') << "no byte past the text";
  }
}

TEST_F(Brackel, DispersionRampWithDefaultCoefficients) {
  // Only the first of the three doubles is replaced; the other two keep 0 and -1.
  double buf[3] = {500.0, 0.0, -1.0};
  int32_t size = 24;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kMono, kDispersion, 0, &size, buf), -1);
  // An absolute anchor that does not depend on the header's constants.
  EXPECT_NEAR(buf[0], 0.9495, 0.0005);
  EXPECT_NEAR(buf[0], Poly(kBuiltIn, 500.0), 1e-12);
  EXPECT_NEAR(buf[0], vt::grating::DispersionPoly(500.0), 1e-9);
  EXPECT_EQ(buf[1], 0.0);
  EXPECT_EQ(buf[2], -1.0);
  EXPECT_EQ(size, 24);

  // A larger size is accepted and left as it is; an unaligned buffer works.
  alignas(8) unsigned char raw[40] = {};
  double x = 300.0;
  std::memcpy(raw + 1, &x, 8);
  size = 40;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kMono, kDispersion, 0, &size, raw + 1), -1);
  std::memcpy(&x, raw + 1, 8);
  EXPECT_NEAR(x, Poly(kBuiltIn, 300.0), 1e-12);
  EXPECT_EQ(size, 40);
}

TEST_F(Brackel, RampsThatAreRefused) {
  double buf[3] = {500.0, 600.0, 700.0};
  // 23 is one byte short of three doubles, so the refusal shows that at least 24 bytes are
  // required.
  int32_t size = 24, small = 23;
  struct Case {
    const char* what;
    int32_t zone, param, index;
    int32_t* size;
    void* buffer;
  };
  const Case cases[] = {
      {"null size", kMono, kDispersion, 0, nullptr, buf},
      {"null buffer", kMono, kDispersion, 0, &size, nullptr},
      {"short buffer", kMono, kDispersion, 0, &small, buf},
      {"ramp index 1", kMono, kDispersion, 1, &size, buf},
      {"dispersion B", kMono, ZoneId(13, 0), 0, &size, buf},
      {"item 1", kMono, ZoneId(12, 1), 0, &size, buf},
      {"zone index 1", ZoneId(6, 1), kDispersion, 0, &size, buf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin->drvGetProgRampEx(h, c.zone, c.param, c.index, c.size, c.buffer), 0)
        << c.what;
    // buf[0] stays 500 after each refusal, so no refused call writes first.
    EXPECT_EQ(buf[0], 500.0) << c.what;
  }
  // Writing the dispersion ramp is refused, with or without a buffer.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kMono, kDispersion, 0, 24, buf), 0);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kMono, kDispersion, 0, 0, nullptr), 0);
}

TEST_F(Brackel, ChannelsUpdateAndClose) {
  host::TChannelInfo info{};
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, &info), 0);
  EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec->ChannelContext(0), 0), 0);
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 0), 0);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 0.0f);
  // Every mode, also 0x1FF, answers -1.
  for (int mode : {0, 1, 2, 255, 0x1FF}) EXPECT_EQ(plugin->drvUpdate(h, mode), -1) << mode;

  // Opening logs "Device opened"; closing logs "Device closed" from the worker and again from
  // the closing thread.
  int32_t other = plugin->fcbInitialize(5, Recorder::NotifyCb, rec->NotifyContext());
  ASSERT_NE(other, 0);
  EXPECT_EQ(rec->CountLog("Brackel: I5: Device opened"), 1);
  ASSERT_EQ(plugin->drvCloseInstrument(other), -1);
  EXPECT_EQ(rec->CountLog("Brackel: I5: Device closed"), 2);
  // A closed handle reads state -1.
  EXPECT_EQ(plugin->drvGetState(other), -1);
}

TEST_F(Brackel, DispersionFromConfiguredCoefficients) {
  struct Case {
    int32_t no;
    double disp[4];
  };
  const Case cases[] = {
      // Disp[1] = 0, the others built in: the built-in polynomial without its linear term.
      {2, {kBuiltIn[0], 0.0, kBuiltIn[2], kBuiltIn[3]}},
      {3, {1.0, 0.5, 0.0, 0.0}},
      // A value that does not parse leaves the built-in coefficient.
      {4, {kBuiltIn[0], kBuiltIn[1], kBuiltIn[2], 2e-9}},
  };
  for (const auto& c : cases) {
    // Each configured instrument is opened and closed inside the loop, while h stays open.
    int32_t other = plugin->fcbInitialize(c.no, Recorder::NotifyCb, rec->NotifyContext());
    ASSERT_NE(other, 0) << c.no;
    for (double x : {200.0, 500.0, 900.0}) {
      double buf[3] = {x, 0.0, 0.0};
      int32_t size = 24;
      ASSERT_EQ(plugin->drvGetProgRampEx(other, kMono, kDispersion, 0, &size, buf), -1);
      // The tolerance is relative, 1e-9 of the expected value, so it scales with each polynomial's
      // size.
      EXPECT_NEAR(buf[0], Poly(c.disp, x), 1e-9 * std::fabs(Poly(c.disp, x))) << c.no << " " << x;
    }
    EXPECT_EQ(plugin->drvCloseInstrument(other), -1);
  }
  double buf[3] = {500.0, 0.0, 0.0};
  int32_t size = 24;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kMono, kDispersion, 0, &size, buf), -1);
  EXPECT_NEAR(buf[0], Poly(kBuiltIn, 500.0), 1e-12);  // other instruments keep their own
}

}  // namespace
