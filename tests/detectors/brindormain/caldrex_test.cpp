// libcaldrex end to end: the plug-in loaded as the host loads it, reading the simulated digitizer's
// frames on a loopback TCP port and on a pseudo-terminal.
#include <cmath>
#include <limits>

#include "detectors/brindormain/caldrex_fixture.h"

namespace caldrex {
namespace {

// Each link type runs the same sequence. Opening takes at least 200 ms, channel 8 then gets frames
// 0, 1 and 2 in order, and the simulator receives no byte from the plug-in, either while it is
// open or while it closes.
TEST_F(Caldrex, OpensOnTcpAndPtyAfterTheDetectionWaitAndSendsNothing) {
  for (DevicePort::Link link : {DevicePort::Link::Tcp, DevicePort::Link::Pty}) {
    SCOPED_TRACE(link == DevicePort::Link::Tcp ? "tcp" : "pty");
    // Clearing the recorder between passes keeps the TCP pass's log lines and data out of the pty
    // pass's checks.
    rec.Clear();
    DigitizerSim sim(link);
    sim.SetFrameLimit(3);
    sim.SetStartOnConnect(false);  // the stream starts once channel 8 is open
    sim.SetExtraLength(16);  // the extra part is awaited before the trailer
    const auto t0 = std::chrono::steady_clock::now();
    // Only the Open call is timed, so the 200 ms lower bound measures the detection wait and not
    // the frame traffic.
    const int32_t h = Open(sim.CommName());
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_NE(h, 0);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    FrameCheck check;
    ASSERT_TRUE(OpenSpectra(h, check));
    sim.Start();
    ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 3; }));
    EXPECT_EQ(check.Errors(), 0) << check.FirstError();
    // The first frame is 0 because the stream starts only after the checker is attached to channel
    // 8, so no frame can slip past before OpenSpectra.
    EXPECT_EQ(check.Snapshot(), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(plugin->drvGetState(h), 0);  // frames in NORMAL state
    // The exports answer -1 for true and 0 for false, and every check in this file keeps that
    // convention.
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    // This is checked after the close, so bytes written while closing would also fail the test.
    EXPECT_EQ(sim.Received(), "");
  }
}

// Two ports that cannot open, a TCP port with no listener and a unix socket path whose directory
// does not exist, make Open return 0 for both IgnoreDetect values. Each gives exactly one "Can't
// connect" line naming that port.
TEST_F(Caldrex, APortThatDoesNotOpenFailsWhateverIgnoreDetectSays) {
  for (const char* ignore : {"0", "1"}) {
    SCOPED_TRACE(ignore);
    rec.Clear();
    for (const std::string port : {"tcp:127.0.0.1:1", "unix:/nonexistent/caldrex.sock"}) {
      EXPECT_EQ(Open(port, std::string("IgnoreDetect=") + ignore + "\n"), 0);
      // Lines counts the exact text since rec.Clear for this IgnoreDetect value, so a repeated
      // attempt on the same port would show up as 2.
      EXPECT_EQ(Lines("Can't connect to port " + port), 1);
    }
  }
}

// One frame with a pattern set by the test: sample 0 is 0x123 in every record and sample i is (r *
// 64 + i) & 0xFFF. For example, record 3 sample 1 is 193 and record 2 sample 5 is 133.
TEST_F(Caldrex, AFrameIsEighteenRecordsOfTwelveBitsNotRotated) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(1);
  sim.SetStartOnConnect(false);
  sim.SetPattern([](int64_t, int r, int i) {
    return static_cast<uint16_t>(i == 0 ? 0x123 : (r * 64 + i) & 0xFFF);
  });
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  // The recorder takes the raw calls instead of FrameCheck, so each call's fields and values can
  // be inspected one by one.
  ASSERT_EQ(plugin->drvOpenDoubleInfoChannel(h, Recorder::DoubleInfoCb, rec.ChannelContext(8), 8), -1);
  sim.Start();
  ASSERT_TRUE(rec.WaitData(18, 10000));
  // The short sleep after 18 calls lets a surplus 19th call arrive, so the size check can catch
  // it.
  Sleep(100);
  const std::vector<host::DataCall> calls = rec.Data();
  ASSERT_EQ(calls.size(), 18u);
  for (int r = 0; r < 18; ++r) {
    SCOPED_TRACE(r);
    const host::DataCall& c = calls[static_cast<size_t>(r)];
    EXPECT_EQ(c.channel, 8);
    EXPECT_EQ(c.count, 1024);
    EXPECT_EQ(c.info.Index, r);
    EXPECT_EQ(c.info.Sensor, 0);
    EXPECT_EQ(c.info.Size, 40);
    EXPECT_EQ(c.info.Flags, 0x60000000u);
    ASSERT_EQ(c.values.size(), 1024u);
    // 0x123 is 291, so only the low 12 bits of the word reach the host.
    EXPECT_EQ(c.values[0], 291.0);  // the word $F123
    // Sample i at position i whatever the start cell says.
    EXPECT_NE(DigitizerSim::StartCell(0, r), 0);
    // With r = 2 and i = 1023, this expects (128 + 1023) & 0xFFF = 1151. The mask keeps every
    // expected value within 12 bits.
    for (int i = 1; i < 1024; ++i) ASSERT_EQ(c.values[static_cast<size_t>(i)], (r * 64 + i) & 0xFFF);
  }
  EXPECT_EQ(plugin->drvGetState(h), 0);
  plugin->drvCloseInstrument(h);
}

// Each case injects one fault into an 8-frame full-speed stream. The checker must see no bad
// record, frames strictly rising from 0 to 7, and none of the case's lost frames. The log must
// hold a count of desync lines within the case's bounds and the given number of short-frame lines.
TEST_F(Caldrex, StreamFaultsLoseOnlyTheFramesTheyHitAndNothingOfThemReachesTheHost) {
  constexpr int64_t kFrames = 8;
  struct Case {
    const char* what;
    std::function<void(DigitizerSim&)> fault;
    std::vector<int64_t> lost;  // frames that must not arrive
    // These bound how many "Desync error: " lines one fault may cause. Cases that keep framing
    // intact expect 0.
    int minDesyncLines, maxDesyncLines;
    int shortLines;
  };
  // Each shape overrides one property of a single frame; SetShape applies it to frame 1 in the
  // cases.
  DigitizerSim::Shape zero, large, shortFrame, badMagic;
  zero.dataLength = 0;
  large.dataLength = 70000;
  // The header length and the bytes sent agree at 1000. The frame stays framed but is short, so it
  // costs a "Short frame dropped" line and no desync.
  shortFrame.dataLength = shortFrame.dataBytes = 1000;
  badMagic.badMagic = true;
  const Case cases[] = {
      {"24 garbage bytes", [](DigitizerSim& s) { s.AddGarbage(1, DigitizerSim::Garbage(24)); }, {}, 1, 1, 0},
      {"10 garbage bytes", [](DigitizerSim& s) { s.AddGarbage(1, DigitizerSim::Garbage(10)); },
       {1, 2}, 1, 3, 0},
      {"1 MB of garbage", [](DigitizerSim& s) { s.AddGarbage(1, DigitizerSim::Garbage(1 << 20, 5)); },
       {}, 1, 3, 0},
      {"a bad magic", [&](DigitizerSim& s) { s.SetShape(1, badMagic); }, {1}, 1, 3, 0},
      {"DataLength 0", [&](DigitizerSim& s) { s.SetShape(1, zero); }, {1}, 1, 3, 0},
      {"DataLength too large", [&](DigitizerSim& s) { s.SetShape(1, large); }, {1}, 1, 3, 0},
      {"a short frame", [&](DigitizerSim& s) { s.SetShape(1, shortFrame); }, {1}, 0, 0, 1},
      {"a lost trailer byte", [](DigitizerSim& s) { s.DropByte(2 * 37112 - 3); }, {2}, 1, 3, 0},
      {"writes split anywhere", [](DigitizerSim& s) { s.SetWriteSize(997); }, {}, 0, 0, 0},
      {"a pause mid-frame", [](DigitizerSim& s) { s.PauseAt(1, 20011, 300); }, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec.Clear();
    DigitizerSim sim(DevicePort::Link::Tcp);
    sim.SetRate(0);
    sim.SetFrameLimit(kFrames);
    sim.SetStartOnConnect(false);
    // The fault is installed before Open, so it is in place from the first byte the plug-in reads.
    c.fault(sim);
    const int32_t h = Open(sim.CommName());
    ASSERT_NE(h, 0);
    FrameCheck check;
    ASSERT_TRUE(OpenSpectra(h, check));
    sim.Start();
    // Waiting for the sender first means the receive-side wait only measures how the plug-in
    // catches up.
    ASSERT_TRUE(sim.WaitFramesSent(kFrames, 20000));
    // The last frame always arrives.
    ASSERT_TRUE(WaitUntil(10000, [&] {
      const std::vector<int64_t> f = check.Snapshot();
      return !f.empty() && f.back() == kFrames - 1;
    }));
    EXPECT_EQ(check.Errors(), 0) << check.FirstError();
    EXPECT_TRUE(check.Increasing());
    const std::vector<int64_t> got = check.Snapshot();
    for (int64_t f : c.lost) EXPECT_EQ(std::count(got.begin(), got.end(), f), 0) << "frame " << f;
    EXPECT_EQ(got.front(), 0);
    // This allows two losses beyond the listed ones. For "10 garbage bytes", 8 - 2 - 2 = 4 frames
    // at least, and with no listed loss, 6.
    EXPECT_GE(got.size(), kFrames - c.lost.size() - 2);
    const int desync = LinesStarting("Desync error: ");
    EXPECT_GE(desync, c.minDesyncLines);
    EXPECT_LE(desync, c.maxDesyncLines);
    EXPECT_EQ(Lines("Short frame dropped: data length 1000"), c.shortLines);
    plugin->drvCloseInstrument(h);
    // Nothing may be written to the device, even while the plug-in recovers from the fault.
    EXPECT_EQ(sim.Received(), "");
  }
}

// Twenty-four 0x11 bytes go in ahead of frame 1. The first desync line must list them as hex pairs
// after the unit name and instrument number, with no channel open at all.
TEST_F(Caldrex, TheFirstDesyncLineCarriesTheDump) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(2);
  sim.SetRate(0);
  sim.AddGarbage(1, std::string(24, '\x11'));
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(sim.WaitFramesSent(2, 10000));
  std::string dump;
  // This builds " 11" 24 times, 72 characters, to match the dump part of the line.
  for (int i = 0; i < 24; ++i) dump += " 11";
  ASSERT_TRUE(rec.WaitLog("KELVEX2: I1: Desync error: " + dump, 5000));
  plugin->drvCloseInstrument(h);
}

// Frames 3, 8 and 13 each pause for 1500 ms at byte 20011. During each pause a different stop is
// issued: two zone writes, then state 3. The half-received frame must be dropped, the status must
// return to OK, and later frames must still arrive.
TEST_F(Caldrex, StopResetAndPostrunMidFrameDropItAndLaterFramesFlow) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetRate(20);
  // Each stop comes while one of these frames hangs half received.
  const int64_t hung[] = {3, 8, 13};
  for (int64_t f : hung) sim.PauseAt(f, 20011, 1500);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(sim.CommName(), "DebugLevel=2\n");
  ASSERT_NE(h, 0);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  // No frame has arrived yet, so the status text still reads "Not found".
  EXPECT_EQ(Status(h), "Not found");
  sim.Start();
  const std::function<void()> stops[] = {
      [&] { ASSERT_TRUE(Set(h, 255, 0, 2, 0)); },
      [&] { ASSERT_TRUE(Set(h, 255, 1, 2, 0)); },
      [&] { ASSERT_EQ(plugin->drvSetState(h, 3), -1); },
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Once hung[i] frames have been sent, frame hung[i] is the one in transfer. The "Data " prefix
    // then shows a part is pending when the stop is issued.
    ASSERT_TRUE(WaitUntil(10000, [&] { return sim.FramesSent() >= hung[i]; }));
    ASSERT_TRUE(WaitUntil(5000, [&] { return Status(h).rfind("Data ", 0) == 0; }));
    const int before = Lines("Stopping detector");
    stops[i]();
    EXPECT_GE(Lines("Stopping detector"), before + 1);  // at once, on the host's thread
    ASSERT_TRUE(WaitUntil(1000, [&] { return Status(h) == "OK"; }));
    // Kind 8 on the instrument zone reads 1.0 after each of the three stops, not only after the
    // state change.
    EXPECT_EQ(Get(h, -1, 0, 8), 1.0L);  // not running
  }
  // Only the third stop, drvSetState(3), leads to the -3 notification and leaves the state at 3.
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_EQ(plugin->drvGetState(h), 3);
  ASSERT_TRUE(WaitUntil(10000, [&] {
    const std::vector<int64_t> f = check.Snapshot();
    return !f.empty() && f.back() >= 16;
  }));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  EXPECT_TRUE(check.Increasing());
  const std::vector<int64_t> got = check.Snapshot();
  for (int64_t f : hung) EXPECT_EQ(std::count(got.begin(), got.end(), f), 0) << "frame " << f;
  // The neighbours of each paused frame must each arrive exactly once, for example 2 and 4 around
  // 3. This shows that delivery resumes with the very next frame.
  for (int64_t f : {0, 1, 2, 4, 9, 14, 15, 16}) EXPECT_EQ(std::count(got.begin(), got.end(), f), 1) << "frame " << f;
  plugin->drvCloseInstrument(h);
  EXPECT_EQ(sim.Received(), "");
}

// While idle, a -1 heartbeat comes about every 3000 ms. Frame 0 then stops for 7000 ms after 100
// bytes. While that part is pending, the status shows a percentage and no heartbeat comes; once
// the frame completes, heartbeats resume and the status is back to "Not found".
TEST_F(Caldrex, StatusTextsAndTheHeartbeatOnlyWithNoPartPending) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(1);
  sim.SetStartOnConnect(false);
  sim.PauseAt(0, 100, 7000);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  // Idle: -1 every 3000 ms.
  ASSERT_TRUE(rec.WaitNotification(-1, 12000, 3));
  std::vector<int64_t> beats;
  for (const host::Notification& n : rec.Notifications())
    if (n.event == -1) beats.push_back(n.atMs);
  for (size_t i = 1; i < beats.size(); ++i) {
    // The 2900 to 6000 ms window tolerates scheduling jitter around the 3000 ms period.
    EXPECT_GE(beats[i] - beats[i - 1], 2900);
    EXPECT_LE(beats[i] - beats[i - 1], 6000);
  }
  EXPECT_EQ(Status(h), "Not found");
  // A part pending: the status shows it and no heartbeat comes.
  sim.Start();
  // Before the state change the pending part shows "Data -1.0%"; after state 2 and its -2
  // notification, the test expects "Data 100.0%".
  ASSERT_TRUE(WaitUntil(5000, [&] { return Status(h) == "Data -1.0%"; }));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-2, 5000));
  EXPECT_EQ(Status(h), "Data 100.0%");
  const auto CountBeats = [&] {
    int n = 0;
    for (const host::Notification& x : rec.Notifications()) n += x.event == -1;
    return n;
  };
  const int atPause = CountBeats();
  // 3500 ms is longer than one heartbeat period, so a heartbeat sent during the pause would be
  // counted.
  Sleep(3500);
  EXPECT_EQ(Status(h), "Data 100.0%");
  EXPECT_EQ(CountBeats(), atPause);
  // The frame completes after the pause: heartbeats again.
  ASSERT_TRUE(sim.WaitFramesSent(1, 10000));
  // The count to reach is one more than at the pause, so only a heartbeat after the frame
  // completes satisfies it.
  ASSERT_TRUE(rec.WaitNotification(-1, 5000, atPause + 1));
  EXPECT_EQ(Status(h), "Not found");
  // Elapsed run time while in START.
  EXPECT_GT(plugin->fcbGetZoneValueEx(h, ZoneId(-1, 0), ZoneId(0, 0), 14), 3000.0L);
  plugin->drvCloseInstrument(h);
}

// A write of kind 3006 on (9, 0) reads back 0, then 1 once applied. Without drvUpdate that takes
// at least 3000 ms; drvUpdate(h, 1) brings it to between 1000 and 2900 ms.
TEST_F(Caldrex, TheDelayedApplyWithAndWithoutUpdate) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "drvUpdate 1" : "3000 ms");
    const int64_t t0 = host::NowMs();
    ASSERT_TRUE(Set(h, 9, 0, 3006, 0));
    if (update) {
      ASSERT_EQ(plugin->drvUpdate(h, 1), -1);
    }
    const long double first = Get(h, 9, 0, 3006);
    // The early read is judged only if it ran inside the delay window, so a slow machine cannot
    // fail the test with a late read.
    if (host::NowMs() < t0 + (update ? 1000 : 3000)) {
      EXPECT_EQ(first, 0.0L);
    }
    ASSERT_TRUE(WaitUntil(10000, [&] { return Get(h, 9, 0, 3006) == 1.0L; }));
    const int64_t took = host::NowMs() - t0;
    EXPECT_GE(took, update ? 1000 : 3000);
    if (update) {
      EXPECT_LT(took, 2900);  // earlier than the 3000 ms the write set
    }
  }
  // Mode 0 and other modes change nothing and answer true.
  EXPECT_EQ(plugin->drvUpdate(h, 0), -1);
  EXPECT_EQ(plugin->drvUpdate(h, 9), -1);
  plugin->drvCloseInstrument(h);
}

// The cases run in order and depend on each other. Each writes one key, then reads a possibly
// different key to show the write's effect.
TEST_F(Caldrex, TheZoneTableThroughTheExports) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  const int32_t h = Open(sim.CommName(), "Object1=Sample\nDriverFreq=50\n");
  ASSERT_NE(h, 0);
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const int32_t inst = ZoneId(-1, 0);
  // The read key may differ from the written one. For example, writing 1.0 to kind 3020 on (9, 0)
  // reads back 9.0 on (9, 1), and a later 3e9 is refused and leaves 9.0.
  const struct {
    int32_t zone, param, kind;
    long double value;
    bool accepted;
    int32_t readZone, readParam, readKind;
    long double readBack;
  } cases[] = {
      // before any write
      {kDetector, ZoneId(9, 0), 3020, 0, true, kDetector, ZoneId(9, 0), 3020, 8.0L},
      {inst, ZoneId(0, 0), 10, 1.0L, true, inst, 0, 10, 1.0L},
      {ZoneId(2, 3), ZoneId(9, 0), 2, 500.0L, true, kDetector, ZoneId(9, 0), 2, 0.0L},
      {ZoneId(2, 3), ZoneId(9, 0), 2, 500.0L, true, ZoneId(2, 3), ZoneId(9, 0), 2, kNoValue},
      {kDetector, ZoneId(9, 0), 18, 0.0L, true, kDetector, ZoneId(-1, 0), 8, 1.0L},  // no start
      {kDetector, ZoneId(9, 1), 21, 1.0L, true, kDetector, ZoneId(-1, 0), 8, 2.0L},
      {kDetector, ZoneId(9, 1), 21, 1.0L, true, kDetector, ZoneId(9, 1), 3001, 1.0L},
      {kDetector, ZoneId(9, 0), 21, 0.0L, true, kDetector, ZoneId(-1, 0), 8, 1.0L},
      {kDetector, ZoneId(9, 0), 21, 0.0L, true, kDetector, ZoneId(9, 0), 3001, 0.0L},
      {kDetector, ZoneId(9, 0), 1001, -7.0L, true, kDetector, ZoneId(9, 1), 1001, -7.0L},
      {kDetector, ZoneId(9, 0), 1001, 1e12L, false, kDetector, ZoneId(9, 0), 1001, -7.0L},
      {kDetector, ZoneId(9, 0), 1004, 12.0L, true, kDetector, ZoneId(9, 0), 1004, 12.0L},
      {kDetector, ZoneId(9, 0), 1004, -5.0L, true, kDetector, ZoneId(9, 0), 1004, 12.0L},
      {kDetector, ZoneId(9, 1), 3007, 3.0L, true, kDetector, ZoneId(9, 0), 3007, kNoValue},
      {kDetector, ZoneId(9, 0), 3020, 1.0L, true, kDetector, ZoneId(9, 1), 3020, 9.0L},
      {kDetector, ZoneId(9, 0), 3020, 3e9L, false, kDetector, ZoneId(9, 0), 3020, 9.0L},
      {kDetector, ZoneId(9, 0), 3023, 2.0L, true, kDetector, ZoneId(9, 0), 3023, 2.0L},
      {kDetector, ZoneId(9, 0), 3023, 5.0L, true, kDetector, ZoneId(9, 0), 3023, 2.0L},
      {kDetector, ZoneId(9, 1), 3023, nan, true, kDetector, ZoneId(9, 1), 3023, 2.0L},
      {kDetector, ZoneId(9, 0), 3014, 263.0L, true, kDetector, ZoneId(9, 0), 3014, 7.0L},
      {kDetector, ZoneId(9, 2), 2, 250.0L, true, kDetector, ZoneId(9, 0), 1001, 250.0L},
      {kDetector, ZoneId(9, 2), 2, 250.0L, true, kDetector, ZoneId(9, 2), 2, 10.0L},
      {kDetector, ZoneId(9, 2), 3, 1.0L, false, kDetector, ZoneId(9, 2), 3, 10.0L},
      {kDetector, ZoneId(255, 2), 2, 0.0L, true, kDetector, ZoneId(255, 2), 2, 1.0L},
      {kDetector, ZoneId(255, 3), 5, 0.0L, true, kDetector, ZoneId(255, 3), 3, 4.0L},
      {kDetector, ZoneId(255, 7), 2, 0.0L, true, kDetector, ZoneId(255, 7), 2, 0.0L},
      {kDetector, ZoneId(255, 4), 9, 0.0L, true, kDetector, ZoneId(255, 4), 3, kNoValue},
      {kDetector, ZoneId(255, 0), 2, 0.0L, true, kDetector, ZoneId(255, 0), 3, 1.0L},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zone) + " " + std::to_string(c.param >> 16) + "," +
                 std::to_string(c.param & 0xFFFF) + " " + std::to_string(c.kind));
    // A write can be accepted yet change nothing. Kind 1004 with -5 keeps 12, and kind 3023 with 5
    // or NaN keeps 2.
    EXPECT_EQ(plugin->fcbSetZoneValueEx(h, c.zone, c.param, c.kind, c.value) != 0, c.accepted);
    // kNoValue, -1000, is the fixture's marker for a key that answers with no value.
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, c.readZone, c.readParam, c.readKind), c.readBack);
  }
  // Fixed reads.
  const struct {
    int32_t param, kind;
    long double value;
  } reads[] = {
      {ZoneId(9, 2), 0, 0.0L},    {ZoneId(9, 2), 1, 1000.0L},  {ZoneId(9, 2), 2, 10.0L},
      {ZoneId(9, 2), 3, 10.0L},   {ZoneId(9, 2), 6, 32.0L},    {ZoneId(9, 2), 4, kNoValue},
      {ZoneId(9, 0), 3005, 1024}, {ZoneId(9, 1), 3005, 1024},  {ZoneId(9, 0), 3021, 18},
      {ZoneId(9, 1), 3021, 18},   {ZoneId(9, 0), 6, 1.0L},     {ZoneId(9, 0), 3, 0.0L},
      {ZoneId(9, 1), 0, 100.0L},  {ZoneId(9, 0), 1, 10000.0L}, {ZoneId(9, 0), 3000, 1.0L},
      {ZoneId(255, 0), 2, 1.0L},  {ZoneId(255, 3), 2, 1.0L},   {ZoneId(255, 4), 2, 0.0L},
      {ZoneId(255, 1), 3, 2.0L},  {ZoneId(255, 2), 3, 3.0L},
  };
  // These run after the write cases, so values such as (9, 2) kind 2 at 10 reflect the writes
  // above.
  for (const auto& r : reads) {
    SCOPED_TRACE(std::to_string(r.param >> 16) + "," + std::to_string(r.param & 0xFFFF) + " " +
                 std::to_string(r.kind));
    // The param splits back into its high and low 16-bit halves, which Get packs again with
    // ZoneId.
    EXPECT_EQ(Get(h, r.param >> 16, r.param & 0xFFFF, r.kind), r.value);
  }
  // Checks: every key of zone type 4 and of (2, 0; 9, *) reads; value kind 3 never writes.
  const struct {
    int32_t zone, param, kind;
    bool read, write;
  } checks[] = {
      {ZoneId(4, 7), ZoneId(1, 1), 1, true, true},  {kDetector, ZoneId(9, 5), 77, true, true},
      {kDetector, ZoneId(9, 5), 3, true, false},    {kDetector, ZoneId(9, 0), 3023, true, true},
      {kDetector, ZoneId(8, 0), 0, false, false},   {ZoneId(2, 1), ZoneId(9, 0), 2, false, false},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(std::to_string(c.zone) + " " + std::to_string(c.param) + " " + std::to_string(c.kind));
    EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, c.zone, c.param, c.kind) != 0, c.read);
    EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, c.zone, c.param, c.kind) != 0, c.write);
  }
  // Texts.
  const struct {
    int32_t zone, param;
    const char* text;
  } texts[] = {
      {kDetector, ZoneId(-1, 0), "DORVEL2 (Unk)"}, {kDetector, ZoneId(-1, 9), "DORVEL2 (Unk)"},
      {kDetector, ZoneId(255, 0), "Стоп"},         {kDetector, ZoneId(255, 1), "Сброс"},
      {kDetector, ZoneId(255, 2), "-"},            {kDetector, ZoneId(255, 3), "Свойства"},
      {kDetector, ZoneId(255, 4), "<false>"},      {kDetector, ZoneId(7, 0), "Sample"},
      {kDetector, ZoneId(7, 1), "<false>"},        {ZoneId(16384, 0), ZoneId(0, 0), "OK"},
  };
  // The last entry reads the status zone 16384, which shows "OK" with no frame pending.
  for (const auto& t : texts) EXPECT_EQ(plugin->ZoneText(h, t.zone, t.param), t.text);
  // Ramps: items 0 and 1 define channels from 0 to 1000; (9, 2) reads 10.0 for indexes 0 to 10.
  double v = 1000.0;
  // Item 0 takes 1000.0, item 1 refuses 1000.5 and takes 500.0. Kind 6 on (9, 0) then reads 2
  // instead of its earlier 1.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 0, 8, &v), -1);
  v = 1000.5;
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), 1, 8, &v), 0);
  v = 500.0;
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), 1, 8, &v), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 2.0L);
  v = 0;
  int32_t size = 8;
  // Item 1 written through (9, 1) reads back as 500 through (9, 0).
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 0), 1, &size, &v), -1);
  EXPECT_EQ(v, 500.0);
  for (int32_t i : {0, 10}) {
    v = 0;
    size = 64;
    // The size is in and out: 64 in comes back as 8. A size of 4, a null buffer or index 11 each
    // answer 0.
    EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), i, &size, &v), -1);
    EXPECT_EQ(v, 10.0);
    EXPECT_EQ(size, 8);
  }
  size = 8;
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), 11, &size, &v), 0);
  size = 4;
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), 0, &size, &v), 0);
  size = 8;
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), 0, &size, nullptr), 0);
  std::vector<double> r(3, 1.0);
  size = 24;
  // Zones (12, 0) and (13, 0) refuse ramp writes and reads.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(12, 0), 0, 24, r.data()), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(13, 0), 0, &size, r.data()), 0);
  // Index INT32_MIN is refused. Index -1 with size 0 is accepted and brings kind 6 back to 1.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), INT32_MIN, 0, nullptr), 0);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), -1, 0, nullptr), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 1.0L);
  // Channels: 9 of them, channel 8 at 1 per second, the rest at 10 whatever DriverFreq says.
  vt::TChannelInfo info{};
  // Channel 3 reports kind 2 with range 0 to 2; a null info pointer answers 0.
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 3, &info), -1);
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(info.Min, 0.0f);
  EXPECT_EQ(info.Max, 2.0f);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 8), 1.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 10.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 7), 10.0f);
  // Channel 9 does not open, since the channels are numbered 0 to 8.
  EXPECT_EQ(plugin->drvOpenDoubleInfoChannel(h, Recorder::DoubleInfoCb, rec.ChannelContext(9), 9), 0);
  plugin->drvCloseInstrument(h);
}

// Ramp item 0 on (9, 0) reads 200 after opening. Writing 0 changes it and kind 18 on the
// instrument zone reads 0. Entering state 1 restores 200 and kind 18 reads 1.
TEST_F(Caldrex, PrerunRestoresTheFirstVirtualChannel) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  double v = 0.0;
  int32_t size = 8;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 0), 0, &size, &v), -1);
  EXPECT_EQ(v, 200.0);  // after opening
  v = 0.0;
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 0, 8, &v), -1);
  EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(-1, 0), 0, 18), 0.0L);
  ASSERT_EQ(plugin->drvSetState(h, 1), -1);
  // The state change completes later, so the test polls drvGetState instead of reading once.
  ASSERT_TRUE(WaitUntil(5000, [&] { return plugin->drvGetState(h) == 1; }));
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 0), 0, &size, &v), -1);
  EXPECT_EQ(v, 200.0);
  EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(-1, 0), 0, 18), 1.0L);
  plugin->drvCloseInstrument(h);
}

TEST_F(Caldrex, FiveHundredFramesAtFullSpeedArriveCompleteAndInOrder) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetRate(0);
  sim.SetFrameLimit(500);
  // A write size of 65537 bytes makes chunk boundaries fall at varying offsets inside frames.
  sim.SetWriteSize(65537);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  sim.Start();
  ASSERT_TRUE(WaitUntil(120000, [&] { return check.Frames() >= 500; }));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  const std::vector<int64_t> frames = check.Snapshot();
  ASSERT_EQ(frames.size(), 500u);
  // Every frame from 0 to 499 must arrive exactly once and in order, with no gap.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(frames[static_cast<size_t>(i)], i);
  plugin->drvCloseInstrument(h);
  EXPECT_EQ(sim.Received(), "");
}

// After the simulator's hang-up, the -666 notification repeats. The test waits for four of them
// and checks that they come 400 to 3000 ms apart, while the peer-closed line is logged only once.
TEST_F(Caldrex, AHangUpIsReportedEveryHalfSecond) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.HangUpAfter(2);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-666, 5000, 4));
  std::vector<int64_t> at;
  for (const host::Notification& n : rec.Notifications())
    if (n.event == -666) at.push_back(n.atMs);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 400);
    EXPECT_LE(at[i] - at[i - 1], 3000);
  }
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  plugin->drvCloseInstrument(h);
}

}  // namespace
}  // namespace caldrex
