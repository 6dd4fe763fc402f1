// The spark generator instrument linked in directly: the replies' effects, one command at a time
// and the 5000 ms time-out, the 1500 ms upload debounce with the states and update locks, the
// values a pending upload keeps, host writes, detection verdicts, and the settle wait of creation
// with its 10 s limit and early end, all on a stepped clock and the fake transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_instrument/unitdriver.h"
#include "drivers/sources/sgmain/sgmain.h"
#include "fake/fakecomm.h"
#include "fake/stepclock.h"
#include "framework/ticks.h"
#include "host/hostkit.h"

using namespace vt;
using sgmain::TNardekSG;
using sgmain::TParam;

namespace {

using Lines = std::vector<std::string>;

// What an instrument under test hands out: log lines and notifications.
struct Sink {
  std::mutex mu;
  Lines log;
  std::vector<int32_t> notes;

  static void VT_STDCALL LogCb(void* ctx, const char* msg) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->log.push_back(msg);
  }
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t) {
    auto* s = static_cast<Sink*>(ctx);
    std::lock_guard<std::mutex> g(s->mu);
    s->notes.push_back(event);
  }
  // The log lines without the instrument prefix "I1: ".
  Lines Log() {
    std::lock_guard<std::mutex> g(mu);
    Lines out;
    for (const std::string& l : log) out.push_back(l.rfind("I1: ", 0) == 0 ? l.substr(4) : l);
    return out;
  }
  std::vector<int32_t> Notes() {
    std::lock_guard<std::mutex> g(mu);
    return notes;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    log.clear();
    notes.clear();
  }
};

constexpr int32_t kHvGroup = 0x102;  // the first parameter group (slot 0)

// A TNardekSG driven on the test thread (no worker): logs and notifications go to a Sink; the
// port is a fake transport.
class TestIns : public TNardekSG {
 public:
  explicit TestIns(Sink& s, uint8_t level = 4) {
    InstrumentNo = 1;
    LogProc = &Sink::LogCb;
    NotifyProc = &Sink::NotifyCb;
    Context = &s;
    LoadSettings();
    DebugLevel = level;
    SetStateInternal(stNormal);
  }
  void Attach(const std::string& script) {
    Comm = CreateComm("fake:" + script);
    ASSERT_TRUE(Comm->Open());
  }
  void Feed(std::string_view bytes) {
    for (char c : bytes) ProcessByte(static_cast<uint8_t>(c));
  }
  bool Detect(bool ignoreDetect) {
    IgnoreDetect = ignoreDetect;
    ResetDetect();
    return CheckDetect(Comm);
  }
  // Every queued command, in order, taken out of the queue.
  Lines Drain() {
    Lines out;
    for (std::string c = CmdQueue.Pop(); !c.empty(); c = CmdQueue.Pop()) out.push_back(c);
    return out;
  }
  // A state request of the host, applied by the next Poll.
  void Request(int32_t state) {
    SetState(state);
    Poll();
  }
  bool Set(int32_t group, int32_t item, int32_t kind, long double v) {
    return SetZoneValue(ztSource, 0, group, item, kind, v);
  }
  long double Get(int32_t group, int32_t item, int32_t kind) {
    return GetZoneValue(ztSource, 0, group, item, kind);
  }
  void Release() { Busy = false; }
  uint64_t Deadline() const { return UpdateDeadline.load(); }
};

using fake::StepClock;

Lines Written(const std::string& script) {
  Lines out;
  for (const auto& w : fake::ScriptFor(script)->Writes()) out.push_back(w.bytes);
  return out;
}

int Count(const Lines& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

class SgIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::SharedSettings();  // the framework finds the settings directory once, on first use
    InitCommRegistry();
  }
  static void TearDownTestSuite() { FinalizeCommRegistry(); }
  void TearDown() override { fake::ResetScripts(); }

  fake::Registration fakeReg;
  Sink sink;
};

// ---- start-up and replies

TEST_F(SgIns, StartUpQueriesOneAtATimeFillTheValues) {
  StepClock clock;
  TestIns ins(sink);
  ins.Attach("start");
  ins.OnThreadStart();
  ins.Poll();
  EXPECT_TRUE(Written("start").empty()) << "busy at creation: nothing before the first line";
  EXPECT_FALSE(ins.Settled());

  ins.Feed("RDII Spark Source SG-1,900,9,19,8,400\r\n");
  EXPECT_EQ(ins.GetIdentity(), " Spark Source SG-1") << "the blank after RDII stays";
  EXPECT_FALSE(ins.IsBusy());

  const std::pair<const char*, const char*> script[] = {
      {"ARST", "STAR Y"},        {"ARRD", "RDAR Y,4.5"}, {"VPST", "STVP N"},
      {"VPRD", "RDVP N,1,25"},   {"MPST", "STMP N"},     {"MPRD", "RDMP N,7"},
      {"HVRD", "RDHV 500,3,12,4,350,9"}, {"SGRD", "RDSG 1,2,3,4,5"}, {"SGST", "STSG 1"},
  };
  size_t sent = 0;
  for (const auto& [query, reply] : script) {
    SCOPED_TRACE(query);
    ins.Poll();
    ins.Poll();  // still outstanding: nothing more goes out
    Lines w = Written("start");
    ASSERT_EQ(w.size(), sent + 1);
    EXPECT_EQ(w.back(), std::string(query) + "\r\n");
    ++sent;
    ins.Feed(std::string(reply) + "\r");
  }
  EXPECT_TRUE(ins.Settled());
  EXPECT_EQ(ins.GetLineCount(), 10);
  EXPECT_EQ(ins.GetErrorCount(), 0);
  const double hv[] = {500, 3, 12, 4, 350};
  const double sg[] = {1, 2, 3, 4, 5};
  const double max[] = {900, 9, 19, 8, 400};
  for (int s = 0; s < 5; ++s) {
    TParam p0 = ins.GetParam(s, 0), p1 = ins.GetParam(s, 1);
    EXPECT_EQ(p0.Set, hv[s]);
    EXPECT_EQ(p0.ReadBack, hv[s]);
    EXPECT_EQ(p1.Set, sg[s]);
    EXPECT_EQ(p0.Max, max[s]);
    EXPECT_EQ(p1.Max, max[s]);
  }
  EXPECT_EQ(ins.GetExtra(0), 9);
  EXPECT_EQ(ins.GetExtra(1), 0) << "no sixth field";
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpAR), 4.5);
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpVP), 1.0) << "field 1 only";
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpMP), 7.0);
}

TEST_F(SgIns, DefaultsBeforeAnyReadBack) {
  TestIns ins(sink);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 400.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 3), 0.0L);
  const double max[] = {1000, 10, 20, 10, 450}, set[] = {400, 2, 10, 2, 300};
  for (int s = 0; s < 5; ++s)
    for (int item = 0; item < 2; ++item) {
      EXPECT_EQ(ins.GetParam(s, item).Max, max[s]);
      EXPECT_EQ(ins.GetParam(s, item).Set, set[s]);
    }
  EXPECT_EQ(ins.Get(1, 0, 2), 0.0L);
  EXPECT_EQ(ins.Get(1, 1, 2), 5.0L);
  EXPECT_TRUE(ins.IsBusy());
}

TEST_F(SgIns, RepliesTable) {
  struct Case {
    const char* what;
    std::string bytes;
    int lines, errors;  // counted
    bool released;
    Lines log;
    std::vector<int32_t> notes;
    int queued;  // commands queued by the reply
  } cases[] = {
      {"abort", "ABHV 1\r\n", 1, 0, true, {"Command aborted: ABHV 1"}, {-666}, 0},
      {"abort of a pump", "ABAR 4.5\r", 1, 0, true, {"Command aborted: ABAR 4.5"}, {-666}, 0},
      {"unit XG", "RDXG 12\n", 1, 0, true, {}, {}, 0},
      {"generator started", "GOHV\r", 1, 0, true, {"Generator started"}, {}, 0},
      {"device STOP", "STOP\r\n", 1, 0, true, {}, {}, 1},
      {"unknown", "XYZ 1\r", 0, 1, false, {"Unknown response: XYZ 1"}, {}, 0},
      {"lower case", "rdhv 1\r", 0, 1, false, {"Unknown response: rdhv 1"}, {}, 0},
      {"two texts, CR between, LF after", "ab\rcd\n", 0, 2, false,
       {"Unknown response: ab", "Unknown response: cd"}, {}, 0},
      {"empty lines", "\r\n\n\r", 0, 0, false, {}, {}, 0},
      {"a line in pieces is one line", "RD", 0, 0, false, {}, {}, 0},
      {"over-long line", std::string(1024, 'x') + "tail\r\nRDXG\r", 1, 0, true,
       {"Response overflow"}, {}, 0},
      {"identity", "RDII Spark Source\r", 1, 0, true, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestIns ins(sink);
    sink.Clear();
    ins.Feed(c.bytes);
    EXPECT_EQ(ins.GetLineCount(), c.lines);
    EXPECT_EQ(ins.GetErrorCount(), c.errors);
    EXPECT_EQ(!ins.IsBusy(), c.released);
    EXPECT_EQ(sink.Log(), c.log);
    EXPECT_EQ(sink.Notes(), c.notes);
    EXPECT_EQ(ins.QueuedCommands(), c.queued);
  }
}

TEST_F(SgIns, ChannelAndPumpReplyFields) {
  TestIns ins(sink);
  ins.Feed("RDHV 7,8\r");  // two fields: the rest stays
  EXPECT_EQ(ins.GetParam(0, 0).Set, 7.0);
  EXPECT_EQ(ins.GetParam(1, 0).ReadBack, 8.0);
  EXPECT_EQ(ins.GetParam(2, 0).Set, 10.0);
  ins.Feed("WRSG abc,,3.5,4,1e2,$10\r");  // lenient: a non-number reads 0
  EXPECT_EQ(ins.GetParam(0, 1).Set, 0.0);
  EXPECT_EQ(ins.GetParam(1, 1).Set, 0.0);
  EXPECT_EQ(ins.GetParam(2, 1).Set, 3.5);
  EXPECT_EQ(ins.GetParam(4, 1).Set, 100.0);
  EXPECT_EQ(ins.GetExtra(1), 16);
  ins.Feed("RDHV 1,2,3,4,5,6.5\r");
  EXPECT_EQ(ins.GetExtra(0), 0) << "field 5 is read as an integer";
  EXPECT_FALSE(ins.Settled());

  // A read-back of SG before HV: values seen, HV not yet.
  TestIns fresh(sink);
  fresh.Feed("RDSG 1\rSTSG\r");  // and a status without a field
  EXPECT_FALSE(fresh.Settled());
  fresh.Feed("GOHV\r");  // any reply of HV
  EXPECT_FALSE(fresh.Settled());
  fresh.Feed("STSG 0\r");
  EXPECT_TRUE(fresh.Settled());
  // SG's values and status alone: only a reply of HV counts for HV.
  TestIns sgOnly(sink);
  sgOnly.Feed("RDSG 1\rSTSG 0\rGOSG\r");
  EXPECT_FALSE(sgOnly.Settled());
  sgOnly.Feed("STHV 1\r");
  EXPECT_TRUE(sgOnly.Settled());

  ins.Feed("RDAR Y\r");  // one field: no value
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpAR), 5.0);
  ins.Feed("STAR Y,x\r");
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpAR), 0.0);
  ins.Feed("CFVP N,2,5\r");
  EXPECT_EQ(ins.GetPumpValue(sgmain::PumpVP), 2.0);
}

TEST_F(SgIns, IdentityMaximaOnlyFromIntegers) {
  TestIns ins(sink);
  ins.Feed("RDII Other,800,x,1.5,,77\r");
  EXPECT_EQ(ins.GetIdentity(), "") << "no identity reply named the generator";
  const double max[] = {800, 10, 20, 10, 77};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(ins.GetParam(s, 1).Max, max[s]) << s;
}

// ---- commands and time-out

TEST_F(SgIns, TimeOutDropsTheCommandWithoutResend) {
  StepClock clock;
  TestIns ins(sink, 1);
  ins.Attach("slow");
  ins.Release();
  ins.QueueCommand("HVRD");
  ins.QueueCommand("SGRD");
  ins.Poll();
  EXPECT_EQ(Written("slow"), Lines{"HVRD\r\n"});
  clock.At(5000);
  ins.Poll();
  EXPECT_TRUE(sink.Log().empty());
  clock.At(5001);
  sink.Clear();
  ins.Poll();
  EXPECT_EQ(sink.Log(), (Lines{"Command: HVRD timed out", "Giving up"}));
  EXPECT_TRUE(sink.Notes().empty());
  ins.Poll();
  EXPECT_EQ(Written("slow"), (Lines{"HVRD\r\n", "SGRD\r\n"})) << "the next, no resend";
  // An unrecognised line does not release the outstanding command.
  ins.Feed("what\r");
  ins.Poll();
  EXPECT_EQ(Written("slow").size(), 2u);
  ins.Feed("RDSG 1\r");
  ins.QueueCommand("SGST");
  ins.Poll();
  EXPECT_EQ(Written("slow").back(), "SGST\r\n");
}

// ---- upload

TEST_F(SgIns, UploadDebounceClampAndOrder) {
  StepClock clock;
  TestIns ins(sink);
  ins.Feed("RDII Spark Source,1000,10,20,-3,450\r");  // a negative maximum for group $100
  EXPECT_TRUE(ins.Set(kHvGroup, 0, 2, 1500.0L));    // above the maximum
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 1500.0L) << "accepted until the upload";
  clock.At(1000);
  EXPECT_TRUE(ins.Set(0x103, 1, 2, 2.5L));
  EXPECT_TRUE(ins.Set(0x101, 1, 2, -4.0L));
  EXPECT_TRUE(ins.Set(kHvGroup, 1, 14, 70000.0L));
  EXPECT_TRUE(ins.Set(kHvGroup, 0, 14, 3.5L));  // 4, halves to even
  EXPECT_TRUE(ins.Set(1, 1, 2, 4.567L));         // AR
  EXPECT_TRUE(ins.Set(1, 0, 2, 0.5L));           // VP
  EXPECT_EQ(ins.Get(kHvGroup, 1, 14), 70000.0L);
  clock.At(2499);
  ins.Poll();
  EXPECT_EQ(ins.QueuedCommands(), 0) << "1500 ms after the last write";
  clock.At(2500);
  ins.Poll();
  EXPECT_EQ(ins.Drain(), (Lines{"HVWR 1000,2,10,0,300,4", "SGWR 400,2,0,0,300,65535",
                                "ARCF Y,4.57", "ARST", "VPCF N,0.50", "VPST"}));
  // The clamped values are stored.
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 1000.0L);
  EXPECT_EQ(ins.Get(0x101, 1, 2), 0.0L);
  EXPECT_EQ(ins.Get(0x100, 0, 2), 0.0L) << "0 wins over a negative maximum";
  EXPECT_EQ(ins.Get(0x103, 1, 2), 2.5L) << "rounded only on the wire";
  EXPECT_EQ(ins.Get(kHvGroup, 1, 14), 65535.0L);
  clock.At(9000);
  ins.Poll();
  EXPECT_EQ(ins.QueuedCommands(), 0) << "one upload per burst";
  // A negative Extra goes as 0.
  EXPECT_TRUE(ins.Set(kHvGroup, 0, 14, -5.0L));
  clock.At(10500);
  ins.Poll();
  EXPECT_EQ(ins.Drain().at(0), "HVWR 1000,2,10,0,300,0");
  EXPECT_EQ(ins.Get(kHvGroup, 0, 14), 0.0L);
}

// The queue stays bounded whatever the device repeats and however often the host changes values
// while nothing goes out: one status query waits for any number of STOP lines, and an upload
// replaces the commands of an earlier one that have not left, each where it stands.
TEST_F(SgIns, QueueStaysBoundedWhileNothingLeaves) {
  StepClock clock;
  TestIns ins(sink);
  ins.QueueCommand("HVRD");
  for (int i = 0; i < 50; ++i) ins.Feed("STOP\r\n");
  EXPECT_EQ(ins.Drain(), (Lines{"HVRD", "SGST"}));
  // Once the status query has gone out, the next STOP queues one again.
  ins.Feed("STOP\r\n");
  EXPECT_EQ(ins.Drain(), Lines{"SGST"});

  // A silent device: one command leaves per 5000 ms time-out, an upload comes every 2000 ms.
  ins.Attach("silent");
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ins.Set(kHvGroup, 0, 2, 100.0L + i));
    clock.At(2000 * i);
    ins.Poll();
    ASSERT_LE(ins.QueuedCommands(), 6);
  }
  EXPECT_EQ(ins.Drain(), (Lines{"VPST", "HVWR 120,2,10,2,300,0", "SGWR 400,2,10,2,300,0",
                                "ARCF Y,5.00", "ARST", "VPCF N,0.00"}));
}

// An upload's command takes the place of the queued one of its kind, so what waits keeps its
// turn; only kinds not queued go to the end.
TEST_F(SgIns, UploadTakesThePlacesOfQueuedCommands) {
  const std::string hv = "HVWR 401,2,10,2,300,0", sg = "SGWR 400,2,10,2,300,0",
                    ar = "ARCF Y,5.00", vp = "VPCF N,0.00";
  const std::string hvOld = "HVWR 1,2,10,2,300,0", sgOld = "SGWR 1,2,10,2,300,0",
                    arOld = "ARCF Y,1.00", vpOld = "VPCF N,1.00";
  const struct {
    const char* what;
    Lines before, after;
  } cases[] = {
      {"nothing queued", {}, {hv, sg, ar, "ARST", vp, "VPST"}},
      {"an earlier upload waits whole", {hvOld, sgOld, arOld, "ARST", vpOld, "VPST"},
       {hv, sg, ar, "ARST", vp, "VPST"}},
      {"its channel writes have gone", {arOld, "ARST", vpOld, "VPST"},
       {ar, "ARST", vp, "VPST", hv, sg}},
      {"only a status query waits", {"VPST"}, {"VPST", hv, sg, ar, "ARST", vp}},
      {"the start-up queries wait",
       {"ARST", "ARRD", "VPST", "VPRD", "MPST", "MPRD", "HVRD", "SGRD", "SGST"},
       {"ARST", "ARRD", "VPST", "VPRD", "MPST", "MPRD", "HVRD", "SGRD", "SGST", hv, sg, ar, vp}},
      {"a status query after a device STOP", {sgOld, "SGST", arOld, "ARST"},
       {sg, "SGST", ar, "ARST", hv, vp, "VPST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StepClock clock;
    TestIns ins(sink);  // busy: nothing leaves
    for (const std::string& q : c.before) ins.QueueCommand(q);
    EXPECT_TRUE(ins.Set(kHvGroup, 0, 2, 401.0L));
    clock.At(1500);
    ins.Poll();
    EXPECT_EQ(ins.Drain(), c.after);
  }
}

// A generator that answers nothing lets one command leave per 5000 ms time-out while the host
// changes a value every 2000 ms: every command of the upload still leaves in its turn, the
// queue stays bounded, and once the changes stop the last values go out.
TEST_F(SgIns, UploadsOnASlowGeneratorStarveNoCommand) {
  StepClock clock;
  TestIns ins(sink, 1);
  ins.Attach("unanswered");
  ins.Release();
  int value = 100;
  for (uint64_t t = 0; t <= 120000; t += 500) {
    if (t % 2000 == 0) EXPECT_TRUE(ins.Set(kHvGroup, 0, 2, ++value));
    clock.At(t);
    ins.Poll();
    ASSERT_LE(ins.QueuedCommands(), 8) << t;
  }
  const Lines during = Written("unanswered");
  for (const char* kind : {"HVWR", "SGWR", "ARCF", "ARST", "VPCF", "VPST"}) {
    const auto n = std::count_if(during.begin(), during.end(),
                                 [&](const std::string& w) { return w.rfind(kind, 0) == 0; });
    EXPECT_GE(n, 3) << kind << " left too seldom while the values changed";
  }
  for (uint64_t t = 120500; t <= 200000; t += 500) {
    clock.At(t);
    ins.Poll();
  }
  EXPECT_EQ(ins.QueuedCommands(), 0);
  EXPECT_EQ(Count(Written("unanswered"), "HVWR " + std::to_string(value) + ",2,10,2,300,0\r\n"), 1)
      << "the last value goes out once";
}

TEST_F(SgIns, UploadWaitsForStatesAndLocks) {
  StepClock clock;
  for (int32_t held : {stStart, stCooling}) {
    SCOPED_TRACE(held == stStart ? "START holds the upload, NORMAL lets it go"
                                 : "COOLING holds the upload, NORMAL lets it go");
    clock.At(0);
    TestIns ins(sink);
    ins.Request(held);
    ASSERT_EQ(ins.GetState(), held);
    EXPECT_TRUE(ins.Set(2, 0, 2, 100.0L));
    clock.At(5000);
    ins.Poll();
    EXPECT_EQ(ins.QueuedCommands(), 0);
    ins.Request(stNormal);
    ins.Poll();
    EXPECT_EQ(ins.Drain().size(), 6u);
  }
  {
    SCOPED_TRACE("PRERUN cancels a pending upload for good");
    clock.At(0);
    TestIns ins(sink);
    EXPECT_TRUE(ins.Set(2, 0, 2, 100.0L));
    ins.Request(stPrerun);
    EXPECT_FALSE(ins.IsUploadPending());
    ins.Request(stNormal);
    clock.At(5000);
    ins.Poll();
    EXPECT_EQ(ins.QueuedCommands(), 0);
    EXPECT_EQ(ins.Get(2, 0, 2), 100.0L) << "still reads as set";
  }
  {
    SCOPED_TRACE("an update lock holds it; releasing the last lock lets it go at once");
    clock.At(0);
    TestIns ins(sink);
    EXPECT_TRUE(ins.Set(2, 0, 2, 100.0L));
    EXPECT_EQ(ins.Deadline(), StepClock::Origin + 1500);
    clock.At(100);
    EXPECT_TRUE(ins.Update(1));
    EXPECT_EQ(ins.Deadline(), StepClock::Origin + 3100) << "the lock moves the same deadline";
    EXPECT_TRUE(ins.Update(1));
    clock.At(5000);
    ins.Poll();
    EXPECT_TRUE(ins.Update(0));
    ins.Poll();
    EXPECT_EQ(ins.QueuedCommands(), 0) << "one lock still held";
    clock.At(5001);
    EXPECT_TRUE(ins.Update(0));
    EXPECT_EQ(ins.Deadline(), StepClock::Origin + 5001);
    ins.Poll();
    EXPECT_EQ(ins.Drain().size(), 6u);
  }
  {
    SCOPED_TRACE("a write under a lock waits for the release; the release pulls the deadline in");
    clock.At(0);
    TestIns ins(sink);
    EXPECT_TRUE(ins.Update(1));
    EXPECT_TRUE(ins.Set(2, 0, 2, 100.0L));
    clock.At(200);
    EXPECT_TRUE(ins.Update(0));
    ins.Poll();
    EXPECT_EQ(ins.Drain().size(), 6u) << "200 ms after the write, not 1500";
  }
}

TEST_F(SgIns, PostrunStopsPassesNormalAndAllowsTheUpload) {
  StepClock clock;
  TestIns ins(sink, 4);
  ins.Attach("post");
  sink.Clear();
  ins.Request(stPostrun);
  EXPECT_EQ(Written("post"), Lines{"STOP\r\n"});
  EXPECT_EQ(ins.GetState(), stPostrun);
  EXPECT_EQ(sink.Notes(), std::vector<int32_t>{-3});
  EXPECT_EQ(Count(sink.Log(), "Stop called"), 1);
  EXPECT_EQ(Count(sink.Log(), "Software changes state: POSTRUN"), 1);
  EXPECT_TRUE(ins.Set(2, 1, 2, 50.0L));
  clock.At(1500);
  ins.Poll();
  EXPECT_EQ(ins.Drain().size(), 6u) << "POSTRUN is idle";

  // A request for the state the instrument is in does nothing more.
  sink.Clear();
  ins.Request(stPostrun);
  EXPECT_EQ(Written("post").size(), 1u);
  EXPECT_TRUE(sink.Notes().empty());

  // The device's STOP line: NORMAL without notification, a status query queued.
  ins.Feed("STOP\r");
  EXPECT_EQ(ins.GetState(), stNormal);
  EXPECT_TRUE(sink.Notes().empty());
  EXPECT_EQ(ins.Drain(), Lines{"SGST"});
}

TEST_F(SgIns, PendingUploadKeepsTheHostsValues) {
  StepClock clock;
  TestIns ins(sink);
  EXPECT_TRUE(ins.Set(kHvGroup, 0, 2, 700.0L));
  EXPECT_TRUE(ins.Set(kHvGroup, 0, 14, 12.0L));
  EXPECT_TRUE(ins.Set(1, 1, 2, 6.5L));
  ins.Feed("RDHV 500,3,12,4,350,9\rRDAR Y,4.5\r");
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 700.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 3), 500.0L) << "the read-back still changes";
  EXPECT_EQ(ins.Get(0x103, 0, 2), 2.0L);
  EXPECT_EQ(ins.Get(0x103, 0, 3), 3.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 14), 12.0L);
  EXPECT_EQ(ins.Get(1, 1, 2), 6.5L);
  clock.At(1500);
  ins.Poll();
  // While the writes that carry the host's values wait in the queue, replies answered before
  // them change only the read-back, so a later upload does not send the device's earlier values.
  ins.Feed("RDHV 501,3,12,4,350,9\rSTAR Y,4.5\rRDSG 1,2,3,4,5\r");
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 700.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 3), 501.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 1, 2), 400.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 1, 3), 1.0L);
  EXPECT_EQ(ins.Get(1, 1, 2), 6.5L);
  EXPECT_TRUE(ins.Set(1, 0, 2, 0.5L));  // VP: one more upload
  ins.Upload();
  Lines up = ins.Drain();
  ASSERT_EQ(up.size(), 6u);
  EXPECT_EQ(up[0], "HVWR 700,2,10,2,300,12");
  EXPECT_EQ(up[1], "SGWR 400,2,10,2,300,0");
  EXPECT_EQ(up[2], "ARCF Y,6.50");
  // Once queued, replies update as written: the echo sets both.
  ins.Feed("WRHV 699,2,10,2,300,12\rCFAR Y,6.25\r");
  EXPECT_EQ(ins.Get(kHvGroup, 0, 2), 699.0L);
  EXPECT_EQ(ins.Get(kHvGroup, 0, 3), 699.0L);
  EXPECT_EQ(ins.Get(1, 1, 2), 6.25L);
}

TEST_F(SgIns, HostWritesRefuseWhatCannotGoOnTheWire) {
  TestIns ins(sink);
  struct Case {
    const char* what;
    int32_t group, item, kind;
    long double value;
    bool answer;
  } cases[] = {
      {"NaN set value", kHvGroup, 0, 2, std::numeric_limits<long double>::quiet_NaN(), false},
      {"infinite pump", 1, 1, 2, std::numeric_limits<long double>::infinity(), false},
      {"beyond double", 2, 0, 2, 1e4000L, false},
      {"NaN integer", kHvGroup, 1, 14, std::numeric_limits<long double>::quiet_NaN(), false},
      {"integer beyond 32 bits", kHvGroup, 1, 14, 3e9L, false},
      {"negative integer beyond 32 bits", kHvGroup, 1, 14, -2147483649.0L, false},
      {"NaN flag", 0, 0, 3012, std::numeric_limits<long double>::quiet_NaN(), false},
      {"huge set value is kept", 2, 0, 2, 1e300L, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestIns fresh(sink);
    const long double before = fresh.Get(c.group, c.item, c.kind == 3012 ? 3012 : c.kind);
    EXPECT_EQ(fresh.Set(c.group, c.item, c.kind, c.value), c.answer);
    EXPECT_EQ(fresh.IsUploadPending(), c.answer);
    if (!c.answer) EXPECT_EQ(fresh.Get(c.group, c.item, c.kind), before);
  }
  EXPECT_TRUE(ins.Set(kHvGroup, 1, 14, 2.5L));
  EXPECT_EQ(ins.Get(kHvGroup, 1, 14), 2.0L);
  EXPECT_TRUE(ins.Set(kHvGroup, 1, 14, -2.5L));
  EXPECT_EQ(ins.Get(kHvGroup, 1, 14), -2.0L);
  EXPECT_TRUE(ins.Set(kHvGroup, 1, 14, 2147483647.0L));
}

TEST_F(SgIns, ActionsWithoutAPortAreHarmless) {
  TestIns ins(sink, 0);
  sink.Clear();
  EXPECT_FALSE(ins.Set(255, 1, 2, 1.0L));
  EXPECT_FALSE(ins.Set(255, 2, 2, 1.0L));
  EXPECT_FALSE(ins.Set(255, 0, 2, 1.0L));
  EXPECT_EQ(sink.Log(), Lines{"Stop called"});
  EXPECT_FALSE(ins.IsUploadPending());
  ins.Attach("actions");
  EXPECT_FALSE(ins.Set(255, 2, 2, 1.0L));
  EXPECT_FALSE(ins.Set(255, 1, 3, 1.0L)) << "only the set value acts";
  EXPECT_EQ(Written("actions"), Lines{"\x1B"});
}

// Each line from its level on: the time-out lines at 0, an unknown reply at 1 (a reply of the
// generator only at 4), the command sent at 5.
TEST_F(SgIns, LinesShowFromTheirLevel) {
  StepClock clock;
  const struct Case {
    const char* what;
    uint8_t level;
    std::function<void(TestIns&)> act;
    Lines shown;
  } cases[] = {
      {"time-out at 0", 0,
       [](TestIns& i) {
         i.QueueCommand("HVRD");
         i.Poll();
         StepClock::now += 5001;
         i.Poll();
       },
       {"Command: HVRD timed out", "Giving up"}},
      {"unknown reply at 1", 1, [](TestIns& i) { i.Feed("XYZ 1\rGOHV\rABHV 1\r"); },
       {"Unknown response: XYZ 1", "Command aborted: ABHV 1"}},
      {"unknown reply hidden at 0", 0, [](TestIns& i) { i.Feed("XYZ 1\r"); }, {}},
      {"command sent at 5", 5, [](TestIns& i) {
         i.QueueCommand("HVRD");
         i.Poll();
       }, {"Sending command: HVRD"}},
      {"command sent hidden at 4", 4, [](TestIns& i) {
         i.QueueCommand("HVRD");
         i.Poll();
       }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.At(0);
    TestIns ins(sink, c.level);
    ins.Attach(std::string("lines-") + c.what);
    ins.Release();
    sink.Clear();
    c.act(ins);
    EXPECT_EQ(sink.Log(), c.shown);
  }
}

TEST_F(SgIns, SerialPortIs115200_8N1) {
  TestIns ins(sink);
  std::unique_ptr<TCommModule> c = CreateComm("/dev/ttyS0");
  ins.ConfigureComm(*c);
  auto* serial = dynamic_cast<TComm*>(c.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->BaudRate, 115200);
  EXPECT_EQ(serial->Parity, 0);
  EXPECT_EQ(serial->ByteSize, 8);
  EXPECT_EQ(serial->StopBits, 0);
  EXPECT_EQ(c->Timeout.load(), 100);
}

// ---- detection

TEST_F(SgIns, DetectionVerdicts) {
  struct Case {
    const char* what;
    std::string bytes;
    bool ignore, found;
    int lines, errors;
  } cases[] = {
      {"identity", "RDII Spark Source SG-1,1000\r\n", false, true, 1, 0},
      {"foreign identity", "RDII Lamp Source\r\n", false, false, 1, 0},
      {"case of the name", "RDII spark source\r\n", false, false, 1, 0},
      {"errors as many as lines", "RDII Spark Source\r\nX\r\n", false, false, 1, 1},
      {"more lines than errors", "RDII Spark Source\r\nSTAR Y\r\nX\r\n", false, true, 2, 1},
      {"nothing", "", false, false, 0, 0},
      {"IgnoreDetect", "", true, true, 0, 0},
      {"IgnoreDetect over garbage", "\x01\x02\r", true, true, 0, 1},
      // Only 1004 bytes are read: the identity after them is never seen.
      {"the 1004-byte read", std::string(1000, '\n') + "RDII Spark Source\r\n", false, false, 0, 0},
      {"inside the 1004 bytes", std::string(980, '\n') + "RDII Spark Source\r\n", false, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestIns ins(sink);
    const std::string script = std::string("det-") + c.what;
    ins.Attach(script);
    if (!c.bytes.empty()) fake::ScriptFor(script)->PushRead(c.bytes);
    EXPECT_EQ(ins.Detect(c.ignore), c.found);
    EXPECT_EQ(ins.GetLineCount(), c.lines);
    EXPECT_EQ(ins.GetErrorCount(), c.errors);
  }
}

TEST_F(SgIns, EachCandidateStartsFresh) {
  TestIns ins(sink);
  ins.Attach("first");
  fake::ScriptFor("first")->PushRead("RDII Spark Source\r\nRDII Spa");
  EXPECT_TRUE(ins.Detect(false));
  EXPECT_FALSE(ins.IsBusy());
  ins.Attach("second");
  fake::ScriptFor("second")->PushRead("rk Source\r\n");
  EXPECT_FALSE(ins.Detect(false)) << "the first candidate's partial line and identity are gone";
  EXPECT_EQ(ins.GetLineCount(), 0);
  EXPECT_EQ(ins.GetErrorCount(), 1);
  EXPECT_EQ(ins.GetIdentity(), TNardekSG::UnknownIdentity);
  EXPECT_FALSE(ins.IsBusy()) << "Busy is not touched";
}

// A candidate that answers the identity query with numbers but is refused leaves the maxima as
// they were before the search; an accepted one (IgnoreDetect included) sets them.
TEST_F(SgIns, RefusedCandidateLeavesTheMaxima) {
  const double defaults[] = {1000, 10, 20, 10, 450};
  const double five[] = {5, 5, 5, 5, 5};
  const double generator[] = {900, 9, 19, 9, 400};
  const struct Case {
    const char* what;
    const char* bytes;
    bool ignore, found;
    const double* max;
  } cases[] = {
      {"foreign identity", "RDII Lamp Source,5,5,5,5,5\r\n", false, false, defaults},
      {"errors as many as lines", "RDII Spark Source,5,5,5,5,5\r\nX\r\n", false, false, defaults},
      {"the generator", "RDII Spark Source,900,9,19,9,400\r\n", false, true, generator},
      {"foreign, IgnoreDetect", "RDII Lamp Source,5,5,5,5,5\r\n", true, true, five},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestIns ins(sink);
    const std::string script = std::string("max-") + c.what;
    ins.Attach(script);
    fake::ScriptFor(script)->PushRead(c.bytes);
    EXPECT_EQ(ins.Detect(c.ignore), c.found);
    for (int s = 0; s < 5; ++s)
      for (int item = 0; item < 2; ++item) EXPECT_EQ(ins.GetParam(s, item).Max, c.max[s]) << s;
  }
  // A foreign candidate before the generator: the generator's maxima are the ones kept.
  TestIns ins(sink);
  ins.Attach("max-first");
  fake::ScriptFor("max-first")->PushRead("RDII Lamp Source,5,5,5,5,5\r\n");
  EXPECT_FALSE(ins.Detect(false));
  ins.Attach("max-second");
  fake::ScriptFor("max-second")->PushRead("RDII Spark Source,,,,,400\r\n");
  EXPECT_TRUE(ins.Detect(false));
  for (int s = 0; s < 5; ++s) EXPECT_EQ(ins.GetParam(s, 1).Max, s == 4 ? 400 : defaults[s]) << s;
}

// ---- the settle wait of creation

class SgSettle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host::SharedSettings(); }
  void TearDown() override { fake::ResetScripts(); }
  int32_t Open(const std::string& section, int debugLevel = 0) {
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=" + std::to_string(debugLevel) +
                                                    "\n" + section);
    return driver.Open(1);
  }
  int CountLog(const std::string& text) { return driver.rec.CountLog("Source: I1: " + text); }
  test::UnitDriver driver{sgmain::RegisterUnit};
  fake::Registration fakeReg;  // after the driver's registry
};

TEST_F(SgSettle, EndsAtTheLimitWithoutReplies) {
  StepClock clock;
  int32_t h = Open("ComName=fake:quiet\nIgnoreDetect=1\n");
  const uint64_t spent = StepClock::Elapsed();
  EXPECT_NE(h, 0);
  EXPECT_EQ(spent, TNardekSG::SettleLimitMs) << "100 pauses of 100 ms";
  EXPECT_EQ(CountLog("[begin] waiting device settle"), 1);
  EXPECT_EQ(CountLog("[end] waiting device settle"), 1);
  EXPECT_EQ(fake::ScriptFor("quiet")->Written(), "IIRD\r\n") << "busy: nothing queued goes out";
  if (h) EXPECT_TRUE(driver->CloseInstrument(h));
}

TEST_F(SgSettle, EndsOnceTheStartUpRepliesHaveCome) {
  // Detection reads everything pushed: the start-up replies arrive with the identity. The first
  // pause lasts until the worker has judged the port.
  StepClock::beforeSleep = [this] { driver.rec.WaitLog("Found at fake:ready", 30000); };
  StepClock clock;
  fake::ScriptFor("ready")->PushRead("RDII Spark Source\r\nRDHV 1,2,3,4,5,6\r\nSTSG 1\r\n");
  int32_t h = Open("ComName=fake:ready\n", 4);
  EXPECT_NE(h, 0);
  EXPECT_EQ(StepClock::Elapsed(), 100u) << "the first look after the first pause";
  EXPECT_EQ(CountLog("[end] waiting device settle"), 1);
  if (h) EXPECT_TRUE(driver->CloseInstrument(h));
}

TEST_F(SgSettle, EndsEarlyWhenTheOpenFails) {
  // The first pause lasts until the worker has given up the open.
  StepClock::beforeSleep = [this] { driver.rec.WaitLog("Source: I1: Device not opened", 30000); };
  StepClock clock;
  fake::ScriptFor("refused")->SetOpenFails(true);
  int32_t h = Open("ComName=fake:refused\n");
  EXPECT_EQ(h, 0);
  EXPECT_EQ(StepClock::Elapsed(), 100u) << "the first look after the open failed ends it";
  EXPECT_EQ(CountLog("Can't connect to port fake:refused"), 1);
  EXPECT_EQ(CountLog("Device not opened"), 1);
  EXPECT_EQ(CountLog("[end] waiting device settle"), 1);
}

}  // namespace
