// The monochromator base's zone map, tables, free values and status text, on a test driver that
// records the operations the zone map calls (no device).
#include "comm/anycommc2005.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using vt::Format;

// Each device operation appends its name and arguments to calls, so a test can compare the exact
// sequence of operations a zone write triggers. GetWavelength gives fixed answers (555 for kind 0,
// 600 for kind 1, -1 otherwise) so that read-backs have known values.
class TTestMC : public vt::TCommMC {
 public:
  long double GetWavelength(int32_t kind) override {
    return kind == 0 ? 555.0L : kind == 1 ? 600.0L : -1.0L;
  }
  void SetWavelength(int32_t kind, long double v) override {
    // With %g, whole numbers print without a fraction, so a go-to of 500 is recorded as
    // "SetWavelength 1 500".
    calls.push_back(Format("SetWavelength %d %g", {kind, v}));
  }
  void Run(double v) override { calls.push_back(Format("Run %g", {v})); }
  void Calibrate() override { calls.push_back("Calibrate"); }
  void Stop() override { calls.push_back("Stop"); }
  void Reset() override { calls.push_back("Reset"); }
  void SendConfiguration() override { calls.push_back("SendConfiguration"); }
  void WriteRegister(int32_t index, double v) override {
    calls.push_back(Format("WriteRegister %d %g", {index, v}));
  }

  // AfterCreate sets the presets the first test checks, such as TableCount 2 and Value2 30.
  void Presets() { AfterCreate(); }
  void SetDetectState(uint8_t s) { DetectState = s; }
  void SetComName(const std::string& name) { ComName = name; }
  // The callback and its context are stored together; FreeValuesNotifyOnChange passes a null
  // context because Record ignores it.
  void SetNotify(vt::TNotify proc, void* ctx) {
    NotifyProc = proc;
    Context = ctx;
  }

  std::vector<std::string> calls;
};

// NaN and infinity reach the checks that refuse non-finite values, both in the limit cases and in
// the rounding guard.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

class CommMC : public ::testing::Test {
 protected:
  void SetUp() override { mc.Presets(); }
  // Every read goes through zone 6. ReadsOutsideTheMainGroup shows that zone 5, or zone index 1,
  // reads NoValue.
  long double Get(int32_t group, int32_t item, int32_t kind, int32_t zoneIndex = 0) {
    return mc.GetZoneValue(6, zoneIndex, group, item, kind);
  }
  TTestMC mc;
};

TEST_F(CommMC, PresetsAfterCreation) {
  EXPECT_EQ(Get(0, 0, 2008), 2.0L);   // TableCount
  EXPECT_EQ(Get(0, 0, 2004), 30.0L);  // Value2
  EXPECT_EQ(mc.Value1(), 0.0L);
  EXPECT_EQ(mc.Value3(), 0.0L);
  EXPECT_EQ(Get(-1, 0, 1013), 0.0L);
}

// The cases run in order on one object, and later cases rely on earlier ones. For example, the
// limit of 900 written to group -1 is still 900 when the next case reads kind 1 back. Kind 24
// writes register -3 with 3.25 only because kinds 2003 and 2011 set those values just before.
TEST_F(CommMC, WritesCallsAndReadBack) {
  struct Case {
    int32_t group, item, kind;
    long double v;
    bool result;
    const char* call;  // the operation called, "" for none
    int32_t readKind;  // -1: no read-back
    long double read;
  };
  // The register index rounds half to even: 7.5 becomes 8 and 2.5 becomes 2. 4294967301 is 2^32 +
  // 5, so keeping the low 32 bits leaves 5.
  const Case cases[] = {
      // Limits: only positive values.
      {0, 0, 0, 0.0L, false, "", 0, 0.0L},
      {0, 0, 0, -5.0L, false, "", 0, 0.0L},
      {0, 0, 0, kNaN, false, "", 0, 0.0L},
      {0, 0, 0, 0.5L, true, "", 0, 0.5L},
      {-1, 7, 1, 900.0L, true, "", 1, 900.0L},
      {0, 0, 1, -1.0L, false, "", 1, 900.0L},
      // Go-to, run.
      {0, 0, 2, 500.0L, true, "SetWavelength 1 500", 2, 600.0L},
      {0, 0, 3, 500.0L, false, "", 3, 555.0L},
      {0, 0, 10, -2.5L, true, "Run -2.5", -1, 0},
      {0, 0, 10, 0.0L, true, "Run 0", 10, vt::NoValue},
      // Calibrate when the value rounds to 1, halves to even.
      {0, 0, 20, 1.4L, true, "Calibrate", 20, 1.0L},
      {0, 0, 20, 0.5L, false, "", -1, 0},
      {0, 0, 20, 1.5L, false, "", -1, 0},
      // Stop only for 0.0.
      {0, 0, 21, 0.0L, true, "Stop", 21, vt::NoValue},
      {0, 0, 21, 1.0L, false, "", -1, 0},
      {0, 0, 21, kNaN, false, "", -1, 0},
      // Register index, value and write.
      {0, 0, 2003, 7.5L, true, "", 2003, 8.0L},
      {0, 0, 2003, 2.5L, true, "", 2003, 2.0L},
      {0, 0, 2003, 4294967301.0L, true, "", 2003, 5.0L},  // the low 32 bits
      {0, 0, 2003, -3.0L, true, "", 2003, -3.0L},
      {0, 0, 2011, 3.25L, true, "", 2011, 3.25L},
      {0, 0, 24, 1.0L, true, "WriteRegister -3 3.25", 24, 1.0L},
      {0, 0, 24, 2.0L, false, "", -1, 0},
      // Device settings.
      {0, 0, 2013, 0.0L, false, "", 2013, 0.0L},
      {0, 0, 2013, 2.5L, true, "", 2013, 2.0L},
      {0, 0, 2014, 3.5L, true, "", 2014, 4.0L},
      {0, 0, 2015, 0.6L, true, "", 2015, 1.0L},
      {0, 0, 2015, -1.0L, false, "", 2015, 1.0L},
      {0, 0, 2016, 0.0L, false, "", 2016, 0.0L},
      {0, 0, 2016, 1.5L, true, "", 2016, 1.5L},
      {0, 0, 2017, -3.0L, true, "", 2017, -3.0L},  // no check
      {0, 0, 2900, 1.0L, true, "SendConfiguration", 2900, vt::NoValue},
      {0, 0, 2900, 0.0L, false, "", -1, 0},
      {0, 0, 2004, 31.0L, false, "", 2004, 30.0L},  // read-only
      {0, 0, 2008, 3.0L, false, "", 2008, 2.0L},
      {0, 0, 999, 1.0L, false, "", 999, vt::NoValue},
      // Tables accept everything and store nothing.
      {1, 0, 2010, 5.0L, true, "", -1, 0},
      {1, 9, 2009, 5.0L, true, "", -1, 0},
      {1, 0, 2, 5.0L, false, "", -1, 0},
      // Actions: 1 stop, 2 reset, 3 calibrate; the value is not looked at.
      {255, 1, 2, 0.0L, true, "Stop", -1, 0},
      {255, 2, 2, 77.0L, true, "Reset", -1, 0},
      {255, 3, 2, kNaN, true, "Calibrate", -1, 0},
      {255, 0, 2, 1.0L, false, "", -1, 0},
      {255, 4, 2, 1.0L, false, "", -1, 0},
      {255, 1, 3, 1.0L, false, "", -1, 0},
      // Groups outside the map.
      {-2, 0, 0, 5.0L, false, "", -1, 0},
      {2, 0, 0, 5.0L, false, "", -1, 0},
  };
  // Nothing is reset between cases, so reordering the table changes what the read-backs see.
  for (const auto& c : cases) {
    std::string where = Format("group %d item %d kind %d value %g", {c.group, c.item, c.kind, c.v});
    // Cleared first, so each case is compared only with the operations its own write caused.
    mc.calls.clear();
    EXPECT_EQ(mc.SetZoneValue(6, 0, c.group, c.item, c.kind, c.v), c.result) << where;
    std::vector<std::string> want;
    // An empty call text means the case expects no operation at all.
    if (*c.call) want.push_back(c.call);
    EXPECT_EQ(mc.calls, want) << where;
    if (c.readKind >= 0) {
      // The read-back uses item 0, in group -1 for negative groups and in group 0 otherwise.
      EXPECT_EQ(Get(c.group < 0 ? -1 : 0, 0, c.readKind), c.read) << where;
    }
  }
}

// Each of these values fails to round to an integer, so the write throws EConvertError before any
// operation runs. The two reads at the end confirm that nothing was stored.
TEST_F(CommMC, ValuesThatDoNotRoundAreRefused) {
  // NaN, infinities and values beyond int64 raise; the driver's guard answers false.
  struct Case {
    int32_t kind;
    long double v;
  };
  // 1e19 and 1e30 lie beyond the largest int64, which is about 9.22e18.
  const Case cases[] = {{20, kNaN}, {24, kInf}, {2900, -kInf}, {2003, kNaN},
                        {2003, 1e30L}, {2013, kInf}, {2014, 1e19L}};
  for (const auto& c : cases) {
    mc.calls.clear();
    EXPECT_THROW(mc.SetZoneValue(6, 0, 0, 0, c.kind, c.v), vt::EConvertError) << c.kind;
    EXPECT_TRUE(mc.calls.empty());
  }
  EXPECT_EQ(Get(0, 0, 2003), 0.0L);
  EXPECT_EQ(Get(0, 0, 2013), 0.0L);
}

TEST_F(CommMC, ReadsOutsideTheMainGroup) {
  struct Case {
    int32_t zoneIndex, group, item, kind;
    long double want;
  };
  // Zone index 1 reads NoValue for every group, including the tables and the action group that
  // answer at index 0.
  const Case cases[] = {
      {0, 1, 0, 2010, 0.0L},   {0, 1, 1, 2009, 0.0L},
      {0, 1, 2, 2010, vt::NoValue},  // three elements exist, TableCount is 2
      {0, 1, -1, 2009, vt::NoValue}, {0, 1, 0, 3, vt::NoValue},
      {0, 255, 0, 3, 1.0L},    {0, 255, 4, 3, 1.0L},  // five items, four captioned
      {0, 255, 5, 3, vt::NoValue},   {0, 255, 1, 2, vt::NoValue},
      {0, -1, 0, 20, 1.0L},    {0, 0, 0, 24, 1.0L},
      {0, 0, 0, 3, 555.0L},    {0, 0, 0, 2, 600.0L},
      {0, -2, 0, 0, vt::NoValue},    {0, 7, 0, 0, vt::NoValue},
      {1, 0, 0, 0, vt::NoValue},     {1, 0, 0, 3, vt::NoValue},
      {1, 255, 0, 3, vt::NoValue},   {1, 1, 0, 2010, vt::NoValue},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Get(c.group, c.item, c.kind, c.zoneIndex), c.want)
        << c.zoneIndex << "/" << c.group << "/" << c.item << "/" << c.kind;
  // Zone 5 is not the mapped zone, so even group 0 reads NoValue there.
  EXPECT_EQ(mc.GetZoneValue(5, 0, 0, 0, 0), vt::NoValue);
  // Writes to zone index 1 are refused, even a stop action that group 255 accepts at index 0. No
  // operation is recorded.
  EXPECT_FALSE(mc.SetZoneValue(6, 1, 0, 0, 0, 5.0L));
  EXPECT_FALSE(mc.SetZoneValue(6, 1, 255, 1, 2, 0.0L));
  EXPECT_TRUE(mc.calls.empty());
}

// A global is used because Record is a plain stdcall callback that receives no test state, only
// the event code.
std::vector<int32_t> g_events;
void VT_STDCALL Record(void*, int32_t event, int32_t) { g_events.push_back(event); }

// Each stored change raises event -4, and writing the same value again raises nothing. Trace: 31
// adds one event, NaN twice adds two (NaN never compares equal), 0 matches the preset and adds
// none, and 2 adds one, for four in all.
TEST_F(CommMC, FreeValuesNotifyOnChange) {
  g_events.clear();
  mc.SetNotify(Record, nullptr);
  mc.SetValue2(30.0L);  // the preset: nothing
  EXPECT_TRUE(g_events.empty());
  mc.SetValue2(31.0L);
  mc.SetValue2(31.0L);
  EXPECT_EQ(g_events, std::vector<int32_t>{-4});
  EXPECT_EQ(Get(0, 0, 2004), 31.0L);
  mc.SetValue1(kNaN);
  mc.SetValue1(kNaN);  // NaN never equals the stored value
  mc.SetValue3(0.0L);
  mc.SetValue3(2.0L);
  EXPECT_EQ(g_events, (std::vector<int32_t>{-4, -4, -4, -4}));
  EXPECT_EQ(mc.Value3(), 2.0L);
}

// States 0 to 2 have texts, and any other byte, such as 3 or 255, gives an empty string.
TEST_F(CommMC, DetectionStatusText) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "Finding..."}, {1, "Not Found"}, {2, "OK"}, {3, ""}, {255, ""}};
  for (const auto& [state, text] : cases) {
    mc.SetDetectState(state);
    EXPECT_EQ(mc.GetDetectStatus(), text) << int(state);
  }
}

// This test skips the fixture, so Presets never runs. A fresh object reports "Finding..." until
// OpenDevice fails on the missing path, after which it reports "Not Found".
TEST(CommMCDetect, FailedOpenReadsNotFound) {
  // Detection runs ("Finding...") until the open ends; a port that does not open leaves the
  // device not found.
  TTestMC mc;
  mc.SetComName("/nonexistent/mono-port");
  EXPECT_EQ(mc.GetDetectStatus(), "Finding...");
  EXPECT_FALSE(mc.OpenDevice());
  EXPECT_EQ(mc.GetDetectStatus(), "Not Found");
  // CloseDevice is still called after the failed open.
  mc.CloseDevice();
}

}  // namespace
