// The multisensor detector instrument linked in directly and driven on the test thread (no
// worker): device open on a fake port, hand-overs of frames fed as byte blocks, the countdown of
// a start, stops, flip and video modes, virtual channels, the abort byte, the integration time,
// the status text, log lines of the stream, the dispersion ramps and the state changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comsock.h"
#include "drivers/detectors/tesmermain/tesmermain.h"
#include "fake/fakeclock.h"
#include "fake/fakecomm.h"
#include "framework/tempdir.h"

using namespace vt;
using tesmermain::TDispCoeff;
using tesmermain::TtesmerIns;

namespace {

// The device sends each sensor as a block of 4096 four-byte words, and only the first 3693 pixels
// of each block reach the spectra. A frame is therefore 12 × 4096 × 4 = 196608 bytes.
constexpr int kSensors = 12, kKept = 3693, kBlock = 4096;

// Collects what the instrument hands back through its C-style callbacks: log lines from LogCb and
// data packets from DataCb, one Call per packet. NotifyCb discards its arguments.
struct Sink {
  // One data packet. The fields first and last are d[0] and d[count-1]. The values vector is
  // filled only while keepValues is set, so most tests store just the two ends of each spectrum.
  struct Call {
    int channel;
    int32_t count;
    bool withInfo;
    TDoubleInfo info;
    double first, last;
    std::vector<double> values;
  };
  // The per-channel context passed to OpenChannel. DataCb receives a pointer to it, and from that
  // it knows both the Sink and the channel number the packet arrived on.
  struct Ctx {
    Sink* self;
    int channel;
  } ctx[tesmermain::ChannelCount];
  // Guards the pushes in LogCb and DataCb. The helpers On, Count and Clear read the vectors
  // without taking it.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<Call> calls;
  bool keepValues = false;

  // Each context points back at this Sink and carries its own index. That index is the channel
  // number later passed to OpenChannel.
  Sink() {
    for (int i = 0; i < tesmermain::ChannelCount; ++i) ctx[i] = {this, i};
  }
  static void VT_STDCALL LogCb(void* c, const char* msg) {
    auto* s = static_cast<Sink*>(c);
    std::lock_guard<std::mutex> g(s->mu);
    std::string l = msg;
    // rfind(..., 0) == 0 is a starts-with test. A leading "I1: " is removed so tests compare bare
    // messages such as "mark"; any other line is kept as it is.
    s->log.push_back(l.rfind("I1: ", 0) == 0 ? l.substr(4) : l);
  }
  static void VT_STDCALL NotifyCb(void*, int32_t, int32_t) {}
  // Reads d[0] and d[count - 1], so every packet must hold at least one value. The info struct is
  // copied when present, and withInfo records whether it was. A packet without info, such as a
  // virtual channel's single value, stores a zeroed TDoubleInfo.
  static void VT_STDCALL DataCb(void* c, const void* p, int32_t count, uint32_t,
                                const TDoubleInfo* info) {
    auto* x = static_cast<Ctx*>(c);
    const auto* d = static_cast<const double*>(p);
    Call call{x->channel, count, info != nullptr, info ? *info : TDoubleInfo{}, d[0],
              d[count - 1], {}};
    if (x->self->keepValues) call.values.assign(d, d + count);
    std::lock_guard<std::mutex> g(x->self->mu);
    x->self->calls.push_back(std::move(call));
  }
  // Returns, in arrival order, copies of the calls that came in on one channel. For channel 8 that
  // gives the spectra as sensor after sensor, frame after frame.
  std::vector<Call> On(int channel) {
    std::vector<Call> out;
    for (const Call& c : calls)
      if (c.channel == channel) out.push_back(c);
    return out;
  }
  // Counts log lines that equal the text exactly. Tests use it to check a message appeared once,
  // twice or not at all.
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
  // Forgets the log and the calls but leaves keepValues as it was.
  void Clear() {
    log.clear();
    calls.clear();
  }
};

// Frame f: count (f mod 256) << 16 | sensor << 12 | pixel, filler A5.
std::string Frame(int f) {
  // Each word is the filler byte A5 followed by the count in three big-endian bytes. For example,
  // frame 7, sensor 2, pixel 5 gives 7<<16 | 2<<12 | 5 = 0x072005, sent as A5 07 20 05.
  std::string s;
  s.reserve(size_t{kSensors} * kBlock * 4);
  for (int sensor = 0; sensor < kSensors; ++sensor)
    for (int p = 0; p < kBlock; ++p) {
      const uint32_t v = static_cast<uint32_t>((f % 256) << 16 | sensor << 12 | p);
      s += '\xA5';
      s += static_cast<char>(v >> 16);
      s += static_cast<char>(v >> 8);
      s += static_cast<char>(v);
    }
  return s;
}
// The value a spectrum should carry for that pixel. The f % 256 keeps it within 24 bits: the
// largest is 255<<16 | 11<<12 | 4095 = 0xFFBFFF. Doubles hold such integers exactly, so tests
// compare with equality.
double Pattern(int f, int sensor, int pixel) { return (f % 256) << 16 | sensor << 12 | pixel; }

// An instrument preset the way a host would set it before opening. Its helpers reach protected
// members, such as ProcessBlock, FlipMode and the stream, from the test thread.
class TestIns : public TtesmerIns {
 public:
  // The debug level defaults to 1. StreamLogLinesAtLevel0 passes 0, and the POSTRUN test passes 2
  // to get the SetState and ChangeState lines.
  explicit TestIns(Sink& s, uint8_t level = 1) {
    InstrumentNo = 1;
    LogProc = &Sink::LogCb;
    NotifyProc = &Sink::NotifyCb;
    Context = &s;
    DebugLevel = level;
    // These limits bound the start-wave writes of value kind 2 and are read back as kinds 0 and 1
    // of group 9.
    MinWave = 100.0;
    MaxWave = 10000.0;
  }
  // Opens on the fake port without the real detection wait, and opens every channel.
  void Open(Sink& s, const std::string& script = "ms") {
    // The part after "fake:" names the fake script that backs the port. ResetByteAbortWrites reads
    // that script's written bytes.
    ComName = "fake:" + script;
    Terminated = true;  // the detection wait returns at once
    EXPECT_TRUE(OpenDevice());
    // Cleared again after the open so the instrument does not stay in the terminated state for
    // later calls.
    Terminated = false;
    // Opens all ChannelCount channels, each with its own Ctx, so DataCb can tell the spectra on
    // channel 8 from the virtual channels 0 to 7.
    for (int c = 0; c < tesmermain::ChannelCount; ++c)
      OpenChannel(reinterpret_cast<void*>(&Sink::DataCb), &s.ctx[c], c);
  }
  // Passes the bytes to ProcessBlock in pieces of the given size, the last one shorter. A piece
  // that is not a multiple of 4, such as 1000, 4097 or 3, splits words across calls.
  void Feed(const std::string& bytes, size_t piece = 65536) {
    for (size_t i = 0; i < bytes.size(); i += piece)
      ProcessBlock(reinterpret_cast<const uint8_t*>(bytes.data()) + i,
                   static_cast<int32_t>(std::min(piece, bytes.size() - i)));
  }
  // Both Set and Get address zone type 2, zone index 0, which is the detector zone of the zone
  // table.
  bool Set(int32_t pg, int32_t pi, int32_t kind, long double v) {
    return SetZoneValue(2, 0, pg, pi, kind, v);
  }
  double Get(int32_t pg, int32_t pi, int32_t kind) {
    return static_cast<double>(GetZoneValue(2, 0, pg, pi, kind));
  }
  void SetFlip(bool on) { FlipMode = on; }
  void SetVideo(int32_t v) { VideoMode = v; }
  // The stream's countdown: 1 after open, and negative after a stop.
  int32_t Countdown() const { return Stream().FrameCountdown; }
  // Reads from any zone type with group and item 0. The states test uses it for instrument zone
  // -1, kind 14, the run clock.
  double Read(int32_t zt, int32_t kind) { return static_cast<double>(GetZoneValue(zt, 0, 0, 0, kind)); }
  void ClosePort() { Comm->Close(); }
};

// The comm registry and socket transports are set up once for the suite. Fake scripts are reset
// after each test so one test's written bytes cannot show up in the next.
class TesmerIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitCommRegistry();
    RegisterSocketTransports();
  }
  static void TearDownTestSuite() { FinalizeCommRegistry(); }
  void TearDown() override { fake::ResetScripts(); }

  fake::Registration fakeReg;
  Sink sink;
};

// Besides the channel settings, the open leaves the defaults in place: 10 ms integration (1001),
// mode 1 (3000), one accumulation (3006), 3693 kept pixels (3005), 12 sensors (3021), and a
// countdown of 1, so the first complete frame is handed over.
TEST_F(TesmerIns, OpeningSetsTheChannelsAndTheDefaults) {
  TestIns ins(sink);
  ins.Open(sink);
  EXPECT_EQ(ins.ClientCount(), 9);
  // A frequency of 100 per second matches the 10 ms integration time, as
  // ChannelFrequencyAndIntegrationTimeAreOneSetting shows.
  for (int c = 0; c < 9; ++c) EXPECT_EQ(ins.GetChannelFrequency(c), 100.0f) << c;
  EXPECT_EQ(ins.Get(9, 0, 1001), 10.0);
  EXPECT_EQ(ins.Get(9, 0, 3000), 1.0);
  EXPECT_EQ(ins.Get(9, 0, 3006), 1.0);
  EXPECT_EQ(ins.Get(9, 0, 3005), 3693.0);
  EXPECT_EQ(ins.Get(9, 0, 3021), 12.0);
  EXPECT_EQ(ins.Countdown(), 1);
  TChannelInfo info{};
  EXPECT_TRUE(ins.GetChannelInfo(57, &info));
  EXPECT_EQ(info.Name, nullptr);
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(info.Max, 2.0f);
  EXPECT_FALSE(ins.GetChannelInfo(0, nullptr));
  EXPECT_EQ(ins.GetEventParam(1, 2), -1000);
  EXPECT_FALSE(ins.SetEventParam(1, 2, 3));
}

TEST_F(TesmerIns, AFrameAfterOpenGivesTwelveSpectraOfTheKeptPixels) {
  fake::FakeClock clock;
  // An advance beyond 2^32 ms makes the truncation visible: 0x100000123 becomes 0x123 in TimeMs.
  // Feeding in pieces of 1000 bytes splits words at 250-word boundaries.
  fake::FakeClock::Advance(0x100000123ull);  // the info carries the tick's low 32 bits
  TestIns ins(sink);
  ins.Open(sink);
  sink.keepValues = true;
  ins.Feed(Frame(7), 1000);
  // Channel 8 carries the spectra, one call per sensor in sensor order. A single frame therefore
  // gives exactly 12 calls.
  const std::vector<Sink::Call> spectra = sink.On(8);
  ASSERT_EQ(spectra.size(), 12u);
  for (int s = 0; s < kSensors; ++s) {
    const Sink::Call& c = spectra[static_cast<size_t>(s)];
    ASSERT_TRUE(c.withInfo);
    EXPECT_EQ(c.count, kKept);
    EXPECT_EQ(c.info.Size, 40);
    EXPECT_EQ(c.info.Flags, 0x60000000u);
    EXPECT_EQ(c.info.RunNo, 0);
    EXPECT_EQ(c.info.Index, 0);
    EXPECT_EQ(c.info.Sensor, s);
    EXPECT_EQ(c.info.TimeMs, static_cast<uint32_t>(fake::FakeClock::Now()));
    // Only the 3693 kept pixels arrive. Words 3693 to 4095 of each block are read and dropped.
    for (int p = 0; p < kKept; ++p)
      ASSERT_EQ(c.values[static_cast<size_t>(p)], Pattern(7, s, p)) << s << " " << p;
  }
}

// With flip on, the order of sensors and of pixels is reversed. The first call is sensor 11,
// starting at its pixel 3692 and ending at pixel 0, and the last call is sensor 0.
TEST_F(TesmerIns, FlipModeReversesSensorsAndPixels) {
  TestIns ins(sink);
  ins.SetFlip(true);
  ins.Open(sink);
  ins.Feed(Frame(1));
  const std::vector<Sink::Call> spectra = sink.On(8);
  ASSERT_EQ(spectra.size(), 12u);
  EXPECT_EQ(spectra[0].first, Pattern(1, 11, kKept - 1));
  EXPECT_EQ(spectra[0].last, Pattern(1, 11, 0));
  EXPECT_EQ(spectra[11].first, Pattern(1, 0, kKept - 1));
}

// In video mode, the 12 spectra of one frame share an index, and the index rises by one per frame:
// three frames give 36 calls with indices 0, 0, …, 2.
TEST_F(TesmerIns, VideoModeIndexesFramesUnlessContinuous) {
  TestIns ins(sink);
  ins.SetVideo(1);
  ins.Open(sink);
  ins.Feed(Frame(0) + Frame(1) + Frame(2));
  std::vector<int32_t> index;
  for (const auto& c : sink.On(8)) index.push_back(c.info.Index);
  ASSERT_EQ(index.size(), 36u);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[11], 0);
  EXPECT_EQ(index[12], 1);
  EXPECT_EQ(index[35], 2);
  // A start (kind 18 leaves Continuous clear) restarts the index.
  sink.Clear();
  ASSERT_TRUE(ins.Set(9, 0, 18, 1));
  ins.Feed(Frame(5) + Frame(6));
  index.clear();
  for (const auto& c : sink.On(8)) index.push_back(c.info.Index);
  ASSERT_EQ(index.size(), 24u);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[12], 1);
  sink.Clear();
  ASSERT_TRUE(ins.Set(9, 0, 3001, 1));  // continuous: FrameIndex restarts at every frame
  ins.Feed(Frame(3) + Frame(4));
  for (const auto& c : sink.On(8)) EXPECT_EQ(c.info.Index, 0);
}

TEST_F(TesmerIns, AStartCountsAccumulationsThenHandsOverEveryFrameUntilAStop) {
  TestIns ins(sink);
  ins.Open(sink);
  // Three accumulations: before the first hand-over, three frames must complete since the start.
  ASSERT_TRUE(ins.Set(9, 0, 3006, 3));
  ins.Feed(Frame(0).substr(0, 1000));  // a frame in progress when the run starts
  ASSERT_TRUE(ins.Set(-1, 0, 8, 2));    // start
  EXPECT_EQ(ins.Get(-1, 0, 8), 2.0);
  std::string rest = Frame(0).substr(1000);
  for (int f = 1; f <= 5; ++f) rest += Frame(f);
  // Pieces of 4097 bytes are one more than a word multiple, so the word boundary shifts with each
  // piece.
  ins.Feed(rest, 4097);
  // Frame 0 (completed after the start) counts as the first; the third hands over, then each.
  std::vector<double> firsts;
  for (const auto& c : sink.On(8))
    if (c.info.Sensor == 0) firsts.push_back(c.first);
  EXPECT_EQ(firsts, (std::vector<double>{Pattern(2, 0, 0), Pattern(3, 0, 0), Pattern(4, 0, 0),
                                         Pattern(5, 0, 0)}));
  // The stop action: no hand-over from the next block on, until the next start.
  sink.Clear();
  // Group 255, item 0 is the stop action. Afterwards the run state (group -1, kind 8) reads 1
  // instead of the 2 it reads while running.
  ASSERT_TRUE(ins.Set(255, 0, 2, 0));
  EXPECT_EQ(ins.Get(-1, 0, 8), 1.0);
  ins.Feed(Frame(6) + Frame(7));
  EXPECT_TRUE(sink.On(8).empty());
  EXPECT_LT(ins.Countdown(), 0);
  ASSERT_TRUE(ins.Set(9, 0, 3006, 1));
  // Group 0 writes a run request like group -1 does. 258 rounds to a value whose low byte is 2,
  // and with one accumulation, frame 8 is handed over at once.
  ASSERT_TRUE(ins.Set(0, 0, 8, 258));  // low byte 2: a start
  ins.Feed(Frame(8));
  EXPECT_EQ(sink.On(8).size(), 12u);
}

TEST_F(TesmerIns, AccumulationsBelowOneHandOverNothingOutsideMode8AndRealCountsInIt) {
  TestIns ins(sink);
  ins.Open(sink);
  // Zero accumulations: outside mode 8 the kind 21 start hands over nothing. After switching to
  // mode 8, even a negative count lets every frame through: two frames give 24 spectra.
  ASSERT_TRUE(ins.Set(9, 0, 3006, 0));
  ASSERT_TRUE(ins.Set(9, 0, 21, 1));  // start
  ins.Feed(Frame(1) + Frame(2));
  EXPECT_TRUE(sink.On(8).empty());
  ASSERT_TRUE(ins.Set(9, 0, 3000, 8));
  ASSERT_TRUE(ins.Set(9, 0, 3006, -4));
  ASSERT_TRUE(ins.Set(9, 0, 18, 1));  // a start in mode 8
  ins.Feed(Frame(3) + Frame(4));
  const auto spectra = sink.On(8);
  ASSERT_EQ(spectra.size(), 24u);
  EXPECT_EQ(spectra[0].first, Pattern(3, 0, 0));
  EXPECT_EQ(spectra[23].last, Pattern(4, 11, kKept - 1));
}

// A write of Accumulations below 1 while frames flow stops the hand-over from the frame in
// progress on, outside mode 8; mode 8 then hands every frame over again.
TEST_F(TesmerIns, AccumulationsBelowOneStopTheHandOverAtOnce) {
  // The same steps run once on the countdown left by the open and once after a kind 21 start.
  // Sink.Clear resets the sink between the two passes.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "since open");
    sink.Clear();
    TestIns ins(sink);
    ins.Open(sink);
    if (running) {
      ASSERT_TRUE(ins.Set(9, 0, 21, 1));
    }
    ins.Feed(Frame(1));
    ASSERT_EQ(sink.On(8).size(), 12u);
    // 5000 bytes are 1250 words into sensor 0 of frame 2, so the write of 0 accumulations lands
    // while that frame is in progress.
    ins.Feed(Frame(2).substr(0, 5000));
    ASSERT_TRUE(ins.Set(9, 0, 3006, 0));
    ins.Feed(Frame(2).substr(5000) + Frame(3));
    EXPECT_EQ(sink.On(8).size(), 12u);
    // No new start is needed. Switching to mode 8 alone hands frame 4 over, so its sensor 0
    // follows the 12 spectra of frame 1.
    ASSERT_TRUE(ins.Set(9, 0, 3000, 8));
    ins.Feed(Frame(4));
    const auto spectra = sink.On(8);
    ASSERT_EQ(spectra.size(), 24u);
    EXPECT_EQ(spectra[12].first, Pattern(4, 0, 0));
  }
}

// Host starts and stops while the worker takes none: only the last one waits, and it is the one
// carried out.
TEST_F(TesmerIns, StartsAndStopsTheWorkerHasNotTakenKeepOnlyTheLast) {
  TestIns ins(sink);
  ins.Open(sink);
  ASSERT_TRUE(ins.Set(9, 0, 3006, 2));
  // 10000 stop/start pairs are called with no worker taking them. Only one request waits, and
  // because StartRun is called last, that request is a start.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(ins.StopRun());
    ASSERT_TRUE(ins.StartRun());
  }
  EXPECT_EQ(ins.RunRequestsWaiting(), 1);
  // The waiting start is carried out with two accumulations. Frame 0 counts as the first, frame 1
  // is handed over, and then every following frame is, which is why the first values come from
  // frames 1 and 2.
  ins.Feed(Frame(0) + Frame(1) + Frame(2));
  EXPECT_EQ(ins.RunRequestsWaiting(), 0);
  std::vector<double> firsts;
  for (const auto& c : sink.On(8))
    if (c.info.Sensor == 0) firsts.push_back(c.first);
  EXPECT_EQ(firsts, (std::vector<double>{Pattern(1, 0, 0), Pattern(2, 0, 0)}));
}

TEST_F(TesmerIns, VirtualChannelsSendOnePixelOfSensor0PerFrame) {
  TestIns ins(sink);
  ins.Open(sink);
  // Virtual channels 0 to 4 are defined through group 9, item 1. Only channels 0 (200.0) and 4
  // (3692.0) send data, each taking the pixel of that number from sensor 0. Channels 1 to 3 (0.4,
  // 3692.6, 5000.0) send nothing.
  const double waves[] = {200.0, 0.4, 3692.6, 5000.0, 3692.0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(ins.SetProgRamp(2, 0, 9, 1, i, 8, const_cast<double*>(&waves[i])));
  ins.Feed(Frame(2) + Frame(3));
  for (int v : {1, 2, 3}) EXPECT_TRUE(sink.On(v).empty()) << v;
  const auto ch0 = sink.On(0);
  ASSERT_EQ(ch0.size(), 2u);
  // A virtual channel sends one value per frame, with no info struct.
  EXPECT_FALSE(ch0[0].withInfo);
  EXPECT_EQ(ch0[0].count, 1);
  EXPECT_EQ(ch0[0].first, Pattern(2, 0, 200));
  EXPECT_EQ(ch0[1].first, Pattern(3, 0, 200));
  const auto ch4 = sink.On(4);
  ASSERT_EQ(ch4.size(), 2u);
  EXPECT_EQ(ch4[0].first, Pattern(2, 0, 3692));
  // After sensor 0's spectrum, before sensor 1's.
  EXPECT_EQ(sink.calls[0].channel, 8);
  EXPECT_EQ(sink.calls[1].channel, 0);
  EXPECT_EQ(sink.calls[2].channel, 4);
  EXPECT_EQ(sink.calls[3].info.Sensor, 1);
}

// Starting a run, the kind 21 run flag and the stop action all write nothing to the port. Only the
// reset action (group 255, item 1) writes one byte, 0x1B, and the run then reads as idle (1).
TEST_F(TesmerIns, ResetWritesOneAbortByteAndNothingElseIsEverSent) {
  TestIns ins(sink);
  ins.Open(sink, "abort");
  ins.Feed(Frame(0));
  ASSERT_TRUE(ins.Set(-1, 0, 8, 2));
  ASSERT_TRUE(ins.Set(9, 0, 21, 0));
  ASSERT_TRUE(ins.Set(255, 0, 2, 0));
  EXPECT_EQ(fake::ScriptFor("abort")->Written(), "");
  ASSERT_TRUE(ins.Set(255, 1, 2, 0));
  EXPECT_EQ(fake::ScriptFor("abort")->Written(), "\x1B");
  EXPECT_EQ(ins.Get(-1, 0, 8), 1.0);
  ins.ClosePort();
  // The reset write is still accepted after the port is closed, but the written bytes stay at the
  // single 0x1B.
  ASSERT_TRUE(ins.Set(255, 1, 2, 0));  // a closed port gets nothing
  EXPECT_EQ(fake::ScriptFor("abort")->Written(), "\x1B");
}

TEST_F(TesmerIns, ChannelFrequencyAndIntegrationTimeAreOneSetting) {
  TestIns ins(sink);
  ins.Open(sink);
  const struct {
    float f;
    float stored;
    double ms;
  } freq[] = {{500.0f, 200.0f, 5}, {0.0f, 100.0f, 10}, {-3.0f, 100.0f, 10}, {3.0f, 3.0f, 333},
              {NAN, 100.0f, 10}};
  for (const auto& c : freq) {
    EXPECT_EQ(ins.SetChannelFrequency(2, c.f), c.stored) << c.f;
    EXPECT_EQ(ins.GetChannelFrequency(2), c.stored);
    EXPECT_EQ(ins.Get(9, 0, 1001), c.ms) << c.f;
  }
  // Writing the time through item 1 changes the frequency of all 9 channels, not only the one
  // SetChannelFrequency targets.
  ASSERT_TRUE(ins.Set(9, 1, 1001, 0));  // 0 ms becomes 10 ms: every channel 100 per second
  EXPECT_EQ(ins.Get(9, 0, 1001), 10.0);
  for (int c = 0; c < 9; ++c) EXPECT_EQ(ins.GetChannelFrequency(c), 100.0f);
  // Item 2, kind 2 takes seconds: 0.25 s becomes 250 ms, which is 4 per second on each channel.
  ASSERT_TRUE(ins.Set(9, 2, 2, 0.25));
  EXPECT_EQ(ins.Get(9, 0, 1001), 250.0);
  EXPECT_EQ(ins.Get(9, 2, 2), 0.25);
  for (int c = 0; c < 9; ++c) EXPECT_EQ(ins.GetChannelFrequency(c), 4.0f);
  double seconds = 0;
  int32_t size = 100;
  // Group 9, item 2 also answers as a ramp: index 0 gives the seconds and sets the size to the 8
  // bytes of a double. Index 1, or a buffer size of 7, is refused.
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 9, 2, 0, &size, &seconds));
  EXPECT_EQ(seconds, 0.25);
  EXPECT_EQ(size, 8);
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 9, 2, 1, &size, &seconds));
  size = 7;
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 9, 2, 0, &size, &seconds));
}

TEST_F(TesmerIns, TheStatusTextShowsTheProgressOfARun) {
  TestIns ins(sink);
  ins.Open(sink);
  std::string text;
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, text));
  // Before a run starts, the status reads -1.0%.
  EXPECT_EQ(text, "Data -1.0%");
  ASSERT_TRUE(ins.Set(-1, 0, 8, 2));
  ins.Feed(Frame(0).substr(0, 4 * 2954));  // pixel 2954 of sensor 0
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, text));
  // 2954 / 14772 = 0.19997, shown as 20.0%. The progress text follows a later change of
  // accumulations without new data: 0 reads 100.0%, 3 gives 2954 / 44316 = 6.7%, and mode 8 counts
  // as one accumulation again.
  EXPECT_EQ(text, "Data 20.0%");  // 2954 / (3693 x 1 x 4)
  ASSERT_TRUE(ins.Set(9, 0, 3006, 0));
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, text));
  EXPECT_EQ(text, "Data 100.0%");
  ASSERT_TRUE(ins.Set(9, 0, 3006, 3));
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, text));
  EXPECT_EQ(text, "Data 6.7%");
  ASSERT_TRUE(ins.Set(9, 0, 3000, 8));  // one accumulation in mode 8
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, text));
  EXPECT_EQ(text, "Data 20.0%");
  EXPECT_TRUE(ins.GetZoneInfo(2, 0, -1, 3, text));
  EXPECT_EQ(text, "");  // no driver object in this test
}

TEST_F(TesmerIns, StreamLogLinesAtLevel0) {
  TestIns ins(sink, 0);
  ins.Open(sink);
  sink.Clear();
  // A full block of 0x01 bytes fills sensor 0. Then come a marker and the word at sensor 1, pixel
  // 0, fed three bytes at a time. Even at debug level 0, both are logged: the marker as "mark",
  // and the word read little-endian from 00 AB CD EF.
  std::string s(size_t{kBlock} * 4, '\x01');
  s += "\x99\x99\x99\x99";
  s += std::string("\x00\xAB\xCD\xEF", 4);
  ins.Feed(s, 3);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"mark", "w[1][0]=EFCDAB00"}));
}

TEST_F(TesmerIns, DispersionRampsGrowCountAndReadRecords) {
  TestIns ins(sink);
  ins.Open(sink);
  TDispCoeff r{1.5, 2.5, 3.5};
  // A 24-byte record of three doubles written at index 5 grows the count to 6, the index plus one.
  EXPECT_TRUE(ins.SetProgRamp(2, 0, 12, 0, 5, 24, &r));
  EXPECT_EQ(ins.DispersionCopy().Count(), 6);
  TDispCoeff out{9, 9, 9};
  int32_t size = 30;
  // Group 13 answers any index with zeros and leaves the size as given. Group 12 reads the stored
  // record, answers zeros for a negative index, and refuses an index equal to the count, a buffer
  // below 24 bytes, a null size, or zone index 1.
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 13, 7, 5, &size, &out));
  EXPECT_EQ(out.c0, 0.0);
  EXPECT_EQ(size, 30);  // left as it is
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 12, 0, 5, &size, &out));
  EXPECT_EQ(out.c2, 3.5);
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 12, 0, -1, &size, &out));  // zeros for a negative index
  EXPECT_EQ(out.c0, 0.0);
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 12, 0, 6, &size, &out));
  size = 23;
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 12, 0, 0, &size, &out));
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 12, 0, 0, nullptr, &out));
  EXPECT_FALSE(ins.GetProgRamp(2, 1, 12, 0, 0, &size, &out));

  // Each row writes, then reads the count. In group 13, a negative index without data sets the
  // count to minus the index (-3 gives 3) and index 0 empties it. Index 169 with data is accepted,
  // giving the maximum of 170. Index 170, index -171 and INT32_MIN are refused in group 12, as is
  // a 23-byte record. In group 12, a positive index without data sets the count.
  const struct {
    int32_t group, index, size;
    bool withData;
    bool result;
    int32_t count;
  } cases[] = {
      {13, -3, 0, false, true, 3},  {12, 2, 23, true, false, 3},  {12, 170, 24, true, false, 3},
      {13, 169, 24, true, true, 170}, {12, -171, 0, false, false, 170},
      {12, INT32_MIN, 0, false, false, 170}, {13, 0, 0, false, true, 0},
      {12, 4, 0, false, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.group) + " " + std::to_string(c.index));
    EXPECT_EQ(ins.SetProgRamp(2, 0, c.group, 0, c.index, c.size, c.withData ? &r : nullptr),
              c.result);
    EXPECT_EQ(ins.DispersionCopy().Count(), c.count);
  }
}

TEST_F(TesmerIns, SavingWithoutASettingsSectionLogsThatNothingWasSaved) {
  vt::test::TempDir dir;
  // VANTREL points at an empty temporary directory for the length of the test, so the save finds
  // nowhere to write. It returns false and logs the line once.
  vt::test::ScopedEnv env("VANTREL", dir.path().c_str());
  TestIns ins(sink);
  ins.Open(sink);
  TDispCoeff r{1, 0, 0};
  ASSERT_TRUE(ins.SetProgRamp(2, 0, 12, 0, 0, 24, &r));
  sink.Clear();
  EXPECT_FALSE(ins.SaveDispersion());
  EXPECT_EQ(sink.Count("Dispersion data not saved (52)"), 1);
}

// START sets the run clock (kind 14 counts from it); NORMAL and POSTRUN clear the run flag.
TEST_F(TesmerIns, StatesKeepTheRunClockAndTheRunFlag) {
  fake::FakeClock clock;
  TestIns ins(sink);
  ins.Open(sink);
  // Kind 21, value 1 sets the run flag, which then reads back as 1. SetState only queues a state:
  // Poll applies it, which is why each state check follows a Poll.
  ASSERT_TRUE(ins.Set(9, 0, 21, 1));
  EXPECT_EQ(ins.Get(9, 0, 21), 1.0);
  ASSERT_TRUE(ins.SetState(stStart));
  ins.Poll();
  ASSERT_EQ(ins.GetState(), stStart);
  fake::FakeClock::Advance(750);
  ins.Poll();
  // The run clock counts from the applied START: 750 ms after it, kind 14 reads 750. After NORMAL,
  // it reads 0 and the run flag is cleared.
  EXPECT_EQ(ins.Read(-1, 14), 750.0);
  EXPECT_EQ(ins.Get(9, 0, 21), 1.0);
  ASSERT_TRUE(ins.SetState(stNormal));
  ins.Poll();
  ASSERT_EQ(ins.GetState(), stNormal);
  EXPECT_EQ(ins.Get(9, 0, 21), 0.0);
  ins.Poll();
  EXPECT_EQ(ins.Read(-1, 14), 0.0);
  // POSTRUN clears it too.
  ASSERT_TRUE(ins.Set(9, 0, 21, 1));
  ASSERT_TRUE(ins.SetState(stStart));
  ins.Poll();
  EXPECT_EQ(ins.Get(9, 0, 21), 1.0);
  ASSERT_TRUE(ins.SetState(stPostrun));
  ins.Poll();
  EXPECT_EQ(ins.Get(9, 0, 21), 0.0);
}

TEST_F(TesmerIns, PostrunStopsAtTheNextStepAndAgainWhenTheStateIsApplied) {
  // Debug level 2 makes the state changes log the lines counted below.
  TestIns ins(sink, 2);
  ins.Open(sink);
  ASSERT_TRUE(ins.SetState(stStart));
  ins.Poll();
  EXPECT_EQ(ins.GetState(), stStart);
  // An applied START leaves the detector running, read as 2 from group -1, kind 8.
  EXPECT_EQ(ins.Get(-1, 0, 8), 2.0);
  sink.Clear();
  ASSERT_TRUE(ins.SetState(stPostrun));
  ins.Poll();
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(sink.Count("TtesmerIns.SetState(3)"), 1);
  // POSTRUN stops the detector twice, as the test name says: once at the next step and once when
  // the state is applied. Each stop logs a "Stopping detector" line.
  EXPECT_EQ(sink.Count("Stopping detector"), 2);
  EXPECT_EQ(sink.Count("PostRun set"), 1);
  EXPECT_EQ(sink.Count("TtesmerIns.ChangeState(2->3)"), 1);
  // A full frame fed after the POSTRUN produces no spectra.
  ins.Feed(Frame(0));
  EXPECT_TRUE(sink.On(8).empty());
  // A second POSTRUN request (same state) is only queued.
  sink.Clear();
  ASSERT_TRUE(ins.SetState(stPostrun));
  EXPECT_EQ(sink.Count("TtesmerIns.SetState(3)"), 0);
}

}  // namespace
