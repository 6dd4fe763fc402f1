// The laser modulator instrument linked in directly and driven from the test thread (no worker):
// the reply rows, the log levels, detection verdicts, the command stream and the actions on a
// stepped clock, the zone table, the port set-up and the port search (reachable only here,
// through the search-prefix seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "comm/comsock.h"
#include "comm/ttyio.h"
#include "drivers/sources/modmain/modmain.h"
#include "fake/fakecomm.h"
#include "framework/ticks.h"
#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/modulator/modsim.h"
#include "sim/peer.h"
#include "sim/portsearch.h"

using namespace vt;
using modmain::TLaserDriver;
using modmain::TLaserModulator;

namespace {

// What GetZoneValue answers where there is nothing to read: the ZoneTable cases expect it for the
// two delays (kind 14), for kind 3 on the unit page and for every zone, page or item the table
// does not hold.
constexpr long double kNoValue = -1000.0L;

// Time as the test sets it: GetTickMs answers Base + At(..); a sleep moves it on.
class SteppedTime {
 public:
  // Tests give times relative to Base, so At(3000) makes the clock answer 53000 and At(0) never
  // means tick zero.
  static constexpr uint64_t Base = 50000;
  // now_ is static, so constructing a SteppedTime rewinds the one shared counter to Base before
  // installing the source; two alive at once would move the same clock.
  SteppedTime() {
    now_ = Base;
    SetClockSource(&src_);
  }
  // Passing null detaches the stepped source when the test ends, so later tests run on whatever
  // clock SetClockSource falls back to.
  ~SteppedTime() { SetClockSource(nullptr); }
  void At(uint64_t t) { now_ = Base + t; }

 private:
  // Tick and Pause are static because ClockSource takes plain function pointers with no object to
  // call through.
  static uint64_t Tick() { return now_.load(); }
  // A sleep inside the code under test advances the counter by its length instead of waiting, so a
  // 1000 ms wait costs no real time.
  static void Pause(uint32_t ms) { now_ += ms; }
  static inline std::atomic<uint64_t> now_{Base};
  const ClockSource src_{&SteppedTime::Tick, &SteppedTime::Pause};
};

// A TLaserModulator without a worker: its log lines and notifications go to a recorder, its port
// is a fake transport of its own.
class TestIns : public TLaserModulator {
 public:
  // The serial numbers the fake script "mod1", "mod2" and so on, so each instance in the process
  // has its own scripted port. InstrumentNo 1 gives the "I1: " prefix that Lines strips, and
  // Context routes the log and notify callbacks to this recorder.
  explicit TestIns(host::Recorder& rec, uint8_t level = 1) {
    static std::atomic<int> serial{0};
    script_ = "mod" + std::to_string(++serial);
    InstrumentNo = 1;
    LogProc = &host::Recorder::LogCb;
    NotifyProc = &host::Recorder::NotifyCb;
    Context = rec.NotifyContext();
    DebugLevel = level;
  }
  // A port of its own; polls held unless asked for.
  void Attach(bool polls = false) {
    // The fake transport is keyed by name; Port() looks up the same script_ name later to push
    // reads and inspect what was written.
    Comm = CreateComm("fake:" + script_);
    ASSERT_TRUE(Comm->Open());
    // Without the hold, status polls would add MDST and LSST to the written bytes of tests that
    // check other commands.
    if (!polls) HoldPolls();
  }
  std::shared_ptr<fake::Script> Port() { return fake::ScriptFor(script_); }
  void UsePort(std::unique_ptr<TCommModule> port) { Comm = std::move(port); }
  uint32_t DetectWaitMs() const { return DetectWait.load(); }
  std::string Written() { return Port()->Written(); }
  // Each byte goes through ProcessByte just as a port read would hand it over, so line assembly,
  // counters and logging all run.
  void Feed(std::string_view bytes) {
    for (char c : bytes) ProcessByte(static_cast<uint8_t>(c));
  }
  // ResetDetect runs first so lines fed earlier cannot count toward this verdict; CheckDetect then
  // reads the reply from the instance's own port.
  bool Detect(bool ignoreDetect) {
    IgnoreDetect = ignoreDetect;
    ResetDetect();
    return CheckDetect(Comm);
  }
  void SetIgnoreDetect(bool on) { IgnoreDetect = on; }
  // Zone type 1, index 0 is the only zone the ZoneTable cases show being answered, so both helpers
  // fix it.
  long double Get(int32_t pg, int32_t pi, int32_t vk) { return GetZoneValue(1, 0, pg, pi, vk); }
  bool Set(int32_t pg, int32_t pi, int32_t vk, long double v) {
    return SetZoneValue(1, 0, pg, pi, vk, v);
  }
  // Only kind 2 with a value is accepted for an action item (see the Actions cases); kinds 0, 1
  // and 3 are refused.
  bool Action(int32_t item) { return Set(pgActions, item, 2, 1.0L); }
  bool Pending() { return HasPendingState(); }
  // No status poll falls due (for tests of other commands).
  void HoldPolls() { StatusDue = UINT64_MAX - StatusPeriodMs; }

 private:
  std::string script_;
};

// The recorder's lines without the instrument prefix.
std::vector<std::string> Lines(host::Recorder& rec) {
  std::vector<std::string> out;
  // Only a prefix at position 0 is removed; lines without it, such as the search's "VESPRAL:"
  // lines, are kept whole.
  for (const std::string& l : rec.AllLog()) out.push_back(l.rfind("I1: ", 0) == 0 ? l.substr(4) : l);
  return out;
}

class ModIns : public ::testing::Test {
 protected:
  // The comm registry, socket transports and the unit are set up once for the suite and torn down
  // in reverse order.
  static void SetUpTestSuite() {
    InitCommRegistry();
    RegisterSocketTransports();
    modmain::RegisterUnit();
  }
  static void TearDownTestSuite() {
    modmain::FinalizeUnit();
    FinalizeCommRegistry();
  }
  // Clears every fake script after each test so queued reads and recorded writes do not carry
  // over.
  void TearDown() override { fake::ResetScripts(); }

  // Held for each test's whole lifetime so "fake:" names resolve while the test runs.
  fake::Registration fakeReg;
  host::Recorder rec;
};

// ---------------------------------------------------------------------------------------------
// Replies

TEST_F(ModIns, ReplyRows) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string md, ls;
    bool ready;
    int32_t packets, errors;
    std::vector<std::string> lines;
    // Defaults to empty, so most rows leave it out and expect no identity.
    std::string identity = {};
  };
  // Worked row, the over-long line: 1024 'S' bytes overflow and drop through "TMD Y\r", then "STMD
  // N" parses, giving one packet, one error, state N, an empty laser state and no ready.
  const Case cases[] = {
      {"both units Y", "STMD Y\r\nSTLS Y\r\n", "Y", "Y", true, 2, 0, {}},
      {"the laser's N clears the ready value", "STMD Y\rSTLS Y\rSTLS N\r", "Y", "N", false, 3, 0,
       {}},
      {"a TAB between the parts", "STMD\tY\nSTLS\tY\n", "Y", "Y", true, 2, 0, {}},
      {"the modulator's config answer sets its state", "CFMD Y\rSTLS Y\r", "Y", "Y", true, 2, 0,
       {}},
      {"a modulator reading with its number", "RDMD Y,12\rRDLS Y\r", "Y", "Y", true, 2, 0, {}},
      {"a bad number keeps the state read before it and the next line", "RDMD Y,1.5\rSTLS Y\r",
       "Y", "Y", true, 2, 1, {}},
      {"a written value that is no integer", "WRMD 1e3\r", "", "", false, 1, 1, {}},
      {"a written value", "WRMD -5\r", "", "", false, 1, 0, {}},
      {"a status without its field", "STMD Y\rSTMD\r", "Y", "", false, 2, 1, {}},
      {"the laser's whole text is its state", "STMD Y\rSTLS Y, on\r", "Y", "Y, on", false, 2, 0,
       {}},
      {"the laser's text is not trimmed inside", "STMD Y\rSTLS  Y\r", "Y", " Y", false, 2, 0, {}},
      {"the laser's config answer", "CFLS Y\r", "", "", false, 1, 0, {"Laser config accepted"}},
      {"another modulator operation", "ABMD\r", "", "", false, 1, 0,
       {"Unknown modulator command: ABMD"}},
      {"another laser operation", "ABLS 3\r", "", "", false, 1, 0,
       {"Unknown laser command: ABLS"}},
      {"a reply for neither unit", "XYZW 1\r", "", "", false, 1, 1, {"Unknown command: XYZW"}},
      {"lower case is no unit", "stmd Y\r", "", "", false, 1, 1, {"Unknown command: stmd"}},
      {"a line of blanks", "  \t \r", "", "", false, 1, 1, {"Unknown command: "}},
      {"a reply word that is no UTF-8", "\xC3XYZ\r", "", "", false, 1, 1,
       {"Unknown command: \xEF\xBF\xBDXYZ"}},
      {"the device's stop", "STOP\r", "", "", false, 1, 0, {"Stop accepted"}},
      {"an identity", "RDII Modulator Laser,1.0,7\r", "", "", false, 1, 0, {},
       "Modulator Laser"},
      {"a short identity leaves the last one", "RDII Modulator Laser,1.0,7\rRDII X,1\r", "", "",
       false, 2, 1, {}, "Modulator Laser"},
      {"an over-long line", std::string(1024, 'S') + "TMD Y\rSTMD N\r", "N", "", false, 1, 1,
       {"Buffer overflow"}},
  };
  // A fresh recorder and instance per row, so counters, states and lines start empty for each
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Recorder r;
    TestIns ins(r);
    ins.Feed(c.bytes);
    EXPECT_EQ(ins.GetMdState(), c.md);
    EXPECT_EQ(ins.GetLsState(), c.ls);
    EXPECT_EQ(ins.IsReady(), c.ready);
    // Kind 3019 on the unit page reads the ready flag as 1 or 0, so it must agree with IsReady.
    EXPECT_EQ(ins.Get(pgUnit, 0, 3019), c.ready ? 1.0L : 0.0L);
    EXPECT_EQ(ins.PacketCount(), c.packets);
    EXPECT_EQ(ins.ErrorCount(), c.errors);
    EXPECT_EQ(Lines(r), c.lines);
    EXPECT_EQ(ins.GetIdentity(), c.identity);
  }
}

TEST_F(ModIns, ReadyFollowsEveryLineAndIsClearedByWritesAndPrerun) {
  // Unit writes reschedule the status poll by the clock, so the clock is held at the stepped base.
  SteppedTime time;
  TestIns ins(rec);
  ins.Attach();
  ins.Feed("STMD Y\rSTLS Y\r");
  ASSERT_TRUE(ins.IsReady());
  ASSERT_TRUE(ins.Set(pgUnit, 0, 23, 5.0L));  // an accepted unit write clears it
  EXPECT_FALSE(ins.IsReady());
  ins.Feed("XYZW\r");  // any line recomputes it from the states
  EXPECT_TRUE(ins.IsReady());
  ins.SetState(stPrerun);  // the host's PRERUN clears it at once
  EXPECT_FALSE(ins.IsReady());
  ins.Poll();  // applies PRERUN: "MDCF Y" queued
  ins.Feed("CFMD Y\r");  // its answer sets it again
  EXPECT_TRUE(ins.IsReady());
  EXPECT_FALSE(ins.Set(pgUnit, 0, 3019, 0.0L));  // the ready value cannot be written
  EXPECT_TRUE(ins.IsReady());
  for (int32_t state : {stNormal, stStart, stPostrun, stCooling}) {  // other requests leave it
    ins.SetState(state);
    EXPECT_TRUE(ins.IsReady()) << state;
  }
}

TEST_F(ModIns, ReplyLinesHaveTheirLevels) {
  struct Case {
    std::string bytes, line;
    uint8_t level;
  };
  const Case cases[] = {
      {"STOP\r", "Stop accepted", 0},
      {"CFLS Y\r", "Laser config accepted", 0},
      {"ABMD\r", "Unknown modulator command: ABMD", 1},
      {"ABLS\r", "Unknown laser command: ABLS", 1},
      {"XYZW\r", "Unknown command: XYZW", 1},
      {std::string(1100, 'x'), "Buffer overflow", 1},
      {"STMD Y \r", "Resp: STMD Y", 5},
      {"RDII \xFF,1,2\r", "Resp: RDII \xEF\xBF\xBD,1,2", 5},
  };
  // Each line must appear exactly once when DebugLevel is at least its level and never below it;
  // "Resp: STMD Y" (trailing blank trimmed) therefore shows only in the level 5 run.
  for (const Case& c : cases) {
    for (uint8_t level : {uint8_t(0), uint8_t(1), uint8_t(4), uint8_t(5)}) {
      SCOPED_TRACE(c.line + " at DebugLevel " + std::to_string(level));
      host::Recorder r;
      TestIns ins(r, level);
      ins.Feed(c.bytes);
      std::vector<std::string> lines = Lines(r);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), level >= c.level ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(ModIns, DetectionVerdicts) {
  // The identity row ends in CR LF; the other rows show that either byte or a NUL on its own also
  // ends the line.
  const std::string id = "RDII Modulator Laser ML-2,1.04,7\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // the chunks the port delivers, one per read
    bool ignoreDetect, accepted;
    std::string identity;
  };
  // Byte-limit rows: 76 blanks plus the 24-byte reply put the CR at byte 101, which is still
  // accepted, while 77 blanks push it to byte 102 and refuse the port. A line end in a second read
  // is also refused.
  const Case cases[] = {
      {"the identity", {id}, false, true, "Modulator Laser ML-2"},
      {"the words anywhere in the first field", {"RDII Unit Modulator Laser 3,a,b\r"}, false,
       true, "Unit Modulator Laser 3"},
      {"the words in another field", {"RDII ML-2,Modulator Laser,7\r"}, false, false, "ML-2"},
      {"the words in another case", {"RDII modulator laser,1,2\r"}, false, false,
       "modulator laser"},
      {"two fields only", {"RDII Modulator Laser,1\r"}, false, false, ""},
      {"errors before it, fewer than the lines", {"XYZW\rABCD\r" + id}, false, true,
       "Modulator Laser ML-2"},
      {"a short identity before it", {"RDII a,b\r" + id}, false, true, "Modulator Laser ML-2"},
      {"a CR alone", {"RDII Modulator Laser,1,2\r"}, false, true, "Modulator Laser"},
      {"an LF alone", {"RDII Modulator Laser,1,2\n"}, false, true, "Modulator Laser"},
      {"a NUL", {std::string("RDII Modulator Laser,1,2\0", 25)}, false, true, "Modulator Laser"},
      {"no line end", {"RDII Modulator Laser,1,2"}, false, false, ""},
      {"the line end in the next read", {"RDII Modulator Laser,1,2", "\r"}, false, false, ""},
      {"the line end as byte 101", {std::string(76, ' ') + "RDII Modulator Laser,1,2\r"}, false,
       true, "Modulator Laser"},
      {"the line end as byte 102", {std::string(77, ' ') + "RDII Modulator Laser,1,2\r"}, false,
       false, ""},
      {"silence", {}, false, false, ""},
      {"IgnoreDetect accepts silence", {}, true, true, ""},
      {"IgnoreDetect accepts another device", {"RDII X,1,2\r"}, true, true, "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::Recorder r;
    TestIns ins(r);
    ins.Attach();
    // Each chunk is queued as one separate read on the instance's port before detection starts.
    for (const std::string& chunk : c.reads) ins.Port()->PushRead(chunk);
    EXPECT_EQ(ins.Detect(c.ignoreDetect), c.accepted);
    EXPECT_EQ(ins.GetIdentity(), c.identity);
    // Clears the per-case script before the next instance attaches.
    fake::ResetScripts();
  }
}

TEST_F(ModIns, ResetDetectForgetsTheLastCandidate) {
  TestIns ins(rec);
  // The stream ends in 1100 'x' bytes with no line end, so the assembler is left dropping before
  // the reset.
  ins.Feed("RDII Modulator Laser,1,2\rSTMD Y\rSTLS Y\rXYZW\r" + std::string(1100, 'x'));
  ASSERT_TRUE(ins.IsReady());
  ins.ResetDetect();
  EXPECT_EQ(ins.PacketCount(), 0);
  EXPECT_EQ(ins.ErrorCount(), 0);
  EXPECT_EQ(ins.GetIdentity(), "");
  EXPECT_EQ(ins.GetMdState(), "");
  EXPECT_EQ(ins.GetLsState(), "");
  EXPECT_FALSE(ins.IsReady());
  ins.Feed("AB\r");  // the dropped line ended with the candidate
  EXPECT_EQ(ins.PacketCount(), 1);
}

TEST_F(ModIns, DetectionWritesTheIdentityRequest) {
  TestIns ins(rec);
  ins.Attach();
  // A second fake port, "probe", separate from the instance's own, shows that the request goes to
  // the candidate passed in and not to Comm.
  std::unique_ptr<TCommModule> port = CreateComm("fake:" + std::string("probe"));
  ASSERT_TRUE(port->Open());
  EXPECT_TRUE(ins.SendDetect(port));
  EXPECT_EQ(fake::ScriptFor("probe")->Written(), "IIRD\r\n");
  EXPECT_EQ(ins.DetectWaitMs(), 1000u);  // the reply is read after a 1000 ms wait
  std::unique_ptr<TCommModule> none;
  EXPECT_FALSE(ins.SendDetect(none));
  port->Close();  // a request that does not go out refuses the candidate
  EXPECT_FALSE(ins.SendDetect(port));
}

// ---------------------------------------------------------------------------------------------
// The command stream on a stepped clock

TEST_F(ModIns, StatusPairsEvery3000MsOutsideStart) {
  SteppedTime time;
  // Level 5 is needed for the "Send command" lines counted at the end.
  TestIns ins(rec, 5);
  // Polls are left live here; this test is about their timing.
  ins.Attach(true);
  auto steps = [&](std::initializer_list<uint64_t> at) {
    for (uint64_t t : at) {
      time.At(t);
      ins.Poll();
    }
  };
  ins.OnThreadStart();  // the first pair
  // Each Poll writes at most one queued command, so six steps carry the two pairs: four writes in
  // all.
  steps({0, 1, 2, 3, 4, 5});  // the second pair from the first step, then one command a step
  EXPECT_EQ(ins.Written(), "MDST\r\nLSST\r\nMDST\r\nLSST\r\n");
  // The pair falls due 3000 ms after step 0 and goes out only once the clock is past that, at 3001
  // and 3002, making six writes.
  steps({3000, 3001, 3002, 3003});  // due 3000 ms after the first step: past it at 3001
  EXPECT_EQ(ins.Written(), "MDST\r\nLSST\r\nMDST\r\nLSST\r\nMDST\r\nLSST\r\n");
  // START: no polls.
  ins.SetStateInternal(stStart);
  steps({6002, 9000, 12000});
  EXPECT_EQ(ins.QueuedCommands(), 0);
  // Back to NORMAL: due at once. A unit write then moves the next pair to 3000 ms after it.
  ins.SetStateInternal(stNormal);
  // The pair due at once on NORMAL brings the total to 8; the write at 14000 then moves the next
  // due to 17000, so nothing more goes out through 17000 and writes 9 and 10 come at 17001 and
  // 17002.
  steps({12001, 12002, 12003});
  EXPECT_EQ(ins.Port()->Writes().size(), 8u);
  time.At(14000);
  ASSERT_TRUE(ins.Set(pgUnit, 1, 14, 2.5L));
  steps({15003, 15100, 16999, 17000});
  EXPECT_EQ(ins.Port()->Writes().size(), 8u);
  steps({17001, 17002});
  EXPECT_EQ(ins.Port()->Writes().size(), 10u);
  std::vector<std::string> lines = Lines(rec);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Send command MDST"), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Send command LSST"), 5);
  // Every state but START polls as NORMAL does.
  uint64_t t = 17002;
  for (int32_t state : {stPrerun, stPostrun, stCooling}) {
    SCOPED_TRACE(state);
    ins.SetStateInternal(state);
    const size_t before = ins.Port()->Writes().size();
    t += 3001;
    steps({t, t + 1, t + 2});
    // The last 12 bytes are exactly one MDST and one LSST line, each 6 bytes with CR LF.
    EXPECT_EQ(ins.Written().substr(ins.Written().size() - 12), "MDST\r\nLSST\r\n");
    EXPECT_EQ(ins.Port()->Writes().size(), before + 2);
  }
}

TEST_F(ModIns, SendCommandLinesOnlyFromLevel5) {
  for (uint8_t level : {uint8_t(4), uint8_t(5)}) {
    host::Recorder r;
    TestIns ins(r, level);
    ins.Attach();
    // Queues "MDCF Y", and the single Poll sends it, so there is exactly one command to log or
    // not.
    ins.SetModulator(true);
    ins.Poll();
    std::vector<std::string> lines = Lines(r);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Send command MDCF Y"), level >= 5 ? 1 : 0);
    fake::ResetScripts();
  }
}

// ---------------------------------------------------------------------------------------------
// Actions and states

TEST_F(ModIns, Actions) {
  struct Case {
    int32_t item, kind;
    bool accepted;
    std::string sent;
  };
  // Items 2 and 5 are accepted yet send nothing, items 7 and above are refused, and any kind other
  // than 2 is refused even for a valid item.
  const Case cases[] = {
      {0, 2, true, "MDCF Y\r\n"}, {1, 2, true, "MDCF N\r\n"}, {2, 2, true, ""},
      {3, 2, true, "LSCF Y\r\n"}, {4, 2, true, "LSCF N\r\n"}, {5, 2, true, ""},
      {6, 2, true, "STOP\r\n"},   {7, 2, false, ""},          {100, 2, false, ""},
      {0, 3, false, ""},          {6, 0, false, ""},          {3, 1, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "item " << c.item << " kind " << c.kind);
    host::Recorder r;
    TestIns ins(r, 5);
    ins.Attach();
    EXPECT_EQ(ins.Set(pgActions, c.item, c.kind, 1.0L), c.accepted);
    // Three polls are more than the one queued command needs, so an empty Written() means nothing
    // was queued.
    for (int i = 0; i < 3; ++i) ins.Poll();
    EXPECT_EQ(ins.Written(), c.sent);
    std::vector<std::string> lines = Lines(r);
    // Even item 6 at level 5 logs no "Send command STOP", so STOP does not go out through the
    // logged command path.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Send command STOP"), 0);
    fake::ResetScripts();
  }
}

TEST_F(ModIns, StopGoesOutAheadOfTheBacklog) {
  TestIns ins(rec);
  ins.Attach();
  // Four commands are queued and the first Poll sends only "MDCF Y", leaving three in the backlog
  // when the reset comes.
  for (int32_t item : {0, 3, 1, 4}) ASSERT_TRUE(ins.Action(item));
  ins.Poll();
  ASSERT_TRUE(ins.Action(6));
  for (int i = 0; i < 5; ++i) ins.Poll();
  EXPECT_EQ(ins.Written(), "MDCF Y\r\nSTOP\r\nLSCF Y\r\nMDCF N\r\nLSCF N\r\n");
  ins.OnThreadStop();  // the worker's end writes it too
  EXPECT_EQ(ins.Port()->Writes().back().bytes, "STOP\r\n");
}

// The reset action wakes the worker's read wait, so "STOP" goes out at once: a wait that is
// under way ends before a reply due later arrives.
TEST_F(ModIns, StopEndsTheReadWait) {
  sim::PtyPeer peer;
  TestIns ins(rec);
  std::unique_ptr<TCommModule> pty = CreateComm(peer.SlavePath());
  ASSERT_TRUE(pty->Open());
  // The pty read waits up to 5000 ms, so a ReadLoop that is not woken would sit until the peer's
  // delayed reply arrives.
  pty->SetTimeout(5000);
  ins.UsePort(std::move(pty));
  ins.HoldPolls();
  // The reset action is taken before the read starts; the reply is sent with a 1000 ms delay.
  ASSERT_TRUE(ins.Action(6));
  peer.Send("STMD Y\r\n", 1000);
  ins.ReadLoop();
  // No packet means ReadLoop returned before the delayed reply arrived.
  EXPECT_EQ(ins.PacketCount(), 0) << "the read wait went on after the reset action";
  ins.Poll();
  EXPECT_TRUE(peer.WaitLine("STOP", 2000));
}

TEST_F(ModIns, EveryWriteIsRefusedInStart) {
  TestIns ins(rec);
  ins.Attach();
  ins.SetStateInternal(stStart);
  for (int32_t item = 0; item < 7; ++item) EXPECT_FALSE(ins.Action(item)) << item;
  EXPECT_FALSE(ins.Set(pgUnit, 0, 23, 3.0L));
  EXPECT_FALSE(ins.Set(pgUnit, 0, 14, 3.0L));
  // Outside START the same NaN throws EConvertError (see UnitWritesStoreAndRefuse); here it is
  // refused with false, so the state check comes before the value is converted.
  EXPECT_FALSE(ins.Set(pgUnit, 1, 14, std::numeric_limits<long double>::quiet_NaN()));
  for (int i = 0; i < 3; ++i) ins.Poll();
  EXPECT_EQ(ins.Written(), "");
  // Neither the stored unit value nor the first delay changed from zero.
  EXPECT_EQ(ins.Get(pgUnit, 0, 23), 0.0L);
  EXPECT_EQ(ins.GetDelay(0), 0);
}

TEST_F(ModIns, PrerunTurnsTheModulatorOnEveryTime) {
  TestIns ins(rec);
  ins.Attach();
  ins.Feed("STMD Y\rSTLS Y\r");
  // A host PRERUN request clears ready at once and queues "MDCF Y" for the next Poll.
  ins.SetState(stPrerun);
  EXPECT_FALSE(ins.IsReady());
  ins.Poll();
  EXPECT_EQ(ins.GetState(), stPrerun);
  ins.SetState(stPrerun);  // again, while in PRERUN
  ins.Poll();
  ins.ChangeState(stPrerun);  // not a host request: nothing queued
  ins.Poll();
  EXPECT_EQ(ins.Written(), "MDCF Y\r\nMDCF Y\r\n");
  // Entering PRERUN by host request raises no notification.
  EXPECT_TRUE(rec.Notifications().empty());
}

TEST_F(ModIns, DeviceStopReturnsToNormal) {
  TestIns ins(rec);
  ins.Attach();
  ins.SetState(stPrerun);
  ins.Poll();
  // The device's STOP does not switch the state itself; it leaves a NORMAL request pending.
  ins.Feed("STOP\r");
  EXPECT_TRUE(ins.Pending());  // a NORMAL request, applied by the next step
  ins.Poll();
  EXPECT_EQ(ins.GetState(), stNormal);
  std::vector<int32_t> events;
  for (const auto& n : rec.Notifications()) events.push_back(n.event);
  // Applying that request raises exactly one ncStateChanged.
  EXPECT_EQ(events, std::vector<int32_t>{ncStateChanged});
  EXPECT_EQ(ins.Written(), "MDCF Y\r\n");  // nothing queued for NORMAL
}

// ---------------------------------------------------------------------------------------------
// Zones

TEST_F(ModIns, UnitWritesStoreAndRefuse) {
  SteppedTime time;
  TestIns ins(rec);
  ins.Attach(true);
  // Kind 23 holds one value for the unit whatever the item, so writing through item 9 reads back
  // through item 3.
  ASSERT_TRUE(ins.Set(pgUnit, 9, 23, 12.25L));
  EXPECT_EQ(ins.Get(pgUnit, 3, 23), 12.25L);
  ASSERT_TRUE(ins.Set(pgUnit, 0, 14, 12.7L));
  ASSERT_TRUE(ins.Set(pgUnit, 1, 14, -3.5L));
  // Delays round half to even: 12.7 becomes 13 and -3.5 becomes -4.
  EXPECT_EQ(ins.GetDelay(0), 13);
  EXPECT_EQ(ins.GetDelay(1), -4);
  // A delay is stored but reads back as no value, and only items 0 and 1 hold one, so item 2 is
  // refused.
  EXPECT_EQ(ins.Get(pgUnit, 0, 14), kNoValue);
  EXPECT_FALSE(ins.Set(pgUnit, 2, 14, 1.0L));
  // Values the delay cannot hold: refused, nothing changes (neither the value nor the poll).
  ins.Feed("STMD Y\rSTLS Y\r");
  time.At(10000);
  // NaN, infinity, 2147483647.5 (which rounds to 2147483648) and -3e9 lie outside int32 and throw.
  for (long double v : {std::numeric_limits<long double>::quiet_NaN(),
                        std::numeric_limits<long double>::infinity(), 2147483647.5L, -3e9L}) {
    EXPECT_THROW(ins.Set(pgUnit, 0, 14, v), EConvertError) << static_cast<double>(v);
  }
  EXPECT_EQ(ins.GetDelay(0), 13);
  EXPECT_TRUE(ins.IsReady());
  time.At(10001);
  // The accepted writes at the base time moved the poll to 3000; the refused writes at 10000 did
  // not move it to 13000, so it goes out at 10001.
  ins.Poll();  // the poll is still due at once
  EXPECT_EQ(ins.Written(), "MDST\r\n");
}

TEST_F(ModIns, ZoneTable) {
  TestIns ins(rec);
  ins.Feed("RDII Modulator Laser ML-2,1,2\r");
  struct Case {
    int32_t zt, zi, pg, pi, vk;
    long double get;
    bool check;
    std::string info;  // "<false>": none
  };
  const std::string id = "Modulator Laser ML-2";
  // Page 4 rows all give the identity as info and pass both checks; page 255 rows 0 to 6 read 1
  // and give captions (rows 2 and 5 "-") but fail both checks; item 7, item 65535, other pages,
  // zone index 1, zone type 2 and negative or out-of-range numbers give no info.
  const Case cases[] = {
      {1, 0, 4, 0, 23, 0.0L, true, id},
      {1, 0, 4, 77, 23, 0.0L, true, id},
      {1, 0, 4, 0, 14, kNoValue, true, id},
      {1, 0, 4, 1, 14, kNoValue, true, id},
      {1, 0, 4, 2, 14, kNoValue, true, id},
      {1, 0, 4, 5, 3019, 0.0L, true, id},
      {1, 0, 4, 0, 3, kNoValue, true, id},
      {1, 0, 255, 0, 2, 1.0L, false, "Старт модулятора"},
      {1, 0, 255, 1, 3, 1.0L, false, "Стоп модулятора"},
      {1, 0, 255, 2, 0, 1.0L, false, "-"},
      {1, 0, 255, 3, 2, 1.0L, false, "Старт лазера"},
      {1, 0, 255, 4, 2, 1.0L, false, "Стоп лазера"},
      {1, 0, 255, 5, 2, 1.0L, false, "-"},
      {1, 0, 255, 6, 2, 1.0L, false, "Сброс"},
      {1, 0, 255, 7, 2, 0.0L, false, "<false>"},
      {1, 0, 255, 65535, 3, 0.0L, false, "<false>"},
      {1, 0, -1, -1, 3, kNoValue, false, "<false>"},
      {1, 0, 1, 0, 23, kNoValue, false, "<false>"},
      {1, 1, 4, 0, 23, kNoValue, false, "<false>"},
      {2, 0, 4, 0, 23, kNoValue, false, "<false>"},
      {-1, -1, 4, 0, 23, kNoValue, false, "<false>"},
      {16384, 0, 255, 0, 2, kNoValue, false, "<false>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zt << "," << c.zi << "; " << c.pg << "," << c.pi << " kind "
                                    << c.vk);
    EXPECT_EQ(ins.GetZoneValue(c.zt, c.zi, c.pg, c.pi, c.vk), c.get);
    EXPECT_EQ(ins.CheckReadZoneValue(c.zt, c.zi, c.pg, c.pi, c.vk), c.check);
    EXPECT_EQ(ins.CheckWriteZoneValue(c.zt, c.zi, c.pg, c.pi, c.vk), c.check);
    // Preset and reset on failure, so a call that returns false but writes something still
    // compares as "<false>".
    std::string text = "<false>";
    if (!ins.GetZoneInfo(c.zt, c.zi, c.pg, c.pi, text)) text = "<false>";
    EXPECT_EQ(text, c.info);
  }
  // The ready value reads 1 whatever the device says when detection is ignored.
  ins.SetIgnoreDetect(true);
  // Only the identity was fed, no STMD or STLS lines, yet ready reads 1 with IgnoreDetect set.
  EXPECT_EQ(ins.Get(pgUnit, 0, 3019), 1.0L);
}

TEST_F(ModIns, IdentityTextIsValidUtf8AndMayBeEmpty) {
  TestIns ins(rec);
  std::string text = "x";
  // Before any identity, the info call still succeeds, with an empty text.
  EXPECT_TRUE(ins.GetZoneInfo(1, 0, 4, 0, text));
  EXPECT_EQ(text, "");
  // The invalid bytes \xC3 and \xFF each become the UTF-8 replacement character \xEF\xBF\xBD; the
  // rest is kept.
  ins.Feed("RDII Laser\xC3(\xFF,1,2\r");
  EXPECT_TRUE(ins.GetZoneInfo(1, 0, 4, 0, text));
  EXPECT_EQ(text, "Laser\xEF\xBF\xBD(\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------------------------
// Port set-up and search

TEST_F(ModIns, SerialPortIs115200_8N1WithDtrAndRtsLow) {
  TestIns ins(rec);
  std::unique_ptr<TCommModule> c = CreateComm("/dev/ttyS0");
  // ConfigureComm works through the base type, and the cast shows that a "/dev/" name gave a
  // serial TComm.
  ins.ConfigureComm(*c);
  auto* serial = dynamic_cast<TComm*>(c.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->BaudRate, 115200);
  EXPECT_EQ(serial->Parity, 0);
  EXPECT_EQ(serial->StopBits, 0);
  EXPECT_EQ(serial->ByteSize, 8);
  EXPECT_EQ(serial->DtrControl, 0);
  EXPECT_EQ(serial->RtsControl, 0);
  // The 100 ms timeout is also set on a TCP port, which has no serial fields.
  EXPECT_EQ(c->Timeout.load(), 100);
  std::unique_ptr<TCommModule> s = CreateComm("tcp:127.0.0.1:1");
  ins.ConfigureComm(*s);
  EXPECT_EQ(s->Timeout.load(), 100);

  // Opening the terminal raises neither line.
  static std::vector<std::string> raised;
  raised.clear();
  tty::SetModemLinesHook([](int, bool raise, uint32_t bits) {
    if (raise) raised.push_back(bits == tty::kTIOCM_DTR ? "DTR" : "RTS");
    return 0;
  });
  sim::PtyPeer peer;
  {
    // Stdout is captured only while the port opens.
    sim::StdoutCapture quiet;  // the serial set-up's console lines
    c->SetName(peer.SlavePath());
    ASSERT_TRUE(c->Open());
  }
  // Unhooked before the check so no later open reports into the vector.
  tty::SetModemLinesHook(nullptr);
  EXPECT_TRUE(raised.empty());
}

// Detection state is per candidate: what one port said neither condemns nor excuses the next.
TEST_F(ModIns, PortSearchJudgesEachCandidateOnItsOwnAnswer) {
  struct Case {
    const char* what;
    std::string first, second;  // what ttyV0 and ttyV1 answer to "IIRD"
    const char* found;          // the accepted port, or null
  };
  const Case cases[] = {
      {"a partial line and errors on the first port do not reach the second",
       "XYZW\rRDII Modulator Laser,1\rRDII Modul", "ator Laser,1,2\r", nullptr},
      {"the second port on its own answer", "XYZW\rABCD\r", "RDII Modulator Laser,1,2\r",
       "ttyV1"},
  };
  // DebugLevel 4 lets the "Found at" and "Not found" lines through for the counts below.
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=4\n");
  // The search builds instruments of this class on each port it tries.
  InstrumentClass = InstrumentClassOf<TLaserModulator>("TLaserModulator");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh simulators per case, each answering IIRD with its own text.
    sim::ModSim a, b;
    a.SetIdentityReply(c.first);
    b.SetIdentityReply(c.second);
    host::Recorder r;
    sim::SearchResult s = sim::SearchTwoPorts<TLaserDriver>(a.CommName(), b.CommName(), r);
    if (c.found) {
      EXPECT_NE(s.handle, 0);
      // Exactly one "Found at" line naming the second port, under the search's directory.
      EXPECT_EQ(r.CountLog("VESPRAL: I1: Found at " + s.dir + "/" + c.found), 1);
    } else {
      EXPECT_EQ(s.handle, 0);
      EXPECT_EQ(r.CountLog("VESPRAL: I1: Not found at any COMM"), 1);
    }
  }
}

}  // namespace
