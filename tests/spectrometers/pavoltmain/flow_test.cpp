// The scanning spectrometer instrument on the fake transport with the stepped clock: the command
// queue (one command outstanding, replies, time-outs, resends, direct writes), the reply handlers,
// runs and DATA delivery, state requests and the STOP report.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "inst_fixture.h"

using pavolt_test::Capture;
using pavolt_test::FakeClock;
using pavolt_test::Record;
using pavolt_test::TestInst;
using Lines = std::vector<std::string>;

namespace {

// Each test gets a new TestInst that reports into a Capture holding its log lines, host
// notifications and DATA records. Device replies are fed in as whole lines with Line or as raw
// bytes with Feed. Poll runs worker passes, and Sent returns what was written to the port since
// the last call. Time moves only when a test calls FakeClock::Advance, so time-outs, resends and
// holds can be checked at their exact millisecond boundaries. Most queue tests start from
// Outstanding, which releases the start-up hold and leaves one command in flight.
class PavoltFlow : public ::testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so clock and cap exist before
  // ins is made and outlive it.
  FakeClock clock;
  Capture cap;
  // A fresh instrument for every test, so queue state, flags and monochromator fields never carry
  // over between tests.
  std::unique_ptr<TestInst> ins = std::make_unique<TestInst>(cap);

  // Poll until nothing more goes out (bounded).
  Lines PollSent(int polls = 3) {
    for (int i = 0; i < polls; ++i) ins->Poll();
    return ins->Sent();
  }
  // Releases the start-up hold and sends cmd as the outstanding command.
  void Outstanding(const std::string& cmd) {
    // Release must come first: at creation the instrument counts as busy and sends nothing, so a
    // queued command would otherwise stay in the queue.
    ins->Release();
    ins->QueueCommand(cmd, -1);
    // One pass must send exactly cmd, so every caller begins with cmd as the outstanding command.
    ASSERT_EQ(PollSent(1), Lines{cmd});
  }
};

// ---- command flow

TEST_F(PavoltFlow, NothingGoesOutBeforeTheFirstLineThenOneCommandPerReply) {
  // After thread start nothing is sent until some line arrives. The identity reply then opens the
  // start-up sequence.
  ins->OnThreadStart();
  EXPECT_TRUE(PollSent().empty()) << "Busy is true at creation";
  ins->Line("RDII Scanner-2,1.0,0,2,2,2");
  const Lines startup = {"SMRD 1", "SMST 1", "SMRD 0", "SMST 0", "HVRD", "LSRD"};
  Lines sent;
  // Each pass must send exactly one command. The reply that follows releases the next one even
  // when no handler parses it, which is why six unparsed lines are logged.
  for (size_t i = 0; i < startup.size(); ++i) {
    Lines now = PollSent();
    ASSERT_EQ(now.size(), 1u) << "one command outstanding at a time, step " << i;
    sent.push_back(now[0]);
    ins->Line("hello there");  // any line releases the next command
  }
  EXPECT_EQ(sent, startup);
  // After the six start-up commands the queue is empty.
  EXPECT_TRUE(PollSent().empty());
  EXPECT_EQ(cap.Count("Unparsed resp: hello there"), 6);
}

TEST_F(PavoltFlow, SilentDeviceGetsFourResendsAtTheCommandsTimeoutThenGivingUp) {
  struct Case {
    std::string cmd;
    uint64_t timeout;
  } cases[] = {{"HVRD", 5000}, {"SMGO 0,500.00", 120000}, {"SCAN 0,1.00,2.00,0.5000,100,N", 120000}};
  for (const Case& c : cases) {
    cap.Clear();
    Outstanding(c.cmd);
    // LSRD waits behind the silent command and goes out only after the give-up.
    ins->QueueCommand("LSRD", -1);
    for (int resend = 1; resend <= 4; ++resend) {
      // At exactly the time-out nothing is resent. One more millisecond triggers the resend, so
      // the test is strictly greater than.
      FakeClock::Advance(c.timeout);
      EXPECT_TRUE(PollSent(1).empty()) << c.cmd << ": the time-out is strict";
      FakeClock::Advance(1);
      EXPECT_EQ(PollSent(1), Lines{c.cmd}) << c.cmd << " resend " << resend;
    }
    // The fifth time-out, after four resends, gives up. That leaves five timed-out lines, four
    // Resend lines and one Giving up.
    FakeClock::Advance(c.timeout + 1);
    EXPECT_EQ(PollSent(1), Lines{}) << "the fifth time-out gives up";
    EXPECT_EQ(cap.Count("Command: " + c.cmd + " timed out"), 5);
    EXPECT_EQ(cap.Count("Resend"), 4);
    EXPECT_EQ(cap.Count("Giving up"), 1);
    EXPECT_EQ(PollSent(1), Lines{"LSRD"}) << "the next queued command follows";
    // Answering LSRD frees the queue for the next case. The notes it raised are drained so they do
    // not leak into that case.
    ins->Line("RDLS 0.0");
    EXPECT_TRUE(cap.TakeNotes().size() > 0);
  }
}

TEST_F(PavoltFlow, RefusedCommandsStayOutstandingUntilTheirTimeout) {
  // A reply starting with ABSM (in either case) or BAD COM keeps the move outstanding until its
  // time-out. ABHV and ABLS refusals release it at once. Only BAD COM raises no -666 and leaves
  // LastError empty.
  struct Case {
    const char* reply;
    bool resent;       // kept outstanding and resent at the time-out
    bool error;        // -666 and LastError
    const char* log;
  } cases[] = {
      {"ABSM refused", true, true, "Operation failed: ABSM refused"},
      {"absm", true, true, "Operation failed: absm"},
      {"BAD COM", true, false, "Bad command: BAD COM"},
      {"ABHV fault", false, true, "Operation failed: ABHV fault"},
      {"ABLS fault", false, true, "Operation failed: ABLS fault"},
  };
  for (const Case& c : cases) {
    cap.Clear();
    // HV and the lamp are switched on here so that the ABHV and ABLS refusals can be seen to
    // switch them off.
    ins->HvOn = true;
    ins->HvValue = 800.0;
    ins->LampOn = true;
    ins->LampValue = 20.0;
    Outstanding("SMGO 0,450.00");
    ins->QueueCommand("LSRD", -1);
    ins->Line(c.reply);
    EXPECT_EQ(cap.Count(c.log), 1) << c.reply;
    if (c.resent) {
      EXPECT_TRUE(PollSent().empty()) << c.reply;
      // 120001 ms is one past the move's time-out, so the kept command is resent exactly once.
      FakeClock::Advance(120001);
      EXPECT_EQ(PollSent(1), Lines{"SMGO 0,450.00"}) << c.reply;
      // GOSM acknowledges the move and puts SMRD 0 ahead of LSRD. The RDSM reply then releases
      // LSRD.
      ins->Line("GOSM 0");
      EXPECT_EQ(PollSent(1), Lines{"SMRD 0"});
      ins->Line("RDSM 0,0,0,450.00");
    }
    EXPECT_EQ(PollSent(1), Lines{"LSRD"}) << c.reply;
    ins->Line("RDLS 0.0");
    auto notes = cap.TakeNotes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), -666), c.error ? 1 : 0) << c.reply;
    // LastError holds the whole refusal line as received.
    EXPECT_EQ(ins->LastError(), c.error ? c.reply : "") << c.reply;
    if (std::string(c.reply).starts_with("ABHV")) {
      EXPECT_FALSE(ins->HvOn);
      EXPECT_EQ(ins->HvValue, 0.0);
    }
    if (std::string(c.reply).starts_with("ABLS")) {
      EXPECT_FALSE(ins->LampOn);
    }
    ins->StopScan();  // clears LastError
    // The directly written STOP is discarded from the record and answered, so the next case starts
    // with nothing outstanding.
    ins->Sent();
    ins->Line("STOP");
  }
}

TEST_F(PavoltFlow, MoveRunAndRegisterAcknowledgementsReadTheMonochromatorFirst) {
  for (std::string ack : {"GOSM", "RUSM", "WRSM"}) {
    for (int n : {0, 1}) {
      Outstanding("HVRD");
      ins->QueueCommand("LSRD", -1);
      ins->QueueCommand("HVCF Y", -1);
      // The acknowledgement for monochromator n puts SMRD n ahead of the two commands queued
      // earlier. Those then follow in their original order.
      ins->Line(ack + " " + std::to_string(n));
      EXPECT_EQ(PollSent(1), Lines{"SMRD " + std::to_string(n)}) << ack;
      // Any line releases the next command.
      ins->Line("X");
      EXPECT_EQ(PollSent(1), Lines{"LSRD"});
      ins->Line("X");
      EXPECT_EQ(PollSent(1), Lines{"HVCF Y"});
      ins->Line("X");
    }
  }
  cap.Clear();
  // GOSM 7 names a monochromator that does not exist: it is logged and nothing is queued.
  ins->Line("GOSM 7");
  EXPECT_EQ(cap.Count("Monochromator 7 does not exist, ignored: GOSM 7"), 1);
  EXPECT_TRUE(PollSent().empty());
}

TEST_F(PavoltFlow, DirectWriteBecomesTheResendTarget) {
  Outstanding("HVRD");
  // StopScan writes STOP at once while HVRD is still outstanding. From then on STOP is the command
  // a time-out resends.
  ins->StopScan();
  EXPECT_EQ(ins->Sent(), Lines{"STOP"});
  // 5001 ms is one past HVRD's 5000 ms time-out.
  FakeClock::Advance(5001);
  EXPECT_EQ(PollSent(1), Lines{"STOP"}) << "the interrupted HVRD is not resent";
}

TEST_F(PavoltFlow, NoLogLineIsWrittenWhileThePortsWriteLockIsHeld) {
  // A host's log callback may wait for another of the host's threads, and that thread may be
  // writing STOP to the port: a log line written under the write lock would deadlock them.
  std::vector<std::string> underLock;
  std::vector<std::thread> probes;
  // Each log line starts a probe thread that takes the port lock. If the probe cannot get the lock
  // within 500 ms, the line was written while the lock was held.
  cap.onLog = [&](const std::string& line) {
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> f = taken->get_future();
    probes.emplace_back([this, taken] {
      auto lock = ins->PortLock();
      taken->set_value();
    });
    if (f.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready)
      underLock.push_back(line);
  };
  Outstanding("HVRD");
  // Five HVRD time-outs cover four resends and the give-up, each of which logs.
  for (int i = 0; i < 5; ++i) {  // time-outs, resends and the give-up
    FakeClock::Advance(5001);
    PollSent(1);
  }
  // A scan sent as the last command, then its STOP report, holds the queue. 5001 ms later the hold
  // ends with its own log line.
  ins->SendCommand("SCAN 0,400.00,700.00,0.5000,100,N");
  ins->Line("STOP 0,0,700.00");
  FakeClock::Advance(5001);
  PollSent(1);  // the hold after the STOP report ends
  ins->StopScan();
  ins->ResetDevice();
  cap.onLog = nullptr;
  // The probes are joined only after cap.onLog is cleared, so no new probe can start while the
  // test is joining.
  for (std::thread& t : probes) t.join();
  EXPECT_EQ(cap.Count("Giving up"), 1);
  EXPECT_EQ(cap.Count("No line after STOP"), 1);
  EXPECT_EQ(cap.Count("Sending command: STOP"), 2);
  EXPECT_TRUE(underLock.empty()) << underLock.size() << " lines, the first: " << underLock[0];
}

TEST_F(PavoltFlow, CommandOperationsQueueOnlyWhatTheyShould) {
  ins->Release();
  // Monochromator 1 at 600.00 is the reference point for the move within 0.00001.
  ins->Line("RDSM 1,0,0,600.00");
  // HV at 0 makes the first SetHv(2000) a real change.
  ins->HvValue = 0.0;
  // SetHv and SetLamp accept values up to 2000 and 50. Repeating a value, a lamp of 0, or any
  // value above the limit queues nothing. A run by 0 is still sent.
  struct Case {
    const char* name;
    std::function<void(TestInst&)> op;
    Lines commands;
  } cases[] = {
      {"high voltage at its limit", [](TestInst& i) { i.SetHv(2000.0); }, {"HVWR 2000.0"}},
      {"high voltage unchanged", [](TestInst& i) { i.SetHv(2000.0); }, {}},
      {"high voltage above 2000", [](TestInst& i) { i.SetHv(2000.5); }, {}},
      {"lamp 0", [](TestInst& i) { i.SetLamp(0.0); }, {}},
      {"lamp at its limit", [](TestInst& i) { i.SetLamp(50.0); }, {"LSWR 50.0"}},
      {"lamp above 50", [](TestInst& i) { i.SetLamp(50.5); }, {}},
      {"move within 0.00001", [](TestInst& i) { i.MoveTo(1, 600.000005); }, {}},
      {"move twice before the position is reported",
       [](TestInst& i) {
         // Both moves go out. The position is still reported as 600, so the second move is not
         // taken as already there.
         i.MoveTo(1, 650.0);
         i.MoveTo(1, 650.0);
       },
       {"SMGO 1,650.00", "SMGO 1,650.00"}},
      {"run by 0", [](TestInst& i) { i.Run(0, 0.0); }, {"SMRU 0,0.00"}},
  };
  for (const Case& c : cases) {
    c.op(*ins);
    Lines sent;
    // Each command a poll sends is answered with X, until a poll sends nothing. This collects the
    // whole chain of commands one operation queued.
    for (Lines s; !(s = PollSent(1)).empty(); ins->Line("X")) sent.insert(sent.end(), s.begin(), s.end());
    EXPECT_EQ(sent, c.commands) << c.name;
  }
  // The target keeps the last move even though that position was never reported.
  EXPECT_EQ(ins->Mono[1].Target, 650.0);
}

TEST_F(PavoltFlow, HostValuesBeyondA64BitFloatAreRefused) {
  // An 80-bit host value that no 64-bit field can hold would become an "INF" in a command.
  const long double huge = 1e400L;
  // A lamp value of 20 is written and acknowledged first, so the refused writes can be seen to
  // leave it unchanged.
  ins->Release();
  ins->SetZoneValue(1, 0, 4, 0, 2, 20.0L);
  ASSERT_EQ(PollSent(1), Lines{"LSWR 20.0"});
  ins->Line("WRLS 20.0");
  struct Case {
    int32_t zone, index, group, item, kind;
    long double v;
  } cases[] = {
      {6, 0, 0, 0, 10, huge},     {6, 0, 0, 0, 10, -huge},   {6, 1, 0, 0, 2011, huge},
      {6, 1, 0, 0, 2006, -huge},  {6, 0, 0, 0, 0, huge},     {2, 0, 9, 0, 1009, -huge},
      {2, 0, 9, 0, 4, huge},      {1, 0, 4, 0, 2, huge},     {2, 0, 9, 0, 3015, huge},
  };
  // Every value beyond a double's range is refused and nothing is queued, whatever the zone, group
  // or kind.
  for (const Case& c : cases) {
    EXPECT_FALSE(ins->SetZoneValue(c.zone, c.index, c.group, c.item, c.kind, c.v))
        << c.zone << "/" << c.group << " kind " << c.kind;
    EXPECT_EQ(ins->QueueCount(), 0) << "kind " << c.kind;
  }
  // No field changed: the lamp is still 20, HV still 0, field 2011 still 0, and the kind 0 value
  // of zone 6/0 still 100.
  EXPECT_EQ(ins->LampSet, 20.0);
  EXPECT_EQ(ins->HvValue, 0.0);
  EXPECT_EQ(ins->GetZoneValue(6, 1, 0, 0, 2011), 0.0L);
  EXPECT_EQ(ins->GetZoneValue(6, 0, 0, 0, 0), 100.0L);
  EXPECT_TRUE(ins->SetZoneValue(6, 0, 0, 0, 10, 1e300L)) << "a large value that fits still goes";
}

// ---- reply handlers

TEST_F(PavoltFlow, IdentityRepliesSetTheNameAndExtendTheChannelMask) {
  // The first field is the identity. The later fields only ever add bits to ChannelMask. A line
  // with no fields after the name logs Wrong ID and keeps the previous name.
  struct Case {
    const char* line;
    const char* identity;
    uint8_t mask;
    bool wrong;
  } cases[] = {
      {"RDII Scanner,1,0,2,2,0", "Scanner", 0x0F, false},
      {"RDII Scanner,1", "Scanner", 0x0F, false},          // mask unchanged
      {"RDII Other,1,0,0,0,1", "Other", 0x3F, false},      // bits are never cleared
      {"RDII X", "Other", 0x3F, true},
      {"RDII", "Other", 0x3F, true},
  };
  for (const Case& c : cases) {
    cap.Clear();
    ins->Line(c.line);
    std::string text;
    ASSERT_TRUE(ins->GetZoneInfo(2, 0, -1, 0, text));
    EXPECT_EQ(text, c.identity) << c.line;
    EXPECT_EQ(ins->ChannelMask, c.mask) << c.line;
    EXPECT_EQ(cap.Count("Wrong ID"), c.wrong ? 1 : 0) << c.line;
  }
  EXPECT_EQ(ins->SdCount, 1);
  EXPECT_EQ(ins->CounterCount, 0);
}

TEST_F(PavoltFlow, MonochromatorReadAndStateReplies) {
  auto& m0 = ins->Mono[0];
  auto& m1 = ins->Mono[1];
  // With fewer than four fields nothing is taken and nothing is notified.
  ins->Line("RDSM 0,1,3");
  EXPECT_TRUE(cap.TakeNotes().empty()) << "fewer than 4 fields: nothing";
  EXPECT_EQ(m0.RegIndex, 0);

  // With four fields the register index is taken. A position that is not a number leaves 0, but -4
  // is still notified.
  ins->Line("RDSM 0,1,3,abc");
  EXPECT_EQ(m0.RegIndex, 3);
  EXPECT_EQ(m0.Position, 0.0);
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-4});

  // The fields after the position are the target, the limits and two more values. A target of 0 is
  // replaced by the position.
  ins->Line("RDSM 1,0,2,612.5,150,900,x,2.5");
  EXPECT_EQ(m1.Position, 612.5);
  EXPECT_EQ(m1.Target, 612.5) << "a zero target takes the position";
  EXPECT_EQ(m1.MinWavelength, 150.0);
  EXPECT_EQ(m1.MaxWavelength, 900.0);
  EXPECT_EQ(m1.Param2006, 0.0) << "a strict field that is no number changes nothing";
  EXPECT_EQ(m1.Param2007, 2.5);
  // CLSM moves only the position; the target stays.
  ins->Line("CLSM 1,0,2,200.0");
  EXPECT_EQ(m1.Position, 200.0);
  EXPECT_EQ(m1.Target, 612.5);
  EXPECT_EQ(cap.TakeNotes(), (std::vector<int32_t>{-4, -4}));

  // A zero step scale is stored, but the wavelength range is left as it was. The last field is the
  // register index.
  ins->Line("STSM 0,0,0,7,8,9,1,2,3,4,5,6");
  EXPECT_EQ(m0.StepScale, 0.0);
  EXPECT_EQ(m0.Param2013, 7.0);
  EXPECT_EQ(m0.Param2015, 9.0);
  EXPECT_EQ(m0.MinWavelength, 100.0) << "a zero scale leaves the range";
  EXPECT_EQ(m0.RegIndex, 6);
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-1});
  ins->Line("STSM 1,0,250,1,2,3,300,800,0.5,1,1,4");
  EXPECT_EQ(m1.StepScale, 250.0);
  EXPECT_EQ(m1.MinWavelength, 300.0);
  EXPECT_EQ(m1.Param2016, 0.5);
  EXPECT_EQ(m1.RegIndex, 4);
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-1});

  // A status reply with too few fields is logged as a wrong state.
  ins->Line("STSM 1,0,250");
  EXPECT_EQ(cap.Count("Wrong monochromator state: 1,0,250"), 1);
  // Indices other than monochromators 0 and 1, including negative ones, are logged and ignored.
  // Positions stay as they were and nothing is notified.
  for (const char* bad : {"RDSM 2,0,1,5.0", "STSM -1,0,1,1,1,1,1,1,1,1,1,1", "CLSM 9,0,1,5"}) {
    ins->Line(bad);
    EXPECT_EQ(cap.Count(std::string("does not exist, ignored: ") + bad), 1) << bad;
  }
  EXPECT_EQ(m1.Position, 200.0);
  EXPECT_EQ(m0.Position, 0.0);
  EXPECT_TRUE(cap.TakeNotes().empty());
}

TEST_F(PavoltFlow, UnitReplies) {
  // Every HV and lamp reply notifies -1, even when its value does not parse (WRHV 5;5, XXHV). Only
  // an uppercase Y switches HV on. Synchrodetector and modulator replies notify nothing.
  struct Case {
    const char* line;
    std::function<bool(TestInst&)> check;
    std::vector<int32_t> notes;
  } cases[] = {
      {"CFHV Y", [](TestInst& i) { return i.HvOn.load(); }, {-1}},
      {"RDHV 123.4", [](TestInst& i) { return i.HvValue == 123.4; }, {-1}},
      {"WRHV 5;5", [](TestInst& i) { return i.HvValue == 123.4; }, {-1}},
      {"CFHV y", [](TestInst& i) { return !i.HvOn; }, {-1}},
      {"XXHV", [](TestInst& i) { return i.HvValue == 123.4; }, {-1}},
      {"CFLS Y", [](TestInst& i) { return i.LampOn.load(); }, {-1}},
      {"RDLS 12.5", [](TestInst& i) { return i.LampValue == 12.5; }, {-1}},
      {"CFSD 1.5", [](TestInst& i) { return i.SdConstant == 1.5; }, {}},
      {"RDSD x", [](TestInst& i) { return i.SdConstant == 1.5; }, {}},
      {"STMO Y", [](TestInst& i) { return i.ModulatorOn.load(); }, {}},
      {"CFMO 7", [](TestInst& i) { return i.ModulatorConfig == 7; }, {}},
      {"STMO N", [](TestInst& i) { return !i.ModulatorOn; }, {}},
  };
  for (const Case& c : cases) {
    ins->Line(c.line);
    EXPECT_TRUE(c.check(*ins)) << c.line;
    EXPECT_EQ(cap.TakeNotes(), c.notes) << c.line;
  }
  // Each unit logs its replies under its own prefix.
  EXPECT_EQ(cap.Count("HV response: CFHV Y"), 1);
  EXPECT_EQ(cap.Count("LS response: RDLS 12.5"), 1);
  EXPECT_EQ(cap.Count("Synchrodet response: CFSD 1.5"), 1);
  EXPECT_EQ(cap.Count("Modulator response: CFMO 7"), 1);
}

TEST_F(PavoltFlow, AcknowledgementLinesAndLinesNoRuleTakes) {
  struct Case {
    const char* bytes;
    const char* log;
  } cases[] = {
      {"PAUS\r\n", "Pause accepted"},   {"PAUSE\r\n", "Pause accepted"},
      {"SCAN\r\n", "Scan accepted"},    {"SCAN: 1\r\n", "Scan accepted"},
      {"STKN\r\n", "Kinetic accepted"}, {"garbage here\r\n", "Unparsed resp: garbage here"},
  };
  // Feed passes raw bytes, so the CR LF ends each line. PAUS, PAUSE, a bare SCAN and SCAN with a
  // suffix all count as acknowledgements.
  for (const Case& c : cases) {
    cap.Clear();
    ins->Feed(c.bytes);
    EXPECT_EQ(cap.Count(c.log), 1) << c.bytes;
  }
  cap.Clear();
  // RDKN is taken silently: it is neither logged as unparsed nor as a kinetic acknowledgement.
  ins->Line("RDKN 5");
  EXPECT_EQ(cap.Count("Unparsed"), 0);
  EXPECT_EQ(cap.Count("Kinetic accepted"), 0);
  // 1030 bytes without a line end overflow once. The reply after the next CR LF is still parsed.
  ins->Feed(std::string(1030, 'z') + "\r\nRDHV 7.5\r\n");
  EXPECT_EQ(cap.Count("Response overflow"), 1);
  EXPECT_EQ(ins->HvValue, 7.5) << "the bytes after the overflow start a new line";
}

TEST_F(PavoltFlow, LogLevelsFilterTheVerboseLines) {
  Capture quiet;
  // A second instrument at log level 1 writes its errors and the pause acknowledgement, but none
  // of the verbose lines.
  TestInst i(quiet, 1);
  i.Line("RDHV 5.0");
  i.Line("DATA 1.0,1,2");
  i.Line("PAUSE");
  i.SendCommand("HVRD");
  i.Line("RDSM 5,0,1,2.0");
  // 1024 bytes with no line end are enough to trigger the overflow line.
  i.Feed(std::string(1024, 'q'));
  EXPECT_EQ(quiet.Count("Monochromator 5 does not exist"), 1) << "level 1";
  EXPECT_EQ(quiet.Count("Response overflow"), 1) << "level 1";
  EXPECT_EQ(quiet.Count("HV response"), 0);
  EXPECT_EQ(quiet.Count("step="), 0);
  EXPECT_EQ(quiet.Count("Sending command"), 0);
  EXPECT_EQ(quiet.Count("Pause accepted"), 1);
  cap.Clear();
  // The fixture's default instrument writes the verbose DATA and Sending command lines that the
  // level-1 instrument left out.
  ins->Line("DATA 1.0,1,2");
  ins->SendCommand("HVRD");
  EXPECT_EQ(cap.Count("step=0 DATA 1.0,1,2"), 1);
  EXPECT_EQ(cap.Count("Sending command: HVRD"), 1);
}

// ---- reset and stop

TEST_F(PavoltFlow, ResetPurgesWritesEscAndStopAndQueuesTheIdentityRequest) {
  Outstanding("HVRD");
  ins->QueueCommand("LSRD", -1);
  ins->QueueCommand("HVCF Y", -1);
  // The ABSM refusal sets LastError so the reset can be seen to clear it.
  ins->Line("ABSM x");
  ASSERT_EQ(ins->LastError(), "ABSM x");
  // Bytes waiting in the port script and the partial line fed next are both discarded by the
  // reset.
  ins->Script()->PushRead("stale bytes");
  ins->Feed("RDHV 1");  // a partial line
  ASSERT_TRUE(ins->ResetDevice());
  // ESC and STOP go out together as one write.
  EXPECT_EQ(ins->Sent(), Lines{"\x1bSTOP"});
  EXPECT_EQ(ins->PortInQueue(), 0) << "the port was purged";
  EXPECT_EQ(ins->LastError(), "");
  // Only the identity request is left queued; LSRD and HVCF Y are gone.
  EXPECT_EQ(ins->QueueCount(), 1);
  ins->Line("23.0");
  EXPECT_EQ(cap.Count("Unparsed resp: 23.0"), 1) << "the partial line was dropped";
  EXPECT_EQ(PollSent(1), Lines{"IIRD"});
}

TEST_F(PavoltFlow, StopScanTurnsTheModulatorOffWhenItRuns) {
  ins->Release();
  ins->ScanActive = true;
  // The modulator reports running, so the STOP line that follows queues MOWR N.
  ins->Line("STMO Y");
  ins->StopScan();
  EXPECT_EQ(ins->Sent(), Lines{"STOP"});
  EXPECT_FALSE(ins->ScanActive);
  ins->Line("STOP");
  EXPECT_EQ(PollSent(1), Lines{"MOWR N"});
  // With the modulator off, a second stop writes only STOP and nothing else follows.
  ins->Line("STMO N");
  ins->StopScan();
  ins->Line("STOP");
  EXPECT_EQ(PollSent(), Lines{"STOP"});
}

TEST_F(PavoltFlow, CloseSequence) {
  // OnThreadStop writes STOP only in kinetic operation, then HVCF N at least 100 ms later on the
  // stepped clock.
  for (bool kinetic : {false, true}) {
    ins->Kinetic = kinetic;
    uint64_t t0 = FakeClock::Now();
    ins->OnThreadStop();
    EXPECT_EQ(ins->Sent(), (kinetic ? Lines{"STOP", "HVCF N"} : Lines{"HVCF N"}));
    EXPECT_GE(FakeClock::Now() - t0, 100u) << "100 ms between STOP and HVCF N";
  }
}

// ---- runs

TEST_F(PavoltFlow, StartScanQueuesTheRunCommands) {
  // Start and end are sent with two decimals and the step with four. A negative step is sent as
  // its magnitude. The point count is span over step: 300/0.5 = 600 and 50/0.25 = 200.
  struct Case {
    const char* name;
    double start, end, step;
    int mono, sds;
    bool flag;
    Lines commands;
    int32_t points;
  } cases[] = {
      {"scan", 400, 700, 0.5, 0, 0, false, {"SCAN 0,400.00,700.00,0.5000,100,N"}, 600},
      {"negative step", 400, 700, -0.5, 0, 0, false, {"SCAN 0,400.00,700.00,0.5000,100,N"}, 600},
      {"down, mono 1, flag", 700, 650, 0.25, 1, 0, true, {"SCAN 1,700.00,650.00,0.2500,100,Y"}, 200},
      {"sync detectors", 400, 700, 0.5, 0, 2, false,
       {"SDCF 1.50", "SCAN 0,400.00,700.00,0.5000,100,N"}, 600},
  };
  for (const Case& c : cases) {
    ins->SetRange(c.start, c.end, c.step);
    ins->ScanMono = c.mono;
    ins->ScanFlag = c.flag;
    // With synchrodetectors present, SDCF carrying the constant goes out ahead of SCAN.
    ins->SdCount = c.sds;
    ins->SdConstant = 1.5;
    ins->Release();
    ASSERT_TRUE(ins->StartScan()) << c.name;
    EXPECT_TRUE(ins->ScanActive);
    EXPECT_EQ(ins->PointCount, c.points) << c.name;
    Lines sent;
    for (size_t i = 0; i < c.commands.size(); ++i) {
      Lines s = PollSent(1);
      sent.insert(sent.end(), s.begin(), s.end());
      // Each command is answered so the next one goes out.
      ins->Line("X");
    }
    EXPECT_EQ(sent, c.commands) << c.name;
    ins->ScanActive = false;
  }
}

TEST_F(PavoltFlow, EmptyRangeFailsWithStatusTextAndError) {
  // A zero start, a zero end or a zero step each fails the start. Each gives the status text, one
  // -666, a log line and nothing sent. StopScan then restores OK.
  for (int zero = 0; zero < 3; ++zero) {
    ins->SetRange(zero == 0 ? 0 : 400, zero == 1 ? 0 : 700, zero == 2 ? 0 : 0.5);
    ins->Release();
    cap.Clear();
    EXPECT_FALSE(ins->StartScan());
    EXPECT_FALSE(ins->ScanActive);
    EXPECT_EQ(ins->StatusText(), "Error: Empty scanning range");
    EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-666});
    EXPECT_EQ(cap.Count("Run not started: Empty scanning range"), 1);
    EXPECT_TRUE(PollSent().empty());
    ins->StopScan();
    EXPECT_EQ(ins->StatusText(), "OK");
    ins->Sent();
    ins->Line("STOP");
  }
  // 300/1e-9 gives 3e11 points, far more than an int32 can hold.
  ins->SetRange(400, 700, 1e-9);
  EXPECT_FALSE(ins->StartScan()) << "more points than a 32-bit count holds";
}

TEST_F(PavoltFlow, KineticSeriesKeepsItsOwnRange) {
  ins->KinMode = true;
  ins->Kinetic = true;
  ins->SetRange(400, 700, 0.5);
  ins->Release();
  ASSERT_TRUE(ins->StartScan());
  // The kinetic run sends KNST and sets its own point count of 1e9, while the host's start value
  // stays untouched.
  EXPECT_EQ(PollSent(1), Lines{"KNST 100,N"});
  EXPECT_EQ(ins->PointCount, 1000000000);
  EXPECT_EQ(ins->Start(), 400.0) << "the host's range survives";
  EXPECT_EQ(ins->StatusText(), "SIM");
}

// ---- DATA lines

std::vector<std::pair<int, double>> Values(const std::vector<Record>& r) {
  // Keeps only channel and value, so the cases compare just those two.
  std::vector<std::pair<int, double>> out;
  for (auto& x : r) out.push_back({x.channel, x.value});
  return out;
}

TEST_F(PavoltFlow, DataValuesGoToTheChannelsOfTheKindsPresent) {
  // Values fill the channels whose mask bits are set, in ascending order, and extra values are
  // dropped. A $ prefix is read as hexadecimal ($10 gives 16). One unparsable value sets every
  // channel of that line to 0. A short line is padded with 0 and logged.
  struct Case {
    uint8_t mask;
    const char* line;
    std::vector<std::pair<int, double>> values;
    bool shortLine;
  } cases[] = {
      {0x30, "DATA 500.00,11,22", {{4, 11}, {5, 22}}, false},
      {0x3F, "DATA 500.00,1,2,3,4,5,6,7", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}, false},
      {0x0C, "DATA 500.00,-7,$10", {{2, -7}, {3, 16}}, false},
      {0x33, "DATA 500.00,1,2,3,4", {{0, 1}, {1, 2}, {4, 3}, {5, 4}}, false},
      {0x03, "DATA 500.00,1.5,x", {{0, 0}, {1, 0}}, false},
      {0x0F, "DATA 500.00,9", {{0, 9}, {1, 0}, {2, 0}, {3, 0}}, true},
      {0x0F, "DATA 500.00", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, true},
      {0x00, "DATA 500.00,1,2", {}, false},
  };
  for (const Case& c : cases) {
    ins->ChannelMask = c.mask;
    // ShortDataLogged is reset so that each short case can log again.
    ins->ShortDataLogged = false;
    cap.Clear();
    ins->Line(c.line);
    auto data = cap.TakeData();
    EXPECT_EQ(Values(data), c.values) << c.line;
    for (auto& r : data) {
      // Each record carries one value at abscissa 500 with the same flags.
      EXPECT_EQ(r.count, 1);
      EXPECT_EQ(r.abscissa, 500.0);
      EXPECT_EQ(r.flags, 0x80000000u);
    }
    EXPECT_EQ(cap.Count("the missing ones are sent as 0"), c.shortLine ? 1 : 0) << c.line;
  }
  cap.Clear();
  ins->Line("DATA 500.00");
  EXPECT_EQ(cap.Count("the missing ones are sent as 0"), 0) << "logged once";
}

TEST_F(PavoltFlow, AbscissaFollowsPositionWavenumberAndKineticPointNumber) {
  ins->ChannelMask = 0x03;
  ins->Line("DATA 612.25,1,2");
  EXPECT_EQ(ins->Mono[0].Position, 612.25);
  // Here the second line's values follow the first line's two records, so d[3] is its second
  // channel.
  ins->Line("DATA x,1,2");  // no position: values still go, at the last position
  auto d = cap.TakeData();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[3].abscissa, 612.25);

  // In wavenumber display (DeviceType 1) the abscissa is 1e7 over the wavelength: 1e7/500 = 20000.
  // A position of 0 gives -1000 and is stored as 0.
  ins->DeviceType = 1;
  ins->ScanMono = 1;
  ins->Line("DATA 500.00,1,2");
  ins->Line("DATA 0,1,2");
  d = cap.TakeData();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].abscissa, 20000.0);
  EXPECT_EQ(d[2].abscissa, -1000.0);
  EXPECT_EQ(ins->Mono[1].Position, 0.0);

  ins->DeviceType = 0;
  ins->KinMode = true;
  ins->Kinetic = true;
  ins->Release();
  ASSERT_TRUE(ins->StartScan());
  // In kinetic operation the abscissa is the point number, starting at 1.
  for (int i = 0; i < 3; ++i) ins->Line("DATA 300.00,5,6");
  d = cap.TakeData();
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d[0].abscissa, 1.0);
  EXPECT_EQ(d[4].abscissa, 3.0);
  EXPECT_EQ(d[5].flags, 0u) << "kinetic operation sends flags 0";
  // Once the index passes PointCount, the counter goes back to 0.
  ins->PointCount = 2;
  ins->Line("DATA 300.00,5,6");
  EXPECT_EQ(ins->PointIndex, 0) << "the point counter wraps after PointCount";

  // In wavenumber display the point number is shown as a wavenumber too.
  ins->DeviceType = 1;
  // Point numbers are also shown as wavenumbers: 1e7/1 = 1e7 and 1e7/2 = 5e6.
  ASSERT_TRUE(ins->StartScan());
  cap.TakeData();
  for (int i = 0; i < 2; ++i) ins->Line("DATA 300.00,5,6");
  d = cap.TakeData();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].abscissa, 1e7);
  EXPECT_EQ(d[2].abscissa, 5e6);
}

TEST_F(PavoltFlow, PositionNotificationsAtMostEveryTwoSeconds) {
  // Notifications of -4 come at most every two seconds: the lines at 0 ms and 2500 ms notify, the
  // one at 1000 ms does not.
  ins->Line("DATA 500.00");
  FakeClock::Advance(1000);
  ins->Line("DATA 501.00");
  FakeClock::Advance(1500);
  ins->Line("DATA 502.00");
  EXPECT_EQ(cap.TakeNotes(), (std::vector<int32_t>{-4, -4}));
}

TEST_F(PavoltFlow, ProgressAndStatusText) {
  ins->SetRange(400, 700, 0.5);
  ins->Release();
  ASSERT_TRUE(ins->StartScan());
  // Before any DATA the progress is -1. After 150 of 600 points it reads 25.0%. A point count of 0
  // gives -1 again.
  EXPECT_EQ(ins->StatusText(), "Scan -1.0%");
  for (int i = 0; i < 150; ++i) ins->Line("DATA 450.00");
  EXPECT_EQ(ins->StatusText(), "Scan 25.0%");
  ins->PointCount = 0;
  EXPECT_EQ(ins->Progress(), -1.0f);
  ins->ScanActive = false;
  EXPECT_EQ(ins->StatusText(), "OK");
}

// ---- state requests and the STOP report

TEST_F(PavoltFlow, PostrunDuringAScanStopsAtOnceAndOnlyOnce) {
  ins->SetRange(400, 700, 0.5);
  ins->Release();
  // State 2 with a valid range starts the scan and notifies -2.
  ins->SetState(2);
  EXPECT_EQ(PollSent(), Lines{"SCAN 0,400.00,700.00,0.5000,100,N"});
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-2});
  ins->Line("SCAN");
  ins->RunFlag = true;
  // State 3 during a run writes STOP from the calling thread and clears RunFlag. The worker's
  // later pass must not write it again.
  ASSERT_TRUE(ins->SetState(3));
  EXPECT_EQ(ins->Sent(), Lines{"STOP"}) << "written at once by the host thread";
  EXPECT_TRUE(PollSent().empty()) << "no second STOP when the worker applies the request";
  EXPECT_FALSE(ins->RunFlag);
  EXPECT_EQ(ins->GetState(), 3);
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-3});
}

TEST_F(PavoltFlow, PauseAndContinueWriteDirectlyAndKeepTheState) {
  ins->SetState(2);
  ins->Poll();
  cap.TakeNotes();
  ins->Sent();
  // States 10 and 11 write PAUS and CONT directly. The state stays 2 and nothing is notified.
  for (auto [state, cmd] : {std::pair{10, "PAUS"}, std::pair{11, "CONT"}}) {
    ins->SetState(state);
    ins->Poll();
    EXPECT_EQ(ins->Sent(), Lines{cmd});
    EXPECT_EQ(ins->GetState(), 2);
    EXPECT_TRUE(cap.TakeNotes().empty());
  }
}

TEST_F(PavoltFlow, StartRequestsInKineticOperationAndAFailedStart) {
  ins->KinMode = true;
  ins->Kinetic = true;
  ins->Release();
  // In kinetic operation, state 1 followed by state 2 queues only one run.
  ins->SetState(1);
  ins->Poll();
  ins->SetState(2);
  ins->Poll();
  EXPECT_EQ(ins->QueueCount(), 1) << "PRERUN and START both start a run";
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-2});

  ins->KinMode = false;
  ins->Kinetic = false;
  ins->SetState(0);
  ins->Poll();
  cap.TakeNotes();
  // With an empty range the start fails and -666 comes before -2, yet the state still becomes 2.
  ins->SetRange(0, 0, 0);
  ins->SetState(2);
  ins->Poll();
  EXPECT_EQ(ins->GetState(), 2) << "the state changes as requested";
  EXPECT_EQ(cap.TakeNotes(), (std::vector<int32_t>{-666, -2}));
  EXPECT_EQ(ins->StatusText(), "Error: Empty scanning range");
}

TEST_F(PavoltFlow, RunZoneWritesAnswerTrueEvenWhenTheStartFails) {
  ins->SetRange(0, 700, 0.5);
  ins->Release();
  struct Case {
    int32_t group, kind;
  } cases[] = {{-1, 8}, {0, 8}, {9, 21}};
  // Run-zone writes of several groups and kinds all answer true even though the start fails. The
  // host sees the failure as -666, and nothing is sent.
  for (const Case& c : cases) {
    cap.Clear();
    EXPECT_TRUE(ins->SetZoneValue(2, 0, c.group, 0, c.kind, 2.0L)) << c.kind;
    EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-666}) << "the host sees the failure";
    EXPECT_FALSE(ins->ScanActive);
    EXPECT_EQ(ins->StatusText(), "Error: Empty scanning range");
  }
  EXPECT_TRUE(PollSent().empty());
}

TEST_F(PavoltFlow, StopReportEndsTheRunAndReturnsToStart) {
  ins->SetRange(400, 700, 0.5);
  ins->ScanMono = 1;
  ins->ReturnToStart = true;
  ins->Release();
  ins->ScanActive = true;
  // A STOP with fields sets that monochromator's position (-4) and ends the run (-3, state 3).
  // With ReturnToStart set, it queues a move back to the range start.
  ins->Line("STOP 1,0,612.5");
  EXPECT_EQ(ins->Mono[1].Position, 612.5);
  EXPECT_EQ(cap.TakeNotes(), (std::vector<int32_t>{-4, -3}));
  EXPECT_EQ(ins->GetState(), 3);
  EXPECT_FALSE(ins->ScanActive);
  EXPECT_EQ(PollSent(1), Lines{"SMGO 1,400.00"});

  // In wavenumber display the target is still the wavelength 400.
  ins->DeviceType = 1;
  // GOSM answers the return move so the next one can go out.
  ins->Line("GOSM 1");
  PollSent(1);
  ins->Line("STOP 1,0,612.5");
  EXPECT_EQ(PollSent(1), Lines{"SMGO 1,400.00"});
}

TEST_F(PavoltFlow, ReturnToStartIsSkippedWhereThereIsNoStart) {
  struct Case {
    const char* name;
    double start;
    bool kinetic;
  } cases[] = {{"kinetic series", 400, true}, {"below the limits", 50, false},
               {"unset start", 0, false}};
  for (const Case& c : cases) {
    // There is no return move in a kinetic series, when the start (50) lies below the default
    // lower limit of 100, or when the start is 0.
    ins->SetRange(c.start, 700, 0.5);
    ins->Kinetic = c.kinetic;
    ins->ReturnToStart = true;
    ins->Release();
    ins->Line("STOP 0,0,612.5");
    EXPECT_TRUE(PollSent().empty()) << c.name;
  }
}

TEST_F(PavoltFlow, StopReportWithoutFieldsOrWithAnUnknownMonochromator) {
  ins->ScanActive = true;
  ins->ModulatorOn = true;
  // A bare STOP ends the run and switches the modulator off without notifying or changing the
  // state. An unknown monochromator is logged, but the run still ends with -3.
  ins->Line("STOP");
  EXPECT_FALSE(ins->ScanActive);
  EXPECT_FALSE(ins->ModulatorOn);
  EXPECT_TRUE(cap.TakeNotes().empty());
  EXPECT_EQ(ins->GetState(), 0);
  ins->Line("STOP 4,0,612.5");
  EXPECT_EQ(cap.TakeNotes(), std::vector<int32_t>{-3}) << "the run still ends";
  EXPECT_EQ(cap.Count("Monochromator 4 does not exist"), 1);
}

TEST_F(PavoltFlow, AfterAScanEndsTheQueueWaitsForTheNextLineOrFiveSeconds) {
  // When a scan was the last command, its STOP report holds the queue until another line arrives
  // or more than 5000 ms pass. At 5001 ms the queue is released with a log line.
  for (bool silent : {false, true}) {
    ins->SetRange(400, 700, 0.5);
    ins->Release();
    ASSERT_TRUE(ins->StartScan());
    ASSERT_EQ(PollSent(1).size(), 1u);
    ins->Line("SCAN");
    ins->QueueCommand("HVRD", -1);
    ASSERT_EQ(PollSent(1), Lines{"HVRD"});
    ins->Line("RDHV 0.0");
    ins->SendCommand("SCAN 0,400.00,700.00,0.5000,100,N");  // the scan is the last command
    ins->Sent();
    ins->QueueCommand("SMGO 0,450.00", -1);
    ins->Line("STOP 0,0,700.00");
    EXPECT_TRUE(PollSent().empty()) << "held after the STOP report";
    FakeClock::Advance(5000);
    EXPECT_TRUE(PollSent(1).empty());
    if (silent) {
      FakeClock::Advance(1);
      EXPECT_EQ(PollSent(2), Lines{"SMGO 0,450.00"});
      EXPECT_EQ(cap.Count("No line after STOP, command queue released"), 1);
    } else {
      ins->Line("STOP");
      EXPECT_EQ(PollSent(1), Lines{"SMGO 0,450.00"});
    }
    // Answering the released move, and the read it brings, clears the queue for the next loop.
    ins->Line("GOSM 0");
    PollSent(1);
    ins->Line("X");
  }
}

TEST_F(PavoltFlow, ChannelFrequencySetsThePointTime) {
  // A frequency of 4 per second gives 250 ms per point; 0 is ignored. Channel info answers only
  // for channels 0 to 5 and refuses a null pointer.
  EXPECT_EQ(ins->PointTimeMs, 100) << "10 per second when opened";
  EXPECT_EQ(ins->SetChannelFrequency(3, 4.0f), 4.0f);
  EXPECT_EQ(ins->PointTimeMs, 250);
  ins->SetChannelFrequency(0, 0.0f);
  EXPECT_EQ(ins->PointTimeMs, 250);
  vt::TChannelInfo info{};
  EXPECT_TRUE(ins->GetChannelInfo(1, &info));
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(info.Max, 2.0f);
  EXPECT_TRUE(ins->GetChannelInfo(5, &info));
  EXPECT_EQ(info.Kind, 100);
  EXPECT_EQ(info.Min, -2.0f);
  EXPECT_EQ(info.Name, nullptr);
  EXPECT_FALSE(ins->GetChannelInfo(6, &info));
  EXPECT_FALSE(ins->GetChannelInfo(-1, &info));
  EXPECT_FALSE(ins->GetChannelInfo(0, nullptr));
}

}  // namespace
