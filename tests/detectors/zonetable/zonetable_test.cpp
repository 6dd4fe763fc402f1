// The detector zone table engine on its own: the shared table as the multisensor detector uses it
// (writes, reads, checks, texts, ramps, delayed apply), and a made-up second table that overrides
// rows, adds always-readable patterns, arms a 3000 ms apply on every write and names no channels.
// Hooks are recorded; the clock is stepped.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "drivers/detectors/zonetable/zonetable.h"
#include "fake/fakeclock.h"
#include "framework/ticks.h"

namespace {

using namespace vt;
using namespace vt::zonetable;

using vt::fake::FakeClock;

// NaN and infinity as long double, for the writes the table must refuse.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// Records every hook call as text; values set as a device open sets them.
class Recording : public TDetectorZones {
 public:
  // The base is given this object's Deadline and Locks, which the tests then read and set
  // directly. The preset values match what the multisensor instrument reads after open: 3693 kept
  // pixels, 12 sensors, one accumulation, mode 1 and 10 ms.
  Recording(const TZoneTableSpec& spec) : TDetectorZones(spec, Deadline, Locks) {
    MinWave = 100.0;
    MaxWave = 10000.0;
    PixelsKept = 3693;
    SensorCount = 12;
    Accumulations = 1;
    AcqMode = 1;
    IntegrationMs = 10;
  }
  // Each hook appends its name, and SetIntegrationMs also its argument, to Calls. A test then
  // compares the whole string, for example "ApplySettings;StartRun;".
  bool StartRun() override {
    Calls += "StartRun;";
    Running = true;
    return true;
  }
  // A stop also clears Continuous, as the instrument's stop does in the video-mode test.
  bool StopRun() override {
    Calls += "StopRun;";
    Running = false;
    Continuous = false;
    return true;
  }
  // Calls StopRun after recording itself, so an accepted reset shows as "AbortRun;StopRun;".
  bool AbortRun() override {
    Calls += "AbortRun;";
    return StopRun();
  }
  void ApplySettings() override { Calls += "ApplySettings;"; }
  // Stores the time as given, without the instrument's 10 ms fallback. A write of 0 ms therefore
  // reads back 0 in this table.
  void SetIntegrationMs(int32_t ms) override {
    Calls += "SetIntegrationMs(" + std::to_string(ms) + ");";
    IntegrationMs = ms;
  }
  // Tests set Status to steer the text of zone type 16384.
  std::string StatusText() override { return Status; }
  std::string NameText() override { return "TESTNAME"; }

  // Hook calls appended in order, each ending in a semicolon. It is empty while no hook ran.
  std::string Calls;
  std::string Status = "Data -1.0%";
  std::atomic<uint64_t> Deadline{0};
  std::atomic<int32_t> Locks{0};
};

// No own rows, texts or readable patterns. The tests show what this table does: ramps on item 1
// with values up to 30000, named "450 nm"; a settings write arms the apply 1000 ms ahead;
// ZoneUpdate(1) moves the deadline 2000 ms out; ZoneUpdate(0) makes it due at once.
const TZoneTableSpec kShared{
    {}, {}, {}, TRampSpec{Is(1), 30000.0, true},
    TApplySpec{&ArmsOnSettings, 1000, TUpdateRule::Deadline, 2000, true}};

TZoneKey Key(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk) {
  return {zt, zi, pg, pi, vk};
}
// Formats a key as "(zt,zi;pg,pi;vk)" for the traces of failing cases.
std::string Str(const TZoneKey& k) {
  return "(" + std::to_string(k.ZoneType) + "," + std::to_string(k.ZoneIndex) + ";" +
         std::to_string(k.ParamGroup) + "," + std::to_string(k.ParamItem) + ";" +
         std::to_string(k.ValueKind) + ")";
}

// ---- the shared table

struct WriteCase {
  // The key written and the expected result. After the write, readKey is read and compared with
  // readBack, and the hooks the write called are compared with calls.
  TZoneKey key;
  long double value;
  bool accepted;
  TZoneKey readKey;
  // When the write is refused, the read shows the default a new Recording holds, for example 0 for
  // the start wave (kind 2) or 1 for accumulations (3006).
  long double readBack;  // NoValue: the read answers NoValue
  const char* calls;
};

TEST(SharedTable, WritesCheckStoreAndReadBack) {
  const long double nv = NoValue;
  // Worked cases: 7.5 and 2.5 round to 8 and 2. 263 and -1 keep their low bytes, 7 and 255. Mode
  // 300 becomes 44, which is 300 − 256. The number 3e9 does not fit 32 bits, and 3e6 s is 3e9 ms,
  // so both are refused.
  const WriteCase cases[] = {
      // the working range: limits inclusive, items 0 and 1 write alike, reads answer item 0
      {Key(2, 0, 9, 0, 2), 100.0L, true, Key(2, 0, 9, 0, 2), 100.0L, ""},
      {Key(2, 0, 9, 0, 2), 10000.0L, true, Key(2, 0, 9, 0, 2), 10000.0L, ""},
      {Key(2, 0, 9, 0, 2), 99.999L, false, Key(2, 0, 9, 0, 2), 0.0L, ""},
      {Key(2, 0, 9, 0, 2), 10000.001L, false, Key(2, 0, 9, 0, 2), 0.0L, ""},
      {Key(2, 0, 9, 0, 2), kNaN, false, Key(2, 0, 9, 0, 2), 0.0L, ""},
      {Key(2, 0, 9, 1, 2), 500.0L, true, Key(2, 0, 9, 0, 2), 500.0L, ""},
      {Key(2, 0, 9, 1, 2), 500.0L, true, Key(2, 0, 9, 1, 2), nv, ""},
      {Key(2, 0, 9, 0, 15), 50.0L, false, Key(2, 0, 9, 0, 15), 0.0L, ""},
      {Key(2, 0, 9, 0, 15), 800.0L, true, Key(2, 0, 9, 0, 15), 800.0L, ""},
      {Key(2, 0, 9, 0, 4), 0.5L, true, Key(2, 0, 9, 0, 4), 0.5L, ""},
      {Key(2, 0, 9, 0, 4), 0.0L, false, Key(2, 0, 9, 0, 4), 0.0L, ""},
      {Key(2, 0, 9, 0, 4), kInf, false, Key(2, 0, 9, 0, 4), 0.0L, ""},
      // integers: rounded half to even, refused when they do not fit 32 bits
      {Key(2, 0, 9, 0, 1004), 7.5L, true, Key(2, 0, 9, 0, 1004), 8.0L, ""},
      {Key(2, 0, 9, 0, 1004), 2.5L, true, Key(2, 0, 9, 0, 1004), 2.0L, ""},
      {Key(2, 0, 9, 0, 1004), -1.0L, false, Key(2, 0, 9, 0, 1004), 0.0L, ""},
      {Key(2, 0, 9, 0, 1004), 3e9L, false, Key(2, 0, 9, 0, 1004), 0.0L, ""},
      {Key(2, 0, 9, 0, 3006), 3.0L, true, Key(2, 0, 9, 0, 3006), 3.0L, ""},
      {Key(2, 0, 9, 0, 3006), -2.0L, true, Key(2, 0, 9, 0, 3006), -2.0L, ""},
      {Key(2, 0, 9, 0, 3006), 1e10L, false, Key(2, 0, 9, 0, 3006), 1.0L, ""},
      {Key(2, 0, 9, 0, 3006), kNaN, false, Key(2, 0, 9, 0, 3006), 1.0L, ""},
      {Key(2, 0, 9, 0, 3008), -7.5L, true, Key(2, 0, 9, 0, 3008), -8.0L, ""},
      {Key(2, 0, 9, 0, 3009), 12.0L, true, Key(2, 0, 9, 0, 3009), 12.0L, ""},
      {Key(2, 0, 9, 0, 3013), -2147483648.0L, true, Key(2, 0, 9, 0, 3013), -2147483648.0L, ""},
      {Key(2, 0, 9, 0, 3013), 2147483648.0L, false, Key(2, 0, 9, 0, 3013), 0.0L, ""},
      // bytes keep the low 8 bits of the rounded value
      {Key(2, 0, 9, 0, 3014), 7.0L, true, Key(2, 0, 9, 0, 3014), 7.0L, ""},
      {Key(2, 0, 9, 0, 3014), 263.0L, true, Key(2, 0, 9, 0, 3014), 7.0L, ""},
      {Key(2, 0, 9, 0, 3014), -1.0L, true, Key(2, 0, 9, 0, 3014), 255.0L, ""},
      {Key(2, 0, 9, 0, 3000), 300.0L, true, Key(2, 0, 9, 0, 3000), 44.0L, ""},
      {Key(2, 0, 9, 0, 3000), kInf, false, Key(2, 0, 9, 0, 3000), 1.0L, ""},
      // Booleans: Value > 0
      {Key(2, 0, 9, 0, 3001), 0.5L, true, Key(2, 0, 9, 0, 3001), 1.0L, ""},
      {Key(2, 0, 9, 0, 3012), 0.1L, true, Key(2, 0, 9, 0, 3012), 1.0L, ""},
      {Key(2, 0, 9, 0, 3012), -3.0L, true, Key(2, 0, 9, 0, 3012), 0.0L, ""},
      {Key(-1, 7, 3, 4, 18), 1.0L, true, Key(-1, 0, 0, 0, 18), 1.0L, ""},
      // noise mode: 0 to 3, written but never read
      {Key(2, 0, 9, 0, 3023), 3.0L, true, Key(2, 0, 9, 0, 3023), nv, ""},
      {Key(2, 0, 9, 0, 3023), -0.4L, true, Key(2, 0, 9, 0, 3023), nv, ""},
      {Key(2, 0, 9, 0, 3023), 4.0L, false, Key(2, 0, 9, 0, 3023), nv, ""},
      // keys the table refuses
      {Key(2, 0, 9, 0, 3007), 1.0L, false, Key(2, 0, 9, 0, 3007), nv, ""},
      {Key(2, 0, 9, 0, 3020), 1.0L, false, Key(2, 0, 9, 0, 3020), nv, ""},
      {Key(-1, 0, 0, 0, 10), 1.0L, false, Key(-1, 0, 0, 0, 10), 0.0L, ""},
      {Key(2, 1, 9, 0, 2), 500.0L, false, Key(2, 1, 9, 0, 2), nv, ""},
      {Key(1, 0, 9, 0, 2), 500.0L, false, Key(2, 0, 9, 0, 2), 0.0L, ""},
      {Key(2, 0, 9, 2, 4), 1.0L, false, Key(2, 0, 9, 0, 4), 0.0L, ""},
      {Key(2, 0, 255, 2, 2), 1.0L, false, Key(2, 0, 255, 2, 2), 0.0L, ""},
      // the mode check of groups -1 and 0 stores nothing
      {Key(2, 0, -1, 5, 10), 2.0L, true, Key(2, 0, -1, 5, 10), 0.0L, ""},
      {Key(2, 0, 0, 0, 10), 0.0L, true, Key(2, 0, 0, 0, 10), nv, ""},
      {Key(2, 0, 0, 0, 10), 3.0L, false, Key(2, 0, -1, 0, 10), 0.0L, ""},
      {Key(2, 0, 1, 0, 10), 1.0L, false, Key(2, 0, 1, 0, 10), nv, ""},
      // the integration time in milliseconds and in seconds
      {Key(2, 0, 9, 1, 1001), 0.0L, true, Key(2, 0, 9, 0, 1001), 0.0L, "SetIntegrationMs(0);"},
      {Key(2, 0, 9, 0, 1001), 2.5e9L, false, Key(2, 0, 9, 0, 1001), 10.0L, ""},
      {Key(2, 0, 9, 2, 2), 0.25L, true, Key(2, 0, 9, 2, 2), 0.25L, "SetIntegrationMs(250);"},
      {Key(2, 0, 9, 2, 2), 0.25L, true, Key(2, 0, 9, 2, 3), 0.25L, "SetIntegrationMs(250);"},
      {Key(2, 0, 9, 2, 2), 3e6L, false, Key(2, 0, 9, 2, 2), 0.01L, ""},
      {Key(2, 0, 9, 2, 2), kNaN, false, Key(2, 0, 9, 2, 2), 0.01L, ""},
      // actions
      {Key(2, 0, 255, 0, 2), 0.0L, true, Key(2, 0, 255, 0, 3), 1.0L, "StopRun;"},
      {Key(2, 0, 255, 1, 2), 0.0L, true, Key(2, 0, 255, 1, 3), 2.0L, "AbortRun;StopRun;"},
      {Key(2, 0, 255, 0, 3), 0.0L, false, Key(2, 0, 255, 0, 2), 1.0L, ""},
      // run requests
      {Key(2, 0, 9, 0, 18), 0.0L, true, Key(2, 0, 9, 0, 18), 1.0L, "ApplySettings;StartRun;"},
      {Key(2, 0, 9, 1, 21), 1.0L, true, Key(2, 0, 9, 0, 21), 1.0L, "ApplySettings;StartRun;"},
      {Key(2, 0, 9, 0, 21), 0.4L, true, Key(2, 0, 9, 0, 21), 0.0L, "StopRun;"},
  };
  // Every case gets a new Recording, so no case sees the writes or hook calls of an earlier one.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(Str(c.key) + " := " + std::to_string(static_cast<double>(c.value)));
    Recording z(kShared);
    EXPECT_EQ(z.ZoneSet(c.key, c.value), c.accepted);
    const long double got = z.ZoneGet(c.readKey);
    // An expected NaN is matched with isnan, since NaN never compares equal. Any other value must
    // match within 1e-12.
    if (std::isnan(static_cast<double>(c.readBack)))
      EXPECT_TRUE(std::isnan(static_cast<double>(got)));
    else
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.readBack), 1e-12)
          << "read " << Str(c.readKey);
    EXPECT_EQ(z.Calls, c.calls);
  }
}

// A kind 8 write is accepted in both groups -1 and 0, but a run starts only when idle and when the
// low byte of the rounded value, read as signed, is above 1. The values 258 and 127 start a run.
// The values 256 (byte 0), 1, 255 (-1) and 130 (-126) do not.
TEST(SharedTable, RunRequestsOfValueKind8StartOnlyOnALowByteAbove1WhileIdle) {
  struct Case {
    long double value;
    bool runningBefore;
    bool starts;
  } cases[] = {
      {2.0L, false, true},   {258.0L, false, true},  {127.0L, false, true},
      {256.0L, false, false}, {1.0L, false, false},  {255.0L, false, false},  // -1 as a byte
      {130.0L, false, false},                                                // -126 as a byte
      {2.0L, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<double>(c.value)) +
                 (c.runningBefore ? " while running" : " while idle"));
    for (int32_t group : {-1, 0}) {
      Recording z(kShared);
      // Continuous and mode 8 are set beforehand so the test shows what the write changes. A start
      // sets Continuous and returns the mode to 1. A write that does not start clears Continuous,
      // keeps mode 8 and calls no hook.
      z.Running = c.runningBefore;
      z.Continuous = true;
      z.AcqMode = 8;
      EXPECT_TRUE(z.ZoneSet(Key(2, 0, group, 3, 8), c.value));
      EXPECT_EQ(z.Calls, c.starts ? "StartRun;" : "");
      EXPECT_EQ(z.Running.load(), c.starts);
      EXPECT_EQ(z.Continuous.load(), c.starts);
      EXPECT_EQ(z.AcqMode.load(), c.starts ? 1 : 8);
      // only group -1 reads the state
      EXPECT_EQ(static_cast<double>(z.ZoneGet(Key(2, 0, -1, 0, 8))), c.starts ? 2.0 : 1.0);
      EXPECT_EQ(z.ZoneGet(Key(2, 0, 0, 0, 8)), NoValue);
    }
  }
  Recording z(kShared);
  // A NaN run request is refused before any hook is reached.
  EXPECT_FALSE(z.ZoneSet(Key(2, 0, -1, 0, 8), kNaN));
  EXPECT_EQ(z.Calls, "");
}

// A kind 21 start sets Continuous and RunFlag either way. Noise mode 2 survives only when
// ZoneFlag18 is set; otherwise the write resets it to 0.
TEST(SharedTable, ValueKind21ClearsNoiseModeUnlessFlag18IsSet) {
  for (bool flag18 : {false, true}) {
    Recording z(kShared);
    z.NoiseMode = 2;
    z.ZoneFlag18 = flag18;
    EXPECT_TRUE(z.ZoneSet(Key(2, 0, 9, 0, 21), 1.0L));
    EXPECT_EQ(z.NoiseMode.load(), flag18 ? 2 : 0);
    EXPECT_TRUE(z.Continuous.load());
    EXPECT_TRUE(z.RunFlag.load());
  }
}

// Kind 14 reads RunElapsedMs and kind 6 the virtual channel count (3). Kinds 0 and 1 read MinWave
// and MaxWave. The integration time reads 0.01 s through item 2. Zone index 1 and zone types 4, 6
// and 16384 answer NoValue to these value reads.
TEST(SharedTable, ReadsOfFixedValuesAndInstrumentFields) {
  Recording z(kShared);
  z.RunElapsedMs = 12345;
  z.VChanCount = 3;
  const long double nv = NoValue;
  const struct {
    TZoneKey key;
    long double value;
  } cases[] = {
      {Key(-1, 9, 8, 7, 9), 1.0L},          {Key(-1, 0, 0, 0, 14), 12345.0L},
      {Key(-1, 0, 0, 0, 10), 0.0L},         {Key(-1, 0, 0, 0, 2), nv},
      {Key(2, 0, -1, 0, 10), 0.0L},         {Key(2, 0, 0, 0, 10), nv},
      {Key(2, 0, 0, 0, 1), nv},             {Key(2, 0, 0, 0, 3), nv},
      {Key(2, 0, 255, 0, 2), 1.0L},         {Key(2, 0, 255, 1, 2), 1.0L},
      {Key(2, 0, 255, 2, 2), 0.0L},         {Key(2, 0, 255, -5, 2), 0.0L},
      {Key(2, 0, 255, 0, 3), 1.0L},         {Key(2, 0, 255, 1, 3), 2.0L},
      {Key(2, 0, 255, 2, 3), nv},           {Key(2, 0, 9, 0, 0), 100.0L},
      {Key(2, 0, 9, 0, 1), 10000.0L},       {Key(2, 0, 9, 0, 3), 0.0L},
      {Key(2, 0, 9, 0, 6), 3.0L},           {Key(2, 0, 9, 0, 10), 0.0L},
      {Key(2, 0, 9, 0, 16), 8.0L},          {Key(2, 0, 9, 0, 18), 1.0L},
      {Key(2, 0, 9, 0, 1013), 0.0L},        {Key(2, 0, 9, 0, 3004), 0.0L},
      {Key(2, 0, 9, 0, 3005), 3693.0L},     {Key(2, 0, 9, 0, 3021), 12.0L},
      {Key(2, 0, 9, 0, 5), nv},             {Key(2, 0, 9, 1, 0), nv},
      {Key(2, 0, 9, 2, 0), 0.0L},           {Key(2, 0, 9, 2, 1), 100000.0L},
      {Key(2, 0, 9, 2, 2), 0.01L},          {Key(2, 0, 9, 2, 4), nv},
      {Key(2, 0, 9, 3, 2), nv},             {Key(16384, 0, 0, 0, 2), nv},
      {Key(4, 0, 9, 0, 2), nv},             {Key(2, 1, 9, 0, 0), nv},
      {Key(6, 0, 9, 0, 0), nv},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(static_cast<double>(z.ZoneGet(c.key)), static_cast<double>(c.value), 1e-12)
        << Str(c.key);
}

// Most rows follow the reads: a key that reads a value is readable, and one that answers NoValue
// is not. Value kind 3 is never writable, even where it reads. Action items such as 7 read 0 and
// are writable.
TEST(SharedTable, ChecksFollowTheReadsAndRefuseWritesOfTheCurrentValue) {
  Recording z(kShared);
  const struct {
    TZoneKey key;
    bool read, write;
  } cases[] = {
      {Key(2, 0, 9, 0, 2), true, true},       {Key(2, 0, 9, 0, 3), true, false},
      {Key(2, 0, 9, 0, 3023), false, false},  // written, yet reported as not writable
      {Key(2, 0, 9, 1, 2), false, false},     {Key(2, 0, 255, 1, 3), true, false},
      {Key(2, 0, 255, 7, 2), true, true},     {Key(4, 0, 9, 0, 2), false, false},
      {Key(-1, 0, 0, 0, 18), true, true},     {Key(16384, 0, 0, 0, 2), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(z.ZoneCheckRead(c.key), c.read) << Str(c.key);
    EXPECT_EQ(z.ZoneCheckWrite(c.key), c.write) << Str(c.key);
  }
  // A NaN read is a value.
  z.StartWave = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(z.ZoneCheckRead(Key(2, 0, 9, 0, 2)));
}

// Object names come from SetObjectName by item; an empty or unset name answers false. A status
// text is given only for zone index 0 and only when Status is not empty.
TEST(SharedTable, TextsNameObjectsAndStatus) {
  Recording z(kShared);
  z.SetObjectName(0, "Sample");
  z.SetObjectName(3, "Blank");
  const struct {
    TZoneKey key;
    const char* status;
    bool result;
    const char* text;
  } cases[] = {
      {Key(2, 0, -1, 5, 0), "", true, "TESTNAME"},
      {Key(2, 0, 7, 0, 0), "", true, "Sample"},
      {Key(2, 0, 7, 3, 0), "", true, "Blank"},
      {Key(2, 0, 7, 2, 0), "", false, ""},  // an empty object name
      {Key(2, 0, 7, 4, 0), "", false, ""},
      {Key(16384, 0, 3, 3, 0), "Data -1.0%", true, "Data -1.0%"},
      {Key(16384, 0, 0, 0, 0), "", false, ""},
      {Key(16384, 1, 0, 0, 0), "Data -1.0%", false, ""},
      {Key(2, 0, 255, 0, 0), "", false, ""},  // no action captions
      {Key(2, 1, -1, 0, 0), "", false, ""},
      {Key(1, 0, -1, 0, 0), "", false, ""},
      {Key(4, 0, -1, 0, 0), "", false, ""},
  };
  for (const auto& c : cases) {
    z.Status = c.status;
    // Each case starts with "left over", so the expected empty texts show that a refused request
    // empties the text.
    std::string text = "left over";
    EXPECT_EQ(z.ZoneText(c.key, text), c.result) << Str(c.key);
    EXPECT_EQ(text, c.text) << Str(c.key);
  }
}

// A ramp write of one double on group 9, value kind 0. A size of 8 is the byte size of a double; 7
// is too small.
bool SetRamp(TDetectorZones& z, int32_t item, int32_t index, double v, int32_t size = 8) {
  return z.ZoneSetRamp(Key(2, 0, 9, item, 0), index, size, &v);
}
// The clearing form: item 1 with no data and no size. The index then sets the count, as shown
// below.
bool Clear(TDetectorZones& z, int32_t index) {
  return z.ZoneSetRamp(Key(2, 0, 9, 1, 0), index, 0, nullptr);
}

TEST(SharedTable, RampsDefineNameAndClearVirtualChannels) {
  Recording z(kShared);
  // Defining index 3 raises the count to 4, the index plus one. The pixel is the wave value
  // rounded, on sensor 0.
  EXPECT_TRUE(SetRamp(z, 1, 3, 450.0));
  EXPECT_EQ(z.VChanCount.load(), 4);
  TDetectorZones::TVirtualChannel c = z.VirtualChannel(3);
  EXPECT_EQ(c.Name, "450 nm");
  EXPECT_EQ(c.Pixel, 450);
  EXPECT_EQ(c.Sensor, 0);
  EXPECT_TRUE(SetRamp(z, 1, 1, 200.5));
  EXPECT_EQ(z.VirtualChannel(1).Pixel, 200);  // half to even
  EXPECT_EQ(z.VirtualChannel(1).Name, "200.5 nm");
  // A lower index leaves the count where it is.
  EXPECT_EQ(z.VChanCount.load(), 4);

  // Refused: the wrong item, too small a buffer, an index beyond 7, values outside 0 to 30000.
  const struct {
    int32_t item, index;
    double v;
    int32_t size;
  } refused[] = {{0, 0, 450.0, 8},  {2, 0, 450.0, 8},   {1, 0, 450.0, 7}, {1, 8, 450.0, 8},
                 {1, 9, 450.0, 8},  {1, 0, 30000.5, 8}, {1, 0, -0.1, 8},
                 {1, 0, std::nan(""), 8}};
  for (const auto& r : refused)
    EXPECT_FALSE(SetRamp(z, r.item, r.index, r.v, r.size)) << r.item << " " << r.index;
  // The upper wave limit is inclusive: 30000.0 is accepted, and index 7 raises the count to 8.
  EXPECT_TRUE(SetRamp(z, 1, 7, 30000.0));
  EXPECT_EQ(z.VChanCount.load(), 8);

  // Reading back: items 0 and 1, Size becomes 8.
  double out = 0;
  int32_t size = 64;
  // Items 0 and 1 both read ramps, although only item 1 accepts writes. A successful read sets the
  // size to 8.
  EXPECT_TRUE(z.ZoneGetRamp(Key(2, 0, 9, 0, 0), 3, &size, &out));
  EXPECT_EQ(out, 450.0);
  EXPECT_EQ(size, 8);
  size = 7;
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 1, 0), 3, &size, &out));
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 1, 0), 3, nullptr, &out));
  size = 8;
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 1, 0), 3, &size, nullptr));
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 1, 0), -1, &size, &out));
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 2, 0), 0, &size, &out));  // the driver's hook
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 12, 0, 0), 0, &size, &out));

  // The clearing form: a count up to 8, the channels from the count to 7 cleared.
  EXPECT_TRUE(Clear(z, -2));
  EXPECT_EQ(z.VChanCount.load(), 2);
  for (int i = 2; i < 8; ++i) {
    EXPECT_EQ(z.VirtualChannel(i).Wave, 0.0) << i;
    EXPECT_EQ(z.VirtualChannel(i).Name, "") << i;
  }
  EXPECT_EQ(z.VirtualChannel(1).Wave, 200.5);
  // Index 3 has been cleared, so its read is refused.
  EXPECT_FALSE(z.ZoneGetRamp(Key(2, 0, 9, 1, 0), 3, &size, &out));
  // Index 9 with data is refused; -9 and the most negative index are refused but still clear.
  EXPECT_TRUE(SetRamp(z, 1, 5, 600.0));
  EXPECT_EQ(z.VChanCount.load(), 6);
  z.VChanCount = 2;  // a count below a defined channel: the clearing starts at the count
  EXPECT_FALSE(Clear(z, -9));
  EXPECT_EQ(z.VChanCount.load(), 2);
  EXPECT_EQ(z.VirtualChannel(5).Wave, 0.0);
  EXPECT_FALSE(Clear(z, INT32_MIN));
  EXPECT_EQ(z.VChanCount.load(), 2);
  // A positive index without data sets the count; index 0 removes every channel.
  EXPECT_TRUE(z.ZoneSetRamp(Key(2, 0, 9, 1, 0), 0, 8, nullptr));
  EXPECT_EQ(z.VChanCount.load(), 0);
  EXPECT_EQ(z.VirtualChannel(0).Wave, 0.0);
  // A value 0 defines the channel without raising the count.
  EXPECT_TRUE(SetRamp(z, 1, 4, 0.0));
  EXPECT_EQ(z.VChanCount.load(), 0);
}

// VirtualTargets fills one entry per channel up to the count, here 3. Channel 1 was never defined
// and gets pixel 0, and 0.4 rounds to pixel 0.
TEST(SharedTable, VirtualTargetsGiveSensorAndPixelOfTheDefinedChannels) {
  Recording z(kShared);
  EXPECT_TRUE(SetRamp(z, 1, 0, 200.0));
  EXPECT_TRUE(SetRamp(z, 1, 2, 0.4));
  TDetectorZones::TChannelTarget t[VirtualChannelCount];
  ASSERT_EQ(z.VirtualTargets(t), 3);
  EXPECT_EQ(t[0].Pixel, 200);
  EXPECT_EQ(t[1].Pixel, 0);
  EXPECT_EQ(t[2].Pixel, 0);
}

// Only settings writes arm the apply: the start wave, accumulations through item 1, and noise
// mode. Run requests, the integration time in seconds, refused writes, instrument keys, kind 8 and
// actions leave it unarmed.
TEST(SharedTable, SettingsWritesArmTheApplyForOneSecond) {
  FakeClock clock;
  Recording z(kShared);
  const struct {
    TZoneKey key;
    long double value;
    bool arms;
  } cases[] = {
      {Key(2, 0, 9, 0, 2), 500.0L, true},    {Key(2, 0, 9, 1, 3006), 2.0L, true},
      {Key(2, 0, 9, 0, 3023), 1.0L, true},   {Key(2, 0, 9, 0, 18), 0.0L, false},
      {Key(2, 0, 9, 0, 21), 0.0L, false},    {Key(2, 0, 9, 2, 2), 0.5L, false},
      {Key(2, 0, 9, 0, 2), 50.0L, false},  // refused
      {Key(-1, 0, 0, 0, 18), 1.0L, false},   {Key(2, 0, -1, 0, 8), 1.0L, false},
      {Key(2, 0, 255, 0, 2), 0.0L, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Str(c.key));
    z.ApplyPending = false;
    z.Deadline = 0;
    z.ZoneSet(c.key, c.value);
    EXPECT_EQ(z.ApplyPending.load(), c.arms);
    if (c.arms) {
      // The deadline is measured from the moment of the write: now plus 1000 ms.
      EXPECT_EQ(z.Deadline.load(), FakeClock::Now() + 1000);
    }
  }

  z.ApplyPending = false;
  ASSERT_TRUE(z.ZoneSet(Key(2, 0, 9, 0, 4), 1.0L));
  // The apply becomes due only after the deadline has passed: at exactly 1000 ms it is not, at
  // 1001 ms it is. A positive lock count holds it back. Taking it clears ApplyPending, so a second
  // call returns false.
  FakeClock::Advance(1000);
  EXPECT_FALSE(z.TakeDueApply());  // not yet past the deadline
  FakeClock::Advance(1);
  z.Locks = 1;
  EXPECT_FALSE(z.TakeDueApply());  // an update lock holds it
  z.Locks = 0;
  EXPECT_TRUE(z.TakeDueApply());
  EXPECT_FALSE(z.ApplyPending.load());
  EXPECT_FALSE(z.TakeDueApply());  // once
}

TEST(SharedTable, UpdateMovesTheDeadlineAndMode0AppliesAtOnce) {
  FakeClock clock;
  Recording z(kShared);
  ASSERT_TRUE(z.ZoneSet(Key(2, 0, 9, 0, 4), 1.0L));
  // Mode 1 moves the deadline to 2000 ms from the call, so the apply is not due 1500 ms later.
  EXPECT_TRUE(z.ZoneUpdate(1));
  EXPECT_EQ(z.Deadline.load(), FakeClock::Now() + 2000);
  FakeClock::Advance(1500);
  EXPECT_FALSE(z.TakeDueApply());
  EXPECT_TRUE(z.ZoneUpdate(7));  // any other mode: nothing
  EXPECT_FALSE(z.TakeDueApply());
  // Mode 0 sets the deadline to 0, and the pending apply is taken at once.
  EXPECT_TRUE(z.ZoneUpdate(0));
  EXPECT_EQ(z.Deadline.load(), 0u);
  EXPECT_EQ(z.Locks.load(), 0);  // the lock count is never touched
  EXPECT_TRUE(z.TakeDueApply());
}

// ---- a made-up second table: its own rows in front of the shared ones

class Other : public Recording {
 public:
  using Recording::Recording;
  // Holds what the own kind 1016 row writes, so the same key reads it back.
  std::atomic<double> Param1016{0};
};

// The static_cast is valid only for an Other object. The rows below that call it serve only
// kOther, which only Other instances use.
Other& Self(TDetectorZones& z) { return static_cast<Other&>(z); }

// These rows are looked at before the shared ones, and the first match wins. Keys they do not
// match, such as kind 15 or run requests, fall through to the shared rows.
constexpr TZoneRow kOtherRows[] = {
    Accepted({Is(ztDetector), Not(0), Any, Any, Any}),  // other detector zones: no effect
    WriteRow(Instrument(Is(10)), [](TDetectorZones& z, const TZoneKey&, long double v) {
      // The comma expression stores v > 0 in ZoneFlag10 and then returns true, which accepts the
      // write.
      return z.ZoneFlag10 = v > 0, true;
    }),
    Accepted(Settings(In(0, 1), Is(3007))),
    Row(Settings(In(0, 1), Is(3023)),
        [](TDetectorZones& z, const TZoneKey&, long double v) {
          // Rounded is empty for NaN, infinity or a value beyond 64 bits. Only 0 to 3 are stored,
          // and 7 is accepted while the mode stays 0.
          std::optional<int64_t> r = Rounded(v);
          if (r && *r >= 0 && *r <= 3) z.NoiseMode = static_cast<uint8_t>(*r);
          return true;  // any other value: accepted, unchanged
        },
        [](TDetectorZones& z, const TZoneKey&) -> long double { return z.NoiseMode.load(); }),
    Row(Settings(In(0, 1), Is(1016)),
        [](TDetectorZones& z, const TZoneKey&, long double v) {
          Self(z).Param1016 = static_cast<double>(v);
          return true;
        },
        [](TDetectorZones& z, const TZoneKey&) -> long double { return Self(z).Param1016.load(); }),
    // item 1 reads like item 0
    ReadRow(Settings(Is(1), Any),
            [](TDetectorZones& z, const TZoneKey& k) {
              // The item-1 read goes back through ZoneGet with item 0. It therefore answers
              // whatever the item-0 row answers, own or shared, for example 0.5 for kind 4.
              return z.ZoneGet({k.ZoneType, k.ZoneIndex, k.ParamGroup, 0, k.ValueKind});
            }),
    ReadRow(Settings(Is(2), Is(vkMax)), [](TDetectorZones&, const TZoneKey&) -> long double {
      return 1000.0L;
    }),
    ReadsNoValue(Settings(Is(0), Is(3021))),
    // the actions: stop and reset as shared, every other action key accepted
    WriteRow(Detector(Is(pgActions), Is(0), Is(vkSet)),
             [](TDetectorZones& z, const TZoneKey&, long double) { return z.StopRun(), true; }),
    WriteRow(Detector(Is(pgActions), Is(1), Is(vkSet)),
             [](TDetectorZones& z, const TZoneKey&, long double) { return z.AbortRun(), true; }),
    Accepted(Detector(Is(pgActions), Any, Any)),
};

// Sets the text and returns true.
bool Caption(std::string& text, const char* s) {
  text = s;
  return true;
}
// Captions for actions 0 and 1. The objects row has no function, so object names answer false with
// an empty text in this table, even after SetObjectName. Group -1 still reaches the shared name
// text.
constexpr TTextRow kOtherTexts[] = {
    {Detector(Is(pgActions), Is(0), Any),
     [](TDetectorZones&, const TZoneKey&, std::string& t) { return Caption(t, "Stop"); }},
    {Detector(Is(pgActions), Is(1), Any),
     [](TDetectorZones&, const TZoneKey&, std::string& t) { return Caption(t, "-"); }},
    {Detector(Is(pgObjects), Any, Any), nullptr},  // no object texts
};

// Keys matching these patterns pass ZoneCheckRead and ZoneCheckWrite even when no row reads them.
// Value kind 3 still fails the write check.
constexpr TKeyPattern kOtherReadable[] = {
    {Is(4), Any, Any, Any, Any},
    Settings(Any, Any),
};

// Ramps on items 0 and 1 up to 1000, with no names. Every accepted write arms the apply 3000 ms
// ahead. ZoneUpdate(1) sets the deadline to 1000 ms from the call, and ZoneUpdate(0) leaves it as
// it is.
const TZoneTableSpec kOther{kOtherRows, kOtherTexts, kOtherReadable,
                            TRampSpec{In(0, 1), 1000.0, false},
                            TApplySpec{&ArmsOnEveryWrite, 3000, TUpdateRule::Deadline, 1000, false}};

TEST(OtherTable, OwnRowsWinOverTheSharedOnes) {
  const long double nv = NoValue;
  // The noise mode write of 7 is accepted unchanged, while 2 through item 1 is stored. A write to
  // zone index 3 is taken by the first own row and leaves zone 0 at 0. The actions keep the shared
  // hooks and kind 3 reads, and every other action key is accepted.
  const WriteCase cases[] = {
      {Key(2, 0, 9, 0, 3023), 7.0L, true, Key(2, 0, 9, 0, 3023), 0.0L, ""},
      {Key(2, 0, 9, 1, 3023), 2.0L, true, Key(2, 0, 9, 0, 3023), 2.0L, ""},
      {Key(2, 0, 9, 0, 3007), 5.0L, true, Key(2, 0, 9, 0, 3007), nv, ""},
      {Key(2, 3, 9, 0, 2), 500.0L, true, Key(2, 0, 9, 0, 2), 0.0L, ""},
      {Key(2, 3, 9, 0, 2), 500.0L, true, Key(2, 3, 9, 0, 2), nv, ""},
      {Key(2, 0, 9, 0, 1016), 3.0L, true, Key(2, 0, 9, 0, 1016), 3.0L, ""},
      {Key(2, 0, 9, 0, 4), 0.5L, true, Key(2, 0, 9, 1, 4), 0.5L, ""},  // item 1 reads item 0
      {Key(-1, 0, 0, 0, 10), 1.0L, true, Key(-1, 0, 0, 0, 10), 1.0L, ""},
      {Key(2, 0, 255, 0, 2), 0.0L, true, Key(2, 0, 255, 0, 3), 1.0L, "StopRun;"},
      {Key(2, 0, 255, 1, 2), 0.0L, true, Key(2, 0, 255, 1, 2), 1.0L, "AbortRun;StopRun;"},
      {Key(2, 0, 255, 2, 2), 0.0L, true, Key(2, 0, 255, 2, 2), 0.0L, ""},
      {Key(2, 0, 255, 0, 9), 0.0L, true, Key(2, 0, 255, 0, 9), nv, ""},
      // what the own rows leave alone stays shared
      {Key(2, 0, 9, 0, 15), 50.0L, false, Key(2, 0, 9, 0, 15), 0.0L, ""},
      {Key(2, 0, 9, 1, 18), 0.0L, true, Key(2, 0, 9, 1, 18), 1.0L, "ApplySettings;StartRun;"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(Str(c.key));
    FakeClock clock;
    Other z(kOther);
    EXPECT_EQ(z.ZoneSet(c.key, c.value), c.accepted);
    EXPECT_EQ(static_cast<double>(z.ZoneGet(c.readKey)), static_cast<double>(c.readBack))
        << Str(c.readKey);
    EXPECT_EQ(z.Calls, c.calls);
  }
  Other z(kOther);
  EXPECT_EQ(z.ZoneGet(Key(2, 0, 9, 2, 1)), 1000.0L);     // an own read row
  EXPECT_EQ(z.ZoneGet(Key(2, 0, 9, 2, 0)), 0.0L);        // the shared one behind it
  EXPECT_EQ(z.ZoneGet(Key(2, 0, 9, 0, 3021)), NoValue);  // taken away
}

TEST(OtherTable, AlwaysReadablePatternsWidenBothChecksButNotValueKind3Writes) {
  Other z(kOther);
  // The pattern makes the check say readable even though the read itself answers NoValue. The
  // shared table, which has no patterns, refuses both.
  EXPECT_EQ(z.ZoneGet(Key(2, 0, 9, 5, 0)), NoValue);
  EXPECT_TRUE(z.ZoneCheckRead(Key(2, 0, 9, 5, 0)));
  EXPECT_TRUE(z.ZoneCheckWrite(Key(2, 0, 9, 5, 0)));
  EXPECT_FALSE(z.ZoneCheckWrite(Key(2, 0, 9, 5, 3)));
  EXPECT_TRUE(z.ZoneCheckRead(Key(4, 7, 1, 1, 1)));
  // Group 8 matches none of the patterns, because Settings covers only its own group.
  EXPECT_FALSE(z.ZoneCheckRead(Key(2, 0, 8, 0, 0)));
  Recording shared(kShared);
  EXPECT_FALSE(shared.ZoneCheckRead(Key(2, 0, 9, 5, 0)));
  EXPECT_FALSE(shared.ZoneCheckRead(Key(4, 7, 1, 1, 1)));
}

TEST(OtherTable, EveryAcceptedWriteArmsThreeSecondsAndUpdateMode1ShortensIt) {
  FakeClock clock;
  Other z(kOther);
  const struct {
    TZoneKey key;
    long double value;
    bool arms;
  } cases[] = {
      {Key(-1, 0, 0, 0, 18), 1.0L, true}, {Key(2, 0, 255, 2, 2), 0.0L, true},
      {Key(2, 0, 9, 0, 21), 0.0L, true},  {Key(2, 5, 1, 1, 1), 0.0L, true},
      {Key(2, 0, 9, 0, 15), 50.0L, false}, {Key(3, 0, 9, 0, 2), 500.0L, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Str(c.key));
    z.ApplyPending = false;
    z.ZoneSet(c.key, c.value);
    EXPECT_EQ(z.ApplyPending.load(), c.arms);
    if (c.arms) {
      EXPECT_EQ(z.Deadline.load(), FakeClock::Now() + 3000);
    }
  }
  ASSERT_TRUE(z.ZoneSet(Key(-1, 0, 0, 0, 18), 0.0L));
  // As with the shared table, the apply is due only after the deadline: 2999 ms is too early, 3001
  // ms is due.
  FakeClock::Advance(2999);
  EXPECT_FALSE(z.TakeDueApply());
  FakeClock::Advance(2);
  EXPECT_TRUE(z.TakeDueApply());

  // Mode 1: the deadline becomes 1000 ms after the call, also when that is earlier.
  ASSERT_TRUE(z.ZoneSet(Key(2, 0, 9, 0, 4), 2.0L));
  FakeClock::Advance(100);
  EXPECT_TRUE(z.ZoneUpdate(1));
  FakeClock::Advance(1001);
  EXPECT_TRUE(z.TakeDueApply());
  // Mode 0 leaves a pending apply at its time.
  ASSERT_TRUE(z.ZoneSet(Key(2, 0, 9, 0, 4), 2.0L));
  const uint64_t due = z.Deadline.load();
  EXPECT_TRUE(z.ZoneUpdate(0));
  // The deadline is unchanged, and it is still 3000 ms away, so nothing is due yet.
  EXPECT_EQ(z.Deadline.load(), due);
  EXPECT_FALSE(z.TakeDueApply());
}

TEST(OtherTable, OwnTextsRampRangeAndUnnamedChannels) {
  Other z(kOther);
  z.SetObjectName(0, "Sample");
  std::string text;
  EXPECT_TRUE(z.ZoneText(Key(2, 0, 255, 0, 0), text));
  EXPECT_EQ(text, "Stop");
  EXPECT_TRUE(z.ZoneText(Key(2, 0, 255, 1, 0), text));
  EXPECT_EQ(text, "-");
  EXPECT_FALSE(z.ZoneText(Key(2, 0, 255, 2, 0), text));
  EXPECT_FALSE(z.ZoneText(Key(2, 0, 7, 0, 0), text));  // own row: no object texts
  EXPECT_EQ(text, "");
  EXPECT_TRUE(z.ZoneText(Key(2, 0, -1, 0, 0), text));  // shared
  EXPECT_EQ(text, "TESTNAME");

  // The count and channel 0 are set directly, without the ramp check.
  z.SetVirtualCount(1);
  z.SetVirtualChannel(0, 200.0);
  // 1500 is above this table's limit of 1000; 1000 itself is accepted. Item 0 writes ramps here,
  // and writing index 0 keeps the count at 1.
  EXPECT_FALSE(SetRamp(z, 0, 0, 1500.0));
  EXPECT_TRUE(SetRamp(z, 0, 0, 450.0));
  EXPECT_EQ(z.VChanCount.load(), 1);
  EXPECT_TRUE(SetRamp(z, 1, 1, 1000.0));
  EXPECT_EQ(z.VChanCount.load(), 2);
  EXPECT_FALSE(SetRamp(z, 2, 0, 10.0));
  // With this ramp spec, a defined channel gets neither a name nor a pixel: 450.0 leaves the name
  // empty and the pixel at 0.
  const TDetectorZones::TVirtualChannel c = z.VirtualChannel(0);
  EXPECT_EQ(c.Wave, 450.0);
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Pixel, 0);
}

TEST(ValueHelpers, RefuseWhatDoesNotFitAndKeepLowBits) {
  // Ties round to even in both directions: 2.5 becomes 2, -2.5 becomes -2, 3.5 becomes 4. NaN,
  // both infinities and 1e19, which exceeds int64, give no value.
  EXPECT_EQ(Rounded(2.5L), 2);
  EXPECT_EQ(Rounded(-2.5L), -2);
  EXPECT_EQ(Rounded(3.5L), 4);
  EXPECT_FALSE(Rounded(kNaN));
  EXPECT_FALSE(Rounded(kInf));
  EXPECT_FALSE(Rounded(-kInf));
  EXPECT_FALSE(Rounded(1e19L));
  EXPECT_EQ(Rounded32(2147483647.4L), INT32_MAX);
  // 2147483647.5 rounds to the even 2^31, one past INT32_MAX, so it is refused. -2147483648.5
  // rounds to the even -2^31, so INT32_MIN is accepted.
  EXPECT_FALSE(Rounded32(2147483647.5L));  // rounds to 2^31
  EXPECT_EQ(Rounded32(-2147483648.5L), INT32_MIN);
  // Low8 keeps the low byte of the rounded value: 258 gives 2, and -1 gives 255. A value as large
  // as 1e12 + 3 keeps its own low byte; NaN gives none.
  EXPECT_EQ(Low8(258.0L), 2);
  EXPECT_EQ(Low8(-1.0L), 255);
  EXPECT_EQ(Low8(1e12L + 3), static_cast<uint8_t>((1000000000000LL + 3) & 0xFF));
  EXPECT_FALSE(Low8(kNaN));
}

}  // namespace
