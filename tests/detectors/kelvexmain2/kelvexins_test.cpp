// The matrix detector instrument linked in and driven on the test thread (no worker) on a fake
// transport and a stepped clock: the command gate, series in both protocols, reference frames,
// sub-frames, every-frame requests, continuous runs, the end of a series, the configuration and
// its schedule, the status text, the zone table, and faults of the byte path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "comm/comsock.h"
#include "drivers/detectors/kelvexmain2/kelvexmain2.h"
#include "fake/fakecomm.h"
#include "fake/fakeclock.h"
#include "framework/ticks.h"

using namespace vt;
using kelvexmain2::TkelvexInstrument;

namespace {

using vt::fake::FakeClock;

struct Delivery {
  int32_t count;
  TDoubleInfo info;
  std::vector<double> values;
  std::vector<uint16_t> samples;
};

struct Capture {
  std::mutex m;
  std::vector<std::string> log;
  std::vector<int32_t> notes;
  std::vector<Delivery> data;
  // Called with each log line (outside the lock), as a host that acts from its callback would.
  std::function<void(const std::string&)> onLog;
  // Called after each data call is recorded (outside the lock), as onLog.
  std::function<void()> onData;

  static void VT_STDCALL Log(void* ctx, const char* msg) {
    auto* c = static_cast<Capture*>(ctx);
    std::string l = msg;
    const std::string prefix = "I1: ";
    if (l.rfind(prefix, 0) == 0) l = l.substr(prefix.size());
    {
      std::lock_guard<std::mutex> g(c->m);
      c->log.push_back(l);
    }
    if (c->onLog) c->onLog(l);
  }
  static void VT_STDCALL Notify(void* ctx, int32_t event, int32_t) {
    auto* c = static_cast<Capture*>(ctx);
    std::lock_guard<std::mutex> g(c->m);
    c->notes.push_back(event);
  }
  static void VT_STDCALL Data(void* ctx, const void* p, int32_t count, uint32_t,
                              const TDoubleInfo* info) {
    auto* c = static_cast<Capture*>(ctx);
    Delivery d{count, info ? *info : TDoubleInfo{}, {}, {}};
    if (info && info->Flags == DoubleInfoFlags16) {
      const auto* s = static_cast<const uint16_t*>(p);
      d.samples.assign(s, s + count);
    } else {
      const auto* v = static_cast<const double*>(p);
      d.values.assign(v, v + count);
    }
    {
      std::lock_guard<std::mutex> g(c->m);
      c->data.push_back(std::move(d));
    }
    if (c->onData) c->onData();
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& l : log) n += l == line;
    return n;
  }
  int CountNote(int32_t e) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (int32_t x : notes) n += x == e;
    return n;
  }
  std::vector<Delivery> Take() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(data, {});
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m);
    log.clear();
    notes.clear();
    data.clear();
  }
};

// A 32-bit block of width x height points: point k = base + k (little-endian).
std::string Block32(int width, int height, int32_t base) {
  std::string s;
  for (int k = 0; k < width * height; ++k) {
    const uint32_t v = static_cast<uint32_t>(base + k);
    for (int b = 0; b < 4; ++b) s += static_cast<char>(v >> (8 * b));
  }
  return s;
}
std::string Block16(int points, std::function<uint16_t(int)> f) {
  std::string s;
  for (int k = 0; k < points; ++k) {
    const uint16_t v = f(k);
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  return s;
}

// The fake port with a descriptor to wait on, as the device transports have: its InQueue counts
// what it holds (the next chunk of its script).
class TPortWithFd : public fake::TFakeComm {
 public:
  TPortWithFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TPortWithFd() override {
    if (fd_ >= 0) close(fd_);
  }
  int PollFd() const override { return fd_; }

 private:
  int fd_;
};

class TestIns : public TkelvexInstrument {
 public:
  explicit TestIns(Capture& cap, uint8_t level = 1, const std::string& identity =
                                                        "DORVEL-2 8x3,8,32,25,2,0,0,G,T,0.0,100.0") {
    static std::atomic<int> serial{0};
    name_ = "kelvex" + std::to_string(++serial);
    InstrumentNo = 1;
    LogProc = &Capture::Log;
    NotifyProc = &Capture::Notify;
    Context = &cap;
    DebugLevel = level;
    auto port = std::make_unique<TPortWithFd>();
    port->SetName("fake:" + name_);
    port->Open();
    Comm = std::move(port);
    script_ = fake::ScriptFor(name_);
    AcquisitionDefaults();
    OpenChannel(reinterpret_cast<void*>(&Capture::Data), &cap, kelvexmain2::FrameChannel);
    if (!identity.empty()) Line("RDII " + identity);
    Sent();
  }
  void Feed(const std::string& bytes) {
    ProcessBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  }
  void Line(const std::string& line) { Feed(line + "\r\n"); }
  // The lines written since the last call (an ESC shows as "<ESC>").
  std::vector<std::string> Sent() {
    std::string all = script_->Written();
    std::string fresh = all.substr(std::min(mark_, all.size()));
    mark_ = all.size();
    std::vector<std::string> out;
    size_t p = 0;
    while (p < fresh.size()) {
      if (fresh[p] == '\x1B') {
        out.push_back("<ESC>");
        ++p;
        continue;
      }
      size_t e = fresh.find("\r\n", p);
      if (e == std::string::npos) e = fresh.size();
      out.push_back(fresh.substr(p, e - p));
      p = e + 2;
    }
    return out;
  }
  // Polls until nothing more goes out; answers every sent line with reply (when given).
  std::vector<std::string> PollAll() {
    Poll();
    return Sent();
  }
  bool Set(int32_t pg, int32_t pi, int32_t kind, long double v, int32_t zt = 2, int32_t zi = 0) {
    return SetZoneValue(zt, zi, pg, pi, kind, v);
  }
  long double Get(int32_t pg, int32_t pi, int32_t kind, int32_t zt = 2, int32_t zi = 0) {
    return GetZoneValue(zt, zi, pg, pi, kind);
  }
  // One exposure of the 8 x 3 device of 32-bit points in request mode: "GOLD", then the block
  // of values base + k; answers the lines the exposure made go out (the block request).
  std::vector<std::string> Expose32(int32_t base) {
    Line("GOLD");
    std::vector<std::string> request = PollAll();
    Line("SBYR 0,0,0");
    Feed(Block32(8, 3, base));
    Line("ENYR");
    return request;
  }
  void SetVideo(int32_t v) { VideoMode = v; }
  // Bytes the port holds until the worker's reader takes them (ReadHeld).
  void Hold(const std::string& bytes) { script_->PushRead(bytes); }
  void ReadHeld() { ReadLoop(); }
  // Calls f from inside the next QueueCommand, between the queueing and what follows it.
  void OnNextQueued(std::function<void()> f) {
    // The queue calls a copy of its hook: the one-shot state is shared.
    auto once = std::make_shared<std::function<void()>>(std::move(f));
    CmdQueue.SetOnAdd([once] {
      if (auto g = std::exchange(*once, nullptr)) g();
    });
  }
  void SetStateNow(int32_t s) { SetStateInternal(s); }
  void CloseComm() { Comm.reset(); }

 private:
  std::string name_;
  std::shared_ptr<fake::Script> script_;
  size_t mark_ = 0;
};

class KelvexIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCommRegistry(); }
  static void TearDownTestSuite() { FinalizeCommRegistry(); }
  FakeClock clock;
  fake::Registration reg;
  Capture cap;
};

using Lines = std::vector<std::string>;

// ---- the gate

TEST_F(KelvexIns, OneCommandInFlightEachReplyReleasingTheNext) {
  TestIns ins(cap);
  EXPECT_EQ(ins.GetCmdState(), 1);
  ins.SetChannelWord(1);
  ins.SetOutputs(5);
  EXPECT_EQ(ins.PollAll(), Lines{"CHWR 1"});
  EXPECT_EQ(ins.PollAll(), Lines{});
  FakeClock::Advance(60000);  // no reply time-out
  EXPECT_EQ(ins.PollAll(), Lines{});
  ins.Line("WRCH 1");
  EXPECT_EQ(ins.PollAll(), Lines{"OLWR 0,1"});
  ins.Line("XXXX");  // any reply line releases the gate
  EXPECT_EQ(ins.PollAll(), Lines{"OLWR 1,0"});
  ins.Line("AB");  // a line too short is no reply
  EXPECT_EQ(cap.Count("wrong response: AB"), 1);
  EXPECT_EQ(ins.PollAll(), Lines{});
  ins.Line("BAD COMMAND");
  EXPECT_EQ(cap.Count("Response: BAD COMMAND"), 1);
  EXPECT_EQ(ins.PollAll(), Lines{"OLWR 2,1"});
  ins.Line("WROL 2,1");
  EXPECT_EQ(cap.Count("OL status:2,1"), 1);
  EXPECT_EQ(ins.PollAll(), Lines{"ILRD"});
  ins.Line("RDIL 2,1");
  EXPECT_EQ(ins.Get(9, 0, 3014), 4.0L);
  EXPECT_EQ(cap.Count("IL status:2,1"), 1);
}

TEST_F(KelvexIns, NothingLeavesInsideABlockAndAStalledBlockIsGivenUpAfterOneSecond) {
  TestIns ins(cap);
  ins.Line("SBYR 0,0,0");
  ASSERT_EQ(ins.BinRemaining(), 8 * 3 * 4);
  ins.Feed(std::string(10, '\0'));
  ins.QueueCommand("ILRD");
  FakeClock::Advance(999);
  EXPECT_EQ(ins.PollAll(), Lines{});
  ins.Feed(std::string(10, '\0'));  // a byte restarts the wait
  FakeClock::Advance(999);
  EXPECT_EQ(ins.PollAll(), Lines{});
  EXPECT_EQ(ins.StatusText(), "Data -1.0%");  // not running
  FakeClock::Advance(1);
  EXPECT_EQ(ins.PollAll(), Lines{"ILRD"});
  EXPECT_EQ(ins.BinRemaining(), 0);
  EXPECT_EQ(cap.Count("Binary block abandoned: 76 bytes missing"), 1);
  // Without a waiting command the block stays as long as it takes.
  ins.Line("RDIL 0,0");
  ins.Line("SBYR 0,0,0");
  FakeClock::Advance(10000);
  ins.PollAll();
  EXPECT_EQ(ins.BinRemaining(), 96);
}

// A block that starts after a cut one is stored from the frame's start.
TEST_F(KelvexIns, ABlockAfterAnAbandonedOneStartsAtTheFrameStart) {
  TestIns ins(cap);
  ins.SetVideo(1);
  ins.Accumulations = 5;
  ins.StartRun();
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  ins.Line("SBYR 0,0,0");
  ins.Feed(std::string(10, '\x7F'));
  ins.QueueCommand("ILRD");
  FakeClock::Advance(1000);
  EXPECT_EQ(ins.PollAll(), Lines{"ILRD"});
  ASSERT_EQ(ins.BinRemaining(), 0);
  ins.Line("RDIL 0,0");
  ins.Line("SBYR 0,0,0");
  ins.Feed(Block32(8, 3, 0));
  ins.Line("ENYR");
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 3u);
  for (int32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(d[b].values.front(), 8 * b) << b;
    EXPECT_EQ(d[b].values.back(), 8 * b + 7) << b;
  }
}

// The heartbeat -1 comes every 3000 ms, once, while no block is being received, and not during one.
TEST_F(KelvexIns, HeartbeatEveryThreeSecondsButNotDuringABlock) {
  TestIns ins(cap);
  ins.Poll();
  const int start = cap.CountNote(ncValuesChanged);
  FakeClock::Advance(3001);
  for (int i = 0; i < 10; ++i) ins.Poll();
  EXPECT_EQ(cap.CountNote(ncValuesChanged), start + 1);
  FakeClock::Advance(3000);
  ins.Poll();
  EXPECT_EQ(cap.CountNote(ncValuesChanged), start + 1);
  FakeClock::Advance(1);
  for (int i = 0; i < 10; ++i) ins.Poll();
  EXPECT_EQ(cap.CountNote(ncValuesChanged), start + 2);
  ins.Line("SBYR 0,0,0");
  ins.Feed(std::string(10, '\0'));
  FakeClock::Advance(10000);
  ins.Poll();
  EXPECT_EQ(cap.CountNote(ncValuesChanged), start + 2);
  ins.Feed(std::string(8 * 3 * 4 - 10, '\0'));
  ins.Poll();
  EXPECT_EQ(cap.CountNote(ncValuesChanged), start + 3);
}

TEST_F(KelvexIns, StopAndEscGoOutWholeAndClearTheQueue) {
  TestIns ins(cap);
  ins.QueueCommand("ILRD");
  ins.QueueCommand("CHWR 3");
  EXPECT_EQ(ins.PollAll(), Lines{"ILRD"});
  ins.AbortRun();
  EXPECT_EQ(ins.Sent(), (Lines{"<ESC>", "STOP"}));
  EXPECT_EQ(ins.GetCmdState(), 1);
  EXPECT_EQ(ins.PollAll(), Lines{"IIRD"});  // CHWR went with the queue
  ins.Running = true;  // a run started after the reset
  ins.Line("ABLD busy");  // within a second of the reset: logged only, and the run is over
  EXPECT_EQ(cap.Count("Command aborted: busy"), 1);
  EXPECT_FALSE(ins.Running);
  EXPECT_EQ(ins.PollAll(), Lines{});
  FakeClock::Advance(1000);
  ins.Line("ABLD again");
  EXPECT_EQ(ins.PollAll(), (Lines{"<ESC>", "STOP", "IIRD"}));
  EXPECT_EQ(cap.Count("Stopping detector"), 0);  // level 2
}

// ---- series

TEST_F(KelvexIns, A32BitSeriesDeliversBlocksAndEndsWithTwoStopsAndOneNotification) {
  TestIns ins(cap);
  ins.Accumulations = 2;
  ASSERT_TRUE(ins.SetState(stStart));
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  EXPECT_EQ(cap.CountNote(ncRunStarted), 1);
  EXPECT_TRUE(ins.Running);
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    ins.Line("GOLD");
    EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,0"});
    ins.Line("SBYR 0,0,0");
    ins.Feed(Block32(8, 3, 100 * frame));
    EXPECT_EQ(ins.GetBlocksLeft(), 0);
    ins.Line("ENYR");
    const std::vector<Delivery> d = cap.Take();
    ASSERT_EQ(d.size(), 3u);
    for (int32_t b = 0; b < 3; ++b) {
      EXPECT_EQ(d[b].count, 8);
      EXPECT_EQ(d[b].info.Size, 40);
      EXPECT_EQ(d[b].info.Flags, DoubleInfoFlags);
      EXPECT_EQ(d[b].info.Index, b);
      EXPECT_EQ(d[b].info.Sensor, 0);
      EXPECT_EQ(d[b].info.DataBytes, 0);
      EXPECT_EQ(d[b].info.TimeMs, static_cast<uint32_t>(FakeClock::Now()));
      EXPECT_EQ(d[b].values.front(), 100 * frame + 8 * b);
      EXPECT_EQ(d[b].values.back(), 100 * frame + 8 * b + 7);
    }
  }
  // The series is over: STOP at once, again when POSTRUN is applied, and one -3.
  EXPECT_EQ(ins.Sent(), Lines{"STOP"});
  EXPECT_EQ(ins.PollAll(), Lines{"STOP"});
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(cap.CountNote(ncStateChanged), 1);
  EXPECT_FALSE(ins.Running);
}

// Short exposures: the second "GOLD" comes before the first block. Both blocks are asked for,
// both frames are delivered in order and the series ends.
TEST_F(KelvexIns, AnExposureDoneBeforeThePreviousBlockLosesNoFrame) {
  TestIns ins(cap);
  ins.Accumulations = 2;
  ASSERT_TRUE(ins.SetState(stStart));
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  ins.Line("GOLD");
  ins.Line("GOLD");
  EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,0"});
  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    ins.Line("SBYR 0,0,0");
    ins.Feed(Block32(8, 3, 100 * frame));
    ins.Line("ENYR");
    const std::vector<Delivery> d = cap.Take();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].values.front(), 100 * frame);
    EXPECT_EQ(d[2].values.back(), 100 * frame + 23);
    if (frame == 0) {
      EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,0"});  // the second request
    }
  }
  EXPECT_EQ(ins.Sent(), Lines{"STOP"});
  EXPECT_EQ(ins.PollAll(), Lines{"STOP"});
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(cap.CountNote(ncStateChanged), 1);
}

TEST_F(KelvexIns, A16BitSeriesDeliversRawFramesWithTheirRecord) {
  TestIns ins(cap, 1, "DORVEL-2 8x4,8,16");
  ASSERT_EQ(ins.ProtMode.load(), 1);
  ins.SetState(stStart);
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  ins.Line("GOLD");
  EXPECT_EQ(ins.PollAll(), Lines{"SRSB 0,0"});
  ins.Line("SBSR 0,0,1");
  ins.Feed(Block16(32, [](int k) { return static_cast<uint16_t>(1000 + k); }));
  ins.Line("ENSR");
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].info.Flags, DoubleInfoFlags16);
  EXPECT_EQ(d[0].count, 8 * 3);  // Width x min(3, Height) samples
  EXPECT_EQ(d[0].info.Index, 0);
  EXPECT_EQ(d[0].info.Sensor, 1);
  EXPECT_EQ(d[0].info.DataBytes, 64);
  EXPECT_EQ(d[0].info.DataLines, 4);
  EXPECT_EQ(d[0].info.DataPoints, 8);
  EXPECT_EQ(d[0].info.SampleBytes, 2);
  EXPECT_EQ(d[0].samples.front(), 1000);
  EXPECT_EQ(d[0].samples.back(), 1023);
  // The 16-bit sender stops and sets POSTRUN itself: one STOP, one -3.
  EXPECT_EQ(ins.Sent(), Lines{"STOP"});
  EXPECT_EQ(ins.PollAll(), Lines{});
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(cap.CountNote(ncStateChanged), 1);
}

TEST_F(KelvexIns, ReferenceFramesAreRecordedAndSubtracted) {
  TestIns ins(cap, 1, "DORVEL-2 4x1,4,16");
  ins.NoiseMode = 2;
  ins.Continuous = true;
  ins.StartRun();
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  for (int idx = 0; idx < 3; ++idx) {
    ins.Line("GOLD");
    ins.PollAll();
    ins.Line("SBSR 0,0," + std::to_string(idx));
    ins.Feed(Block16(4, [idx](int k) { return static_cast<uint16_t>(130 + 10 * idx + k); }));
    ins.Line("ENSR");
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  }
  cap.Take();
  ins.StopRun();
  ins.NoiseMode = 3;
  ins.Continuous = true;
  ins.StartRun();
  ins.PollAll();
  ins.Line("GOLD");
  ins.PollAll();
  ins.Line("SBSR 0,0,1");
  ins.Feed(Block16(4, [](int) { return static_cast<uint16_t>(100); }));
  ins.Line("ENSR");
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].samples, (std::vector<uint16_t>{40, 41, 42, 43}));  // |100 - (140 + k)|
}

TEST_F(KelvexIns, ChannelWord3CountsEveryThirdSubFrameInVideoMode) {
  TestIns ins(cap, 1, "DORVEL-2 4x1,4,16");
  ins.SetVideo(1);
  ins.SetChannelWord(3);
  ins.PollAll();
  ins.Line("WRCH 3");
  ins.Accumulations = 2;
  ins.StartRun();
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  ins.Line("GOLD");
  EXPECT_EQ(ins.PollAll(), Lines{});  // video mode: nothing is requested
  for (int i = 0; i < 6; ++i) {
    ins.Line("SBSR 0,0," + std::to_string(i % 3));
    ins.Feed(Block16(4, [](int k) { return static_cast<uint16_t>(k); }));
    ins.Line("ENSR");
    EXPECT_EQ(ins.GetFramesDone(), (i + 1) / 3);
  }
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(d[i].info.Index, i / 3) << i;  // the frames counted before this delivery
    EXPECT_EQ(d[i].info.Sensor, i % 3) << i;
  }
  EXPECT_EQ(ins.GetState(), stPostrun);
}

TEST_F(KelvexIns, AnEveryFrameRequestDeliversEachFrameAndEndsAfterTheLast) {
  TestIns ins(cap);
  ASSERT_TRUE(ins.Set(9, 0, 3020, 2));
  EXPECT_EQ(ins.Get(9, 0, 3020), 10.0L);
  ins.ApplySettings();  // sent with the start otherwise
  ins.PollAll();
  ins.Line("CFLD");
  ins.PollAll();
  ins.Line("WRPG");
  ins.Accumulations = 3;
  ins.SetState(stStart);
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  ins.Line("GOLD");
  EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,2"});
  for (int i = 0; i < 3; ++i) {
    ins.Line("SBYR 0,2," + std::to_string(i));
    ins.Feed(Block32(8, 3, i));
    ins.Line("ENYR");
    EXPECT_EQ(ins.GetFramesDone(), i + 1);
  }
  EXPECT_EQ(cap.Take().size(), 9u);
  EXPECT_EQ(ins.Sent(), Lines{"STOP"});
  ins.PollAll();
  EXPECT_EQ(ins.GetState(), stPostrun);
}

// A continuous run whose requests ask for every frame: each frame of a series is delivered and
// the next series is started after the last of them.
TEST_F(KelvexIns, AContinuousRunWithEveryFrameRequestsDeliversEachFrameBeforeReArming) {
  TestIns ins(cap);
  ASSERT_TRUE(ins.Set(9, 0, 3020, 2));
  ins.Accumulations = 3;
  ASSERT_TRUE(ins.Set(9, 0, 21, 1));
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  for (int series = 0; series < 2; ++series) {
    SCOPED_TRACE(series);
    ins.Line("GOLD");
    EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,2"});
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ins.Line("SBYR 0,2," + std::to_string(i));
      ins.Feed(Block32(8, 3, 100 * series + 10 * i));
      ins.Line("ENYR");
      const std::vector<Delivery> d = cap.Take();
      ASSERT_EQ(d.size(), 3u);
      EXPECT_EQ(d[0].values.front(), 100 * series + 10 * i);
      EXPECT_EQ(ins.PollAll(), i < 2 ? Lines{} : Lines{"LDGO"});
    }
  }
  EXPECT_EQ(ins.GetState(), stNormal);
}

TEST_F(KelvexIns, ContinuousRunsByKinds21And8ReArmUntilStopped) {
  for (int32_t kind : {21, 8}) {
    SCOPED_TRACE(kind);
    cap.Clear();
    TestIns ins(cap);
    ASSERT_TRUE(ins.Set(kind == 21 ? 9 : 0, 0, kind, kind == 21 ? 1 : 2));
    EXPECT_TRUE(ins.Continuous);
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
    for (int i = 0; i < 3; ++i) {
      ins.Line("GOLD");
      EXPECT_EQ(ins.PollAll(), Lines{"YRSB 0,0"});
      ins.Line("SBYR 0,0,0");
      ins.Feed(Block32(8, 3, i));
      ins.Line("ENYR");
      EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
    }
    EXPECT_EQ(cap.Take().size(), 9u);
    // Clearing it sends nothing.
    ASSERT_TRUE(ins.Set(kind == 21 ? 9 : 0, 0, kind, 0));
    EXPECT_FALSE(ins.Running);
    EXPECT_FALSE(ins.Continuous);
    EXPECT_EQ(ins.PollAll(), Lines{});
  }
}

TEST_F(KelvexIns, HostPostrunSendsStopAtOnceAndAgainWhenApplied) {
  TestIns ins(cap);
  ins.SetState(stStart);
  ins.PollAll();
  // The run's elapsed time (kind 14) counts from the last command sent while in START.
  FakeClock::Advance(1234);
  ins.Poll();
  EXPECT_EQ(ins.Get(0, 0, 14, -1), 1234.0L);
  ASSERT_TRUE(ins.SetState(stPostrun));
  EXPECT_EQ(ins.Sent(), Lines{"STOP"});
  EXPECT_EQ(ins.PollAll(), Lines{"STOP"});
  EXPECT_EQ(cap.CountNote(ncStateChanged), 1);
  ins.Poll();
  EXPECT_EQ(ins.Get(0, 0, 14, -1), 0.0L);
}

// A block that completes after a host Stop or Reset belongs to the run that was stopped: it is not
// delivered and brings no STOP, POSTRUN or -3. The next run delivers again.
TEST_F(KelvexIns, ABlockCompletingAfterAHostStopOrResetIsNotDelivered) {
  const struct {
    const char* identity;
    const char* start;
    const char* request;
    const char* end;
    int bytes;
  } protocols[] = {
      {"DORVEL-2 8x3,8,32", "SBYR 0,0,0", "YRSB 0,0", "ENYR", 96},
      {"DORVEL-2 8x3,8,16", "SBSR 0,0,0", "SRSB 0,0", "ENSR", 48},
  };
  for (const auto& p : protocols) {
    for (int32_t action : {0, 1}) {  // Stop, Reset
      SCOPED_TRACE(std::string(p.end) + (action == 0 ? " Stop" : " Reset"));
      cap.Clear();
      TestIns ins(cap, 1, p.identity);
      ASSERT_TRUE(ins.SetState(stStart));
      EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
      EXPECT_EQ(ins.GetState(), stStart);
      ins.Line("GOLD");
      EXPECT_EQ(ins.PollAll(), Lines{p.request});
      ins.Line(p.start);
      ins.Feed(std::string(p.bytes / 2, '\x01'));
      ASSERT_TRUE(ins.Set(255, action, 2, 1));
      EXPECT_EQ(ins.Sent(), action == 0 ? Lines{"STOP"} : (Lines{"<ESC>", "STOP"}));
      const int notes = cap.CountNote(ncStateChanged);
      ins.Feed(std::string(p.bytes - p.bytes / 2, '\x01'));
      ins.Line(p.end);
      EXPECT_TRUE(cap.Take().empty());
      EXPECT_EQ(ins.PollAll(), action == 0 ? Lines{} : Lines{"IIRD"});
      EXPECT_EQ(ins.GetState(), stStart);
      EXPECT_EQ(cap.CountNote(ncStateChanged), notes);
      // A new run is delivered again.
      ins.Line("RDII " + std::string(p.identity));
      ins.StartRun();
      EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
      ins.Line("GOLD");
      EXPECT_EQ(ins.PollAll(), Lines{p.request});
      ins.Line(p.start);
      ins.Feed(std::string(p.bytes, '\x02'));
      ins.Line(p.end);
      EXPECT_FALSE(cap.Take().empty());
    }
  }
}

// A Stop or Reset followed at once by a new start: the device's answer to the stopped run's block
// request (in video mode: its next exposure and block) is not delivered into the new run and
// changes nothing in it (no STOP, no POSTRUN, no -3, no re-arm, nothing stored), whether it
// arrives before the new start goes out, after it, or was already held by the port when it went
// out; so is a block that was arriving when the Stop came. The new run's frame, after its own
// exposure-done reply, is delivered and ends it (or re-arms a continuous one).
TEST_F(KelvexIns, ABlockOfAStoppedRunIsNotDeliveredIntoTheNextRun) {
  struct Protocol {
    const char* identity;
    const char* request;
    const char* start;
    const char* end;
    int bytes;
  };
  const Protocol p32{"DORVEL-2 8x3,8,32", "YRSB 0,0", "SBYR 0,0,0", "ENYR", 96};
  const Protocol p16{"DORVEL-2 8x3,8,16", "SRSB 0,0", "SBSR 0,0,0", "ENSR", 48};
  enum When { BeforeStart, AfterStart, HeldAtStart };
  const struct {
    const char* what;
    const Protocol& p;
    int32_t action;  // 0 Stop, 1 Reset
    When when;
    bool begun;       // the stale block had begun before the Stop, else it comes whole
    bool video;
    bool continuous;  // started by kind 21 on the host's thread, else one series of one frame
  } rows[] = {
      {"32-bit, Stop, begun block ends before the start", p32, 0, BeforeStart, true, false, true},
      {"32-bit, Reset, begun block ends before the start", p32, 1, BeforeStart, true, false, true},
      {"32-bit, Stop, whole block before the start", p32, 0, BeforeStart, false, false, false},
      {"32-bit, Stop, whole block after the start", p32, 0, AfterStart, false, false, false},
      {"32-bit, Reset, whole block after the start, continuous", p32, 1, AfterStart, false, false,
       true},
      {"16-bit, Reset, whole block before the start", p16, 1, BeforeStart, false, false, false},
      {"16-bit, Stop, whole block after the start", p16, 0, AfterStart, false, false, false},
      {"16-bit, Stop, whole block held by the port", p16, 0, HeldAtStart, false, false, false},
      {"32-bit video, Stop, next exposures held by the port", p32, 0, HeldAtStart, false, true,
       false},
      {"16-bit video, Reset, next exposures held by the port", p16, 1, HeldAtStart, false, true,
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Protocol& p = r.p;
    const bool sixteen = &p == &p16;
    cap.Clear();
    TestIns ins(cap, 1, p.identity);
    if (r.video) ins.SetVideo(1);
    ASSERT_TRUE(ins.SetState(stStart));
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
    ins.Line("GOLD");
    EXPECT_EQ(ins.PollAll(), r.video ? Lines{} : Lines{p.request});
    // What the device sends for the stopped run after the Stop.
    const std::string block =
        std::string(p.start) + "\r\n" + std::string(p.bytes, '\x01') + p.end + "\r\n";
    std::string stale = r.video ? "GOLD\r\n" + block + "GOLD\r\n" + block : block;
    if (r.begun) {
      ins.Feed(stale.substr(0, stale.size() / 2));
      stale = stale.substr(stale.size() / 2);
    }
    const int notes = cap.CountNote(ncStateChanged);
    ASSERT_TRUE(ins.Set(255, r.action, 2, 1));
    ins.Sent();
    if (r.when == BeforeStart && r.action == 1) ins.Feed(stale);  // before the reset's request
    if (r.action == 1) {
      EXPECT_EQ(ins.PollAll(), Lines{"IIRD"});
      ins.Line("RDII " + std::string(p.identity));
    }
    if (r.continuous)
      ASSERT_TRUE(ins.Set(9, 0, 21, 1));
    else
      ins.StartRun();
    if (r.when == BeforeStart && r.action == 0) ins.Feed(stale);
    if (r.when == HeldAtStart) ins.Hold(stale);
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
    if (r.when == AfterStart) ins.Feed(stale);
    if (r.when == HeldAtStart) ins.ReadHeld();
    EXPECT_TRUE(cap.Take().empty());
    EXPECT_EQ(ins.PollAll(), Lines{});  // no STOP, no request, no re-arm
    EXPECT_EQ(ins.GetState(), stStart);
    EXPECT_EQ(cap.CountNote(ncStateChanged), notes);
    EXPECT_TRUE(ins.Running);
    EXPECT_EQ(ins.GetFramesDone(), 0);
    // The new run's exposure and frame.
    ins.Line("GOLD");
    EXPECT_EQ(ins.PollAll(), r.video ? Lines{} : Lines{p.request});
    ins.Line(p.start);
    ins.Feed(sixteen ? Block16(24, [](int k) { return static_cast<uint16_t>(500 + k); })
                     : Block32(8, 3, 500));
    ins.Line(p.end);
    const std::vector<Delivery> d = cap.Take();
    EXPECT_EQ(d.size(), sixteen ? 1u : 3u);
    if (d.size() != (sixteen ? 1u : 3u)) continue;  // the next row
    if (sixteen)
      EXPECT_EQ(d[0].samples.front(), 500);
    else
      EXPECT_EQ(d[0].values.front(), 500);
    EXPECT_EQ(d[0].info.Index, 0);
    if (r.continuous) {
      EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
      EXPECT_EQ(cap.CountNote(ncStateChanged), notes);
    } else {
      const Lines sent = ins.Sent();
      EXPECT_EQ(sent.empty() ? "" : sent.front(), "STOP");
      ins.PollAll();
      EXPECT_EQ(ins.GetState(), stPostrun);
      EXPECT_EQ(cap.CountNote(ncStateChanged), notes + 1);
    }
  }
}

// A Stop from another thread in the moment the worker's start has queued its "LDGO": the Stop
// either takes the start back or follows it; the run is never left marked running with nothing
// queued, so the next start goes out.
TEST_F(KelvexIns, AStopRacingTheWorkersStartLeavesNoRunWithoutItsStart) {
  for (int32_t action : {0, 1}) {  // Stop, Reset
    SCOPED_TRACE(action == 0 ? "Stop" : "Reset");
    cap.Clear();
    TestIns ins(cap);
    std::atomic<bool> stopped{false};
    std::thread host;
    ins.OnNextQueued([&] {
      host = std::thread([&] {
        ins.Set(255, action, 2, 1);
        stopped = true;
      });
      // The Stop runs now, unless the start holds it off until it is complete.
      for (int i = 0; i < 100 && !stopped; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(ins.SetState(stStart));
    ins.Poll();  // the worker applies START: StartRun, then sends what is queued
    host.join();
    ASSERT_TRUE(stopped);
    Lines sent = ins.PollAll();
    ins.Line("RDII DORVEL-2 8x3,8,32");  // the Reset's identity request, or nothing awaited
    for (const std::string& l : ins.PollAll()) sent.push_back(l);
    const auto stop = std::find(sent.rbegin(), sent.rend(), "STOP");
    ASSERT_NE(stop, sent.rend());
    EXPECT_EQ(std::find(sent.rbegin(), stop, "LDGO"), stop) << "a start followed its STOP";
    EXPECT_FALSE(ins.Running) << "the run stays marked running with its start taken back";
    // A new start goes out.
    ins.StartRun();
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  }
}

// A start without delay (kind 18) after a run was stopped or its series ended: the frame the
// device then sends is delivered.
TEST_F(KelvexIns, AFrameOfAStartWithoutDelayAfterAStopIsDelivered) {
  for (const bool seriesEnded : {false, true}) {
    SCOPED_TRACE(seriesEnded ? "series ended" : "Stop");
    cap.Clear();
    TestIns ins(cap);
    ASSERT_TRUE(ins.SetState(stStart));
    EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
    if (seriesEnded) {
      EXPECT_EQ(ins.Expose32(0), Lines{"YRSB 0,0"});
      ASSERT_EQ(cap.Take().size(), 3u);
      EXPECT_EQ(ins.Sent(), Lines{"STOP"});
      EXPECT_EQ(ins.PollAll(), Lines{"STOP"});
      ASSERT_EQ(ins.GetState(), stPostrun);
    } else {
      ASSERT_TRUE(ins.Set(255, 0, 2, 1));
      EXPECT_EQ(ins.Sent(), Lines{"STOP"});
    }
    ASSERT_TRUE(ins.Set(9, 0, 18, 1));
    EXPECT_EQ(ins.PollAll(), Lines{"LDCF 0,0,0,1,N,S,0,N,1"});
    ins.Line("CFLD");
    EXPECT_EQ(ins.PollAll(), Lines{"PGWR 0,0,1000000"});
    ins.Line("WRPG");
    EXPECT_EQ(ins.PollAll(), Lines{"NDGO"});
    EXPECT_EQ(ins.Expose32(700), Lines{"YRSB 0,0"});
    const std::vector<Delivery> d = cap.Take();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].values.front(), 700);
  }
}

// The host stops or resets from inside the data callback of a continuous run (or from another
// thread while it runs): nothing happens afterwards because of that frame: no second STOP, no
// POSTRUN, no -3, no next "LDGO".
TEST_F(KelvexIns, AStopMadeWhileAFrameIsHandedOverEndsItsHandling) {
  const struct {
    const char* identity;
    const char* request;
    const char* start;
    std::string block;
    const char* end;
  } protocols[] = {
      {"DORVEL-2 8x3,8,32", "YRSB 0,0", "SBYR 0,0,0", Block32(8, 3, 0), "ENYR"},
      {"DORVEL-2 8x3,8,16", "SRSB 0,0", "SBSR 0,0,0", Block16(24, [](int k) { return k; }),
       "ENSR"},
  };
  for (const auto& p : protocols) {
    for (int32_t action : {0, 1}) {  // Stop, Reset
      SCOPED_TRACE(std::string(p.end) + (action == 0 ? " Stop" : " Reset"));
      cap.Clear();
      TestIns ins(cap, 1, p.identity);
      ASSERT_TRUE(ins.Set(9, 0, 21, 1));
      EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
      ins.Line("GOLD");
      EXPECT_EQ(ins.PollAll(), Lines{p.request});
      bool stopped = false;
      cap.onData = [&] {
        if (!stopped) {
          stopped = true;
          ins.Set(255, action, 2, 1);
        }
      };
      ins.Line(p.start);
      ins.Feed(p.block);
      ins.Line(p.end);
      cap.onData = nullptr;
      ASSERT_TRUE(stopped);
      EXPECT_EQ(ins.Sent(), action == 0 ? Lines{"STOP"} : (Lines{"<ESC>", "STOP"}));
      EXPECT_EQ(ins.PollAll(), action == 0 ? Lines{} : Lines{"IIRD"});
      EXPECT_EQ(ins.PollAll(), Lines{});
      EXPECT_EQ(ins.GetState(), stNormal);
      EXPECT_EQ(cap.CountNote(ncStateChanged), 0);
      EXPECT_FALSE(ins.Running);
    }
  }
}

// A Stop or Reset from another thread at any moment of a continuous run in request mode (while
// a command goes out, a frame is handed over, the next series is armed): no "LDGO" follows its
// STOP and the run stays over.
TEST_F(KelvexIns, AStopFromAnotherThreadDuringAContinuousRunLeavesNoStartAfterIt) {
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    cap.Clear();
    TestIns ins(cap);
    ASSERT_TRUE(ins.Set(9, 0, 21, 1));
    std::atomic<int> frames{0};
    std::thread host([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (frames.load() < 1 + round % 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      ins.Set(255, round % 2, 2, 1);
    });
    for (int i = 0; i < 6; ++i) {  // the device answers as if it never saw the STOP
      ins.Poll();
      ins.Line("GOLD");
      ins.Poll();
      ins.Line("SBYR 0,0,0");
      ins.Feed(Block32(8, 3, i));
      ins.Line("ENYR");
      ++frames;
    }
    host.join();
    ins.Poll();
    ins.Line("RDII DORVEL-2 8x3,8,32");
    ins.Poll();
    const Lines sent = ins.Sent();
    const auto stop = std::find(sent.rbegin(), sent.rend(), "STOP");
    ASSERT_NE(stop, sent.rend());
    EXPECT_EQ(std::find(sent.rbegin(), stop, "LDGO"), stop);
    EXPECT_FALSE(ins.Running);
    EXPECT_FALSE(ins.Continuous);
  }
}

// The host stops (or resets) in the moment the worker has taken a command from the queue and not
// yet written it: the command goes with the rest of the queue and never follows the STOP.
TEST_F(KelvexIns, ACommandTakenJustBeforeAHostStopOrResetNeverFollowsItsStop) {
  for (int32_t action : {0, 1}) {  // Stop, Reset
    SCOPED_TRACE(action == 0 ? "Stop" : "Reset");
    cap.Clear();
    TestIns ins(cap, 5);
    bool stopped = false;
    cap.onLog = [&](const std::string& line) {
      if (line == "Sending command: LDGO" && !stopped) {
        stopped = true;
        ins.Set(255, action, 2, 1);
      }
    };
    ins.StartRun();
    const Lines sent = ins.PollAll();
    cap.onLog = nullptr;
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sent, action == 0 ? Lines{"STOP"} : (Lines{"<ESC>", "STOP"}));
    EXPECT_EQ(ins.GetCmdState(), 1);
    EXPECT_EQ(ins.PollAll(), action == 0 ? Lines{} : Lines{"IIRD"});
  }
}

TEST_F(KelvexIns, StopLineAndBadCommandFromTheDevice) {
  TestIns ins(cap);
  ins.SetState(stStart);
  ins.PollAll();
  ins.Line("STOP");
  EXPECT_EQ(cap.Count("STOP received"), 1);
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(cap.CountNote(ncStateChanged), 1);
  EXPECT_EQ(ins.PollAll(), Lines{});  // no STOP is sent for it
}

// ---- configuration

TEST_F(KelvexIns, ConfigurationIsSentThreeSecondsAfterAWriteAndOneAfterUpdate) {
  TestIns ins(cap);
  ASSERT_TRUE(ins.Set(9, 0, 3008, 5.4L));
  ASSERT_TRUE(ins.Set(9, 1, 3009, 10));
  ASSERT_TRUE(ins.Set(9, 0, 3006, 3));
  ASSERT_TRUE(ins.Set(9, 0, 3023, 1));
  FakeClock::Advance(3000);
  EXPECT_EQ(ins.PollAll(), Lines{});
  FakeClock::Advance(1);
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 5,0,10,3,N,S,0,Y,1"});
  ins.Line("CFLD");
  EXPECT_EQ(cap.Count("Config OK"), 1);
  EXPECT_EQ(ins.PollAll(), Lines{"PGWR 0,540000,1000000"});
  ins.Line("WRPG");
  // drvUpdate(1) moves the deadline to one second ahead; mode 0 leaves it.
  ASSERT_TRUE(ins.Set(9, 0, 3006, 0));
  EXPECT_TRUE(ins.Update(1));
  FakeClock::Advance(1001);
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 5,0,10,1,N,S,0,Y,1"});  // 0 is sent as 1
  ins.Line("CFLD");
  ins.PollAll();
  ins.Line("WRPG");
  ASSERT_TRUE(ins.Set(9, 0, 3006, 2000000));
  EXPECT_TRUE(ins.Update(0));
  FakeClock::Advance(2000);
  EXPECT_EQ(ins.PollAll(), Lines{});
  FakeClock::Advance(1001);
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 5,0,10,1000000,N,S,0,Y,1"});
  // Kind 18: the configuration and NDGO at once, and the configuration again 3 s later.
  ins.Line("CFLD");
  ins.PollAll();
  ins.Line("WRPG");
  ASSERT_TRUE(ins.Set(9, 0, 18, 1));
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 5,0,10,1000000,N,S,0,Y,1"});
  ins.Line("CFLD");
  ins.PollAll();
  ins.Line("WRPG");
  EXPECT_EQ(ins.PollAll(), Lines{"NDGO"});
  ins.Line("GOND");
  FakeClock::Advance(3001);
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 5,0,10,1000000,N,S,0,Y,1"});
}

// A value is judged as it is stored (a double) and as it goes on the wire (that double, scaled
// where the pulse line scales it, as a 64-bit integer): 9223372036854775700 passes as an 80-bit
// value but is stored as 2^63. Such a write answers false and changes nothing, and PRERUN sends
// the configuration.
TEST_F(KelvexIns, AValueThatCannotGoOnTheWireIsRefusedAndPrerunSendsTheConfiguration) {
  TestIns ins(cap);
  const struct {
    int32_t kind;
    long double value;
  } refused[] = {
      {1016, 9223372036854775700.0L},  {1017, -9223372036854775700.0L},
      {3009, 9223372036854775700.0L},  {3008, 92233720368547.7579L},  // x 100000 in PGWR
      {1001, 92233720368547.7579L},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.kind);
    const long double before = ins.Get(9, 0, r.kind);
    EXPECT_FALSE(ins.Set(9, 0, r.kind, r.value));
    EXPECT_EQ(ins.Get(9, 0, r.kind), before);
  }
  ASSERT_TRUE(ins.Set(9, 0, 1016, 9223372036854774784.0L));  // the largest double below 2^63
  ASSERT_TRUE(ins.SetState(stPrerun));
  EXPECT_EQ(ins.PollAll(), Lines{"LDCF 0,9223372036854774784,0,1,N,S,0,N,1"});
  EXPECT_EQ(ins.GetState(), stPrerun);
  ins.Line("CFLD");
  EXPECT_EQ(ins.PollAll(), Lines{"PGWR 0,0,1000000"});
}

TEST_F(KelvexIns, StatusTextFollowsTheRunEndEstimate) {
  TestIns ins(cap);
  EXPECT_EQ(ins.StatusText(), "OK");
  ins.StartDelayMs = 5.4;
  ins.FramePauseMs = 10;
  ins.Accumulations = 3;
  ins.StartRun();
  EXPECT_EQ(ins.PollAll(), Lines{"LDGO"});
  const struct {
    uint64_t at;
    const char* text;
  } steps[] = {{0, "Wait 1 s"},   {645, "Wait 1 s"},  {646, "Wait 0 s"},
               {1645, "Wait 0 s"}, {1646, "Busy 1 s"}, {3000, "Busy 3 s"}};
  uint64_t t = 0;
  for (const auto& s : steps) {
    FakeClock::Advance(s.at - t);
    t = s.at;
    EXPECT_EQ(ins.StatusText(), s.text) << s.at;
  }
  ins.Line("SBYR 0,0,0");
  ins.Feed(std::string(24, '\0'));
  EXPECT_EQ(ins.StatusText(), "Data 75.0%");
  EXPECT_FLOAT_EQ(ins.Progress(), 75.0f);
  ins.Running = false;
  EXPECT_EQ(ins.Progress(), -1.0f);
  Capture other;
  TestIns silent(other, 1, "");
  silent.SetStateNow(stNormal);
  EXPECT_EQ(silent.GetCmdState(), 0);
  EXPECT_EQ(silent.StatusText(), "Not found");
}

// ---- faults

TEST_F(KelvexIns, BadBlocksAndIdentitiesNeverReadPastTheBuffers) {
  TestIns ins(cap, 1, "");
  // No identity yet: the frame size is 0 and a block start is dropped.
  ins.Line("SBYR 0,0,0");
  EXPECT_EQ(ins.BinRemaining(), 0);
  EXPECT_EQ(cap.Count("Block start dropped: frame size 0"), 1);
  ins.Line("RDII KELVEX 8x2,8,24");
  EXPECT_EQ(cap.Count("Identity value out of range: BytesPerPoint=3"), 1);
  EXPECT_EQ(ins.Get(9, 0, 3025), 2.0L);
  // Bytes with no frame buffer: counted, dropped, and nothing delivered.
  ins.SetVideo(1);
  ins.Line("SBYR 0,0");  // short: the frame index stays
  ins.Feed(Block32(8, 2, 0));
  ins.Line("ENYR");
  EXPECT_EQ(cap.Count("No frame buffer: frame not delivered"), 1);
  EXPECT_TRUE(cap.Take().empty());
  // A frame buffer made for a small identity, then a larger identity: blocks wrap inside the
  // buffer and deliveries take only what it holds.
  ins.StartRun();
  ins.PollAll();
  ins.Line("RDII KELVEX 8x40,8,32");
  ins.Line("SBYR 0,0,2");
  ins.Feed(Block32(8, 40, 0));
  ins.Line("ENYR");
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 2u);  // only the two blocks inside the 8x2 buffer
}

TEST_F(KelvexIns, GarbageAndOverlongLinesAreLoggedAndForgotten) {
  TestIns ins(cap);
  std::string garbage;
  for (int i = 0; i < 4096; ++i) {
    const int b = (i * 37 + 11) & 0xFF;
    garbage += static_cast<char>(b == '\r' ? b + 1 : b);  // no line ends in it
  }
  ins.Feed(garbage);
  ins.Feed("\r\n");
  ins.Feed(std::string(3000, 'Z') + "\r\n");
  EXPECT_GE(cap.Count("Response overflow"), 2);
  ins.Line("RDTS abc");
  EXPECT_EQ(ins.Get(0, 0, 3), 0.0L);
  const int notes = cap.CountNote(ncValuesChanged);
  ins.Line("RDTS 21,5");
  EXPECT_EQ(ins.Get(0, 0, 3), 21.5L);
  EXPECT_EQ(cap.CountNote(ncValuesChanged), notes + 1);
  EXPECT_EQ(ins.Get(0, 0, 1), 100.0L);
  ins.Line("RDII DORVEL 8x3,8,32,0,0,0,0,N,N");
  EXPECT_EQ(ins.Get(0, 0, 3), NoValue);
}

// Fields split as the framework's splitter splits them: a trailing comma adds no empty field and
// a bare reply has none.
TEST_F(KelvexIns, TrailingCommasAndABareIdentityChangeNothing) {
  TestIns ins(cap);
  std::string name;
  ins.Line("RDII");
  ASSERT_TRUE(ins.GetZoneInfo(2, 0, -1, 0, name));
  EXPECT_EQ(name, "DORVEL-2 8x3");
  ins.Line("RDII DORVEL-2 8x3,");
  ins.Line("RDII DORVEL-2 8x3,8,32,");
  EXPECT_EQ(ins.Get(9, 0, 3005), 8.0L);
  EXPECT_EQ(ins.Get(9, 0, 3004), static_cast<long double>(0.025));
  EXPECT_EQ(cap.Count("Identity value out of range: Width=0"), 0);
  ins.Line("RDIL 2,1");
  ins.Line("RDIL 2,");
  EXPECT_EQ(ins.Get(9, 0, 3014), 4.0L);
  // A block start with a trailing comma keeps the frame index.
  TestIns frames(cap, 1, "DORVEL-2 4x1,4,16");
  frames.SetVideo(1);
  frames.Accumulations = 3;
  frames.StartRun();
  frames.PollAll();
  cap.Take();
  for (const char* start : {"SBSR 0,0,2", "SBSR 0,0,"}) {
    frames.Line(start);
    frames.Feed(Block16(4, [](int k) { return static_cast<uint16_t>(k); }));
    frames.Line("ENSR");
  }
  const std::vector<Delivery> d = cap.Take();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].info.Sensor, 2);
}

// ---- the zone table

TEST_F(KelvexIns, ZoneWritesAsATableOfAnswers) {
  TestIns ins(cap);
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double inf = std::numeric_limits<long double>::infinity();
  const struct {
    int32_t zt, zi, pg, pi, kind;
    long double value;
    bool accepted;
  } cases[] = {
      {-1, 0, 0, 0, 10, 1, true},        {2, 3, 9, 0, 2, 5, true},
      {2, 0, 9, 0, 4, 0.5L, true},        {2, 0, 9, 0, 15, 50.0L, false},
      {2, 0, 9, 0, 1001, 12.5L, true},    {2, 0, 9, 0, 1001, nan, false},
      {2, 0, 9, 0, 1001, 1e15L, false},   {2, 0, 9, 0, 1016, 3.0L, true},
      {2, 0, 9, 1, 1016, inf, false},     {2, 0, 9, 0, 1017, 1e19L, false},
      {2, 0, 9, 0, 3008, 1e13L, true},    {2, 0, 9, 0, 3008, 1e14L, false},
      {2, 0, 9, 0, 3009, -4.0L, true},    {2, 0, 9, 0, 1004, -1, true},
      {2, 0, 9, 0, 1004, 1e10L, false},   {2, 0, 9, 0, 3007, 1, true},
      {2, 0, 9, 0, 1004, -1e10L, true},   {2, 0, 9, 0, 1004, -inf, true},  // never rounded
      {2, 0, 9, 0, 1016, 9223372036854775700.0L, false},  // stored as 2^63
      {2, 0, 9, 0, 3012, 2, true},        {2, 0, 9, 0, 3013, 1, true},
      {2, 0, 9, 0, 3023, 7, true},        {2, 0, 9, 0, 3023, nan, false},
      {2, 0, 9, 0, 3024, 259, true},      {2, 0, 9, 0, 3014, 4, true},
      {2, 0, 9, 2, 2, 42.4L, true},
      {2, 0, 255, 2, 2, 1, true},         {2, 0, 255, 0, 5, 1, true},
      {2, 0, 9, 0, 1013, 1, false},       {2, 0, 12, 0, 2, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ins.SetZoneValue(c.zt, c.zi, c.pg, c.pi, c.kind, c.value), c.accepted)
        << c.zt << "," << c.zi << ";" << c.pg << "," << c.pi << ";" << c.kind;
  const struct {
    int32_t pg, pi, kind;
    long double value;
  } reads[] = {
      {9, 0, 4, 0.5L},    {9, 0, 1001, 42.0L}, {9, 1, 1001, 42.0L}, {9, 0, 1016, 3.0L},
      {9, 0, 3008, 1e13L}, {9, 0, 3009, -4.0L}, {9, 0, 1004, 0},    {9, 0, 3012, 2},
      {9, 0, 3013, 1},    {9, 0, 3023, 0},     {9, 0, 3020, 0},     {9, 0, 3005, 8},
      {9, 0, 3021, 3},    {9, 0, 3025, 3},     {9, 0, 1013, 8},     {9, 0, 3004, static_cast<long double>(0.025)},
      {9, 0, 6, 1},       {9, 2, 0, 0},        {9, 2, 1, 1000},     {9, 2, 2, 10},
      {9, 2, 3, 10},      {9, 2, 6, 32},       {255, 0, 2, 1},      {255, 3, 2, 1},
      {255, 4, 2, 0},     {255, 3, 3, 4},      {255, 4, 3, NoValue}, {9, 5, 0, NoValue},
      {9, 0, 3024, NoValue},  // written, never read
  };
  for (const auto& r : reads)
    EXPECT_EQ(ins.Get(r.pg, r.pi, r.kind), r.value) << r.pg << "," << r.pi << ";" << r.kind;
  EXPECT_TRUE(ins.CheckReadZoneValue(2, 0, 9, 5, 0));
  EXPECT_TRUE(ins.CheckReadZoneValue(4, 1, 2, 3, 4));
  EXPECT_FALSE(ins.CheckReadZoneValue(2, 0, 7, 0, 2));
  EXPECT_FALSE(ins.CheckWriteZoneValue(2, 0, 9, 0, 3));
  EXPECT_EQ(ins.GetEventParam(0, 0), -1000);
  // Queued by the writes: the channel word, the outputs and the input read-back.
  EXPECT_EQ(ins.PollAll(), Lines{"CHWR 3"});
  ins.Line("WRCH 3");
  EXPECT_EQ(ins.PollAll(), Lines{"OLWR 0,0"});
  EXPECT_EQ(ins.Get(9, 0, 3014), 0.0L);  // the inputs, not the value written
}

TEST_F(KelvexIns, CaptionsNameAndRamps) {
  TestIns ins(cap);
  std::string t;
  const struct {
    int32_t pg, pi;
    bool ok;
    const char* text;
  } texts[] = {
      {255, 0, true, "Стоп"}, {255, 1, true, "Сброс"}, {255, 2, true, "-"},
      {255, 3, true, "Свойства"}, {255, 4, false, ""}, {-1, 0, true, "DORVEL-2 8x3"},
  };
  for (const auto& x : texts) {
    EXPECT_EQ(ins.GetZoneInfo(2, 0, x.pg, x.pi, t), x.ok) << x.pg << "," << x.pi;
    EXPECT_EQ(t, x.text);
  }
  EXPECT_TRUE(ins.GetZoneInfo(16384, 0, 0, 0, t));
  EXPECT_EQ(t, "OK");
  double v = 1500.0;
  EXPECT_FALSE(ins.SetProgRamp(2, 0, 9, 0, 0, 8, &v));
  v = 450.0;
  EXPECT_TRUE(ins.SetProgRamp(2, 0, 9, 0, 0, 8, &v));
  EXPECT_EQ(ins.Get(9, 0, 6), 1.0L);
  int32_t size = 8;
  double out = 0;
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 9, 1, 0, &size, &out));
  EXPECT_EQ(out, 450.0);
  EXPECT_TRUE(ins.GetProgRamp(2, 0, 9, 2, 10, &size, &out));
  EXPECT_EQ(out, 10.0);
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 9, 2, 11, &size, &out));
  EXPECT_FALSE(ins.GetProgRamp(2, 0, 9, 2, 0, nullptr, &out));
  EXPECT_FALSE(ins.SetProgRamp(2, 0, 12, 0, 0, 24, &v));
  TChannelInfo info{};
  EXPECT_TRUE(ins.GetChannelInfo(77, &info));
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(info.Max, 2.0f);
  EXPECT_FALSE(ins.GetChannelInfo(0, nullptr));
  EXPECT_EQ(ins.GetChannelFrequency(8), 1.0f);
  EXPECT_EQ(ins.GetChannelFrequency(0), 10.0f);
}

}  // namespace
