// The older driver's table, handles and log writer, with fake instrument classes that fail to
// open or raise when created or freed; and the scan layer's base answers.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>

#include "legacy/ad2001.h"
#include "legacy/anyscan.h"
#include "sim/capture.h"

namespace {
using namespace vt;
using namespace vt::legacy;

// Log callback for the driver: ctx must point to a std::vector<std::string>, and each message is
// appended as one entry, so tests can check log.back() or count matching lines.
void VT_STDCALL Collect(void* ctx, const char* msg) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(msg);
}

// Its DriverName is the prefix of every driver log line, as in "FAKE: Error in opening
// instrument:...".
class TFakeDriver : public TDriver {
 public:
  std::string DriverName() const override { return "FAKE"; }
  const char* ClassName() const override { return "TFakeDriver"; }
};

// Instrument numbers: 1x fail to open, 2x raise when freed; the others open.
std::atomic<int> g_alive{0};
class TFakeInstrument : public TInstrument {
 public:
  TFakeInstrument() { ++g_alive; }
  ~TFakeInstrument() override { --g_alive; }
  // The base OpenDevice runs first, then the number decides: InstrumentNo / 10 is 1 only for 10 to
  // 19, so 12 fails while 3, 4 and 21 open.
  bool OpenDevice() override {
    TInstrument::OpenDevice();
    return InstrumentNo / 10 != 1;
  }
  void CloseDevice() override {
    // Numbers 20 to 29 raise here, which is how the tests reach the driver's close-failure path;
    // every other number closes quietly.
    if (InstrumentNo / 10 == 2) throw std::runtime_error("cannot free");
  }
  int32_t Execute() override {
    // Repeats Pause(1000) until it returns true, then returns 0.
    while (!Pause(1000)) {
    }
    return 0;
  }
};

TInstrument* CreateRaising() { throw std::runtime_error("no memory for it"); }
TInstrument* CreateNothing() { return nullptr; }

class LegacyDriver : public ::testing::Test {
 protected:
  // Every test starts from the fake class, so a Create swapped by another test cannot carry over,
  // and the driver's log goes to this fixture's vector.
  void SetUp() override {
    InstrumentClass = InstrumentClassOf<TFakeInstrument>("TFakeInstrument");
    driver = std::make_unique<TFakeDriver>();
    driver->SetLogProc(Collect, &log);
  }
  void TearDown() override {
    // Shrinking the table to zero frees every remaining instrument before the driver is destroyed;
    // g_alive must then be 0, so an instrument a test leaves behind fails the test here.
    driver->SetInstrumentCount(0);
    driver.reset();
    EXPECT_EQ(g_alive.load(), 0);
  }
  std::vector<std::string> log;
  std::unique_ptr<TFakeDriver> driver;
};

TEST_F(LegacyDriver, TableGrowsToTheNumberAndHandlesSkipThoseInUse) {
  LastId = -3;  // wraps: -2, -1, then 1 (0 is skipped)
  // The handle comes from the counter (-2), and the table grows to number + 1 slots: instrument 5
  // sits at index 5 of 6.
  EXPECT_EQ(driver->OpenInstrument(5, nullptr, nullptr), -2);
  EXPECT_EQ(driver->InstrumentCount(), 6);
  EXPECT_EQ(driver->OpenInstrument(2, nullptr, nullptr), -1);
  EXPECT_EQ(driver->InstrumentCount(), 6);
  // Number 7 lies beyond the six slots, so the table grows again; its handle is 1 because 0 is
  // passed over.
  EXPECT_EQ(driver->OpenInstrument(7, nullptr, nullptr), 1);
  EXPECT_EQ(driver->IndexOfId(-2), 5);
  EXPECT_EQ(driver->IndexOfId(1), 7);
  EXPECT_EQ(driver->IndexOfId(0), -1);
  // A handle still in use is skipped when the counter comes round to it.
  LastId = -3;
  // From -3 again: -2 and -1 are held by instruments 5 and 2, 0 is skipped and 1 belongs to 7, so
  // the next free handle is 2.
  EXPECT_EQ(driver->NewId(), 2);
  // Shrinking frees the instruments above the new count.
  driver->SetInstrumentCount(6);
  EXPECT_EQ(driver->IndexOfId(1), -1);
  EXPECT_EQ(driver->IndexOfId(-2), 5);
  // Instruments 2 and 5 remain; 7 was freed with its slot.
  EXPECT_EQ(g_alive.load(), 2);
}

TEST_F(LegacyDriver, FailuresLeaveTheSlotFree) {
  const struct {
    const char* what;
    int32_t no;
    TInstrument* (*create)();
    const char* line;  // the driver line, nullptr for none
  } cases[] = {
      {"open fails", 12, nullptr, nullptr},
      {"creation raises", 3, CreateRaising, "FAKE: Error in opening instrument:no memory for it"},
      {"class makes nothing", 4, CreateNothing,
       "FAKE: Error in opening instrument:No instrument created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const int alive = g_alive.load();
    // Only the cases with a creator swap it in; the open-fails case keeps the fake class and fails
    // inside OpenDevice.
    if (c.create) InstrumentClass.Create = c.create;
    EXPECT_EQ(driver->OpenInstrument(c.no, nullptr, nullptr), 0);
    // Restored at once so the retry below and the later cases create fake instruments again.
    InstrumentClass = InstrumentClassOf<TFakeInstrument>("TFakeInstrument");
    if (c.line) {
      EXPECT_EQ(log.back(), c.line);
    }
    // No instrument outlives a failed open: either none was made or it was freed.
    EXPECT_EQ(g_alive.load(), alive);
    // A retry of the same number opens, showing the failed attempt left its slot empty; numbers 10
    // to 19 always fail, so they are not retried.
    if (c.no / 10 != 1) {
      EXPECT_NE(driver->OpenInstrument(c.no, nullptr, nullptr), 0);
    }
  }
}

TEST_F(LegacyDriver, RaisingFreeIsLoggedAndEmptiesTheSlot) {
  int32_t h = driver->OpenInstrument(21, nullptr, nullptr);
  ASSERT_NE(h, 0);
  // A raising CloseDevice makes CloseInstrument answer false, yet the instrument is still
  // destroyed and its handle dropped, so a second close finds nothing.
  EXPECT_FALSE(driver->CloseInstrument(h));
  EXPECT_EQ(log.back(), "FAKE: Error in closing instrument: cannot free");
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(driver->IndexOfId(h), -1);
  EXPECT_FALSE(driver->CloseInstrument(h));
  // The number opens again; freeing the table logs each failure and frees the others.
  ASSERT_NE(driver->OpenInstrument(21, nullptr, nullptr), 0);
  ASSERT_NE(driver->OpenInstrument(22, nullptr, nullptr), 0);
  ASSERT_NE(driver->OpenInstrument(4, nullptr, nullptr), 0);
  log.clear();
  // Instruments 21 and 22 raise on free and 4 does not: two error lines are logged and all three
  // are destroyed.
  driver->SetInstrumentCount(0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "FAKE: Error in closing instrument: cannot free"), 2);
  EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(LegacyDriver, ConcurrentOpensOfOneNumberGiveOneInstrument) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Eight threads race to open number 3; exactly one gets a handle and only one instrument
      // stays alive, so any extra instrument made during the race was freed.
      if (driver->OpenInstrument(3, nullptr, nullptr) != 0) ++opened;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(g_alive.load(), 1);
}

TEST(LegacyLog, WriteMessagePrefixes) {
  const struct {
    const char* msg;
    const char* p1;
    const char* p2;
    bool withTime;
    const char* line;  // nullptr: nothing written
  } cases[] = {
      {"text", "OSTRIN", "", false, "OSTRIN text"},
      {"text", "", "PORT", false, "PORT text"},
      {"text", "OSTRIN", "PORT", false, "OSTRIN on PORT text"},
      {"text", "", "", false, "text"},
      {"", "OSTRIN", "PORT", true, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each case sees only its own output.
    vt::sim::StdoutCapture out;
    // Both prefixes give "p1 on p2 text", either alone precedes the text, none leaves the text
    // bare, and an empty message writes nothing even with a time stamp.
    WriteMessage(c.msg, c.p1, c.p2, c.withTime);
    auto lines = out.Lines();
    if (!c.line) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
  vt::sim::StdoutCapture out;
  WriteMessage("text", "OSTRIN", "", true);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // With withTime the line starts with six two-digit groups and three digits joined by points,
  // then a tab, before the usual prefix and text.
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(\d\d\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d\d\tOSTRIN text)")))
      << lines[0];
}

TEST(LegacyInstrument, StateNamesAndConfigKey) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "NORMAL"}, {1, "PRERUN"}, {2, "START"}, {3, "POSTRUN"}, {4, "COOLING"},
      {5, ""},       {7, ""},       {8, "8"},     {-1, "-1"}};
  // States 0 to 4 have names, 5 and 7 give empty text, and 8 and -1 come back as their decimal
  // numbers.
  for (auto [state, name] : names) EXPECT_EQ(TInstrument::StateNames(state), name) << state;
  EXPECT_EQ(ConfigKey(12), "Software\\Quillon\\Vantrel\\I12");
}

class TScanProbe : public TScanInstrument {
 public:
  // Kind 0 answers the current wavelength and any other kind the target, the two values IsAtTarget
  // is checked against below.
  long double GetWavelength(int32_t kind) override { return kind == 0 ? Current : Target; }
  long double Current = 500, Target = 500;
};

TEST(LegacyScan, BaseAnswers) {
  TScanProbe s;
  EXPECT_EQ(s.GetTableA(0), -1000.0f);  // TableCount is 0
  EXPECT_EQ(s.GetTableB(2), -1000.0f);
  EXPECT_EQ(s.GetZoneValue(2, 0, 9, 0, 3), NoValue);
  EXPECT_EQ(s.GetDetectStatus(), "Finding...");
  EXPECT_TRUE(s.IsAtTarget());
  // A difference of 0.001 already counts as not at target.
  s.Target = 500.001L;
  EXPECT_FALSE(s.IsAtTarget());
  s.SetValue2(2.0L);
  // With value 2 both answers fit a linear map of slope 2 giving 500 at position 0: 500 + 2·3 =
  // 506 and (510 − 500) / 2 = 5.
  EXPECT_DOUBLE_EQ(s.WavelengthAt(3.0), 506.0);
  EXPECT_DOUBLE_EQ(s.PositionOf(510.0), 5.0);
  // The base class has no motion of its own: GoReference and StepBy raise EAbstractError.
  EXPECT_THROW(s.GoReference(), EAbstractError);
  EXPECT_THROW(s.StepBy(1.0), EAbstractError);
}

}  // namespace
