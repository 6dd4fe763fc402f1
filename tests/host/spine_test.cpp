// The framework spine end to end through the host kit and the test device plug-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;

namespace {

// Fixture for every test: an empty Vantrel.ini in the shared settings dir and a freshly loaded
// testdev plug-in. Each test opens the driver itself, so a test can also check the answers given
// before any drvOpenEx.
class Spine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the shared ini so that DebugLevel or LogSleep sections written by an earlier test do
    // not carry into this one.
    settings.Write("Vantrel.ini", "");
    plugin = std::make_unique<Plugin>(host::TestPluginPath("testdev"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
  }
  // Closes the driver and puts the normal instrument class back, so the oversized class switched
  // on by OversizedInstrumentClassIsRefused is not left in place when the plug-in is reset.
  void TearDown() override {
    if (plugin && plugin->Loaded()) {
      plugin->drvClose();
      // Symbol looks up the test-only export by name. The cast has to match its VT_STDCALL
      // void(int32_t) signature.
      reinterpret_cast<void(VT_STDCALL*)(int32_t)>(plugin->Symbol("testSetHugeClass"))(0);
    }
    plugin.reset();
  }
  // A driver open answers -1 on success. From then on the driver's lines reach rec through its
  // driver-log context.
  void OpenDriver() { ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec.DriverLogContext()), -1); }
  // Answers the new handle, or 0 when the open fails. The fourth argument is the one context: the
  // instrument-log context with ownLog, otherwise the notify context. Without a log callback, the
  // instrument's lines go through the driver log (see LogRouting).
  int32_t Open(int32_t no, bool ownLog = false) {
    return plugin->fcbInitializeEx(no, Recorder::NotifyCb, ownLog ? Recorder::LogCb : nullptr,
                                   ownLog ? rec.InstrumentLogContext() : rec.NotifyContext());
  }

  // A reference to the process-wide settings dir that the plug-in reads its ini from.
  host::SettingsDir& settings = host::SharedSettings();
  Recorder rec;
  std::unique_ptr<Plugin> plugin;
};

// With no driver open, every entry point answers its default: -1 for drvGetState, -1000 for zone
// readings, 0 for frequencies and for all the others.
TEST_F(Spine, AnswersWithoutDriver) {
  Plugin& p = *plugin;
  // Run twice, before drvOpenEx and after drvClose, so both closed states must give the same
  // answers.
  auto check = [&p] {
    EXPECT_EQ(p.drvGetState(1), -1);
    EXPECT_EQ(p.fcbGetZoneValueEx(1, 0, 0, 0), -1000.0L);
    EXPECT_EQ(p.drvGetZoneValue(1, 0, 0, 0), -1000.0L);
    EXPECT_EQ(p.drvGetChannelFrequency(1, 0), 0.0f);
    EXPECT_EQ(p.drvSetChannelFrequency(1, 0, 5.0f), 0.0f);
    EXPECT_EQ(p.fcbInitialize(1, nullptr, nullptr), 0);
    EXPECT_EQ(p.fcbInitializeEx(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(p.drvOpenInstrument(1, nullptr, nullptr), 0);
    EXPECT_EQ(p.drvCloseInstrument(1), 0);
    EXPECT_EQ(p.drvSetState(1, 1), 0);
    EXPECT_EQ(p.drvUpdate(1, 1), 0);
    EXPECT_EQ(p.drvOpenDoubleChannelEx(1, Recorder::DoubleCb, nullptr, 0), 0);
    EXPECT_EQ(p.drvCloseChannelEx(1, 0), 0);
    host::TChannelInfo info{};
    EXPECT_EQ(p.drvGetChannelInfo(1, 0, &info), 0);
    char buf[8];
    int32_t size = 8;
    EXPECT_EQ(p.drvGetZoneInfo(1, 0, 0, buf, &size), 0);
    EXPECT_EQ(p.fcbSetZoneValueEx(1, 0, 0, 2, 1.0L), 0);
    EXPECT_EQ(p.fcbCheckReadZoneValue(1, 0, 0, 0), 0);
    EXPECT_EQ(p.fcbCheckWriteZoneValue(1, 0, 0, 0), 0);
    EXPECT_EQ(p.drvSetProgRampEx(1, 0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(p.drvGetProgRampEx(1, 0, 0, 0, nullptr, nullptr), 0);
    // A close with no driver open answers 0. Only the close of an open driver answers -1 (next
    // lines).
    EXPECT_EQ(p.drvClose(), 0);
  };
  check();  // before drvOpenEx
  OpenDriver();
  EXPECT_EQ(p.drvClose(), -1);
  check();  // after drvClose
}

// The second drvOpenEx still answers -1, but its callback is not taken. The instrument's lines
// keep going to rec, and other gets nothing.
TEST_F(Spine, SecondOpenExKeepsTheFirstLogCallback) {
  OpenDriver();
  Recorder other;
  EXPECT_EQ(plugin->drvOpenEx(Recorder::LogCb, other.DriverLogContext()), -1);
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  EXPECT_GT(rec.CountLog("TESTDEV: slot index 0"), 0);
  EXPECT_TRUE(other.AllLog().empty());
}

// Handles count up from 1, one per successful open. The first close answers -1, and a second close
// of the same handle answers 0.
TEST_F(Spine, HandlesAndSlots) {
  OpenDriver();
  EXPECT_EQ(Open(1), 1);
  EXPECT_EQ(Open(2), 2);
  EXPECT_EQ(plugin->drvCloseInstrument(1), -1);
  EXPECT_EQ(plugin->drvCloseInstrument(1), 0);  // already closed
  rec.Clear();
  // Handle 1 was closed, so instrument 3 gets handle 3 from the running counter but slot index 0,
  // the slot freed by that close.
  EXPECT_EQ(Open(3), 3);
  auto log = rec.DriverLog();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "TESTDEV: slot index 0");
  EXPECT_EQ(log[1], "TESTDEV: Start create");
  EXPECT_EQ(log.back(), "TESTDEV: End create");
  // A live handle answers its instrument's state (0 after open). A closed handle answers -1.
  EXPECT_EQ(plugin->drvGetState(3), 0);
  EXPECT_EQ(plugin->drvGetState(1), -1);
}

// Numbers 100-199 make OpenDevice return false, so the open fails after the device was tried.
TEST_F(Spine, FailedOpenAnswersZeroAndFreesTheSlot) {
  OpenDriver();
  EXPECT_EQ(Open(150), 0);
  EXPECT_TRUE(rec.WaitLog("TESTDEV: I150: Device not opened", 100));
  // CloseDevice runs twice for a failed open: first as the worker ends, then on the thread that
  // closes the instrument.
  EXPECT_EQ(rec.CountLog("I150: close device"), 2);  // worker, then the closing thread
  // Handle 0 never names an instrument, not even one whose device failed.
  EXPECT_EQ(plugin->drvCloseInstrument(0), 0);
  EXPECT_EQ(plugin->drvGetState(0), -1);
  rec.Clear();
  // The failed open used up handle 1, so the next open gets handle 2 but slot index 0 again.
  EXPECT_EQ(Open(1), 2);  // the counter advanced; the slot is reused
  EXPECT_EQ(rec.DriverLog().at(0), "TESTDEV: slot index 0");
}

TEST_F(Spine, OversizedInstrumentClassIsRefused) {
  OpenDriver();
  // Switches the plug-in to THugeInstrument, whose 1 << 20 byte pad makes the class too large to
  // be made.
  reinterpret_cast<void(VT_STDCALL*)(int32_t)>(plugin->Symbol("testSetHugeClass"))(1);
  EXPECT_EQ(Open(1), 0);
  auto log = rec.DriverLog();
  bool sized = false, failed = false;
  for (auto& l : log) {
    // rfind(prefix, 0) == 0 is a prefix test. The size printed between the prefix and the suffix
    // is not checked.
    if (l.rfind("TESTDEV: THugeInstrument.InstanceSize=", 0) == 0 &&
        l.find(", check if it makes reason") != std::string::npos)
      sized = true;
    if (l == "TESTDEV: Error in opening instrument:Operation aborted") failed = true;
  }
  EXPECT_TRUE(sized);
  EXPECT_TRUE(failed);
  EXPECT_EQ(rec.CountLog("Created"), 0);  // no instrument object was made
}

// An exception raised in an instrument override is caught and logged as "TESTDEV:
// TtestDriver.<method> <message>", and the call answers its default. Each expected line must
// appear exactly once.
TEST_F(Spine, GuardedOperationsLogAndAnswerTheirDefault) {
  OpenDriver();
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  rec.Clear();
  struct Case {
    std::function<long double()> call;
    long double answer;
    const char* line;
  };
  Plugin& p = *plugin;
  // Zone type 99 makes SetZoneValue throw "device refused 5" and GetZoneValue throw "no reading".
  // testdev does not override CheckWriteZoneValue, SetProgRamp or GetProgRamp, so those three log
  // "Abstract Error".
  const Case cases[] = {
      {[&] { return p.fcbSetZoneValueEx(h, ZoneId(99, 0), 0, 2, 5.0L); }, 0,
       "TESTDEV: TtestDriver.SetZoneValue device refused 5"},
      {[&] { return p.fcbGetZoneValueEx(h, ZoneId(99, 0), 0, 3); }, -1000.0L,
       "TESTDEV: TtestDriver.GetZoneValue no reading"},
      {[&] { return p.fcbCheckWriteZoneValue(h, 0, 0, 2); }, 0,
       "TESTDEV: TtestDriver.CheckWriteZoneValue Abstract Error"},
      {[&] { return p.drvSetProgRampEx(h, 0, 0, 0, 4, nullptr); }, 0,
       "TESTDEV: TtestDriver.SetProgRamp Abstract Error"},
      {[&] {
         // size lives inside the lambda, so the call gets its own int to write through.
         int32_t size = 4;
         return p.drvGetProgRampEx(h, 0, 0, 0, &size, nullptr);
       },
       0, "TESTDEV: TtestDriver.GetProgRamp Abstract Error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.answer) << c.line;
    EXPECT_EQ(rec.CountLog(c.line), 1) << c.line;
  }
  // The earlier names behave like their counterparts.
  EXPECT_EQ(p.drvSetZoneValue(h, ZoneId(7, 0), 0, 2, 12.5L), -1);
  // GetZoneValue answers LastValue + kind: 12.5 + 3 = 15.5.
  EXPECT_EQ(p.drvGetZoneValue(h, ZoneId(7, 0), 0, 3), 15.5L);
  EXPECT_EQ(p.drvCheckReadZoneValue(h, 0, 0, 0), -1);
  // CheckReadZoneValue is false only for zone type 99. Zone type 0 answers -1.
  EXPECT_EQ(p.drvCheckReadZoneValue(h, ZoneId(99, 0), 0, 0), 0);
  // Unknown handles answer the defaults and log nothing.
  rec.Clear();
  // h + 100, 0 and -5 name no instrument. Each answers its default, and no line reaches the driver
  // log.
  EXPECT_EQ(p.fcbGetZoneValueEx(h + 100, 0, 0, 0), -1000.0L);
  EXPECT_EQ(p.fcbSetZoneValueEx(0, 0, 0, 0, 1.0L), 0);
  EXPECT_EQ(p.drvGetState(-5), -1);
  EXPECT_TRUE(rec.DriverLog().empty());
}

// Zone type 5's GetZoneInfo formats the halves it was given. The zone id's low half arrives as
// ZoneIndex, and the param id's high and low halves arrive as ParamGroup and ParamItem.
TEST_F(Spine, ZoneIdentifiersSplitIntoHalves) {
  OpenDriver();
  int32_t h = Open(1);
  struct Case {
    int32_t zone, param;
    const char* text;  // ZoneIndex/ParamGroup/ParamItem as the instrument saw them
  };
  // Traced cases. ZoneId(6, 1) as param gives 6/1. A param of -1 gives -1/-1. 0x7FFFFFFF gives a
  // high half of 32767 and a low half of 65535. A zone low half of 65535 stays 65535.
  const Case cases[] = {
      {ZoneId(5, 1), ZoneId(6, 1), "1/6/1"},
      {ZoneId(5, 65535), -1, "65535/-1/-1"},
      {ZoneId(5, 0), 0x7FFFFFFF, "0/32767/65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin->ZoneText(h, c.zone, c.param), c.text);
  // GetZoneInfo's default branch returns false for zone type -1, and ZoneText reports that as
  // "<false>".
  EXPECT_EQ(plugin->ZoneText(h, -1, 0), "<false>");  // ZoneType -1 has no text
}

// drvGetZoneInfo copies the text's bytes into the host buffer with no terminator, and writes the
// byte count back through BufSize.
TEST_F(Spine, ZoneInfoCopiesWithoutTerminator) {
  OpenDriver();
  int32_t h = Open(1);
  struct Case {
    int32_t zoneType;
    int32_t capacity;
    int32_t sizeAfter;
    std::string bytes;  // what lands in the buffer
    bool answer;
  };
  // Worked cases. "Hello" into 10 bytes leaves size 5. Into 3 bytes it is cut to "Hel" with size
  // 3. Type 4's five bytes "ab\xFFcd" become seven, because the bad byte turns into the three-byte
  // U+FFFD. For type 9 the instrument returns false: the answer is 0, and both the buffer and size
  // are left as they were.
  const Case cases[] = {
      {1, 10, 5, "Hello\x7F", true},        // no zero byte after the text
      {1, 3, 3, "Hel\x7F", true},           // cut; BufSize keeps the capacity
      {2, 4, 0, std::string("\0\x7F", 2), true},  // empty text: one zero byte
      {2, 0, 0, "\x7F", true},              // no room: nothing written
      {3, 3, 3, "\xCE\xBB=\x7F", true},     // cut inside the text, bytes as they are
      {3, 2, 2, "\xCE\xBB\x7F", true},
      {4, 16, 7, "ab\xEF\xBF\xBD" "cd\x7F", true},  // invalid byte repaired to U+FFFD
      {9, 16, 16, "\x7F", false},           // the instrument has no text: untouched
  };
  for (const auto& c : cases) {
    char buf[32];
    // Filling with 0x7F marks every byte the call did not write.
    std::memset(buf, 0x7F, sizeof buf);
    int32_t size = c.capacity;
    EXPECT_EQ(plugin->drvGetZoneInfo(h, ZoneId(c.zoneType, 0), 0, buf, &size), c.answer ? -1 : 0)
        << c.zoneType << "/" << c.capacity;
    EXPECT_EQ(size, c.sizeAfter) << c.zoneType << "/" << c.capacity;
    // Each expected string ends in 0x7F, so the comparison also proves the byte after the copied
    // text was not touched.
    EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes) << c.zoneType << "/" << c.capacity;
  }
  // Null pointers from the host: false, no crash.
  int32_t size = 10;
  // A null buffer, or a null size pointer (next call), answers 0.
  EXPECT_EQ(plugin->drvGetZoneInfo(h, ZoneId(1, 0), 0, nullptr, &size), 0);
  char buf[4];
  EXPECT_EQ(plugin->drvGetZoneInfo(h, ZoneId(1, 0), 0, buf, nullptr), 0);
}

TEST_F(Spine, UpdateLocks) {
  // DebugLevel=1 for I1 is needed for the "Inconsitent update locks" line, spelled as the plug-in
  // writes it, to be logged.
  settings.Write("Vantrel.ini", "[I1]\nDebugLevel=1\n");
  OpenDriver();
  int32_t h = Open(1);
  // Zone type 80 reads the instrument's UpdateLocks count.
  auto locks = [&] { return static_cast<int>(plugin->fcbGetZoneValueEx(h, ZoneId(80, 0), 0, 3)); };
  struct Step {
    int32_t mode;
    int32_t answer;
    int locksAfter;
    int inconsistentLines;
  };
  // Traced steps. Mode 1 adds a lock and mode 0 removes one. A mode 0 with no locks leaves 0 and
  // logs the line once. 255 and 0x1FF clear the count. Modes 2 and 254 answer 0 and change
  // nothing.
  const Step steps[] = {
      {1, -1, 1, 0}, {1, -1, 2, 0}, {0, -1, 1, 0}, {0, -1, 0, 0}, {0, -1, 0, 1},
      {1, -1, 1, 1}, {1, -1, 2, 1}, {255, -1, 0, 1}, {1, -1, 1, 1}, {0x1FF, -1, 0, 1},
      {2, 0, 0, 1}, {254, 0, 0, 1},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(plugin->drvUpdate(h, s.mode), s.answer) << s.mode;
    EXPECT_EQ(locks(), s.locksAfter) << s.mode;
    EXPECT_EQ(rec.CountLog("TESTDEV: I1: Inconsitent update locks"), s.inconsistentLines) << s.mode;
  }
}

// A state change that raises is not lost: the request stays first in the queue and the worker
// applies it on a later pass.
TEST_F(Spine, AStateChangeThatRaisesIsTriedAgain) {
  OpenDriver();
  int32_t h = Open(1);
  // ChangeState throws on the first attempt at state 9, so its line is logged twice: once for the
  // refused attempt and once for the one that succeeds.
  EXPECT_EQ(plugin->drvSetState(h, 9), -1);
  EXPECT_TRUE(host::WaitUntil(3000, [&] { return plugin->drvGetState(h) == 9; }));
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: ChangeState 9"), 2);
}

TEST_F(Spine, StateQueueIgnoresDuplicatesAndKeepsOrder) {
  OpenDriver();
  int32_t h = Open(1);
  // Zone type 50 with 1 sets Hold, so Execute skips ProcessPendingState and the requests stay
  // queued.
  ASSERT_EQ(plugin->fcbSetZoneValueEx(h, ZoneId(50, 0), 0, 2, 1.0L), -1);  // hold the worker
  // Gives the worker time to reach a step that sees Hold set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(plugin->drvSetState(h, 1), -1);
  EXPECT_EQ(plugin->drvSetState(h, 2), -1);
  // A second request for 1 while 1 is still queued is dropped. Request 7 goes in after 2.
  EXPECT_EQ(plugin->drvSetState(h, 1), -1);
  EXPECT_EQ(plugin->drvSetState(h, 7), -1);
  // Nothing has been applied yet, so the state is still 0.
  EXPECT_EQ(plugin->drvGetState(h), 0);
  ASSERT_EQ(plugin->fcbSetZoneValueEx(h, ZoneId(50, 0), 0, 2, 0.0L), -1);
  ASSERT_TRUE(rec.WaitLog("ChangeState 7", 3000));
  std::vector<std::string> changes;
  for (auto& l : rec.AllLog())
    if (l.find("ChangeState") != std::string::npos) changes.push_back(l);
  // StateName prints 1 and 2 by name and 7 as a number. There is one line per queued request, in
  // the order they were queued.
  EXPECT_EQ(changes, (std::vector<std::string>{"TESTDEV: I1: ChangeState PRERUN",
                                               "TESTDEV: I1: ChangeState START",
                                               "TESTDEV: I1: ChangeState 7"}));
  // The device logs before it stores the state.
  for (int i = 0; i < 300 && plugin->drvGetState(h) != 7; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plugin->drvGetState(h), 7);
}

// Numbers 200-299 throw EConvertError in every Execute. The framework logs the restart line,
// pauses and runs Execute again.
TEST_F(Spine, ExecuteThatRaisesIsRestartedAbout100msApart) {
  OpenDriver();
  int32_t h = Open(250);
  ASSERT_NE(h, 0);
  const char* restart = "TESTDEV: I250: Thread was terminated with exception, restarting...";
  // WaitLog's third argument is the count of lines to wait for: the 4th restart here, the 8th on
  // the next wait.
  ASSERT_TRUE(rec.WaitLog(restart, 5000, 4));
  auto t0 = host::NowMs();
  ASSERT_TRUE(rec.WaitLog(restart, 5000, 8));
  auto elapsed = host::NowMs() - t0;
  // 90 per pause leaves slack under the 100 ms pause, so four pauses must take at least 360.
  EXPECT_GE(elapsed, 4 * 90);  // four more restarts, each after a 100 ms pause
  EXPECT_GT(rec.CountLog("TESTDEV: I250: device step failed EConvertError at "), 0);
  auto t1 = host::NowMs();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  // The close returns well before the restart loop would end by itself, because it cuts the pause
  // short.
  EXPECT_LT(host::NowMs() - t1, 2000);  // the pause is interrupted by the close
}

TEST_F(Spine, LogRouting) {
  // DebugLevel=4 for I5, so its level-4 lines ("Created", "ThreadID") are written.
  settings.Write("Vantrel.ini", "[I5]\nDebugLevel=4\n");
  OpenDriver();
  int32_t h = Open(5, /*ownLog=*/true);
  ASSERT_NE(h, 0);
  auto ins = rec.InstrumentLog();
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins[0], "TESTDEV: I5: Created");
  EXPECT_TRUE(rec.WaitLog("TESTDEV: I5: ThreadID ", 100));
  // With its own callback, none of I5's lines reach the driver log.
  for (auto& l : rec.DriverLog()) EXPECT_EQ(l.find("I5:"), std::string::npos) << l;
  plugin->drvCloseInstrument(h);
  EXPECT_EQ(rec.InstrumentLog().back(), "TESTDEV: I5: Destroyed");
  // Without its own callback the line goes through the driver's log.
  rec.Clear();
  settings.Write("Vantrel.ini", "[I6]\nDebugLevel=4\n");
  // I6 has no log callback of its own, so its "Created" line goes through the driver log instead.
  int32_t h6 = Open(6);
  ASSERT_NE(h6, 0);
  EXPECT_EQ(rec.CountLog("TESTDEV: I6: Created"), 1);
  EXPECT_TRUE(rec.InstrumentLog().empty());
}

TEST_F(Spine, DebugLevelAndLogSleepSettings) {
  settings.Write("Vantrel.ini",
                 "[I1]\nDebugLevel=-1\nLogSleep=10000\n[I2]\nDebugLevel=256\nLogSleep=10001\n"
                 "[I3]\nLogSleep=-5\n[I12]\nDebugLevel=4\n");
  OpenDriver();
  struct Case {
    int32_t no;
    int debugLevel;
    int logSleep;
  };
  // Read from the cases. DebugLevel -1 becomes 255 and 256 becomes 0. LogSleep 10000 is kept,
  // while 10001 and -5 become 50. No section gives level 1 and 50.
  const Case cases[] = {{1, 255, 10000}, {2, 0, 50}, {3, 1, 50}, {4, 1, 50}, {12, 4, 50}};
  for (const auto& c : cases) {
    int32_t h = Open(c.no);
    ASSERT_NE(h, 0) << c.no;
    // Zone types 81 and 82 read DebugLevel and LogSleep.
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(81, 0), 0, 3), c.debugLevel) << c.no;
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(82, 0), 0, 3), c.logSleep) << c.no;
  }
  EXPECT_EQ(rec.CountLog("TESTDEV: I12: Created"), 1);  // level 4 written at DebugLevel 4
  EXPECT_EQ(rec.CountLog("TESTDEV: I3: Created"), 0);   // not at the default 1
}

TEST_F(Spine, ChannelsAndChangeTag) {
  OpenDriver();
  int32_t h = Open(1);
  // Packs the channel into the param id's low half, where testdev turns 0xFFFF back into -1. The
  // flags travel as the value, and kind chooses SendDouble or SendDoubleInfo.
  auto send = [&](int channel, uint32_t flags, int kind = 0) {
    return plugin->fcbSetZoneValueEx(h, ZoneId(60, 0), ZoneId(0, channel & 0xFFFF), kind,
                                     static_cast<long double>(flags));
  };
  EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(0), 0), -1);
  // Channel 0 is already open, so this second open answers 0 and logs the line. Channels 2 and -1
  // are refused as well.
  EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(9), 0), 0);
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: Channel 0 already used"), 1);
  EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(2), 2), 0);
  EXPECT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(2), -1), 0);

  const uint32_t bit31 = 0x80000000u;
  // Traced: the first send arrives with flags bit31|2, the identical second send arrives with only
  // bit 31, and the send of 0 arrives as 0.
  send(0, bit31 | 2);
  send(0, bit31 | 2);
  send(0, 0);
  // Channel 1 is valid but not yet open, so nothing is delivered and nothing is logged.
  send(1, 5);  // closed channel: nothing, no log
  auto data = rec.Data();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].flags, bit31 | 2);
  EXPECT_EQ(data[1].flags, bit31);
  EXPECT_EQ(data[2].flags, 0u);
  // The context of the first channel-0 open, not the refused second one, reaches the data
  // callback.
  EXPECT_EQ(data[0].channel, 0);  // the first registration's context
  EXPECT_EQ(data[0].count, 2);
  EXPECT_EQ(data[0].values, (std::vector<double>{1.5, 2.5, 3.5, 4.5}));

  rec.Clear();
  send(-1, 0);
  send(2, 0);
  // Out-of-range channels are logged as invalid. The closed but valid channel 1 stayed silent.
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: Channel -1 is invalid"), 1);
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: Channel 2 is invalid"), 1);
  EXPECT_EQ(rec.CountLog("Channel 1"), 0);
  EXPECT_TRUE(rec.Data().empty());

  // With an info record.
  ASSERT_EQ(plugin->drvOpenDoubleInfoChannel(h, Recorder::DoubleInfoCb, rec.ChannelContext(1), 1), -1);
  send(1, 3, 1);
  ASSERT_EQ(rec.Data().size(), 1u);
  auto d = rec.Data()[0];
  EXPECT_TRUE(d.withInfo);
  EXPECT_EQ(d.flags, 3u);
  // Size 40 and RunNo 7 come from the TDoubleInfo that SetZoneValue builds for kind 1.
  EXPECT_EQ(d.info.Size, 40);
  EXPECT_EQ(d.info.Flags, 0x60000000u);
  EXPECT_EQ(d.info.RunNo, 7);
  EXPECT_EQ(d.values.size(), 4u);

  // The first close of channel 1 answers -1. The second answers 0 and logs "already free", and
  // channel 5 answers 0.
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 1), -1);
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 1), 0);
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: Channel 1 already free"), 1);
  EXPECT_EQ(plugin->drvCloseChannelEx(h, 5), 0);

  // Channel 0 starts at 25. A set answers the new value, and invalid channels 2 and -1 answer 0.
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 25.0f);
  EXPECT_EQ(plugin->drvSetChannelFrequency(h, 0, 10.0f), 10.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 10.0f);
  EXPECT_EQ(plugin->drvSetChannelFrequency(h, 2, 10.0f), 0.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, -1), 0.0f);
  host::TChannelInfo info{};
  // Only channel 1 has a description. A null record answers 0 even for channel 1, without filling
  // anything.
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, &info), 0);  // no description of its own
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 1, &info), -1);
  EXPECT_EQ(info.Kind, 7);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 1, nullptr), 0) << "no record to fill";
}

TEST_F(Spine, NotificationsCarryTheHandleAndSlowOnesAreLogged) {
  // DebugLevel=2 for I1, so the slow-notification line is written.
  settings.Write("Vantrel.ini", "[I1]\nDebugLevel=2\n");
  OpenDriver();
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  // Only event -1 sleeps 150, so only that notification is logged as slow. -4 returns at once.
  rec.onNotify = [](int32_t event, int32_t) {
    if (event == -1) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  plugin->fcbSetZoneValueEx(h, ZoneId(70, 0), 0, 2, -4.0L);
  plugin->fcbSetZoneValueEx(h, ZoneId(70, 0), 0, 2, -1.0L);
  auto notes = rec.Notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].event, -4);
  EXPECT_EQ(notes[0].handle, h);
  EXPECT_EQ(notes[1].event, -1);
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: TtestInstrument.CallNotify(-4) timed for"), 0);
  EXPECT_EQ(rec.CountLog("TESTDEV: I1: TtestInstrument.CallNotify(-1) timed for "), 1);
  rec.onNotify = nullptr;

  // Without a notify callback every notification logs a line at level 1.
  int32_t h2 = plugin->fcbInitialize(2, nullptr, nullptr);
  ASSERT_NE(h2, 0);
  plugin->fcbSetZoneValueEx(h2, ZoneId(70, 0), 0, 2, -3.0L);
  EXPECT_EQ(rec.CountLog("TESTDEV: I2: No notify callback"), 1);
}

// A close waits for a host call still running on the instrument before its worker stops and its
// device closes. A call that outlasts the 3 s wait keeps the object and its device open (a line
// says so); the call's own exit closes the device and frees the object.
TEST_F(Spine, CloseWaitsForACallInFlight) {
  struct Case {
    int callMs;
    bool kept;
  } cases[] = {{300, false}, {2000, false}, {3600, true}};
  OpenDriver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callMs);
    rec.Clear();
    int32_t h = Open(1);
    ASSERT_NE(h, 0);
    std::atomic<int32_t> answer{0};
    std::thread slow([&] {
      // Zone type 51 sleeps for value milliseconds, then touches the object and logs "slow call
      // done".
      answer = plugin->fcbSetZoneValueEx(h, ZoneId(51, 0), 0, 2, static_cast<long double>(c.callMs));
    });
    // Gives the slow call time to start before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the call is running
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    const std::string kept = "TESTDEV: Instrument " + std::to_string(h) + " is still in use and is not freed";
    EXPECT_EQ(rec.CountLog(kept), c.kept ? 1 : 0);
    slow.join();
    // The slow call answers -1 even when the close returned before the call ended.
    EXPECT_EQ(answer.load(), -1);
    // Once the close has returned, the handle is gone, whether the object was kept or not.
    EXPECT_EQ(plugin->drvGetState(h), -1);
    std::vector<std::string> order;
    for (auto& l : rec.AllLog())
      if (l == "TESTDEV: I1: slow call done" || l == "TESTDEV: I1: close device") order.push_back(l);
    if (c.kept) {
      // The close answered before the call ended: from then on the instrument's lines (the
      // call's own, and the device's close at the call's exit) no longer reach the host.
      EXPECT_TRUE(order.empty()) << order.front();
    } else {
      // The worker closes the device as it ends, then the closing thread (a closed device accepts it).
      EXPECT_EQ(order, (std::vector<std::string>{"TESTDEV: I1: slow call done", "TESTDEV: I1: close device",
                                                 "TESTDEV: I1: close device"}))
          << "the device closed under a running call";
    }
  }
}

// Four instruments, one drvClose: it must take under 3 s in all and leave no handle answering.
TEST_F(Spine, CloseIsPromptAndDriverCloseFreesEverything) {
  OpenDriver();
  int32_t handles[4];
  for (int i = 0; i < 4; ++i) handles[i] = Open(i + 1);
  for (int32_t h : handles) ASSERT_NE(h, 0);
  auto t0 = host::NowMs();
  EXPECT_EQ(plugin->drvClose(), -1);
  EXPECT_LT(host::NowMs() - t0, 3000);
  EXPECT_EQ(plugin->drvGetState(handles[0]), -1);
}

}  // namespace
