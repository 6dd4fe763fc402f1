// libmerrowin end to end: the plug-in loaded as the host loads it, reading the simulated
// multisensor detector's stream on a loopback TCP port and on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/extmod/extmod_report.h"
#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/capture.h"
#include "sim/multisensor/mssim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::DevicePort;
using vt::sim::MultisensorSim;

namespace {

// Each frame is handed over as kSensors spectra of kKept values each; FrameCheck counts any other
// count as an error and wraps the sensor it expects next with kSensors.
constexpr int kSensors = 12, kKept = 3693;
// The read-back the zone table expects where a parameter yields nothing; it is compared exactly
// with what fcbGetZoneValueEx returns.
constexpr long double kNoValue = -1000.0L;
// Every Set, Get and ramp call below addresses this zone, except where the zone table checks that
// ZoneId(2, 1) refuses the same write.
const int32_t kDetector = ZoneId(2, 0);

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls pred every 5 ms and returns true as soon as it holds, so a pred already true returns at
// once even with a zero timeout; false once the deadline has passed with pred still false.
bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

// Channel 8 checked in the callback: every spectrum must be the pattern of one frame and sensor,
// sensors in order, frames one after another. Nothing is kept but counts and frame numbers.
struct FrameCheck {
  // Check runs on the plug-in's thread while the test polls the accessors, so every field below is
  // read and written only under this lock.
  std::mutex mu;
  std::vector<int> frames;  // the frame (mod 256) of every complete hand-over, in order
  // The sensor the next spectrum must carry: 0 after each frame's last sensor, kSensors - 1.
  int nextSensor = 0;
  // The frame number taken from sensor 0's first value and used to check all kSensors spectra of
  // that frame; -1 until the first sensor 0 arrives.
  int current = -1;
  // errors counts every failed spectrum, while firstError keeps only the text of the first,
  // because Fail tests the count before incrementing it.
  int errors = 0;
  int spectra = 0;
  std::string firstError;
  // The Index of each frame's last spectrum, pushed together with frames, so both vectors stay the
  // same length.
  std::vector<int32_t> indexes;
  // When set, the pattern is expected reversed in both sensor and pixel order; the test sets it
  // before the channel opens.
  bool flipped = false;
  // Set by the first spectrum that is sensor 0 or carries no info; from then on nothing is
  // skipped.
  bool synced = false;
  // The default pattern puts the frame from bit 16 up, the sensor in bits 12 to 15 and the pixel
  // in the low 12 bits, which hold pixels up to 4095; frame 2, sensor 1, pixel 5 gives 131072 +
  // 4096 + 5 = 135173.
  std::function<double(int frame, int sensor, int pixel)> expect = [](int f, int s, int p) {
    return static_cast<double>(f << 16 | s << 12 | p);
  };

  void Fail(const std::string& what) {
    if (errors++ == 0) firstError = what;
  }
  // Matches the channel callback signature the plug-in calls; ctx is the FrameCheck passed when
  // channel 8 was opened, and the flags are ignored.
  static void VT_STDCALL Cb(void* ctx, const void* data, int32_t count, uint32_t,
                            const vt::TDoubleInfo* info) {
    auto* self = static_cast<FrameCheck*>(ctx);
    self->Check(static_cast<const double*>(data), count, info);
  }
  void Check(const double* v, int32_t count, const vt::TDoubleInfo* info) {
    std::lock_guard<std::mutex> g(mu);
    // A channel opened while a frame was being handed over starts with the next frame.
    if (!synced && info && info->Sensor != 0) return;
    // Once synced, a spectrum with an unexpected sensor is no longer skipped but counted as an
    // error.
    synced = true;
    ++spectra;
    // A null info passes the sync test above, so it syncs the check and then fails here.
    if (!info) return Fail("no info record");
    // The sensors come in order whatever the data hold; a wrong value is counted as an error.
    if (info->Sensor != nextSensor) Fail("sensor " + std::to_string(info->Sensor));
    // Taken from the sensor received rather than the one expected, so one spectrum out of place
    // costs one error and does not throw off every later spectrum.
    nextSensor = (info->Sensor + 1) % kSensors;
    // Read before the flip is applied, which still works flipped: sensor 0 then holds the pattern
    // of sensor 11, pixel 3692, whose low 16 bits (45056 + 3692 = 48748) leave the frame intact
    // after the shift by 16.
    if (info->Sensor == 0) current = static_cast<int>(v[0]) >> 16;
    // A frame is recorded only when its last sensor arrives, so Frames counts complete hand-overs
    // and a frame cut short is never counted.
    if (info->Sensor == kSensors - 1) {
      frames.push_back(current);
      indexes.push_back(info->Index);
    }
    // A wrong count is one error and skips the value comparison, which could not line up.
    if (count != kKept) return Fail("count " + std::to_string(count));
    // The info record's size, flags and run number must equal these fixed values; any difference
    // is a single error.
    if (info->Size != 40 || info->Flags != 0x60000000u || info->RunNo != 0)
      return Fail("info record");
    // Flipped, sensor 0 is checked against the pattern of sensor 11 and value j against pixel
    // kKept - 1 - j, so j = 0 expects pixel 3692.
    const int s = flipped ? kSensors - 1 - info->Sensor : info->Sensor;
    for (int j = 0; j < count; ++j) {
      const int p = flipped ? kKept - 1 - j : j;
      // The loop stops at the first differing value, so a shifted spectrum counts as one error
      // rather than thousands.
      if (v[j] != expect(current, s, p))
        return Fail("frame " + std::to_string(current) + " sensor " + std::to_string(s) +
                    " pixel " + std::to_string(p) + ": " + std::to_string(v[j]));
    }
  }
  // This accessor and the ones below take the lock and return copies, so the test can poll them
  // while the worker is inside Check.
  size_t Frames() {
    std::lock_guard<std::mutex> g(mu);
    return frames.size();
  }
  int Errors() {
    std::lock_guard<std::mutex> g(mu);
    return errors;
  }
  std::string FirstError() {
    std::lock_guard<std::mutex> g(mu);
    return firstError;
  }
  std::vector<int32_t> Indexes() {
    std::lock_guard<std::mutex> g(mu);
    return indexes;
  }
  std::vector<int> Snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return frames;
  }
};

class Merrowin : public host::PluginTest {
 protected:
  // Log lines of this plug-in begin with the name given here, as the dispersion test's prefix
  // "TESMER6K: I1: " shows; Open and rec are the fixture's.
  Merrowin() : PluginTest("merrowin", "TESMER6K", OpenWith::InitializeEx) {}

  bool OpenSpectra(int32_t h, FrameCheck& check) {
    // The exports return -1 on success and 0 on refusal, so any nonzero result counts as opened.
    return plugin->drvOpenDoubleInfoChannel(h, &FrameCheck::Cb, &check, 8) != 0;
  }
  // Opens the instrument and channel 8, then starts the stream, so that every frame from the
  // first is handed over (a stream that starts on connect may run ahead of the channel).
  int32_t OpenStreaming(MultisensorSim& sim, FrameCheck& check, const std::string& more = "") {
    sim.SetStartOnConnect(false);
    const int32_t h = Open(sim.CommName(), more);
    // A failed channel leaves the handle open here; callers only assert that the result is
    // nonzero.
    if (h == 0 || !OpenSpectra(h, check)) return 0;
    sim.Start();
    return h;
  }
  // Writes a value of the given kind to parameter (pg, pi) of the detector zone; any nonzero
  // return means accepted.
  bool Set(int32_t h, int32_t pg, int32_t pi, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind, v) != 0;
  }
  // Returns the raw long double so the tests can compare it exactly with values such as 1.0L.
  long double Get(int32_t h, int32_t pg, int32_t pi, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind);
  }
};

TEST_F(Merrowin, OpensOnTcpAndPtyAfterTheDetectionWaitAndReadsFromTheFirstByte) {
  for (DevicePort::Link link : {DevicePort::Link::Tcp, DevicePort::Link::Pty}) {
    SCOPED_TRACE(link == DevicePort::Link::Tcp ? "tcp" : "pty");
    // rec is cleared for each link so that Lines counts only this pass's log.
    rec.Clear();
    MultisensorSim sim(link);
    // On TCP the stream starts on connect and may run ahead of channel 8: frames are then
    // handed over from a later one, still whole and in order.
    sim.SetFrameLimit(link == DevicePort::Link::Tcp ? -1 : 3);
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t h = Open(sim.CommName());
    ASSERT_NE(h, 0);
    // The open waits out the detection wait of 1000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    FrameCheck check;
    ASSERT_TRUE(OpenSpectra(h, check));
    if (link == DevicePort::Link::Pty) sim.Start();  // a terminal gets the stream once open
    // Three complete frames are enough to check the order below; on the pty link the simulator
    // sends exactly three.
    ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 3; }));
    EXPECT_EQ(check.Errors(), 0) << check.FirstError();
    const std::vector<int> frames = check.Snapshot();
    for (size_t i = 0; i < frames.size(); ++i) {
      // Frames must follow one another modulo 256 from whichever frame came first, e.g. 254, 255,
      // 0.
      EXPECT_EQ(frames[i], (frames[0] + static_cast<int>(i)) % 256);
    }
    if (link == DevicePort::Link::Pty) {
      // On the pty link the stream starts only after the channel is open, so the first frame
      // handed over must be frame 0.
      EXPECT_EQ(frames[0], 0);
    }
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    EXPECT_EQ(sim.Received(), "");  // nothing is ever sent but the abort byte
  }
}

TEST_F(Merrowin, OpeningFailsOnAPortThatDoesNotOpenWhateverIgnoreDetectSays) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  // The simulator's own port opens whatever IgnoreDetect says; port 1 on loopback and a socket
  // path in a missing directory never do.
  const struct {
    std::string port;
    const char* ignore;
    bool opens;
  } cases[] = {
      {sim.CommName(), "0", true},
      {sim.CommName(), "1", true},
      {"tcp:127.0.0.1:1", "0", false},
      {"tcp:127.0.0.1:1", "1", false},
      {"unix:/nonexistent/merrowin.sock", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " IgnoreDetect=" + c.ignore);
    rec.Clear();
    // The second argument is settings text added for this instrument, one key per line.
    const int32_t h = Open(c.port, std::string("IgnoreDetect=") + c.ignore + "\n");
    EXPECT_EQ(h != 0, c.opens);
    if (!c.opens) {
      // Exactly one log line names the port that failed, not one per attempt.
      EXPECT_EQ(Lines("Can't connect to port " + c.port), 1);
    }
    // Only handles that opened are closed; a refused open returns 0.
    if (h) plugin->drvCloseInstrument(h);
  }
}

TEST_F(Merrowin, MarkersAreLoggedAndLeaveTheFramesIntact) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  // Three markers must give exactly three "mark" lines while every frame still passes FrameCheck
  // without an error.
  sim.AddMarker(0, 0);
  sim.AddMarker(1, 5000);
  sim.AddMarker(1, 5001);
  sim.SetFrameLimit(3);
  FrameCheck check;
  const int32_t h = OpenStreaming(sim, check, "DebugLevel=0\n");
  ASSERT_NE(h, 0);
  ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 3; }));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  EXPECT_EQ(Lines("mark"), 3);
  // The word at sensor 1, pixel 0 of each frame: filler A5, count (f << 16 | 1 << 12).
  EXPECT_EQ(Lines("w[1][0]=0010" "00A5"), 1);
  EXPECT_EQ(Lines("w[1][0]=0010" "01A5"), 1);
  EXPECT_EQ(Lines("w[1][0]=0010" "02A5"), 1);
  plugin->drvCloseInstrument(h);
}

TEST_F(Merrowin, FlipModeAndVideoModeFromTheSettings) {
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "flipped" : "video");
    MultisensorSim sim(DevicePort::Link::Tcp);
    sim.SetFrameLimit(3);
    FrameCheck check;
    check.flipped = flip;
    // The flip case sets FlipMode and the other case VideoMode, so each pass checks one setting
    // and its own pattern order.
    const int32_t h = OpenStreaming(sim, check, flip ? "FlipMode=1\n" : "VideoMode=1\n");
    ASSERT_NE(h, 0);
    ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 3; }));
    EXPECT_EQ(check.Errors(), 0) << check.FirstError();
    // The Index of each frame's last spectrum runs 0, 1, 2 with VideoMode and stays 0 with
    // FlipMode.
    EXPECT_EQ(check.Indexes(), flip ? (std::vector<int32_t>{0, 0, 0}) : (std::vector<int32_t>{0, 1, 2}));
    plugin->drvCloseInstrument(h);
  }
}

TEST_F(Merrowin, StartCountsAccumulationsAndStopsEndHandOvers) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetRate(50);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  // Two frames are handed over before the start, so the gap checked below falls between runs of
  // single steps.
  ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 2; }));
  ASSERT_TRUE(Set(h, 9, 0, 3006, 3));
  // State 2 returns -1 at once; the notification -2 that follows confirms it, and the frame count
  // taken then marks where the gap may fall.
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-2, 5000));
  const size_t atStart = check.Frames();
  ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= atStart + 4; }));
  // Before the start every frame; across it one gap of three; then every frame again.
  std::vector<int> frames = check.Snapshot();
  int gaps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    // Steps are taken modulo 256 so that a wrap still measures right: 254 followed by 1 gives (1 -
    // 254 + 256) % 256 = 3.
    const int step = (frames[i] - frames[i - 1] + 256) % 256;
    if (step == 3)
      ++gaps;
    else
      EXPECT_EQ(step, 1) << "after frame " << frames[i - 1];
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();

  // POSTRUN: at most one more frame, then nothing until the next start.
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  const size_t atStop = check.Frames();
  const int64_t sent = sim.FramesSent();
  // Waiting for five more frames sent by the simulator gives a late hand-over time to show up
  // before the count is compared.
  ASSERT_TRUE(sim.WaitFramesSent(sent + 5, 10000));
  EXPECT_LE(check.Frames(), atStop + 1);
  // The value read at (-1, 0), kind 8, is 1 after POSTRUN; the reset test writes 2 to the same
  // kind.
  EXPECT_EQ(Get(h, -1, 0, 8), 1.0L);

  // Setting the value back to 1 before the next start, after which two more frames must arrive.
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  // rec is not cleared, so the first start's -2 still counts and the restart is the second one.
  ASSERT_TRUE(rec.WaitNotification(-2, 5000, 2));
  const size_t restarted = check.Frames();
  ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= restarted + 2; }));

  // The stop action likewise.
  ASSERT_TRUE(Set(h, 255, 0, 2, 0));
  const size_t atAction = check.Frames();
  // As after POSTRUN, five more frames sent may add at most one hand-over.
  const int64_t sent2 = sim.FramesSent();
  ASSERT_TRUE(sim.WaitFramesSent(sent2 + 5, 10000));
  EXPECT_LE(check.Frames(), atAction + 1);
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  plugin->drvCloseInstrument(h);
  // Neither stop path sends anything to the device.
  EXPECT_EQ(sim.Received(), "");
}

TEST_F(Merrowin, ResetSendsExactlyOneAbortByte) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  // Action 1 of zone 255 sends the abort byte; the test waits for that one byte before going on.
  ASSERT_TRUE(Set(h, 255, 1, 2, 0));
  ASSERT_TRUE(sim.peer().WaitBytes(1, 5000));
  // Neither this write nor state 3 may send another byte: the device must have received exactly
  // one ESC when the instrument closes.
  ASSERT_TRUE(Set(h, -1, 0, 8, 2));
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  plugin->drvCloseInstrument(h);
  EXPECT_EQ(sim.Received(), "\x1B");
}

TEST_F(Merrowin, VirtualChannelsFollowOnePixelPerFrame) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(4);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  // One wavelength per channel 0 to 3, each written as an 8-byte double through the ramp of
  // parameter (9, 1) at index i.
  const double waves[] = {200.0, 0.4, 3692.6, 5000.0};
  for (int i = 0; i < 4; ++i) {
    double w = waves[i];
    ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), i, 8, &w), -1);
    ASSERT_EQ(plugin->drvOpenDoubleInfoChannel(h, Recorder::DoubleInfoCb, rec.ChannelContext(i), i),
              -1);
  }
  sim.Start();
  ASSERT_TRUE(sim.WaitFramesSent(4, 10000));
  ASSERT_TRUE(rec.WaitData(4, 5000));
  // After the four expected calls, 100 ms lets any extra call arrive before Data is read, so one
  // would show.
  Sleep(100);
  std::vector<double> ch0;
  for (const auto& d : rec.Data()) {
    EXPECT_EQ(d.channel, 0);
    EXPECT_EQ(d.info.Size, 0);  // no info record
    EXPECT_EQ(d.count, 1);
    ch0.push_back(d.values.at(0));
  }
  // Only channel 0 delivers, one value per frame, each equal to the pattern at sensor 0, pixel
  // 200: frame 3 gives 196608 + 200 = 196808.
  EXPECT_EQ(ch0, (std::vector<double>{0 << 16 | 200, 1 << 16 | 200, 2 << 16 | 200, 3 << 16 | 200}));
  plugin->drvCloseInstrument(h);
}

TEST_F(Merrowin, TheZoneTableThroughTheExports) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  // MinWave=200 in the settings is why 199 is refused for (9, 0), kind 2, in the table below.
  const int32_t h = Open(sim.CommName(), "Object1=Sample\nMinWave=200\n");
  ASSERT_NE(h, 0);
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double inf = std::numeric_limits<long double>::infinity();
  const struct {
    int32_t zone, param, kind;
    long double value;
    bool accepted;
    long double readBack;
  } cases[] = {
      {kDetector, ZoneId(9, 0), 2, 200.0L, true, 200.0L},
      {kDetector, ZoneId(9, 0), 2, 199.0L, false, 200.0L},  // MinWave from the settings
      {kDetector, ZoneId(9, 1), 15, 9000.0L, true, kNoValue},
      {kDetector, ZoneId(9, 0), 4, nan, false, 0.0L},
      {kDetector, ZoneId(9, 0), 4, inf, false, 0.0L},
      {kDetector, ZoneId(9, 0), 3006, nan, false, 1.0L},
      {kDetector, ZoneId(9, 0), 3006, 1e12L, false, 1.0L},
      {kDetector, ZoneId(9, 0), 3014, 263.0L, true, 7.0L},
      {kDetector, ZoneId(9, 0), 3023, 2.0L, true, kNoValue},
      {kDetector, ZoneId(9, 0), 3007, 1.0L, false, kNoValue},
      {kDetector, ZoneId(9, 2), 2, 0.25L, true, 0.25L},
      {kDetector, ZoneId(9, 2), 2, 5e6L, false, 0.25L},
      {ZoneId(-1, 0), ZoneId(0, 0), 18, 1.0L, true, 1.0L},
      {ZoneId(2, 1), ZoneId(9, 0), 2, 500.0L, false, kNoValue},
      {-5, -5, 18, 0.0L, true, 0.0L},  // a negative id is zone -1
  };
  // Each case writes and then reads back; a refused write must leave the earlier value, so 199
  // still reads 200 and 5e6 still reads 0.25.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zone) + " " + std::to_string(c.param) + " " +
                 std::to_string(c.kind));
    EXPECT_EQ(plugin->fcbSetZoneValueEx(h, c.zone, c.param, c.kind, c.value) != 0, c.accepted);
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, c.zone, c.param, c.kind), c.readBack);
  }
  // Kind 3 of (9, 0) can be read but not written, kind 2 both; each check returns -1 for yes and 0
  // for no.
  EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, kDetector, ZoneId(9, 0), 3), -1);
  EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, kDetector, ZoneId(9, 0), 3), 0);
  EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, kDetector, ZoneId(9, 0), 3023), 0);
  EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, kDetector, ZoneId(9, 0), 2), -1);
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(-1, 0)), "TESMER6K");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(7, 0)), "Sample");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(7, 2)), "<false>");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 0)), "<false>");
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), ZoneId(0, 0)), "Data -1.0%");
  EXPECT_EQ(plugin->drvUpdate(h, 1), -1);
  EXPECT_EQ(plugin->drvUpdate(h, 9), -1);
  // Ramps: null buffers and sizes are refused or mean the clearing form, never a crash.
  double v = 450.0;
  // Setting the ramp at index 3 makes kind 6 of (9, 0) read 4, index -2 with no buffer makes it
  // read 2, and INT32_MIN is refused.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), 3, 8, &v), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 4.0L);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), -2, 0, nullptr), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 2.0L);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), INT32_MIN, 0, nullptr), 0);
  int32_t size = 8;
  // A null size or a null buffer makes the read refuse rather than crash.
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 1), 0, nullptr, &v), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 1), 0, &size, nullptr), 0);
  // Ramp (12, 0) accepts the null buffer with size 24, but index 0 then has nothing to read back.
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(12, 0), 0, 24, nullptr), -1);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(12, 0), 0, &size, &v), 0);
  vt::TChannelInfo info{};
  // Channel 100 answers with Kind 2, while a null info pointer is refused.
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 100, &info), -1);
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 8), 4.0f);  // 250 ms
  plugin->drvCloseInstrument(h);
}

// Two upper-case digits per byte, high nibble first: bytes 0x02 and 0xA0 give "02A0".
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
// The int32 count in the first 4 bytes in host byte order, then the doubles raw; 12 doubles make 4
// + 96 = 100 bytes, the "(100)" in the log lines below.
std::vector<uint8_t> Blob(int32_t count, const std::vector<double>& values) {
  std::vector<uint8_t> b(4 + values.size() * 8);
  std::memcpy(b.data(), &count, 4);
  std::memcpy(b.data() + 4, values.data(), values.size() * 8);
  return b;
}

TEST_F(Merrowin, DispersionDataLoadRampsAndSaveOnClose) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  // A: (-20, 2, 0) and zeros; B: (10, 0.5, 0) and zeros: valid for sensor 0.
  const std::vector<double> valid = {-20, 2, 0, 0, 0, 0, 10, 0.5, 0, 0, 0, 0};
  const std::vector<double> invalid = {1, 1, 1, 0, 0, 0, 10, 2, 0, 0, 0, 0};
  const std::vector<double> empty = {0, 0, 0, 0, 0, 0, 10, 2, 0, 0, 0, 0};
  // A 100-byte blob holds 2 records per table (4 + 2 x 2 x 24), so counts of 3, -1 or 44739243 are
  // refused and leave one record, while bad hex and 8200 bytes (16400 digits) log no Dispersion
  // line at all.
  const struct {
    const char* what;
    std::string value;
    std::vector<std::string> lines;
    int32_t count;
  } cases[] = {
      {"valid", Hex(Blob(2, valid)),
       {"Dispersion data read (100)", "Dispersion data parsed for 2 sensors"}, 2},
      {"invalid", Hex(Blob(2, invalid)),
       {"Dispersion data read (100)", "Dispersion data parsed for 2 sensors",
        "Dispersion data is INVALID"}, 2},
      {"empty", Hex(Blob(2, empty)),
       {"Dispersion data read (100)", "Dispersion data parsed for 2 sensors",
        "Dispersion data is EMPTY"}, 2},
      {"count 3 holding 2", Hex(Blob(3, valid)), {"Dispersion data read (100)"}, 1},
      {"count -1", Hex(Blob(-1, valid)), {"Dispersion data read (100)"}, 1},
      {"count 0", Hex(Blob(0, valid)),
       {"Dispersion data read (100)", "Dispersion data parsed for 0 sensors",
        "Dispersion data is EMPTY"}, 0},
      {"count 44739243", Hex(Blob(44739243, valid)), {"Dispersion data read (100)"}, 1},
      {"bad hex", "0200000Z", {}, 1},
      {"over 8192 bytes", std::string(2 * 8200, '0'), {}, 1},
  };
  // One instrument per case, opened side by side: the detection waits overlap.
  const size_t n = std::size(cases);
  // One simulator per case, each written into its own section [I1], [I2], ... of the shared
  // settings file.
  std::vector<std::unique_ptr<MultisensorSim>> sims;
  std::string ini;
  for (size_t i = 0; i < n; ++i) {
    sims.push_back(std::make_unique<MultisensorSim>(DevicePort::Link::Tcp));
    sims.back()->SetFrameLimit(0);
    ini += "[I" + std::to_string(i + 1) + "]\nComName=" + sims.back()->CommName() +
           "\nDispHolderD=" + cases[i].value + "\n";
  }
  settings.Write("Vantrel.ini", ini);
  rec.Clear();
  std::vector<int32_t> handles(n);
  std::vector<std::thread> openers;
  // The opens run concurrently; each thread writes only its own slot of handles, and all are
  // joined before any is read.
  for (size_t i = 0; i < n; ++i)
    openers.emplace_back([&, i] {
      // The first argument selects the section: instrument i + 1 opens [I<i + 1>], as the log
      // prefix checked below shows.
      handles[i] = plugin->fcbInitializeEx(static_cast<int32_t>(i + 1), Recorder::NotifyCb,
                                           nullptr, rec.NotifyContext());
    });
  for (std::thread& t : openers) t.join();
  for (size_t i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const int32_t h = handles[i];
    ASSERT_NE(h, 0);
    const std::string prefix = "TESMER6K: I" + std::to_string(i + 1) + ": ";
    std::vector<std::string> lines;
    for (const std::string& l : rec.AllLog())
      if (l.rfind(prefix + "Dispersion", 0) == 0) lines.push_back(l.substr(prefix.size()));
    EXPECT_EQ(lines, c.lines);
    // Records up to Count - 1 read back; the next is refused.
    std::vector<double> r(3);
    int32_t size = 24;
    // With a count of 0 there is no record Count - 1 to read, so only the refusal below applies.
    if (c.count > 0) {
      EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(13, 0), c.count - 1, &size, r.data()), -1);
    }
    EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(13, 0), c.count, &size, r.data()), 0);
  }
  for (int32_t h : handles)
    if (h) plugin->drvCloseInstrument(h);
  // The simulators are dropped only after every handle is closed.
  sims.clear();

  // Ramps 12 and 13 change the holder; closing writes it back; an empty holder is not written.
  rec.Clear();
  int32_t h = Open(sim.CommName(), "DebugLevel=0\n");
  ASSERT_NE(h, 0);
  std::vector<double> a = {-20, 2, 0}, b = {10, 0.5, 0};
  // Ramp 12 at index 1 sets A record 1 and ramp 13 at index 1 sets B record 1, even addressed as
  // (13, 5), which grows both tables to two records.
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(12, 0), 1, 24, a.data()), -1);
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(13, 5), 1, 24, b.data()), -1);
  std::vector<double> r(3);
  int32_t size = 24;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(12, 0), 1, &size, r.data()), -1);
  EXPECT_EQ(r, a);
  plugin->drvCloseInstrument(h);
  // Two records per table give 4 + 2 x 2 x 24 = 100 bytes saved.
  EXPECT_EQ(Lines("Dispersion data saved (100)"), 1);
  const std::string iniPath = host::SharedSettings().Path() + "/etc/Vantrel.ini";
  std::FILE* f = std::fopen(iniPath.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // Reads up to 64 KiB of the settings file, then shrinks the string to the bytes actually read.
  std::string content(1 << 16, '\0');
  content.resize(std::fread(content.data(), 1, content.size(), f));
  std::fclose(f);
  // The A records are saved before the B records; record 0 of each, never set, stays zeros.
  const std::vector<double> saved = {0, 0, 0, -20, 2, 0, 0, 0, 0, 10, 0.5, 0};
  EXPECT_NE(content.find("DispHolderD=" + Hex(Blob(2, saved))), std::string::npos) << content;

  // Reopened: the saved data load as written.
  rec.Clear();
  // The file as saved becomes the settings again, so reopening section 1 loads the blob written at
  // the close.
  settings.Write("Vantrel.ini", content);
  h = plugin->fcbInitializeEx(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
  ASSERT_NE(h, 0);
  EXPECT_EQ(Lines("Dispersion data parsed for 2 sensors"), 1);
  // Only the B records set: the holder is empty and is not saved.
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(12, 0), -0, 0, nullptr), -1);
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(13, 0), 0, 24, b.data()), -1);
  plugin->drvCloseInstrument(h);
  EXPECT_EQ(Lines("Dispersion data saved (52)"), 0);
  EXPECT_EQ(Lines("Dispersion data not saved (52)"), 0);
}

TEST_F(Merrowin, TwoHundredFramesAtFullSpeedArriveCompleteAndInOrder) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  // Rate 0 and writes of 65537 bytes, which cut frames at odd places, push all 200 frames as fast
  // as the link takes them.
  sim.SetRate(0);
  sim.SetFrameLimit(200);
  sim.SetWriteSize(65537);
  FrameCheck check;
  const int32_t h = OpenStreaming(sim, check);
  ASSERT_NE(h, 0);
  ASSERT_TRUE(WaitUntil(120000, [&] { return check.Frames() >= 200; }));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  const std::vector<int> frames = check.Snapshot();
  ASSERT_EQ(frames.size(), 200u);
  // Fewer than 256 frames, so frame i must carry exactly i.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(frames[static_cast<size_t>(i)], i % 256);
  plugin->drvCloseInstrument(h);
}

TEST_F(Merrowin, StreamFaultsShiftOrPauseTheFramesAndNothingBreaks) {
  struct Case {
    const char* what;
    std::function<void(MultisensorSim&)> fault;
    bool intact;  // later frames still match the pattern
  };
  const Case cases[] = {
      {"odd write sizes", [](MultisensorSim& s) { s.SetWriteSize(4093); }, true},
      {"a pause mid-frame", [](MultisensorSim& s) { s.PauseAt(1, 30000, 300); }, true},
      {"a byte lost", [](MultisensorSim& s) { s.DropByte(1000); }, false},
      {"a byte added", [](MultisensorSim& s) { s.AddByte(1000, 0x55); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MultisensorSim sim(DevicePort::Link::Tcp);
    sim.SetFrameLimit(4);
    // Each fault is applied to a fresh simulator before opening, so one case cannot leave another
    // out of step.
    c.fault(sim);
    FrameCheck check;
    const int32_t h = OpenStreaming(sim, check);
    ASSERT_NE(h, 0);
    ASSERT_TRUE(sim.WaitFramesSent(4, 20000));
    // A lost byte leaves the last frame a byte short; an added one completes every frame.
    ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= (c.intact ? 4u : 3u); }));
    if (c.intact) {
      EXPECT_EQ(check.Errors(), 0) << check.FirstError();
    } else {
      EXPECT_GT(check.Errors(), 0);
    }
    // Whatever the stream did, the instrument's state stays 0.
    EXPECT_EQ(plugin->drvGetState(h), 0);
    plugin->drvCloseInstrument(h);
  }
}

TEST_F(Merrowin, AHangUpIsReportedEveryHalfSecond) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  // The simulator hangs up after two frames; the third -666 shows the report repeats while the
  // single log line shows it is logged once.
  sim.HangUpAfter(2);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(rec.WaitNotification(-666, 5000, 3));
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  plugin->drvCloseInstrument(h);
}

// ---------------------------------------------------------------------------------------------
// The buffered socket "tcb:"

std::string TcbName(const MultisensorSim& sim) {
  std::string n = sim.CommName();  // "tcp:127.0.0.1:<port>"
  return "tcb" + n.substr(3);
}

// The channel callback of FrameCheck held at its first call until the test opens the gate.
struct GatedFrames {
  // Spectra reach this FrameCheck only after the gate opens; while it is shut, the plug-in's
  // worker is held in the callback.
  FrameCheck check;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Set at the first call, before waiting, so the test knows the worker is held.
  bool reached = false;

  static void VT_STDCALL Cb(void* ctx, const void* data, int32_t count, uint32_t flags,
                            const vt::TDoubleInfo* info) {
    auto* self = static_cast<GatedFrames*>(ctx);
    {
      std::unique_lock<std::mutex> l(self->mu);
      self->reached = true;
      // The same condition variable wakes WaitReached here and the gated callback in Open; each
      // wait rechecks its own flag.
      self->cv.notify_all();
      // Waits at most 120 s, so the worker is released even if a test never opens the gate.
      self->cv.wait_for(l, std::chrono::seconds(120), [self] { return self->open; });
    }
    // Called after mu is released, so FrameCheck's lock is never taken while the gate's lock is
    // held.
    FrameCheck::Cb(&self->check, data, count, flags, info);
  }
  bool WaitReached(int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

// User plus system CPU time of the whole process, seconds and microseconds summed apart: 1 s
// 600000 µs and 0 s 500000 µs give 1 + 1.1 = 2.1.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(Merrowin, TcbIsFoundAtTcpAndDeliversExactFrames) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(5);
  sim.SetStartOnConnect(false);
  // With DebugLevel=4 the open logs where the buffered name was found, under its "tcp:" form.
  const int32_t h = Open(TcbName(sim), "DebugLevel=4\n");
  ASSERT_NE(h, 0);
  EXPECT_EQ(Lines("Found at " + sim.CommName()), 1);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  sim.Start();
  ASSERT_TRUE(WaitUntil(10000, [&] { return check.Frames() >= 5; }));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  // The stream starts only after the channel opens, so exactly frames 0 to 4 arrive.
  EXPECT_EQ(check.Snapshot(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// The worker stops in the channel callback while the device pushes more than the 8 MiB ring:
// the reader waits for room, TCP holds the device, and every frame arrives intact afterwards.
TEST_F(Merrowin, TcbLosesNothingWhenTheChannelCallbackIsSlow) {
  constexpr int64_t kFrames = 120;  // 23.6 MB: beyond the ring and the sockets' buffers
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetRate(0);
  sim.SetFrameLimit(kFrames);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(TcbName(sim));
  ASSERT_NE(h, 0);
  GatedFrames gated;
  ASSERT_EQ(plugin->drvOpenDoubleInfoChannel(h, &GatedFrames::Cb, &gated, 8), -1);
  sim.Start();
  ASSERT_TRUE(gated.WaitReached(20000));
  // The first frame count that cannot fit in an 8 MiB ring.
  const int64_t past = (8 << 20) / static_cast<int64_t>(MultisensorSim::FrameBytes) + 1;
  EXPECT_TRUE(sim.WaitFramesSent(past, 30000)) << sim.FramesSent();
  // After 200 ms the sender must still be short of all frames, which shows the reader stopped
  // taking bytes rather than dropping them.
  Sleep(200);
  EXPECT_LT(sim.FramesSent(), kFrames);  // held back by flow control
  gated.Open();
  ASSERT_TRUE(WaitUntil(120000, [&] { return gated.check.Frames() >= kFrames; }));
  EXPECT_EQ(gated.check.Errors(), 0) << gated.check.FirstError();
  const std::vector<int> frames = gated.check.Snapshot();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  // All 120 frames, numbered from 0, with none missing after the gate opens.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[static_cast<size_t>(i)], i);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Merrowin, TcbPeerClosingAfterTwoFramesDeliversBothThenReportsEveryHalfSecond) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetRate(0);
  sim.HangUpAfter(2);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(TcbName(sim));
  ASSERT_NE(h, 0);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  sim.Start();
  ASSERT_TRUE(rec.WaitNotification(-666, 10000));
  EXPECT_EQ(check.Frames(), 2u);  // both frames reached the parser before the close
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  // CPU time is measured only while the worker waits between reports, so spinning would show as
  // time used.
  const double cpu0 = CpuSeconds();
  ASSERT_TRUE(rec.WaitNotification(-666, 10000, 4));
  const double cpu = CpuSeconds() - cpu0;
  EXPECT_LT(cpu, 0.8) << "the worker spins";  // three half-second waits
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  std::vector<int64_t> at;
  // Only -666 events are kept with their times; consecutive reports must be 400 ms to 3 s apart.
  for (const host::Notification& n : rec.Notifications())
    if (n.event == -666) at.push_back(n.atMs);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 400);
    EXPECT_LE(at[i] - at[i - 1], 3000);
  }
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// The device resets the connection while the worker is busy; the host's ESC finds the send
// failing and reconnects under the worker, which goes on reading from the same ring.
TEST_F(Merrowin, TcbEscAfterAPeerResetReconnectsWhileTheWorkerReads) {
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetRate(0);
  sim.SetFrameLimit(3);
  sim.SetStartOnConnect(false);
  const int32_t h = Open(TcbName(sim));
  ASSERT_NE(h, 0);
  GatedFrames gated;
  ASSERT_EQ(plugin->drvOpenDoubleInfoChannel(h, &GatedFrames::Cb, &gated, 8), -1);
  sim.Start();
  ASSERT_TRUE(gated.WaitReached(20000));
  ASSERT_TRUE(sim.WaitFramesSent(3, 20000));
  // The peer drops the connection while the worker is still held in the callback and the ring
  // holds the three frames.
  sim.peer().HangUp(0, true);
  ASSERT_TRUE(sim.peer().WaitDisconnected(5000));
  Sleep(50);
  ASSERT_TRUE(Set(h, 255, 1, 2, 0));  // ESC
  // A second connection shows the ESC write reconnected.
  ASSERT_TRUE(sim.peer().WaitConnections(2, 5000));
  ASSERT_TRUE(sim.peer().WaitBytes(1, 5000));
  const auto rx = sim.peer().Received();
  // The ESC must arrive on the new connection, alone.
  EXPECT_EQ(rx.back().connection, 2);
  EXPECT_EQ(rx.back().bytes, "\x1B");
  // The reconnect emptied the ring: the worker finishes what it holds and goes on reading the new
  // connection, which is healthy (no error left over from the old one).
  gated.Open();
  // No hang-up report within a second: the new connection is read as healthy.
  EXPECT_FALSE(rec.WaitNotification(-666, 1000));
  EXPECT_EQ(gated.check.Errors(), 0) << gated.check.FirstError();
  EXPECT_EQ(plugin->drvGetState(h), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  // The close returns within 3 s, so nothing is left waiting on the old connection.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(Merrowin, TcbReceiveFailureAndClosingWhileStreamingArePrompt) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset mid-stream" : "close while streaming");
    rec.Clear();
    MultisensorSim sim(DevicePort::Link::Tcp);
    sim.SetRate(0);
    const int32_t h = Open(TcbName(sim));
    ASSERT_NE(h, 0);
    FrameCheck check;
    ASSERT_TRUE(OpenSpectra(h, check));
    ASSERT_TRUE(WaitUntil(20000, [&] { return check.Frames() >= 2; }));
    // In the reset pass the peer drops the link first, and the close must still be prompt after
    // the report.
    if (reset) {
      sim.peer().HangUp(0, true);
      ASSERT_TRUE(rec.WaitNotification(-666, 10000));
      EXPECT_EQ(Lines("Connection closed from the peer"), 1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  }
}

// ---------------------------------------------------------------------------------------------
// Registrations and the external module bridge "ext:"

// Each registered prefix reaches its own transport: "tcp:", "tcp6:", "unix:", "tcb:" (found
// as "tcp:"), "ext:" (the bridge's console lines); a prefix in other letters, or one this plug-in
// does not register ("usb1:"), is a serial name.
TEST_F(Merrowin, EveryRegisteredPrefixReachesItsTransport) {
  vt::sim::TcpPeer tcp;
  vt::sim::UnixPeer unixPeer;
  std::unique_ptr<vt::sim::TcpPeer> tcp6;
  // The IPv6 case runs only where the host has IPv6, after the loop.
  if (vt::sim::TcpPeer::Ipv6Available()) tcp6 = std::make_unique<vt::sim::TcpPeer>(true);
  const std::string port = std::to_string(tcp.Port());
  const struct {
    std::string name;
    std::string found;  // "" when the open must fail
    const char* console;
  } cases[] = {
      {tcp.CommName(), "Found at " + tcp.CommName(), nullptr},
      {"tcb:127.0.0.1:" + port, "Found at tcp:127.0.0.1:" + port, nullptr},
      {unixPeer.CommName(), "Found at " + unixPeer.CommName(), nullptr},
      {"ext:" + vt::extmod::Path() + ":open=1", "Found at ext:" + vt::extmod::Path() + ":open=1",
       "TExtComm.OpenModule "},
      {"TCB:127.0.0.1:" + port, "", nullptr},
      {"EXT:" + vt::extmod::Path(), "", nullptr},
      {"usb1:0403:6001", "", nullptr},  // the USB transport is libtorvane's alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    // Captures stdout for this open so the bridge's console line can be found.
    vt::sim::StdoutCapture cap;
    const int32_t h = Open(c.name, "DebugLevel=4\n");
    // A case opens exactly when it names a found line; a failed one logs the port once.
    EXPECT_EQ(h != 0, !c.found.empty());
    if (h) {
      EXPECT_EQ(Lines(c.found), 1);
      plugin->drvCloseInstrument(h);
    } else {
      EXPECT_EQ(Lines("Can't connect to port " + c.name), 1);
    }
    if (c.console) {
      EXPECT_NE(cap.Text().find(c.console), std::string::npos);
    }
  }
  if (tcp6) {
    const int32_t h = Open(tcp6->CommName(), "DebugLevel=4\n");
    EXPECT_NE(h, 0);
    EXPECT_EQ(Lines("Found at " + tcp6->CommName()), 1);
    if (h) plugin->drvCloseInstrument(h);
  }
}

TEST_F(Merrowin, BadBufferedAndExternalNamesFailWithALine) {
  // A text file named like a module, which the loader cannot take.
  const std::string text = ::testing::TempDir() + "/merrowin-not-a-module.so";
  std::FILE* f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("text\n", f);
  std::fclose(f);
  const std::string names[] = {
      "ext:", "ext::x", "ext:" + ::testing::TempDir(), "ext:" + text,
      "ext:/nonexistent/module.so", "ext:" + vt::extmod::Path("extmod_noget"),
      "ext:" + vt::extmod::Path() + ":get=-1", "ext:" + vt::extmod::Path() + ":open=0",
      "ext:" + vt::extmod::Path() + ":over=3;data=x",  // opens; its reads are refused
      "ext:" + vt::extmod::Path("extmod_unresolved"),  // refused by the loader, not run
      "tcb:127.0.0.1:99999", "tcb:127.0.0.1:x", "tcb:127.0.0.1:1", "tcb::",
  };
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    rec.Clear();
    vt::sim::StdoutCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t h = Open(n);
    // Every name settles within 10 s, whether it opens or not.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // Only the "over=" name opens; its read answer is rejected, which the console reports once
    // reads have run.
    if (n.find("over=") != std::string::npos) {
      ASSERT_NE(h, 0);
      Sleep(300);
      EXPECT_NE(cap.Text().find("TExtComm.Read: the module answered"), std::string::npos);
      plugin->drvCloseInstrument(h);
      continue;
    }
    EXPECT_EQ(h, 0);
    EXPECT_EQ(Lines("Can't connect to port " + n), 1);
  }
}

// A module whose Read answers at once with nothing, with -1 and no error code, or with more than
// was asked does not make the worker spin: each pass waits at least 1 ms on the reader's wake-up.
TEST_F(Merrowin, AnExtModuleThatAnswersAtOnceDoesNotMakeTheWorkerSpin) {
  const std::string mod = vt::extmod::Path();
  for (const char* params : {"idle=0", "idle=-1", "over=3"}) {
    SCOPED_TRACE(params);
    vt::sim::StdoutCapture cap;
    const int32_t h = Open("ext:" + mod + ":" + params);
    ASSERT_NE(h, 0);
    const auto t0 = std::chrono::steady_clock::now();
    // Reads counted by the second Take are compared with the elapsed time: at most two per
    // millisecond plus 50, so 300 ms allows 650.
    vt::extmod::Take(mod);
    Sleep(300);
    const int reads = vt::extmod::Take(mod).counts["read"];
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    EXPECT_GT(reads, 0);
    EXPECT_LE(reads, 2 * ms + 50) << reads << " reads in " << ms << " ms";
  }
}

// libmerrowin reaches its simulator through a relay module; the relay's end closes the link.
TEST_F(Merrowin, ExtRelayDeliversExactFramesAndItsEndClosesTheLink) {
  const std::string mod = vt::extmod::Path();
  vt::extmod::Take(mod);
  MultisensorSim sim(DevicePort::Link::Tcp);
  sim.SetRate(0);
  sim.HangUpAfter(3);
  sim.SetStartOnConnect(false);
  // The simulator's port, taken after the last colon of its name.
  const std::string port = sim.CommName().substr(sim.CommName().rfind(':') + 1);
  // The relay parameter tells the module where to connect; the plug-in sees only the ext: name.
  int32_t h = Open("ext:" + mod + ":relay=127.0.0.1:" + port);
  ASSERT_NE(h, 0);
  FrameCheck check;
  ASSERT_TRUE(OpenSpectra(h, check));
  sim.Start();
  ASSERT_TRUE(rec.WaitNotification(-666, 30000));
  EXPECT_EQ(check.Snapshot(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(check.Errors(), 0) << check.FirstError();
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  // An abort byte to a closed link goes nowhere; closing disposes of nothing twice.
  ASSERT_TRUE(Set(h, 255, 1, 2, 0));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  vt::extmod::Report r = vt::extmod::Take(mod, false);
  // The module was got once and freed once, never released, reports a faults count of 0, and has
  // nothing live after the close.
  EXPECT_EQ(r.counts["get"], 1);
  EXPECT_EQ(r.counts["free"], 1);
  EXPECT_EQ(r.counts["release"], 0);
  EXPECT_EQ(r.counts["faults"], 0);
  EXPECT_EQ(r.counts["live"], 0);
  // Exactly one SetTimeout of 100 ms and one Open naming the relay reach the module.
  EXPECT_EQ(r.Calls("SetTimeout itf=1 ms=100"), 1);
  EXPECT_EQ(r.Calls("Open itf=1 name=relay=127.0.0.1:" + port), 1);
}

}  // namespace
