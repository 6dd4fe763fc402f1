// The vacuum controller instrument linked in directly: the parser's actions, the command pacing
// and the configuration debounce on a stepped clock, the port set-up, and the port search
// (reachable only here, through the search-prefix seam).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comsock.h"
#include "comm/ttyio.h"
#include "drivers/sources/vacmain/vacmain.h"
#include "fake/fakecomm.h"
#include "fake/stepclock.h"
#include "framework/ticks.h"
#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/portsearch.h"
#include "sim/vacuum/vacsim.h"

using namespace vt;
using vacmain::TvacDriver;
using vacmain::TvacIns;

namespace {

// What an instrument under test hands out: log lines, notifications and channel data.
struct Sink {
  // One record per DataCb call: count and flags as the instrument passed them, then the first two
  // doubles of the payload as value and abscissa.
  struct Data {
    int32_t count;
    uint32_t flags;
    double value, abscissa;
  };
  // Guards all three vectors; each callback and both helpers take it before touching them.
  std::mutex mu;
  std::vector<std::string> log;
  std::vector<int32_t> notes;
  std::vector<Data> data;

  // The ctx is whatever was stored as Context, which TestIns sets to the Sink, so the cast holds
  // only for instruments built that way.
  static void VT_STDCALL LogCb(void* ctx, const char* msg) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->log.push_back(msg);
  }
  // Only the event code is kept; the second argument is ignored, so the tests compare event
  // sequences alone.
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->notes.push_back(event);
  }
  // Reads two doubles from the payload, so every data packet must carry at least a value and an
  // abscissa.
  static void VT_STDCALL DataCb(void* ctx, const void* p, int32_t count, uint32_t flags) {
    auto* s = static_cast<Sink*>(ctx);
    auto* d = static_cast<const double*>(p);
    std::lock_guard<std::mutex> g(s->mu);
    s->data.push_back({count, flags, d[0], d[1]});
  }
  // The log lines without the instrument prefix "I1: ".
  std::vector<std::string> Lines() {
    // rfind from position 0 is a prefix test, so "I1: STOP" becomes "STOP" while a line lacking
    // the prefix is kept whole.
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const std::string& l : log) out.push_back(l.rfind("I1: ", 0) == 0 ? l.substr(4) : l);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    log.clear();
    notes.clear();
    data.clear();
  }
};

// A TvacIns driven on the test thread (no worker): logs, notifications and channel 0 go to a
// Sink; the port is a fake transport.
class TestIns : public TvacIns {
 public:
  // InstrumentNo 1 matches the "I1: " prefix that Lines strips; channel 0 is opened with DataCb
  // and the sink as context, so readings land in Sink::data.
  explicit TestIns(Sink& s, uint8_t level = 1) {
    InstrumentNo = 1;
    LogProc = &Sink::LogCb;
    NotifyProc = &Sink::NotifyCb;
    Context = &s;
    DebugLevel = level;
    SetClientCount(2);
    OpenChannel(reinterpret_cast<void*>(&Sink::DataCb), &s, 0);
  }
  // The unit's own part of opening, on a port that does not open.
  void Open() {
    // The named fake script is told to refuse opening, so OpenDevice runs the unit's own steps
    // without a working port; Attach supplies a working Comm afterwards.
    fake::ScriptFor("nodevice")->SetOpenFails(true);
    ComName = "fake:nodevice";
    OpenDevice();
  }
  // ASSERT_TRUE in a void helper returns from Attach only, not from the calling test.
  void Attach(const std::string& script) {
    Comm = CreateComm("fake:" + script);
    ASSERT_TRUE(Comm->Open());
  }
  void Feed(std::string_view bytes) {
    // Each char goes through uint8_t so bytes such as 0xFF reach the parser as 255, not as a
    // negative value.
    for (char c : bytes) ProcessByte(static_cast<uint8_t>(c));
  }
  // Judges the attached port as a detection candidate.
  bool Detect(bool ignoreDetect) {
    // IgnoreDetect is set before the check because it changes the verdict; ResetDetect keeps
    // counts from earlier feeding out of this candidate's results.
    IgnoreDetect = ignoreDetect;
    ResetDetect();
    return CheckDetect(Comm);
  }
  // The zone arguments are fixed; kind picks the value. With nothing received, kind 0 reads 0 and
  // kind 1 reads 10, as the cases below expect.
  double Get(int32_t kind) { return static_cast<double>(GetZoneValue(2, 0, 1, 0, kind)); }
  bool Set(int32_t kind, long double v) { return SetZoneValue(2, 0, 1, 0, kind, v); }
};

using fake::StepClock;

// The written commands with their times relative to the clock's start.
std::vector<std::pair<uint64_t, std::string>> Sent(const std::string& script) {
  std::vector<std::pair<uint64_t, std::string>> out;
  // Write times are reported relative to StepClock::Origin, so a write made after clock.At(261)
  // shows as 261.
  for (const auto& w : fake::ScriptFor(script)->Writes()) out.push_back({w.tickMs - StepClock::Origin, w.bytes});
  return out;
}

class VacIns : public ::testing::Test {
 protected:
  // The comm registry is set up once for the suite; TearDown resets the fake scripts so a reused
  // script name carries no reads or writes into the next test.
  static void SetUpTestSuite() {
    InitCommRegistry();
    RegisterSocketTransports();
  }
  static void TearDownTestSuite() { FinalizeCommRegistry(); }
  void TearDown() override { fake::ResetScripts(); }

  fake::Registration fakeReg;
  Sink sink;
};

// ---------------------------------------------------------------------------------------------
// Replies

TEST_F(VacIns, RepliesTurnIntoLogLinesValuesAndData) {
  // packets and errors are the expected counters; pa and pb are the expected Get(0) and Get(1).
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    int32_t packets, errors;
    std::vector<int32_t> notes;
    std::vector<double> readings;
    double pa, pb;
    std::string identity;
  };
  const Case cases[] = {
      {"identity", "RDII HASPRIN-01\r\n", {"HASPRIN-01"}, 1, 0, {}, {}, 0, 10, "HASPRIN-01"},
      {"foreign identity", "RDII XYZ\r\n", {"Wrong device ID"}, 1, 0, {}, {}, 0, 10, ""},
      {"identity with a byte that is no UTF-8", "RDII HA\x80\r\n", {"HA\xEF\xBF\xBD"}, 1, 0, {},
       {}, 0, 10, "HA\x80"},
      {"stop", "STOP\r\n", {"HASPRIN stopped"}, 1, 0, {}, {}, 0, 10, ""},
      {"range set", "CFVC 12300,500\r\n", {"Range set: CFVC 12300,500"}, 1, 0, {}, {}, 0, 10, ""},
      {"status", "STVC 2500,100\r\n", {}, 1, 0, {-1}, {}, 0.1, 2.5, ""},
      {"status with one field", "STVC 2500\r\n", {"Wrong readings: 2500"}, 1, 1, {}, {}, 0, 10,
       ""},
      {"reading", "RDVC X,742\r\n", {}, 1, 0, {}, {742}, 0, 10, ""},
      {"reading without fields", "RDVC\r\n", {"Wrong readings: "}, 1, 1, {}, {}, 0, 10, ""},
      {"unknown reply", "XYZ\r\n", {"Error! Unknown buffer : XYZ"}, 1, 1, {}, {}, 0, 10, ""},
      {"bad bytes", "\x01\x1F\xFF",
       {"unknown char=01", "unknown char=1F", "unknown char=FF"}, 0, 3, {}, {}, 0, 10, ""},
      {"over-long line", std::string(161, 'x') + "\r\n",
       {"Buffer overflow: " + std::string(161, 'x'), "Error! Unknown buffer : "}, 1, 1, {}, {}, 0,
       10, ""},
      {"split and broken lines", "RD\nVC 0,8\r\nRD\rVC 0,9\n", {}, 2, 0, {}, {8, 9}, 0, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink and instrument per case keep the counters at zero; Clear after Open drops the
    // lines opening wrote.
    Sink s;
    TestIns ins(s);
    ins.Open();
    s.Clear();
    ins.Feed(c.bytes);
    EXPECT_EQ(s.Lines(), c.lines);
    EXPECT_EQ(ins.PacketCount(), c.packets);
    EXPECT_EQ(ins.ErrorCount(), c.errors);
    EXPECT_EQ(s.notes, c.notes);
    std::vector<double> values;
    for (const auto& d : s.data) {
      EXPECT_EQ(d.count, 1);
      EXPECT_EQ(d.abscissa, 0.0);
      values.push_back(d.value);
    }
    EXPECT_EQ(values, c.readings);
    // STVC 2500,100 gives pa 0.1 and pb 2.5: each field is divided by 1000, the second going to
    // kind 0 and the first to kind 1.
    EXPECT_DOUBLE_EQ(ins.Get(0), c.pa);
    EXPECT_DOUBLE_EQ(ins.Get(1), c.pb);
    EXPECT_EQ(ins.GetIdentity(), c.identity);
  }
}

// Readings outside START are still delivered, with flags 0; re-entering START tags the next
// reading with 2 again.
TEST_F(VacIns, ReadingsAreFlaggedOnlyInStart) {
  TestIns ins(sink);
  ins.SetStateInternal(stStart);
  ins.Feed("RDVC 0,1\r\nRDVC 0,2\r\n");
  ins.SetStateInternal(stPrerun);
  ins.Feed("RDVC 0,3\r\n");
  ins.SetStateInternal(stStart);
  ins.Feed("RDVC 0,4\r\n");
  // The flags word's low bits are a change tag: the host sees 2 on the first reading of a START.
  std::vector<uint32_t> flags;
  for (const auto& d : sink.data) flags.push_back(d.flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{2, 0, 0, 2}));
}

TEST_F(VacIns, DetailLinesFollowTheDebugLevel) {
  // Each iteration ends with ResetScripts because every pass reuses the script name "detail".
  for (uint8_t level : {4, 5, 6}) {
    SCOPED_TRACE(level);
    Sink s;
    TestIns ins(s, level);
    ins.Attach("detail");
    ins.SendCommand("VCST");
    ins.Feed("STOP\r\n");
    std::vector<std::string> want;
    if (level >= 5) want.push_back("Send: VCST");
    if (level >= 6) want.push_back("got: STOP");
    want.push_back("HASPRIN stopped");
    EXPECT_EQ(s.Lines(), want);
    fake::ResetScripts();
  }
}

// Each reply's line is written at its own level: shown from that DebugLevel on, hidden below it.
TEST_F(VacIns, ReplyLinesHaveTheirLevels) {
  struct Case {
    std::string bytes, line;
    uint8_t level;
  };
  const Case cases[] = {
      {"RDII HASPRIN-01\r\n", "HASPRIN-01", 0},
      {"RDII XYZ\r\n", "Wrong device ID", 0},
      {"STOP\r\n", "HASPRIN stopped", 0},
      {"CFVC 1,2\r\n", "Range set: CFVC 1,2", 0},
      {"STVC 7\r\n", "Wrong readings: 7", 0},
      {"RDVC 7\r\n", "Wrong readings: 7", 0},
      {"\x02", "unknown char=02", 0},
      {"XYZ\r\n", "Error! Unknown buffer : XYZ", 1},
      {std::string(161, 'y'), "Buffer overflow: " + std::string(161, 'y'), 1},
  };
  for (const Case& c : cases) {
    // c.level is the lowest DebugLevel that shows the line, so each case is checked just below and
    // at or above it.
    for (uint8_t level : {0, 1}) {
      SCOPED_TRACE(c.line + " at DebugLevel " + std::to_string(level));
      Sink s;
      TestIns ins(s, level);
      ins.Feed(c.bytes);
      std::vector<std::string> lines = s.Lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), level >= c.level ? 1 : 0);
    }
  }
}

// The verdict on a candidate port comes from one read of at most 1001 bytes.
TEST_F(VacIns, DetectionVerdicts) {
  const std::string id = "RDII HASPRIN-01\r\n";
  std::string stops;
  for (int i = 0; i < 164; ++i) stops += "STOP\r\n";  // 17 + 984 = 1001 bytes with the identity
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // the chunks the port delivers, one per read
    bool ignoreDetect, accepted;
    std::string results;
  };
  // A candidate passes with its identity and fewer errors than lines: 24 bytes with 2 lines and 1
  // error pass, 18 bytes with 1 line and 1 error fail. A CR and LF split across reads gives cpkt=0
  // because only one read is judged.
  const Case cases[] = {
      {"the identity", {id}, false, true, "cb=17 cpkt=1 cerr=0"},
      {"as many errors as lines", {"\x01" + id}, false, false, "cb=18 cpkt=1 cerr=1"},
      {"more lines than errors", {"\x01" + id + "STOP\r\n"}, false, true, "cb=24 cpkt=2 cerr=1"},
      {"a short status counts as an error", {id + "STVC 1\r\n\x01"}, false, false,
       "cb=26 cpkt=2 cerr=2"},
      {"an identity of a kindred device", {"RDII HAMMER\r\n"}, false, false, "cb=13 cpkt=1 cerr=0"},
      {"a line end that comes with the next read", {"RDII HASPRIN-01\r", "\n"}, false, false,
       "cb=16 cpkt=0 cerr=0"},
      {"bytes past 1001 are left for later", {id + stops + std::string(2000, '\x01')}, false, true,
       "cb=1001 cpkt=165 cerr=0"},
      {"silence", {}, false, false, "cb=0 cpkt=0 cerr=0"},
      {"IgnoreDetect accepts silence", {}, true, true, "cb=0 cpkt=0 cerr=0"},
      {"IgnoreDetect accepts a foreign device", {"RDII XYZ\r\n"}, true, true, "cb=10 cpkt=1 cerr=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sink s;
    // Level 4 is the lowest at which the results line appears, so every case can count it.
    TestIns ins(s, 4);
    ins.Attach("detect");
    for (const std::string& r : c.reads) fake::ScriptFor("detect")->PushRead(r);
    EXPECT_EQ(ins.Detect(c.ignoreDetect), c.accepted);
    std::vector<std::string> lines = s.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Detection results " + c.results), 1);
    fake::ResetScripts();
  }
  // The results line is written at level 4.
  Sink s;
  // At level 3 the results line is hidden, yet the identity line still shows.
  TestIns ins(s, 3);
  ins.Attach("quiet");
  fake::ScriptFor("quiet")->PushRead(id);
  EXPECT_TRUE(ins.Detect(false));
  EXPECT_EQ(s.Lines(), std::vector<std::string>{"HASPRIN-01"});
}

// ---------------------------------------------------------------------------------------------
// Commands on a stepped clock

TEST_F(VacIns, RangeWritesAreDebouncedAndCommandsPaced) {
  // Pacing is measured on a stepped clock: VCST leaves at 0, the range change settles at 260 and
  // STOP goes at 261, one tick past it; VCCF waits until 462, more than 200 ms after STOP, so 461
  // sends nothing.
  StepClock clock;
  TestIns ins(sink);
  ins.Attach("pace");
  ins.OnThreadStart();  // queues "VCST"
  clock.At(0);
  ins.Poll();
  clock.At(10);
  ASSERT_TRUE(ins.Set(0, 0.5L));
  clock.At(60);
  ASSERT_TRUE(ins.Set(1, 12.3L));  // moves the configuration to 260
  // The listed times probe each edge on both sides; 700 and 1000 show nothing further is queued.
  for (uint64_t t : {200, 260, 261, 400, 461, 462, 700, 1000}) {
    clock.At(t);
    ins.Poll();
  }
  using W = std::vector<std::pair<uint64_t, std::string>>;
  // VCCF carries the range times 1000: 12.3 gives 12300 and 0.5 gives 500.
  EXPECT_EQ(Sent("pace"), (W{{0, "VCST\r\n"}, {261, "STOP\r\n"}, {462, "VCCF 12300,500\r\n"}}));
}

TEST_F(VacIns, StateRequestsQueueTheirCommands) {
  StepClock clock;
  TestIns ins(sink);
  ins.Attach("states");
  uint64_t t = 0;
  // Each step advances 250 ms and polls, which is when a pending SetState request is applied and
  // its command sent.
  auto step = [&] {
    t += 250;
    clock.At(t);
    ins.Poll();
  };
  ins.SetState(stPrerun);
  step();  // applies PRERUN: "VCRD" queued
  step();
  ins.SetState(stStart);
  step();
  step();
  ins.SetState(stPostrun);
  step();
  step();
  ins.ChangeState(stPrerun);  // not a host request: nothing is queued
  step();
  std::string all;
  for (const auto& w : Sent("states")) all += w.second;
  // PRERUN queues VCRD, START queues nothing and POSTRUN queues STOP; the ChangeState call adds
  // nothing.
  EXPECT_EQ(all, "VCRD\r\nSTOP\r\n");
  EXPECT_EQ(sink.notes, (std::vector<int32_t>{ncRunStarted, ncStateChanged}));
}

TEST_F(VacIns, ConfigurationDuringARunRestartsTheReadings) {
  struct Case {
    int32_t state;
    std::string sent;
  };
  // A range change always sends STOP then VCCF; in PRERUN and START, VCRD follows to resume
  // readings. 0.25 gives 250, and the untouched range 10 gives 10000.
  const Case cases[] = {
      {stNormal, "STOP\r\nVCCF 10000,250\r\n"},
      {stPrerun, "STOP\r\nVCCF 10000,250\r\nVCRD\r\n"},
      {stStart, "STOP\r\nVCCF 10000,250\r\nVCRD\r\n"},
      {stPostrun, "STOP\r\nVCCF 10000,250\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    StepClock clock;
    Sink s;
    TestIns ins(s);
    ins.Open();
    // A per-state script name keeps each case's writes apart.
    const std::string script = "run" + std::to_string(c.state);
    ins.Attach(script);
    ins.SetStateInternal(c.state);
    ASSERT_TRUE(ins.Set(0, 0.25L));
    for (uint64_t t = 300; t < 2000; t += 250) {
      clock.At(t);
      ins.Poll();
    }
    std::string all;
    for (const auto& w : Sent(script)) all += w.second;
    EXPECT_EQ(all, c.sent);
  }
}

// NaN and 3e6 throw, kinds 2 and -1 return false; in every case both stored values keep their
// defaults and Poll finds no configuration to queue.
TEST_F(VacIns, RefusedRangeWritesLeaveEverythingAlone) {
  TestIns ins(sink);
  ins.Open();
  EXPECT_THROW(ins.Set(0, std::numeric_limits<long double>::quiet_NaN()), EConvertError);
  EXPECT_THROW(ins.Set(1, 3e6L), EConvertError);
  EXPECT_FALSE(ins.Set(2, 1.0L));
  EXPECT_FALSE(ins.Set(-1, 1.0L));
  EXPECT_EQ(ins.Get(0), 0.0);
  EXPECT_EQ(ins.Get(1), 10.0);
  EXPECT_EQ(ins.Get(2), 0.0);
  ins.Poll();
  EXPECT_EQ(ins.QueuedCommands(), 0);  // no configuration pending
}

// ---------------------------------------------------------------------------------------------
// Port set-up and search

TEST_F(VacIns, SerialPortIs115200_8N1WithDtrAndRtsRaised) {
  TestIns ins(sink);
  // ConfigureComm sets 115200 baud, 8 data bits, no parity, one stop bit and DTR and RTS raised on
  // a serial port; the 100 ms timeout is set for a TCP port too.
  std::unique_ptr<TCommModule> c = CreateComm("/dev/ttyS0");
  ins.ConfigureComm(*c);
  auto* serial = dynamic_cast<TComm*>(c.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->BaudRate, 115200);
  EXPECT_EQ(serial->Parity, 0);
  EXPECT_EQ(serial->StopBits, 0);
  EXPECT_EQ(serial->ByteSize, 8);
  EXPECT_EQ(serial->DtrControl, 1);
  EXPECT_EQ(serial->RtsControl, 1);
  EXPECT_EQ(c->Timeout.load(), 100);
  std::unique_ptr<TCommModule> s = CreateComm("tcp:127.0.0.1:1");
  ins.ConfigureComm(*s);
  EXPECT_EQ(s->Timeout.load(), 100);

  // On a terminal the lines are raised when the port opens (a pty has no modem lines, so the
  // requests are recorded instead).
  static std::vector<std::string> calls;
  // Static so the lambda, which captures nothing, can still record into it.
  calls.clear();
  tty::SetModemLinesHook([](int, bool raise, uint32_t bits) {
    calls.push_back(std::string(raise ? "raise " : "lower ") +
                    (bits == tty::kTIOCM_DTR ? "DTR" : bits == tty::kTIOCM_RTS ? "RTS" : "?"));
    return 0;
  });
  sim::PtyPeer peer;
  {
    sim::StdoutCapture quiet;  // the serial set-up's console lines
    c->SetName(peer.SlavePath());
    ASSERT_TRUE(c->Open());
  }
  // The hook is removed at once so later opens of real terminals are not intercepted.
  tty::SetModemLinesHook(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"raise DTR", "raise RTS"}));
}

// Detection state is per candidate: noise on one port neither condemns nor excuses the next.
TEST_F(VacIns, PortSearchJudgesEachCandidateOnItsOwnAnswer) {
  struct Case {
    const char* what;
    std::string first, second;  // what ttyV0 and ttyV1 answer to "IIRD"
    const char* found;          // the accepted port, or null
    std::vector<std::string> results;
  };
  // First case: 3 bad bytes plus 17 give 20 bytes, 1 line, 3 errors, so ttyV0 fails; ttyV1 has 23
  // bytes, 2 lines, no errors. Second case: ttyV1 has no errors but a foreign identity, and
  // ttyV0's identity does not carry over.
  const Case cases[] = {
      {"errors on the first port do not count against the second",
       "\x01\x02\x03RDII HASPRIN-01\r\n", "RDII HASPRIN-02\r\nSTOP\r\n", "ttyV1",
       {"Detection results cb=20 cpkt=1 cerr=3", "Detection results cb=23 cpkt=2 cerr=0"}},
      {"the first port's identity does not pass the second",
       "RDII HASPRIN-01\r\n\x01\x02", "RDII XYZ\r\nSTOP\r\nSTOP\r\n", nullptr,
       {"Detection results cb=19 cpkt=1 cerr=2", "Detection results cb=22 cpkt=3 cerr=0"}},
  };
  // DebugLevel 4 for I1 makes the search log each candidate's results line.
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=4\n");
  InstrumentClass = InstrumentClassOf<TvacIns>("TvacIns");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New simulators per case so neither port keeps the previous case's reply.
    sim::VacSim a, b;
    a.SetIdentityReply(c.first);
    b.SetIdentityReply(c.second);
    host::Recorder rec;
    sim::SearchResult s = sim::SearchTwoPorts<TvacDriver>(a.CommName(), b.CommName(), rec);
    std::vector<std::string> results;
    for (const std::string& l : rec.AllLog())
      if (l.find("Detection results") != std::string::npos) results.push_back(l.substr(l.find("Detection")));
    EXPECT_EQ(results, c.results);
    if (c.found) {
      EXPECT_NE(s.handle, 0);
      EXPECT_EQ(rec.CountLog("HASPRIN-01: I1: Found at " + s.dir + "/" + c.found), 1);
    } else {
      EXPECT_EQ(s.handle, 0);
      EXPECT_EQ(rec.CountLog("HASPRIN-01: I1: Not found at any COMM"), 1);
    }
  }
}

}  // namespace
