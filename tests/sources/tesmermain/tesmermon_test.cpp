// The spectrometer monitor's instrument linked in directly: reply texts and counters, the poll
// and keep-alive sequence on a stepped clock, actions in place of polls, detection on a scripted
// port, the port set-up, and the port search (reachable only here, through the search-prefix
// seam).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "comm/comsock.h"
#include "comm/ttyio.h"
#include "drivers/sources/tesmermain/tesmermain.h"
#include "fake/fakecomm.h"
#include "fake/stepclock.h"
#include "framework/proc.h"
#include "host/hostkit.h"
#include "sim/capture.h"
#include "sim/monitor/monsim.h"
#include "sim/peer.h"
#include "sim/portsearch.h"

using namespace vt;
using fake::StepClock;
using tesmermon::TtesmerDriver;
using tesmermon::TtesmerMon;

namespace {

const std::string kReply11("\x5A\x01\x06\x11\x68\x24", 6);

// A TtesmerMon driven on the test thread (no worker): its log lines and notifications go to a
// host recorder; the port is a fake transport.
class TestMon : public TtesmerMon {
 public:
  explicit TestMon(host::Recorder& rec, uint8_t level = 1) : rec_(rec) {
    InstrumentNo = 1;
    LogProc = &host::Recorder::LogCb;
    NotifyProc = &host::Recorder::NotifyCb;
    Context = rec.NotifyContext();
    DebugLevel = level;
    SetClientCount(4);
    OpenChannel(reinterpret_cast<void*>(&host::Recorder::DoubleCb), rec.ChannelContext(0), 0);
  }
  void Attach(const std::string& script) {
    Comm = CreateComm("fake:" + script);
    ASSERT_TRUE(Comm->Open());
  }
  void UsePort(std::unique_ptr<TCommModule> port) { Comm = std::move(port); }
  void Feed(const std::string& bytes) {
    for (char c : bytes) ProcessByte(static_cast<uint8_t>(c));
  }
  // Judges the attached port as a detection candidate after its probes.
  bool Detect(bool ignoreDetect) {
    IgnoreDetect = ignoreDetect;
    ResetDetect();
    EXPECT_TRUE(SendDetect(Comm));
    ResetDetect();
    return CheckDetect(Comm);
  }
  void Stop() { Terminated = true; }
  uint64_t KeepAliveDue() const { return NextKeepAlive; }
  // The log lines without the instrument prefix.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : rec_.InstrumentLog()) out.push_back(l.substr(l.find("I1: ") + 4));
    return out;
  }

 private:
  host::Recorder& rec_;
};

std::string Hex(const std::string& bytes) { return HexDump(bytes.data(), bytes.size(), false); }

// The packets written to a fake port, each as its hex dump.
std::vector<std::string> Written(const std::string& script) {
  std::vector<std::string> out;
  for (const auto& w : fake::ScriptFor(script)->Writes()) out.push_back(Hex(w.bytes));
  return out;
}

const std::string P11 = " A5 01 08 11 00 00 99 24";
const std::string P60 = " A5 02 08 60 00 0B E0 24";
const std::string KA = " 55 AA 05 DE 24";

class TesmerMon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitCommRegistry();
    RegisterSocketTransports();
  }
  static void TearDownTestSuite() { FinalizeCommRegistry(); }
  void TearDown() override { fake::ResetScripts(); }

  fake::Registration fakeReg;
  host::Recorder rec;
};

// ---------------------------------------------------------------------------------------------
// Replies

TEST_F(TesmerMon, ReplyStreamsGiveTheirTextsAndCounts) {
  auto reply = [](uint8_t kind, uint8_t block, const std::string& data) {
    return sim::MonSim::Reply(kind, block, data);
  };
  const std::string v60 = std::string("\x00\x01\x00\x00\x00\x2A\x00\x00\x00", 9);
  const std::string minus1 = std::string("\x00\xFF\xFF\xFF\xFF", 5);
  std::string wrongLength = kReply11;
  wrongLength[2] = 7;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;  // at DebugLevel 5
    int32_t packets, errors, rxLen;
  };
  const Case cases[] = {
      {"block $11", kReply11, {"blk11:  5A 01 06 11 68 24"}, 1, 0, 0},
      {"block $60 of length 15", reply(2, 0x60, v60), {"blk60: #00: 00000001,#01: 00000042"}, 1, 0,
       0},
      {"block $60, a negative value", reply(1, 0x60, minus1), {"blk60: #00: -00000001"}, 1, 0, 0},
      {"block $60 of length 6", reply(2, 0x60, ""), {"blk60: "}, 1, 0, 0},
      {"block $60 of length 10", reply(2, 0x60, "\x00\x01\x02\x03"), {"blk60: "}, 1, 0, 0},
      {"block $60 of odd length 14", reply(2, 0x60, minus1 + "abc"), {"blk60: #00: -00000001"}, 1,
       0, 0},
      {"another block", reply(2, 0x90, "\x01"), {"Unknown:  5A 02 07 90 01 EA 24"}, 1, 0, 0},
      {"a broken check byte is accepted", std::string("\x5A\x01\x06\x11\x00\x24", 6),
       {"blk11:  5A 01 06 11 00 24"}, 1, 0, 0},
      {"stray bytes", "\x05\xAB\x24",
       {"Desync error  5", "Desync error AB", "Desync error 24"}, 0, 0, 0},
      {"resynchronised after stray bytes", std::string(1, '\0') + kReply11,
       {"Desync error  0", "blk11:  5A 01 06 11 68 24"}, 1, 0, 0},
      {"half a packet", kReply11.substr(0, 4), {}, 0, 0, 4},
      {"a wrong length byte swallows what follows until the overflow",
       wrongLength + std::string(243, '\x00') + "\x01" + kReply11,
       {"Buffer overflow", "blk11:  5A 01 06 11 68 24"}, 1, 1, 0},
      {"a wrong length byte with a reply behind it", wrongLength + kReply11, {}, 0, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint8_t level : {5, 1, 0}) {
      host::Recorder r;
      TestMon mon(r, level);
      mon.Feed(c.bytes);
      std::vector<std::string> want;
      for (const std::string& l : c.lines)  // the block lines are level 5, the errors level 1
        if (level >= 5 || (level >= 1 && (l.rfind("Desync", 0) == 0 || l == "Buffer overflow")))
          want.push_back(l);
      EXPECT_EQ(mon.Lines(), want) << "DebugLevel " << int(level);
      EXPECT_EQ(mon.PacketCount(), c.packets);
      EXPECT_EQ(mon.ErrorCount(), c.errors);
      EXPECT_EQ(mon.RxLen(), c.rxLen);
      // No reply becomes a value, a channel call or a notification.
      EXPECT_TRUE(r.Notifications().empty());
      EXPECT_TRUE(r.Data().empty());
      EXPECT_EQ(mon.GetZoneValue(ztSource, 0, 258, 0, vkCurrent), 2000.0L);
    }
  }
}

TEST_F(TesmerMon, LevelZeroShowsNoReplyText) {
  TestMon mon(rec, 0);
  mon.Feed("\x01" + kReply11);
  EXPECT_TRUE(mon.Lines().empty());
  EXPECT_EQ(mon.PacketCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Worker steps on a stepped clock

TEST_F(TesmerMon, PollsAlternateWithAKeepAliveAtMostEvery3000ms) {
  StepClock clock;
  TestMon mon(rec, 5);
  mon.Attach("polls");
  // One step every 500 ms: the block-$60 polls fall at 500, 1500, 2500, ...
  for (uint64_t t = 0; t <= 8000; t += 500) {
    clock.At(t);
    mon.Poll();
  }
  std::vector<std::string> want;
  for (uint64_t t = 0; t <= 8000; t += 500) {
    bool is60 = (t / 500) % 2 == 1;
    // 500 is past the start value 0; 3500 is not past 500 + 3000, 4500 is; then 8500.
    if (t == 500 || t == 4500) want.push_back(KA);
    want.push_back(is60 ? P60 : P11);
  }
  EXPECT_EQ(Written("polls"), want);
  EXPECT_EQ(mon.KeepAliveDue(), 100000u + 4500 + 3000);
  // At level 5 every packet is logged before it goes out, in line order.
  std::vector<std::string> sendLines;
  for (const std::string& w : want) sendLines.push_back("Send: " + w);
  EXPECT_EQ(mon.Lines(), sendLines);
}

TEST_F(TesmerMon, AKeepAliveNeedsTheTickStrictlyPastItsTime) {
  StepClock clock;
  TestMon mon(rec, 1);
  mon.Attach("strict");
  const uint64_t steps[] = {0, 1, 2, 3001, 3002, 3003};  // $60 polls at 1, 3001, 3003
  for (uint64_t t : steps) {
    clock.At(t);
    mon.Poll();
  }
  EXPECT_EQ(Written("strict"), (std::vector<std::string>{P11, KA, P60, P11, P60, P11, KA, P60}));
  EXPECT_TRUE(mon.Lines().empty());  // "Send: " lines only from level 5 on
}

TEST_F(TesmerMon, ActionsGoOutInPlaceOfThePollsInTheOrderWritten) {
  StepClock clock;
  TestMon mon(rec, 1);
  mon.Attach("actions");
  mon.Poll();  // $11
  EXPECT_EQ(mon.GetPollIndex(), 1);
  // Any value kind and any value perform the action.
  EXPECT_TRUE(mon.SetZoneValue(ztSource, 0, pgActions, 2, vkSet, 1.0L));
  EXPECT_TRUE(mon.SetZoneValue(ztSource, 0, pgActions, 1, vkMin, 0.0L));
  EXPECT_TRUE(mon.SetZoneValue(ztSource, 0, pgActions, 3, 77, -5.0L));
  // A host state request waits while an action's step sends only the action.
  EXPECT_TRUE(mon.SetState(stPrerun));
  for (int i = 0; i < 3; ++i) {
    mon.Poll();
    EXPECT_EQ(mon.GetPollIndex(), 1) << i;  // the polls stay where they were
    EXPECT_EQ(mon.GetState(), stNormal) << i;
  }
  mon.Poll();  // the polls go on: keep-alive and $60, then the state request
  EXPECT_EQ(mon.GetState(), stPrerun);
  mon.Poll();
  EXPECT_EQ(Written("actions"),
            (std::vector<std::string>{P11, " A5 01 08 11 10 03 8A 24", " A5 01 08 11 00 03 9A 24",
                                      " A5 01 08 11 00 03 9A 24", KA, P60, P11}));
  EXPECT_EQ(mon.Lines(),
            (std::vector<std::string>{"Generator OFF/ON 1", "Generator OFF/ON 0", "Heating OFF/ON 0"}));
}

// Queuing an action leaves the worker's read wait alone (the action goes out at the next step):
// a reply that arrives while it waits is still read in the same pass.
TEST_F(TesmerMon, QueuingAnActionDoesNotEndTheReadWait) {
  sim::PtyPeer peer;
  TestMon mon(rec, 0);
  std::unique_ptr<TCommModule> pty = CreateComm(peer.SlavePath());
  ASSERT_TRUE(pty->Open());
  pty->SetTimeout(5000);
  mon.UsePort(std::move(pty));
  ASSERT_TRUE(mon.DoAction(1));
  peer.Send(kReply11, 50);
  mon.ReadLoop();
  EXPECT_GT(mon.PacketCount() + mon.RxLen(), 0) << "the read wait ended before the reply came";
  EXPECT_EQ(mon.QueuedPackets(), 1);
}

TEST_F(TesmerMon, EveryActionHasItsPacketAndItsLine) {
  struct Case {
    int32_t item;
    std::string packet, line;
  };
  const Case cases[] = {
      {0, " A5 01 07 90 00 17 24", "Pump control?"},
      {1, " A5 01 08 11 00 03 9A 24", "Generator OFF/ON 0"},
      {2, " A5 01 08 11 10 03 8A 24", "Generator OFF/ON 1"},
      {3, " A5 01 08 11 00 03 9A 24", "Heating OFF/ON 0"},
      {4, " A5 01 08 11 C8 03 52 24", "Heating OFF/ON 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    host::Recorder r;
    TestMon mon(r, 0);  // the action lines are level 0
    const std::string script = "action" + std::to_string(c.item);
    mon.Attach(script);
    EXPECT_TRUE(mon.DoAction(c.item));
    EXPECT_EQ(mon.Lines(), std::vector<std::string>{c.line});
    mon.Poll();
    EXPECT_EQ(Written(script), std::vector<std::string>{c.packet});
  }
  // Refused addresses queue and log nothing.
  TestMon mon(rec, 5);
  mon.Attach("refused");
  EXPECT_FALSE(mon.DoAction(5));
  EXPECT_FALSE(mon.DoAction(-1));
  EXPECT_FALSE(mon.SetZoneValue(ztSource, 0, pgActions, 5, vkSet, 1.0L));
  EXPECT_FALSE(mon.SetZoneValue(ztSource, 1, pgActions, 0, vkSet, 1.0L));
  EXPECT_FALSE(mon.SetZoneValue(ztDetector, 0, pgActions, 0, vkSet, 1.0L));
  EXPECT_FALSE(mon.SetZoneValue(ztSource, 0, 258, 0, vkMax, 1.0L));
  EXPECT_FALSE(mon.SetZoneValue(ztSource, 0, pgUnit, 0, vkSet, 1.0L));
  EXPECT_EQ(mon.QueuedPackets(), 0);
  EXPECT_TRUE(mon.Lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Detection

TEST_F(TesmerMon, DetectionReadsTheCandidateForTheWholeWait) {
  StepClock clock;
  TestMon mon(rec, 4);
  mon.Attach("candidate");
  auto script = fake::ScriptFor("candidate");
  script->PushRead(kReply11.substr(0, 2));
  script->PushRead(kReply11.substr(2) + "\x01");
  script->PushRead(kReply11);
  EXPECT_TRUE(mon.Detect(false));
  EXPECT_GE(clock.Elapsed(), 1000u);  // the probes raised the wait to 1000 ms
  EXPECT_LE(clock.Elapsed(), 1020u);
  EXPECT_EQ(Written("candidate"),
            (std::vector<std::string>{" A5 00 06 00 87 24", " A5 01 06 00 86 24"}));
  EXPECT_EQ(mon.Lines(), (std::vector<std::string>{"Desync error  1",
                                                    "Detection results cbuf=0 cpkt=2 cerr=0"}));
  // The candidate handed in is read, not the instrument's own port.
  std::unique_ptr<TCommModule> other = CreateComm("fake:other");
  ASSERT_TRUE(other->Open());
  fake::ScriptFor("other")->PushRead(kReply11);
  int before = script->ReadCalls();
  EXPECT_TRUE(mon.CheckDetect(other));
  EXPECT_EQ(script->ReadCalls(), before);
  EXPECT_GT(fake::ScriptFor("other")->ReadCalls(), 1);
  // The results line is written at level 4.
  host::Recorder quietRec;
  TestMon quiet(quietRec, 3);
  quiet.Attach("quiet");
  fake::ScriptFor("quiet")->PushRead(kReply11);
  EXPECT_TRUE(quiet.Detect(false));
  EXPECT_TRUE(quiet.Lines().empty());
  // A stop request ends the wait at once.
  mon.Stop();
  uint64_t t0 = clock.Elapsed();
  EXPECT_FALSE(mon.Detect(false));
  EXPECT_EQ(clock.Elapsed(), t0);
}

TEST_F(TesmerMon, DetectionStopsReadingAPortThatIsGone) {
  StepClock clock;
  TestMon mon(rec, 4);
  mon.Attach("gone");
  fake::ScriptFor("gone")->PushRead(kReply11);
  fake::ScriptFor("gone")->InjectError(5);  // EIO: the port hung up
  EXPECT_TRUE(mon.Detect(false));
  EXPECT_LT(clock.Elapsed(), 1000u);
  EXPECT_EQ(mon.Lines(), std::vector<std::string>{"Detection results cbuf=0 cpkt=1 cerr=0"});
}

// A port whose first read fails with a given error; the reads after it deliver the reply.
class THiccupComm : public TCommModule {
 public:
  THiccupComm(int32_t code, std::string reply)
      : TCommModule("THiccupComm"), code_(code), reply_(std::move(reply)) {
    Handle = 1;
  }
  bool Open() override { return true; }
  bool Close() override { return true; }
  int32_t Write(const void*, int32_t len) override { return len; }
  int32_t Read(void* buf, int32_t len) override {
    if (!failed_) {
      failed_ = true;
      err_ = code_;
      return -1;
    }
    int32_t n = std::min(len, static_cast<int32_t>(reply_.size()));
    std::memcpy(buf, reply_.data(), static_cast<size_t>(n));
    reply_.erase(0, static_cast<size_t>(n));
    return n;
  }
  int32_t Purge() override { return 0; }
  int32_t LastError() override { return std::exchange(err_, 0); }
  std::string ErrorText(int32_t code) override { return SystemErrorText(code); }

 private:
  int32_t code_, err_ = 0;
  bool failed_ = false;
  std::string reply_;
};

// A failed read that does not mean the port is gone (an interrupted or empty read) leaves the
// wait running: the reply behind it still counts.
TEST_F(TesmerMon, DetectionReadsOnAfterAPassingReadError) {
  for (int32_t code : {EINTR, EAGAIN}) {
    SCOPED_TRACE(code);
    StepClock clock;
    host::Recorder r;
    TestMon mon(r, 4);
    std::unique_ptr<TCommModule> port = std::make_unique<THiccupComm>(code, kReply11);
    mon.ResetDetect();
    ASSERT_TRUE(mon.SendDetect(port));
    mon.ResetDetect();
    EXPECT_TRUE(mon.CheckDetect(port));
    EXPECT_EQ(mon.Lines(), std::vector<std::string>{"Detection results cbuf=0 cpkt=1 cerr=0"});
  }
}

// Detection state is per candidate: noise on one port does not hide the unit on the next.
TEST_F(TesmerMon, PortSearchJudgesEachCandidateOnItsOwnAnswer) {
  const std::string overflow = "\x5A\x01\x07" + std::string(250, '\x00');
  struct Case {
    const char* what;
    std::string first, second;  // what ttyV0 and ttyV1 answer to each probe
    const char* found;          // the accepted port, or null
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {"overflows on the first port do not count against the second", overflow + kReply11.substr(0, 3),
       kReply11, "ttyV1",
       {"Detection results cbuf=3 cpkt=0 cerr=2", "Detection results cbuf=0 cpkt=2 cerr=0"}},
      {"half a packet on the first port is not continued on the second", kReply11.substr(0, 3),
       kReply11.substr(3), nullptr,
       {"Detection results cbuf=6 cpkt=0 cerr=0", "Detection results cbuf=0 cpkt=0 cerr=0"}},
      {"the first that answers is taken", kReply11, kReply11, "ttyV0",
       {"Detection results cbuf=0 cpkt=2 cerr=0"}},
  };
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nDebugLevel=4\n");
  InstrumentClass = InstrumentClassOf<TtesmerMon>("TtesmerMon");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::MonSim a, b;
    for (auto k : {sim::MonSim::Kind::Probe1, sim::MonSim::Kind::Probe2}) {
      a.SetAnswer(k, c.first);
      b.SetAnswer(k, c.second);
    }
    host::Recorder r;
    sim::SearchResult s = sim::SearchTwoPorts<TtesmerDriver>(a.CommName(), b.CommName(), r);
    std::vector<std::string> results;
    for (const std::string& l : r.AllLog())
      if (l.find("Detection results") != std::string::npos)
        results.push_back(l.substr(l.find("Detection")));
    EXPECT_EQ(results, c.results);
    if (c.found) {
      EXPECT_NE(s.handle, 0);
      EXPECT_EQ(r.CountLog("TESMER-Mon: I1: Found at " + s.dir + "/" + c.found), 1);
    } else {
      EXPECT_EQ(s.handle, 0);
      EXPECT_EQ(r.CountLog("TESMER-Mon: I1: Not found at any COMM"), 1);
    }
    // Both candidates were probed.
    EXPECT_EQ(a.Kinds().at(0), sim::MonSim::Kind::Probe1);
    EXPECT_EQ(b.Kinds().at(1), sim::MonSim::Kind::Probe2);
  }
}

// ---------------------------------------------------------------------------------------------
// Port set-up

TEST_F(TesmerMon, SerialPortIs38400_8N1WithTheModemLinesLeftAlone) {
  TestMon mon(rec);
  std::unique_ptr<TCommModule> c = CreateComm("/dev/ttyS0");
  const auto* fresh = dynamic_cast<TComm*>(CreateComm("/dev/ttyS0").release());
  std::unique_ptr<const TComm> freshOwner(fresh);
  mon.ConfigureComm(*c);
  auto* serial = dynamic_cast<TComm*>(c.get());
  ASSERT_NE(serial, nullptr);
  EXPECT_EQ(serial->BaudRate, 38400);
  EXPECT_EQ(serial->Parity, 0);
  EXPECT_EQ(serial->StopBits, 0);
  EXPECT_EQ(serial->ByteSize, 8);
  EXPECT_EQ(serial->DtrControl, fresh->DtrControl);
  EXPECT_EQ(serial->RtsControl, fresh->RtsControl);
  EXPECT_EQ(c->Timeout.load(), 100);
  std::unique_ptr<TCommModule> s = CreateComm("tcp:127.0.0.1:1");
  mon.ConfigureComm(*s);
  EXPECT_EQ(s->Timeout.load(), 100);

  // Opening the terminal raises no modem line.
  static std::vector<std::string> calls;
  calls.clear();
  tty::SetModemLinesHook([](int, bool raise, uint32_t) {
    calls.push_back(raise ? "raise" : "lower");
    return 0;
  });
  sim::PtyPeer peer;
  {
    sim::StdoutCapture quiet;  // the serial set-up's console lines
    c->SetName(peer.SlavePath());
    ASSERT_TRUE(c->Open());
  }
  tty::SetModemLinesHook(nullptr);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "raise"), 0);
}

}  // namespace
