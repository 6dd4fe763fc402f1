// The older framework end to end through the host kit and its test device plug-in: the 18
// exports, log routing, handles, zone gates, channels, opening and searching ports on the
// calling thread, the reader, host states, worker exceptions and closing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/peer.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;

namespace {

// The value the tests expect from a zone getter whenever it has nothing to report: no driver, an
// unknown handle, a refused zone or a device that raises.
constexpr long double kNoValue = -1000.0L;

// A pty or socket peer that answers the detection byte '?' with '!'.
template <class P>
std::unique_ptr<P> Answering(std::unique_ptr<P> p) {
  // A chunk that holds '?' anywhere gets one "!" back, whatever else it carries; chunks without it
  // get no answer, so a peer left without this handler stays silent through detection.
  p->OnRaw([](vt::sim::Peer& peer, std::string_view bytes) {
    if (bytes.find('?') != std::string_view::npos) peer.Send("!");
  });
  return p;
}

// Each test gets its own Plugin object for the test device plug-in and its own Recorder;
// notifications go to the fixture's `rec` and driver log lines to whichever recorder the test
// passes to OpenDriver.
class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp skips the test body, and the message carries the loader's error
    // text.
    plugin = std::make_unique<Plugin>(host::TestPluginPath("legacydev"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
  }
  void TearDown() override {
    // Ends any driver the test left open so that its instruments, workers and ports are gone
    // before the next test; the result is ignored because a test may already have closed the
    // driver, in which case drvClose answers 0.
    if (plugin && plugin->Loaded()) plugin->drvClose();
    plugin.reset();
  }
  // Every test writes the same file in the shared directory, so the content seen by an open is
  // whatever was written last before it.
  void Settings(const std::string& ini) { settings.Write("Vantrel.ini", ini); }
  void OpenDriver(Recorder& r) {
    // -1 is the plug-in's true. A fatal failure here returns only from this helper, not from the
    // calling test.
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, r.DriverLogContext()), -1);
  }
  // fcbInitialize takes no log callback: the instrument's lines go through the driver log
  // callback, and only notifications use the instrument context given here.
  int32_t Open(int32_t no) { return plugin->fcbInitialize(no, Recorder::NotifyCb, rec.NotifyContext()); }
  long double Get(int32_t h, int zone, int kind = 0) {
    // Reads the zone with the high word `zone` and low word 0; for example, zone 10 becomes
    // ZoneId(10, 0) = 655360. Many tests use such zones as counters that the test device keeps.
    return plugin->fcbGetZoneValueEx(h, ZoneId(zone, 0), 0, kind);
  }
  // Lines of instrument n, without the driver and instrument prefix.
  std::vector<std::string> Lines(int n) {
    std::vector<std::string> out;
    // For n = 250 the prefix is "LEGACYDEV: I250: ". rfind(prefix, 0) == 0 is a starts-with test,
    // and the lines of both logs are taken in arrival order.
    const std::string prefix = "LEGACYDEV: I" + std::to_string(n) + ": ";
    for (const auto& l : rec.AllLog())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  // Waits (bounded) until the zone's counter reaches at least v.
  bool WaitZone(int32_t h, int zone, long double v, int timeoutMs = 3000) {
    // The deadline is fixed once, so a slow Get cannot stretch the wait; each turn asks the
    // plug-in again and then sleeps 5 ms.
    for (int64_t end = host::NowMs() + timeoutMs; host::NowMs() < end;) {
      if (Get(h, zone) >= v) return true;
      usleep(5000);
    }
    return false;
  }
  // Expects `want` to appear in `have` in this order (other lines may sit between).
  static void ExpectInOrder(const std::vector<std::string>& have,
                            const std::vector<std::string>& want) {
    // Greedy subsequence match: `i` advances only when a line equals the next wanted one. With
    // have {A, X, B} and want {A, B}, i ends at 2 and the check passes; with have {B, A}, i stops
    // at 1 and "B" is reported as missing.
    size_t i = 0;
    for (const auto& l : have)
      if (i < want.size() && l == want[i]) ++i;
    EXPECT_EQ(i, want.size()) << "missing from the sequence: " << (i < want.size() ? want[i] : "")
                              << "\nlines:\n"
                              << ::testing::PrintToString(have);
  }

  // The reference is bound when the fixture is constructed, before SetUp loads the plug-in, so
  // VANTREL already points at the shared directory when the plug-in reads it.
  host::SettingsDir& settings = host::SharedSettings();
  Recorder rec;
  std::unique_ptr<Plugin> plugin;
};

// The Plugin pointer of each name the plug-in lacks stays null, so Has tells both the 18 older
// exports and the newer ones apart.
TEST_F(Legacy, ExportsExactlyTheOlderColumn) {
  for (const auto& name : host::OlderColumn()) EXPECT_TRUE(plugin->Has(name.c_str())) << name;
  EXPECT_EQ(host::OlderColumn().size(), 18u);
  for (const char* name : {"fcbInitializeEx", "drvOpenDoubleInfoChannel", "drvSetChannelFrequency",
                           "drvOpenInstrument", "drvOpenInstrumentEx", "drvSetZoneValue",
                           "drvGetZoneValue", "drvCheckReadZoneValue", "drvCheckWriteZoneValue"})
    EXPECT_FALSE(plugin->Has(name)) << name;
}

// `check` makes every export answer its failure value: 0 for Booleans and opens, -1 for the state,
// 0.0 for the frequency and kNoValue for the value getter. Buffer and size must stay untouched.
TEST_F(Legacy, AnswersWithoutDriver) {
  Plugin& p = *plugin;
  auto check = [&p] {
    EXPECT_EQ(p.drvClose(), 0);
    EXPECT_EQ(p.fcbInitialize(1, nullptr, nullptr), 0);
    EXPECT_EQ(p.drvCloseInstrument(1), 0);
    EXPECT_EQ(p.drvOpenDoubleChannelEx(1, Recorder::DoubleCb, nullptr, 0), 0);
    EXPECT_EQ(p.drvCloseChannelEx(1, 0), 0);
    host::TChannelInfo info{};
    EXPECT_EQ(p.drvGetChannelInfo(1, 0, &info), 0);
    EXPECT_EQ(p.drvGetChannelFrequency(1, 0), 0.0f);
    EXPECT_EQ(p.drvSetState(1, 2), 0);
    EXPECT_EQ(p.drvGetState(1), -1);
    // Seven 'x' and the terminating zero fill all 8 bytes, so any write into the buffer would
    // show.
    char buf[8] = "xxxxxxx";
    int32_t size = 8;
    EXPECT_EQ(p.drvGetZoneInfo8(1, 0, 0, buf, &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(p.fcbSetZoneValueEx(1, 0, 0, 2, 1.0L), 0);
    EXPECT_EQ(p.fcbGetZoneValueEx(1, 0, 0, 0), kNoValue);
    EXPECT_EQ(p.fcbCheckReadZoneValue(1, 0, 0, 0), 0);
    EXPECT_EQ(p.fcbCheckWriteZoneValue(1, 0, 0, 0), 0);
    EXPECT_EQ(p.drvSetProgRampEx(1, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(p.drvGetProgRampEx(1, 0, 0, 0, &size, buf), 0);
    EXPECT_EQ(p.drvUpdate8(1, 1), 0);
  };
  check();  // before drvOpenEx
  OpenDriver(rec);
  // The first drvClose with an open driver answers true; the following check then proves that the
  // closed driver behaves like one never opened.
  EXPECT_EQ(p.drvClose(), -1);
  check();  // after drvClose
}

TEST_F(Legacy, LogRoutingFollowsTheLastOpenEx) {
  Recorder first, second;
  OpenDriver(first);
  // The instrument's "Created" line arrives through the driver log callback given to the first
  // drvOpenEx.
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  EXPECT_EQ(first.DriverLog().at(0), "LEGACYDEV: I1: Created");
  // A second drvOpenEx keeps the driver and its instruments and replaces callback and context.
  ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, second.DriverLogContext()), -1);
  // State 0 shows that instrument h survived the second drvOpenEx.
  EXPECT_EQ(plugin->drvGetState(h), 0);
  int32_t h2 = Open(2);
  // Handles come from one counter, so the next open gets h + 1, and its lines already go to the
  // second recorder.
  EXPECT_EQ(h2, h + 1);
  EXPECT_EQ(first.CountLog("I2: Created"), 0);
  EXPECT_EQ(second.DriverLog().at(0), "LEGACYDEV: I2: Created");
  // A null callback sends the lines to stdout behind the local time stamp, driver name, blank.
  ASSERT_EQ(plugin->drvOpenEx(nullptr, nullptr), -1);
  vt::sim::StdoutCapture out;
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  auto lines = out.Lines();
  ASSERT_FALSE(lines.empty());
  // With a null callback each line reaches stdout behind a stamp of five dot-separated two-digit
  // fields and a three-digit field, then a tab, and the driver name is followed by a blank instead
  // of ": ".
  const std::regex stamped(R"(\d\d\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d\d\tLEGACYDEV I1: Freed)");
  EXPECT_TRUE(std::regex_match(lines.back(), stamped)) << lines.back();
  EXPECT_EQ(first.CountLog("I1: Freed") + second.CountLog("I1: Freed"), 0);
  // Back to a callback: nothing more on stdout.
  ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, first.DriverLogContext()), -1);
  // Lines that reach stdout after the callback is restored would raise this count.
  size_t before = out.Lines().size();
  EXPECT_EQ(plugin->drvCloseInstrument(h2), -1);
  EXPECT_EQ(out.Lines().size(), before);
  EXPECT_EQ(first.DriverLog().back(), "LEGACYDEV: I2: Freed");
}

// Each step opens a number and checks the handle against `base`, which is taken from the first
// open. Refused opens take no handle, so after the close of number 5 the reopen gets base + 4
// instead of reusing base + 2.
TEST_F(Legacy, HandlesAcrossNumbersFailuresAndDrivers) {
  OpenDriver(rec);
  struct Step {
    int32_t no;
    int32_t handle;  // expected, counted from the first handle; 0: refused; -1: close it
  };
  // Failed opens use no handle; a number in use answers 0; a closed number opens again. The
  // counter is module-wide and the library stays loaded across tests: handles count from the
  // first one this test gets.
  const Step steps[] = {{0, 1},   {5, 2},   {65535, 3}, {150, 0}, {350, 0}, {650, 0},
                        {5, 0},   {5, -1},  {5, 4},     {0, 0},   {7, 5}};
  // Maps an instrument number to its open handle, so a close step can find the handle again.
  std::map<int32_t, int32_t> open;
  int32_t base = 0;
  bool first = true;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.no);
    if (s.handle < 0) {
      // The first close answers true; a second close of the same handle answers 0, since the
      // handle is no longer known.
      EXPECT_EQ(plugin->drvCloseInstrument(open[s.no]), -1);
      EXPECT_EQ(plugin->drvCloseInstrument(open[s.no]), 0);
      open.erase(s.no);
      continue;
    }
    int32_t h = Open(s.no);
    // The first step always opens, so `base` is one below the first handle and later expectations
    // do not depend on what earlier tests consumed.
    if (first) base = h - 1;
    first = false;
    EXPECT_EQ(h, s.handle ? base + s.handle : 0);
    if (h) open[s.no] = h;
  }
  // Unknown handles, 0 among them, answer the defaults.
  for (int32_t h : {0, 2, 99, -1}) {
    // Unknown handles answer the same defaults as calls made with no driver.
    EXPECT_EQ(plugin->drvGetState(h), -1);
    EXPECT_EQ(plugin->drvCloseInstrument(h), 0);
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(1, 0), 0, 0), kNoValue);
    EXPECT_EQ(plugin->drvUpdate8(h, 1), 0);
  }
  // The counter is module-wide: a new driver counts on.
  EXPECT_EQ(plugin->drvClose(), -1);
  OpenDriver(rec);
  // After drvClose and a new drvOpenEx the counter continues: five handles were given out before,
  // so the next one is base + 6.
  EXPECT_EQ(Open(0), base + 6);
}

// Negative numbers are refused without a line; numbers above 65535 are refused with one line that
// names the number and the range.
TEST_F(Legacy, NumbersOutOfRange) {
  OpenDriver(rec);
  const struct {
    int32_t no;
    const char* line;  // nullptr: silent
  } cases[] = {{-1, nullptr},
               {INT_MIN, nullptr},
               {65536, "LEGACYDEV: Instrument number 65536 refused (0..65535)"},
               {INT_MAX, "LEGACYDEV: Instrument number 2147483647 refused (0..65535)"}};
  for (const auto& c : cases) {
    // Clearing before each case leaves only that case's lines in AllLog.
    rec.Clear();
    EXPECT_EQ(Open(c.no), 0) << c.no;
    auto log = rec.AllLog();
    if (c.line)
      EXPECT_EQ(log, std::vector<std::string>{c.line});
    else
      EXPECT_TRUE(log.empty()) << c.no;
  }
  // 65535 itself opens, so the upper bound is inclusive.
  EXPECT_NE(Open(65535), 0);
}

// The notify hook holds the opening thread inside its event-1 notification, so instrument 700 is
// still opening while the main thread tries the same number.
TEST_F(Legacy, SecondOpenOfAnOpeningNumberAnswersAtOnce) {
  OpenDriver(rec);
  // Instrument 700 notifies while it opens; the host holds that call until released.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::vector<int32_t> handles;
  rec.onNotify = [&](int32_t event, int32_t handle) {
    if (event != 1) return;
    // wait_for releases `m` while it waits, which lets the main thread take `m` to check `inside`
    // and later set `release`; the 5 s limit keeps a failing test from hanging.
    std::unique_lock<std::mutex> g(m);
    handles.push_back(handle);
    inside = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(5), [&] { return release; });
  };
  // Written on the opener thread and read on this one after join.
  std::atomic<int32_t> first{-1};
  std::thread opener([&] { first = Open(700); });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return inside; }));
  }
  // The second open must answer 0 at once: if it waited for the first open, the main thread would
  // never get to release the hook.
  EXPECT_EQ(Open(700), 0);  // from this thread, while the first still opens
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  opener.join();
  EXPECT_GT(first.load(), 0);
  ASSERT_FALSE(handles.empty());
  // The only notification sent during opening carries handle 0, because the handle is not yet
  // given out.
  EXPECT_EQ(handles[0], 0);  // a notification during opening carries handle 0
  EXPECT_EQ(Open(700), 0);   // open now
  // The hook refers to locals of this test, so it is removed before they go out of scope;
  // TearDown's drvClose frees instrument 700.
  rec.onNotify = nullptr;
}

// Zone 1 allows reads and writes, zone 2 only writes and zone 3 only reads. Zones 19, 20 and 21
// count how often the instrument's own set, get and ramp operations ran, so each case can tell a
// gated refusal from a call that reached the instrument.
TEST_F(Legacy, ZoneGates) {
  OpenDriver(rec);
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  Plugin& p = *plugin;
  // Gives zone 1 a stored value of 10; the GetV cases then expect 13 with kind 3.
  ASSERT_EQ(p.fcbSetZoneValueEx(h, ZoneId(1, 0), 0, 2, 10.0L), -1);
  // (zone, what, expected answer, whether the instrument's own operation ran)
  enum Op { Set, GetV, RampSet, RampGet, CheckR, CheckW };
  const struct {
    int zone;
    Op op;
    long double want;
    bool reached;
  } cases[] = {
      {1, Set, -1, true},        {3, Set, 0, false},        // write refused: not called
      {2, Set, -1, true},        {1, GetV, 13.0L, true},    // kind 3 added by the device
      {2, GetV, kNoValue, false}, {3, GetV, 13.0L, true},
      {1, RampSet, -1, true},    {3, RampSet, 0, false},
      {1, RampGet, -1, true},    {3, RampGet, 0, false},    // the write check guards reads too
      {2, CheckR, 0, false},     {3, CheckR, -1, false},
      {3, CheckW, 0, false},     {2, CheckW, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "zone " << c.zone << " op " << c.op);
    // Set cases read counter 19, GetV cases counter 20 and the ramp and check cases counter 21;
    // the checks expect no change because they run no counted operation.
    const int counter = c.op == Set ? 19 : c.op == GetV ? 20 : 21;
    long double before = Get(h, counter);
    long double got = 0;
    int32_t size = 8;
    double ramp = 0;
    switch (c.op) {
      case Set: got = p.fcbSetZoneValueEx(h, ZoneId(c.zone, 0), 0, 2, 10.0L); break;
      case GetV: got = p.fcbGetZoneValueEx(h, ZoneId(c.zone, 0), 0, 3); break;
      case RampSet: got = p.drvSetProgRampEx(h, ZoneId(c.zone, 0), 0, 0, 8, &ramp); break;
      case RampGet: got = p.drvGetProgRampEx(h, ZoneId(c.zone, 0), 0, 0, &size, &ramp); break;
      case CheckR: got = p.fcbCheckReadZoneValue(h, ZoneId(c.zone, 0), 0, 0); break;
      case CheckW: got = p.fcbCheckWriteZoneValue(h, ZoneId(c.zone, 0), 0, 0); break;
    }
    EXPECT_EQ(got, c.want);
    // Reading the GetZoneValue counter counts itself once.
    long double after = Get(h, counter) - (counter == 20 ? 1 : 0);
    EXPECT_EQ(after - before, c.reached ? 1 : 0);
    // A successful ramp read must fill the ramp with 42 and leave the size at 8.
    if (c.op == RampGet && c.want != 0) {
      EXPECT_EQ(ramp, 42.0);
      EXPECT_EQ(size, 8);
    }
  }
  // A null size is refused before the instrument is asked.
  EXPECT_EQ(p.drvGetProgRampEx(h, ZoneId(1, 0), 0, 0, nullptr, nullptr), 0);
}

// Each call makes the device raise; the plug-in answers the call's default and logs exactly one
// line naming the operation and the reason, while the instrument stays open.
TEST_F(Legacy, RaisingZoneOperationsLogTheGuardLine) {
  OpenDriver(rec);
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  Plugin& p = *plugin;
  const struct {
    std::function<long double()> call;
    long double want;
    const char* line;
  } cases[] = {
      {[&] { return p.fcbCheckReadZoneValue(h, ZoneId(99, 0), 0, 0); }, 0,
       "LEGACYDEV: TlegacyDriver.CheckReadZoneValue zone 99 refused"},
      {[&] { return p.fcbCheckWriteZoneValue(h, ZoneId(99, 0), 0, 0); }, 0,
       "LEGACYDEV: TlegacyDriver.CheckWriteZoneValue zone 99 refused"},
      {[&] { return p.fcbGetZoneValueEx(h, ZoneId(99, 0), 0, 0); }, kNoValue,
       "LEGACYDEV: TlegacyDriver.GetZoneValue zone 99 refused"},
      {[&] { return p.fcbGetZoneValueEx(h, ZoneId(98, 0), 0, 0); }, kNoValue,
       "LEGACYDEV: TlegacyDriver.GetZoneValue no reading"},
      {[&] { return p.fcbSetZoneValueEx(h, ZoneId(98, 0), 0, 2, 1.0L); }, 0,
       "LEGACYDEV: TlegacyDriver.SetZoneValue device refused"},
      {[&] { return p.drvSetProgRampEx(h, ZoneId(99, 0), 0, 0, 0, nullptr); }, 0,
       "LEGACYDEV: TlegacyDriver.SetProgRamp zone 99 refused"},
  };
  for (const auto& c : cases) {
    rec.Clear();
    // The log is cleared first, so the comparison proves there is one line and only one.
    EXPECT_EQ(c.call(), c.want) << c.line;
    EXPECT_EQ(rec.AllLog(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(p.drvGetState(h), 0);  // the instrument stays open
}

// Each case starts from a buffer full of '#' and a size equal to the capacity. The returned size
// counts bytes: the zone 3 text is a two-byte character and four ASCII bytes, 2 + 4 = 6, and in
// zone 4 the three-byte replacement between "ab" and "cd" gives 2 + 3 + 2 = 7.
TEST_F(Legacy, ZoneTextsAreCopiedOnlyOnTrue) {
  OpenDriver(rec);
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  const struct {
    int zone;
    int32_t capacity;
    uint8_t result;
    std::string text;  // bytes in the buffer
    int32_t size;      // BufSize afterwards
  } cases[] = {
      {1, 64, 1, "Hello", 5},
      {1, 3, 1, "Hel", 3},                    // cut to the capacity
      {2, 64, 1, std::string(1, '\0'), 0},    // empty: one zero byte, size 0
      {3, 64, 1, "\xCE\xBB=500", 6},
      {4, 64, 1, "ab\xEF\xBF\xBD" "cd", 7},   // an invalid byte becomes U+FFFD
      {5, 64, 0, "#", 64},                    // false: buffer and size untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    std::vector<char> buf(static_cast<size_t>(c.capacity), '#');
    int32_t size = c.capacity;
    EXPECT_EQ(plugin->drvGetZoneInfo8(h, ZoneId(c.zone, 0), 0, buf.data(), &size), c.result);
    EXPECT_EQ(size, c.size);
    // Only the first text.size() bytes are compared. With capacity 3 the cut text has no
    // terminating zero, and in the empty case the single byte checked is that zero.
    EXPECT_EQ(std::string(buf.data(), c.text.size()), c.text);
  }
  int32_t size = 8;
  char buf[8];
  // A null size or a null buffer is refused, and the size is left at 8.
  EXPECT_EQ(plugin->drvGetZoneInfo8(h, ZoneId(1, 0), 0, buf, nullptr), 0);
  EXPECT_EQ(plugin->drvGetZoneInfo8(h, ZoneId(1, 0), 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8);
}

TEST_F(Legacy, ChannelsNotificationsAndUpdate) {
  OpenDriver(rec);
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  Plugin& p = *plugin;
  void* ctx0 = rec.ChannelContext(0);
  // The first open of channel 0 wins; a second open of the same channel with another context
  // answers 0 and leaves the first callback in place.
  EXPECT_EQ(p.drvOpenDoubleChannelEx(h, Recorder::DoubleCb, ctx0, 0), -1);
  EXPECT_EQ(p.drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(1), 0), 0);
  // Channels 0..14 exist, so 15, -1 and INT_MAX are refused by open, close, frequency and info
  // alike.
  for (int32_t ch : {15, -1, INT_MAX}) {  // 15 channels: 15 is one past the last
    EXPECT_EQ(p.drvOpenDoubleChannelEx(h, Recorder::DoubleCb, ctx0, ch), 0) << ch;
    EXPECT_EQ(p.drvCloseChannelEx(h, ch), 0) << ch;
    EXPECT_EQ(p.drvGetChannelFrequency(h, ch), 0.0f) << ch;
    host::TChannelInfo info{};
    EXPECT_EQ(p.drvGetChannelInfo(h, ch, &info), 0) << ch;
  }
  EXPECT_EQ(p.drvGetChannelFrequency(h, 14), 25.0f);
  host::TChannelInfo info{};
  EXPECT_EQ(p.drvGetChannelInfo(h, 3, &info), -1);
  EXPECT_STREQ(info.Name, "ch3");
  // Channel info with a null pointer answers false even for a valid channel.
  EXPECT_EQ(p.drvGetChannelInfo(h, 3, nullptr), 0);
  // Flags reach the host unchanged; the first callback stays.
  ASSERT_EQ(p.fcbSetZoneValueEx(h, ZoneId(60, 0), 0, 0, 0x80000002u * 1.0L), -1);
  auto data = rec.Data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].channel, 0);
  EXPECT_EQ(data[0].flags, 0x80000002u);
  EXPECT_EQ(data[0].values, (std::vector<double>{1.5, 2.5}));
  // The second close answers 0 because the channel is already closed.
  EXPECT_EQ(p.drvCloseChannelEx(h, 0), -1);
  EXPECT_EQ(p.drvCloseChannelEx(h, 0), 0);
  ASSERT_EQ(p.fcbSetZoneValueEx(h, ZoneId(60, 0), 0, 0, 0.0L), -1);  // closed: skipped
  EXPECT_EQ(rec.Data().size(), 1u);
  // Notifications carry the handle; Value1 notifies -1 only when it changes.
  ASSERT_EQ(p.fcbSetZoneValueEx(h, ZoneId(70, 0), 0, 0, -4.0L), -1);
  // Zone 71 is written twice with 2.5; only the first write changes the value, so only one -1
  // notification follows, and zone 23 reads the value back.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(p.fcbSetZoneValueEx(h, ZoneId(71, 0), 0, 0, 2.5L), -1);
  auto notes = rec.Notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].event, -4);
  EXPECT_EQ(notes[0].handle, h);
  EXPECT_EQ(notes[1].event, -1);
  EXPECT_EQ(Get(h, 23), 2.5L);
  // Update answers an 8-bit 1 for any argument.
  for (int32_t lock : {0, 1, 255, 7, -5}) EXPECT_EQ(p.drvUpdate8(h, lock), 1) << lock;
}

// Instrument 300 raises in OpenDevice, 100 and 600 fail to open in other ways, and 500 raises in
// CloseDevice.
TEST_F(Legacy, ThrowingDeviceClasses) {
  OpenDriver(rec);
  // OpenDevice raises: the object is freed, then the opening line.
  EXPECT_EQ(Open(300), 0);
  auto log = rec.DriverLog();
  ASSERT_GE(log.size(), 2u);
  // The object is freed before the error line is written, so "Freed" comes second to last.
  EXPECT_EQ(log[log.size() - 2], "LEGACYDEV: I300: Freed");
  EXPECT_EQ(log.back(), "LEGACYDEV: Error in opening instrument:device exploded");
  // OpenDevice false, or no worker: CloseDevice does its work once.
  for (int32_t no : {100, 600}) {
    rec.Clear();
    EXPECT_EQ(Open(no), 0) << no;
    EXPECT_EQ(rec.CountLog("I" + std::to_string(no) + ": close device"), 1) << no;
    EXPECT_EQ(rec.DriverLog().back(), "LEGACYDEV: I" + std::to_string(no) + ": Freed");
  }
  // CloseDevice raises: false, the closing line with its blank, and the number is free again.
  for (int round = 0; round < 2; ++round) {
    rec.Clear();
    int32_t h = Open(500);
    ASSERT_NE(h, 0);
    // The close answers false, yet the handle is gone afterwards, as the state of -1 shows.
    EXPECT_EQ(plugin->drvCloseInstrument(h), 0);
    EXPECT_EQ(rec.DriverLog().back(), "LEGACYDEV: Error in closing instrument: close failed");
    EXPECT_EQ(rec.CountLog("I500: close device"), 1);
    EXPECT_EQ(plugin->drvGetState(h), -1);
  }
}

// The worker of instrument 250 raises on every step; the test waits for three restarts and then
// checks that the instrument is still open.
TEST_F(Legacy, ExecuteRaisingEveryTimeKeepsTheInstrument) {
  OpenDriver(rec);
  int32_t h = Open(250);
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitLog("Thread was terminated with exception, restarting...", 3000, 3));
  EXPECT_EQ(plugin->drvGetState(h), 0);
  ASSERT_EQ(plugin->drvCloseInstrument(h), -1);
  auto lines = Lines(250);
  // regex_match must cover the whole line, which holds a newline: the exception class, then the
  // message on a second line. The address is 8 to 16 upper-case hex digits.
  const std::regex described(
      "Exception at [0-9A-F]{8,16}: EConvertError:\ndevice step failed\\.");
  int pairs = 0;
  // Each exception line must be followed directly by the restart line; `i + 1 < size` keeps the
  // look-ahead in range.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!std::regex_match(lines[i], described)) continue;
    EXPECT_EQ(lines[i + 1], "Thread was terminated with exception, restarting...");
    ++pairs;
  }
  EXPECT_GE(pairs, 3);
  EXPECT_EQ(lines.back(), "Freed");
}

// Zone 15 counts the instrument's 100 ms pauses; zones 13 and 14 count the other pauses, which
// must stay at 0.
TEST_F(Legacy, PauseAfterEachFailedStep) {
  OpenDriver(rec);
  int32_t h = Open(251);
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitLog("restarting...", 3000, 4));
  // One 100 ms pause after each failed step, and no other pause.
  long double a = Get(h, 15);
  int failures = rec.CountLog("I251: Thread was terminated");
  long double c = Get(h, 15);
  EXPECT_LE(a, failures);
  EXPECT_LE(failures, c + 1);
  EXPECT_EQ(Get(h, 13) + Get(h, 14), 0.0L);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---- ports

class LegacyPort : public Legacy {
 protected:
  // mkdtemp replaces the X's in `tmpl` in place; each directory is recorded so that TearDown
  // removes it.
  std::string TempDir() {
    char tmpl[] = "/tmp/vtlegacyXXXXXX";
    const char* d = mkdtemp(tmpl);
    dirs.push_back(d ? d : "/tmp");
    return dirs.back();
  }
  void TearDown() override {
    // The base TearDown closes the driver first, so no instrument still uses a port or file in a
    // directory when it is removed.
    Legacy::TearDown();
    for (const auto& d : dirs) std::filesystem::remove_all(d);
  }
  std::vector<std::string> dirs;
};

// Instrument 400 points at an answering pty, 401 at a path that does not exist, and 402 at a pty
// that never answers; each case checks the order of its lines, not their exact set.
TEST_F(LegacyPort, OpeningLinesOnTheCallingThread) {
  auto found = Answering(std::make_unique<vt::sim::PtyPeer>());
  vt::sim::PtyPeer silent;
  const std::string f = found->SlavePath(), s = silent.SlavePath();
  Settings("[I400]\nComName=" + f + "\n[I401]\nComName=/nonexistent/ttyX\n[I402]\nComName=" + s +
           "\n");
  OpenDriver(rec);
  const struct {
    int32_t no;
    bool opens;
    std::vector<std::string> lines;
  } cases[] = {
      {400, true,
       {"Created", "storage class=TIniStorage", "Reg opened", "Opening specified comm: " + f,
        "Connected to port " + f, "Found at " + f}},
      {401, false,
       {"Created", "storage class=TIniStorage", "Reg opened",
        "Opening specified comm: /nonexistent/ttyX", "Can't connect to port /nonexistent/ttyX",
        "close device", "Freed"}},
      {402, false,
       {"Created", "Reg opened", "Opening specified comm: " + s, "Connected to port " + s,
        "Not found at " + s, "close device", "Freed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no);
    rec.Clear();
    int32_t h = Open(c.no);
    EXPECT_EQ(h != 0, c.opens);
    // The lines of 402 are checked without "storage class=TIniStorage", and ExpectInOrder allows
    // lines it does not name.
    ExpectInOrder(Lines(c.no), c.lines);
    if (h) {
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
  // Both ptys received the detection byte, so the silent one was asked and judged as not found.
  EXPECT_NE(found->ReceivedBytes().find('?'), std::string::npos);
  EXPECT_NE(silent.ReceivedBytes().find('?'), std::string::npos);
}

// With no section for instrument 403 the settings are not opened, and the search tries the prefix
// with 0..255 appended. Only ttyL3, linked to the silent pty, and ttyL7, linked to the answering
// one, exist, so only those two connect.
TEST_F(LegacyPort, SearchWithoutSettingsThroughThePrefix) {
  auto found = Answering(std::make_unique<vt::sim::PtyPeer>());
  vt::sim::PtyPeer silent;
  const std::string dir = TempDir(), prefix = dir + "/ttyL";
  ASSERT_EQ(symlink(silent.SlavePath().c_str(), (prefix + "3").c_str()), 0);
  ASSERT_EQ(symlink(found->SlavePath().c_str(), (prefix + "7").c_str()), 0);
  // A path inside a new directory that is never created, so the search finds no candidate at all.
  const std::string empty = TempDir() + "/none";
  OpenDriver(rec);
  const struct {
    std::string prefix;
    bool opens;
    std::vector<std::string> lines;
  } cases[] = {
      {prefix, true,
       {"Created", "storage class=TIniStorage", "Reg not opened!",
        "Opening autodetect comm: " + prefix + "0", "Connected to port " + prefix + "3",
        "Connected to port " + prefix + "7", "Opening autodetect comm: " + prefix + "255",
        "Found at " + prefix + "7"}},
      {empty, false,
       {"Reg not opened!", "Opening autodetect comm: " + empty + "255", "No COMMs to test",
        "close device", "Freed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Each case rewrites the file, so the [LegacyTest] prefix belongs to that case alone.
    Settings("[LegacyTest]\nSearchPrefix=" + c.prefix + "\n");
    rec.Clear();
    int32_t h = Open(403);
    EXPECT_EQ(h != 0, c.opens);
    auto lines = Lines(403);
    ExpectInOrder(lines, c.lines);
    // The search logs every one of the 256 candidates, 0 through 255, even after the device is
    // found at 7.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.rfind("Opening autodetect comm: ", 0) == 0;
                            }),
              256);
    if (h) {
      EXPECT_EQ(Get(h, 24), 0.0L) << "a candidate judged without its own ResetDetect";
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
  // Both candidates were asked; the silent one was judged and freed.
  EXPECT_NE(silent.ReceivedBytes().find('?'), std::string::npos);
}

// Each case opens a new instrument number with its own section and a fresh pty, then reads the
// settings back from the terminal on the pty's master side: CSTOPB for two stop bits, the output
// speed, channel 1's frequency and zone 17 for the debug level.
TEST_F(LegacyPort, SerialSetUpAndOverridesReachTheTerminal) {
  const struct {
    std::string settings;
    bool twoStops;
    speed_t speed;
    float frequency;
    int debugLevel;
  } cases[] = {
      {"", true, B4800, 25.0f, 0},  // the device's own set-up
      {"ComStop=0\nComRate=9600\nDriverFreq=12.5\nDebugLevel=3\n", false, B9600, 12.5f, 3},
      {"ComStop=1\nComWord=8\nComParity=N\n", true, B4800, 25.0f, 0},
      // values of the wrong type count as missing
      {"ComRate=fast\nComStop=two\nDriverFreq=x\nDebugLevel=high\n", true, B4800, 25.0f, 0},
  };
  OpenDriver(rec);
  int no = 404;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    auto peer = Answering(std::make_unique<vt::sim::PtyPeer>());
    Settings("[I" + std::to_string(no) + "]\nComName=" + peer->SlavePath() + "\n" + c.settings);
    int32_t h = Open(no);
    ASSERT_NE(h, 0);
    termios t{};
    // tcgetattr reads the settings the plug-in applied to the terminal on the other side.
    ASSERT_EQ(tcgetattr(peer->MasterFd(), &t), 0);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(plugin->drvGetChannelFrequency(h, 1), c.frequency);
    EXPECT_EQ(Get(h, 17), c.debugLevel);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    ++no;
  }
}

// ComName takes the peer's CommName for a TCP socket and for a Unix socket; each peer answers
// detection.
TEST_F(LegacyPort, SocketTransports) {
  auto tcp = Answering(std::make_unique<vt::sim::TcpPeer>());
  auto uds = Answering(std::make_unique<vt::sim::UnixPeer>());
  Settings("[I420]\nComName=" + tcp->CommName() + "\n[I421]\nComName=" + uds->CommName() + "\n");
  OpenDriver(rec);
  // `peer` points into the unique_ptrs above, which live until the end of the test.
  for (auto [no, peer] : {std::pair<int, vt::sim::Peer*>{420, tcp.get()}, {421, uds.get()}}) {
    SCOPED_TRACE(no);
    int32_t h = Open(no);
    ASSERT_NE(h, 0);
    peer->Send(std::string(250, 'x'));
    // Zone 10 counts the bytes that reach the parser, and zone 12 holds the largest piece read at
    // once.
    EXPECT_TRUE(WaitZone(h, 10, 250 + 0));  // every byte reaches the parser
    EXPECT_LE(Get(h, 12), 100.0L);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

// 1000 bytes read in pieces of at most 100 need at least 1000 / 100 = 10 reads, which zone 11
// counts.
TEST_F(LegacyPort, ReaderTakesPiecesOfAHundredBytes) {
  auto peer = Answering(std::make_unique<vt::sim::PtyPeer>());
  Settings("[I430]\nComName=" + peer->SlavePath() + "\n");
  OpenDriver(rec);
  int32_t h = Open(430);
  ASSERT_NE(h, 0);
  peer->Send(std::string(1000, 'x'));
  ASSERT_TRUE(WaitZone(h, 10, 1000));
  EXPECT_EQ(Get(h, 10), 1000.0L);
  EXPECT_LE(Get(h, 12), 100.0L);
  EXPECT_GE(Get(h, 11), 10.0L);
  // Each turn: Poll, then one 10 ms pause; no other pause while the port is open.
  long double a = Get(h, 13), polls = Get(h, 16), c = Get(h, 13);
  EXPECT_LE(a, polls);
  EXPECT_LE(polls, c + 1);
  EXPECT_EQ(Get(h, 14) + Get(h, 15), 0.0L);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// Bytes that came with the detection answer and that the detection did not read are purged when
// the device is found: the reader starts with what the device sends afterwards.
TEST_F(LegacyPort, BytesLeftAfterTheDetectionAreDropped) {
  // This peer answers detection with "!" followed by 200 'x', bytes that detection does not read.
  auto peer = std::make_unique<vt::sim::PtyPeer>();
  peer->OnRaw([](vt::sim::Peer& p, std::string_view bytes) {
    if (bytes.find('?') != std::string_view::npos) p.Send("!" + std::string(200, 'x'));
  });
  Settings("[I431]\nComName=" + peer->SlavePath() + "\n");
  OpenDriver(rec);
  int32_t h = Open(431);
  ASSERT_NE(h, 0);
  // Waiting for 20 reader polls gives any leftover bytes time to reach the reader before the test
  // sends its own.
  ASSERT_TRUE(host::WaitUntil(3000, [&] { return Get(h, 16) >= 20; }));  // reader turns went by
  peer->Send("12345");
  ASSERT_TRUE(WaitZone(h, 10, 5));
  // The extra 100 ms lets late bytes arrive, so exactly 5 shows that the 200 bytes never reached
  // the reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Get(h, 10), 5.0L) << "bytes of the detection answer reached the reader";
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(LegacyPort, ReplayFileInPiecesStartingOver) {
  // A 250-byte file serves as the port; IgnoreDetect=1 skips detection, which a plain file could
  // not answer.
  const std::string dir = TempDir(), file = dir + "/replay.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f << std::string(250, 'r');
  }
  Settings("[I431]\nComName=" + file + "\nIgnoreDetect=1\n");
  OpenDriver(rec);
  int32_t h = Open(431);
  ASSERT_NE(h, 0);
  EXPECT_EQ(Get(h, 18), 1.0L);
  // 800 bytes exceed the file's 250, so the reader must have gone back to the start at least three
  // times.
  ASSERT_TRUE(WaitZone(h, 10, 800));  // more than the file: it started over
  // Pieces of 100, 100 and 50 make 100 the largest.
  EXPECT_EQ(Get(h, 12), 100.0L);
  // One 50 ms pause after each replay piece.
  long double a = Get(h, 14), pieces = Get(h, 11), c = Get(h, 14);
  EXPECT_LE(a, pieces);
  EXPECT_LE(pieces, c + 1);
  EXPECT_EQ(rec.CountLog("File loop"), 0);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// After the peer hangs up, debug level 0 logs nothing and level 1 logs the error text and one
// queue line.
TEST_F(LegacyPort, HangUpClosesQuietly) {
  const struct {
    int debugLevel;
    int errorLines;  // the error text and the queue line, once
  } cases[] = {{0, 0}, {1, 2}};
  OpenDriver(rec);
  int no = 440;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debugLevel);
    auto peer = Answering(std::make_unique<vt::sim::PtyPeer>());
    Settings("[I" + std::to_string(no) + "]\nComName=" + peer->SlavePath() +
             "\nDebugLevel=" + std::to_string(c.debugLevel) + "\n");
    int32_t h = Open(no);
    ASSERT_NE(h, 0);
    EXPECT_EQ(Get(h, 17), c.debugLevel);
    // Cleared after the open, so only lines written after the hang-up are counted.
    rec.Clear();
    peer->HangUp();
    // Closed: the turns stop (no Poll) and the worker only waits 100 ms per turn.
    ASSERT_TRUE(WaitZone(h, 15, 3));
    long double polls = Get(h, 16);
    // Two more turns without a poll show that polling stopped.
    ASSERT_TRUE(WaitZone(h, 15, Get(h, 15) + 2));
    EXPECT_EQ(Get(h, 16), polls);
    EXPECT_TRUE(rec.Notifications().empty());  // no -666
    auto lines = Lines(no);
    EXPECT_EQ(static_cast<int>(lines.size()), c.errorLines) << ::testing::PrintToString(lines);
    if (c.errorLines) {
      EXPECT_EQ(lines[0], strerror(EPIPE));
      EXPECT_EQ(lines[1].rfind("Queue In/Out: ", 0), 0u);
    }
    EXPECT_EQ(rec.CountLog("Connection closed"), 0);
    // Host requests are not applied while closed.
    EXPECT_EQ(plugin->drvSetState(h, 2), -1);
    ASSERT_TRUE(WaitZone(h, 15, Get(h, 15) + 2));
    EXPECT_EQ(plugin->drvGetState(h), 0);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    ++no;
  }
}

// Each case requests a state and waits for the worker's line. Only 2 and the other non-1 values
// notify: 2 notifies -2 and the rest -3, and a state without a name shows as empty or as its
// number.
TEST_F(LegacyPort, PollAppliesTheLaterOfTwoRequests) {
  auto peer = Answering(std::make_unique<vt::sim::PtyPeer>());
  Settings("[I450]\nComName=" + peer->SlavePath() + "\n");
  OpenDriver(rec);
  int32_t h = Open(450);
  ASSERT_NE(h, 0);
  // (request, notification or 0, state name in the line)
  const struct {
    int32_t state;
    int32_t note;
    const char* name;
  } cases[] = {{2, -2, "START"},  {1, 0, "PRERUN"},  {3, -3, "POSTRUN"}, {0, -3, "NORMAL"},
               {4, -3, "COOLING"}, {6, -3, ""},      {9, -3, "9"},       {-7, -3, "-7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    rec.Clear();
    ASSERT_EQ(plugin->drvSetState(h, c.state), -1);
    ASSERT_TRUE(rec.WaitLog("Software changes state: ", 2000));
    EXPECT_EQ(Lines(450), std::vector<std::string>{std::string("Software changes state: ") + c.name});
    if (c.note) {
      ASSERT_TRUE(rec.WaitNotification(c.note, 2000));
      EXPECT_EQ(rec.Notifications()[0].handle, h);
    } else {
      // The line comes before any notification, so an empty list right after it shows that PRERUN
      // sends none.
      EXPECT_TRUE(rec.Notifications().empty());  // the line comes before any notification
    }
    EXPECT_EQ(plugin->drvGetState(h), c.state);
  }
  // The worker is held inside the START notification; two requests meanwhile: the later wins.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, release = false;
  // Holds the worker inside the START notification; while it is held the test queues two requests,
  // and only the later one must be applied.
  rec.onNotify = [&](int32_t event, int32_t) {
    if (event != -2) return;
    std::unique_lock<std::mutex> g(m);
    inside = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(5), [&] { return release; });
  };
  rec.Clear();
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return inside; }));
  }
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_EQ(plugin->drvSetState(h, 4), -1);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  // COOLING is applied and POSTRUN is never logged, since the log was cleared before this part;
  // zone 22 holds the applied state 4.
  ASSERT_TRUE(rec.WaitLog("Software changes state: COOLING", 2000));
  EXPECT_EQ(rec.CountLog("POSTRUN"), 0);
  EXPECT_EQ(Get(h, 22), 4.0L);
  ASSERT_TRUE(rec.WaitNotification(-3, 2000));
  // The hook refers to locals of this test, so it is cleared before the instrument closes.
  rec.onNotify = nullptr;
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(LegacyPort, CloseEndsTheWorkerBeforeItReturns) {
  auto peer = Answering(std::make_unique<vt::sim::PtyPeer>());
  Settings("[I460]\nComName=" + peer->SlavePath() + "\n");
  OpenDriver(rec);
  int32_t h = Open(460);
  ASSERT_NE(h, 0);
  // Writing 1 to zone 50 makes the worker send "." to the port every turn.
  ASSERT_EQ(plugin->fcbSetZoneValueEx(h, ZoneId(50, 0), 0, 2, 1.0L), -1);  // "." every turn
  // Three more bytes prove the writes are flowing before the close.
  ASSERT_TRUE(peer->WaitBytes(peer->ReceivedBytes().size() + 3, 2000));
  ASSERT_EQ(plugin->drvCloseInstrument(h), -1);
  const size_t after = peer->ReceivedBytes().size();
  // If the worker were still running after drvCloseInstrument returned, a "." would arrive within
  // 150 ms.
  EXPECT_FALSE(peer->WaitBytes(after + 1, 150));  // nothing reaches the port after the close
  auto lines = Lines(460);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "close device");
  EXPECT_EQ(lines.back(), "Freed");
  // "Freed" is the last line of the whole log, so nothing from the worker follows the close.
  EXPECT_EQ(rec.AllLog().back(), "LEGACYDEV: I460: Freed");
}

}  // namespace
