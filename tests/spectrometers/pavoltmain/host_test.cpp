// libpavolt end to end through the host kit against the simulated controller on TCP: detection
// and start-up queries, the zone table with the commands each write queues (also in wavenumber
// display), ramps, a wavelength scan and a kinetic series from the state requests to their end,
// and the failure paths (aborts, "BAD COM", garbage, over-long lines, a lost connection).
#include <algorithm>
#include <cmath>
#include <limits>

#include "host_fixture.h"

namespace pavolt_host {
namespace {

// Quiet NaN and infinity in long double, the type zone values are read back in; the zone table
// writes them to show that non-finite input is refused and the stored value kept.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// ---------------------------------------------------------------------------------------------
// One instrument on TCP: detection, zones, ramps, failures.

class PavoltTcp : public OneDeviceSuite<1> {
 protected:
  // The device is opened once for the whole suite, so each test starts from the zone values, queue
  // and simulator history that earlier tests left; the SMCL counts below depend on that.
  static void SetUpTestSuite() { SetUpDevice(ScanSim::Link::Tcp); }
};

TEST_F(PavoltTcp, DetectsTheControllerAndRunsTheStartupQueriesInOrder) {
  // Only the first seven commands are the start-up sequence: identity, then read and status of
  // monochromator 1 and then 0, then high voltage and lamp; later commands are not checked.
  Lines cmds = dev.sim->CommandTexts();
  ASSERT_GE(cmds.size(), 7u);
  EXPECT_EQ(Lines(cmds.begin(), cmds.begin() + 7),
            (Lines{"IIRD", "SMRD 1", "SMST 1", "SMRD 0", "SMST 0", "HVRD", "LSRD"}));
  EXPECT_EQ(Text(dev, kDetector, kMain), "Scanner-2");
  EXPECT_EQ(CountLog(dev, "Found at " + dev.sim->CommName()), 1);
  // The position arrives with the RDSM reply on the connection, so it is waited for rather than
  // read once; monochromator 0 is then read directly at 500.
  EXPECT_TRUE(WaitValue(dev, Mono(1), Group(0), 3, 600.0L)) << "RDSM 1 read back";
  EXPECT_EQ(Get(dev, Mono(0), Group(0), 3), 500.0L);
  // Kind 1010 has one bit per unit: two counters, two ADCs and two synchronous detectors set six
  // low bits, 63; the counter-only identity in the wavenumber suite gives 3.
  EXPECT_EQ(Get(dev, kDetector, kSettings, 1010), 63.0L) << "two of each unit kind";
  // State 0 after start-up; the scan and kinetic suites expect 3 once a run has ended.
  EXPECT_EQ(plugin->drvGetState(dev.h), 0);
  EXPECT_EQ(Text(dev, kStatus, Group(0)), "OK");
}

// The cases run in table order and depend on it: a repeated value ('lamp on again', 'high voltage
// unchanged') queues nothing because the earlier case already stored it, and refused writes read
// back what an earlier case left, such as 700 for the end or 400 for the start.
TEST_F(PavoltTcp, ZoneWritesAnswerAndQueueTheirCommands) {
  // Non-finite values are refused: NaN as a start or a move target, and infinity as a
  // monochromator maximum, which keeps reading 10000.
  const long double nan = kNaN, inf = kInf;
  // Built from the settings the table writes before its run cases: start 400, end 700, step 0.5
  // with four decimals, point time 100. Both run cases expect it after "SDCF 3.00", the detector
  // constant 2.6 rounded to 3.
  const std::string scan = "SCAN 0,400.00,700.00,0.5000,100,N";
  // Each case gives zone, parameter, kind and value written, the answer (-1 taken, 0 refused), the
  // exact commands queued, and optionally a value read back. Worked values: group 10 keeps the low
  // byte, so 300 - 256 = 44 and -1 becomes 255; a run of 5 from the calibrated 100 takes
  // monochromator 0 to 105; a move to the current 600 queues nothing.
  RunCases(dev, {
      // light source
      {"lamp value beyond 50 is only stored", kLamp, Group(4), 2, 60, -1, {}, kNoRead, 2, 60},
      {"lamp value", kLamp, Group(4), 2, 12.5, -1, {"LSWR 12.5"}, kNoRead, 2, 12.5},
      {"lamp on", kLamp, Group(4), 8, 1, -1, {"LSCF Y"}, kNoRead, 8, 1},
      {"lamp on again", kLamp, Group(4), 8, 1, -1, {}},
      {"lamp off", kLamp, Group(4), 8, 0, -1, {"LSCF N"}, kNoRead, 8, 0},
      {"lamp reading is read-only", kLamp, Group(4), 3, 5, 0, {}},
      {"lamp item 1", kLamp, Group(4, 1), 2, 5, 0, {}},
      // scan settings
      {"start below the limit", kDetector, kSettings, 2, 50, 0, {}},
      {"start", kDetector, kSettings, 2, 400, -1, {}, kNoRead, 2, 400},
      {"end", kDetector, kSettings, 15, 700, -1, {}, kNoRead, 15, 700},
      {"end above the limit", kDetector, kSettings, 15, 10001, 0, {}, kNoRead, 15, 700},
      {"zero step", kDetector, kSettings, 4, 0, 0, {}},
      {"step", kDetector, kSettings, 4, 0.5, -1, {}, kNoRead, 4, 0.5},
      {"point time", kDetector, kSettings, 1001, 100, -1, {}, kNoRead, 1001, 100},
      {"settings item 1", kDetector, Group(9, 1), 2, 450, 0, {}},
      {"high voltage above 2000", kDetector, kSettings, 1009, 2000.5, -1, {}},
      {"high voltage", kDetector, kSettings, 1009, 1500, -1, {"HVWR 1500.0"}, kNoRead, 1009, 1500},
      {"high voltage unchanged", kDetector, kSettings, 1009, 1500, -1, {}},
      {"high voltage on", kDetector, kSettings, 1008, 1, -1, {"HVCF Y"}, kNoRead, 1008, 1},
      {"high voltage on again", kDetector, kSettings, 1008, 2, -1, {}},
      {"scan monochromator 0.5", kDetector, kSettings, 3022, 0.5, 0, {}},
      {"scan monochromator 1", kDetector, kSettings, 3022, 1, -1, {}, kNoRead, 3022, 1},
      {"scan monochromator 0", kDetector, kSettings, 3022, 0, -1, {}, kNoRead, 3022, 0},
      {"stored 3008 rounds", kDetector, kSettings, 3008, 7.5, -1, {}, kNoRead, 3008, 8},
      {"kinetic flag", kDetector, kSettings, 3015, 0, -1, {}, kNoRead, 3015, 0},
      {"return to start", kDetector, kSettings, 3016, 0, -1, {}, kNoRead, 3016, 0},
      {"position is read-only", kDetector, kSettings, 3, 400, 0, {}},
      {"not a number", kDetector, kSettings, 2, nan, 0, {}, kNoRead, 2, 400},
      // groups 10 and 11
      {"low byte", kDetector, Group(10, 5), 1000, 300, -1, {}, kNoRead, 1000, 44},
      {"low byte of -1", kDetector, Group(10, 5), 1000, -1, -1, {}, kNoRead, 1000, 255},
      {"point time in group 10", kDetector, Group(10), 1001, 100, -1, {}, kNoRead, 1001, 100},
      {"stored 1002", kDetector, Group(10, 2), 1002, 12, -1, {}, kNoRead, 1002, 12},
      {"beyond 32 bits", kDetector, Group(10), 1002, 1e12, 0, {}, kNoRead, 1002, 12},
      {"modulator set-up", kDetector, Group(11), 1006, 5, -1, {}, kNoRead, 1006, 5},
      {"detector constant rounds", kDetector, Group(11, 7), 1007, 2.6, -1, {}, kNoRead, 1007, 3},
      {"scan flag", kDetector, Group(11), 1015, 0, -1, {}, kNoRead, 1015, 0},
      // runs and actions
      {"run state 10 takes 0 to 2", kDetector, kMain, 10, 2, -1, {}},
      {"run state 10 refuses 3", kDetector, kMain, 10, 3, 0, {}},
      {"start by run state", kDetector, Group(0), 8, 2, -1, {"SDCF 3.00", scan}, kMain, 8, 2},
      {"run state again clears without STOP", kDetector, kMain, 8, 2, -1, {}, kMain, 8, 1},
      {"run flag off stops", kDetector, kSettings, 21, 0, -1, {"STOP"}, kNoRead, 21, 0},
      {"run flag on starts", kDetector, kSettings, 21, 1, -1, {"SDCF 3.00", scan}, kNoRead, 21, 1},
      {"stop action", kDetector, Group(255, 0), 2, 1, -1, {"STOP"}, kMain, 8, 1},
      {"reference action of the detector", kDetector, Group(255, 2), 2, 1, 0, {}},
      {"actions take kind 2 only", kDetector, Group(255, 0), 3, 1, 0, {}},
      {"reset action", kDetector, Group(255, 1), 2, 1, -1, {"STOP", "IIRD"}},
      // monochromators
      {"move to where it is", Mono(1), Group(0), 2, 600, -1, {}},
      {"move", Mono(1), Group(0), 2, 620, -1, {"SMGO 1,620.00", "SMRD 1"}, kNoRead, 3, 620},
      {"calibrate", Mono(0), Group(0), 20, 1, -1, {"SMCL 0"}, kNoRead, 3, 100},
      {"calibrate needs 1", Mono(0), Group(0), 20, 2, 0, {}},
      {"register index", Mono(0), Group(0), 2003, 3, -1, {}, kNoRead, 2003, 3},
      {"register value", Mono(0), Group(0), 2011, 1.5, -1, {}, kNoRead, 2011, 1.5},
      {"register write", Mono(0), Group(0), 24, 1, -1, {"SMWR 0,3,1.50", "SMRD 0"}},
      {"register write needs 1", Mono(0), Group(0), 24, 0, 0, {}},
      {"configuration", Mono(0), Group(0), 2900, 1, -1,
       {"SMCF 0,Y,500,0,0,0,100.00,10000.00,0.00,0.00,0.00,3"}},
      {"run", Mono(0), Group(0), 10, 5, -1, {"SMRU 0,5.00", "SMRD 0"}, kNoRead, 3, 105},
      {"stop by kind 21", Mono(0), Group(0), 21, 0, -1, {"STOP"}},
      {"kind 21 other than 0", Mono(0), Group(0), 21, 1, -1, {}},
      {"minimum", Mono(1), Group(0), 0, 150, -1, {}, kNoRead, 0, 150},
      {"infinite maximum", Mono(1), Group(0), 1, inf, 0, {}, kNoRead, 1, 10000},
      {"table element", Mono(1), Group(1, 0), 2, 5, -1, {}},
      {"table kind 2010", Mono(1), Group(1, 0), 2010, 5, -1, {}},
      {"table kind 3", Mono(1), Group(1, 0), 3, 5, 0, {}},
      {"reference action", Mono(1), Group(255, 3), 2, 1, -1, {"SMCL 1"}},
      {"properties action", Mono(1), Group(255, 0), 2, 1, -1, {}},
      {"action item 4", Mono(1), Group(255, 4), 2, 1, 0, {}},
      {"monochromator 2", Mono(2), Group(0), 2, 500, 0, {}},
      {"move to no wavelength", Mono(0), Group(0), 2, nan, 0, {}},
      {"status zone", kStatus, Group(0), 2, 1, 0, {}},
  });
  // Counts cover the whole table: one ESC, from the reset action that also queued STOP and IIRD,
  // and one configuration log line.
  EXPECT_EQ(dev.sim->Escapes(), 1) << "the reset wrote ESC";
  EXPECT_EQ(CountLog(dev, "Sending device configuration"), 1);

  // Reads given none expect no value, for example group 12, monochromator 2 and lamp item 1.
  const long double none = -1000.0L;
  // The state after the table: limits 100 and 10000, the unit mask 63, monochromator 1 at the 620
  // it moved to, and the action rows' kinds 2 and 3.
  CheckReads(dev, {
      {kDetector, kMain, 10, 0},           {kDetector, Group(0, 3), 1, 100},
      {kDetector, Group(0), 8, none},      {kDetector, kSettings, 0, 100},
      {kDetector, kSettings, 1, 10000},    {kDetector, kSettings, 6, 1},
      {kDetector, kSettings, 10, 0},       {kDetector, kSettings, 1004, 0},
      {kDetector, kSettings, 1013, 63},    {kDetector, Group(9, 1), 2, none},
      {kDetector, Group(255, 0), 2, 0},    {kDetector, Group(255, 1), 2, 1},
      {kDetector, Group(255, 2), 2, 1},    {kDetector, Group(255, 0), 3, 1},
      {kDetector, Group(255, 1), 3, 2},    {kDetector, Group(255, 2), 3, none},
      {kDetector, Group(12), 2, none},     {ZoneId(2, 1), kSettings, 2, none},
      {Mono(1), Group(0), 2, 620},         {Mono(0), Group(0, 9), 10, 1},
      {Mono(0), Group(0), 20, 1},          {Mono(0), Group(0), 24, 1},
      {Mono(0), Group(0), 2900, 1},        {Mono(0), Group(0), 2004, 0},
      {Mono(0), Group(0), 2008, 0},        {Mono(0), Group(0), 1013, 0},
      {Mono(0), Group(0), 2017, 500},      {Mono(1), Group(1, 0), 2, none},
      {Mono(0), Group(255, 2), 3, 3},      {Mono(0), Group(255, 3), 2, 4},
      {Mono(0), Group(255, 4), 2, none},   {Mono(2), Group(0), 3, none},
      {kStatus, Group(0), 0, none},        {kLamp, Group(4), 0, 0},
      {kLamp, Group(4), 1, 50},            {kLamp, Group(4, 1), 0, none},
  });

  // Probes the host's check callbacks, which answer -1 for allowed and 0 for not; a position (kind
  // 3) is readable but not writable, matching the refused writes above.
  struct Check {
    int32_t zone, param, kind;
    bool write;
    int32_t answer;
  } checks[] = {
      {kDetector, Group(9, 5), 77, false, -1}, {kDetector, kSettings, 3, true, 0},
      {kDetector, kSettings, 5, true, -1},     {ZoneId(4, 0), 0, 0, false, -1},
      {Mono(0), Group(0), 99, false, 0},       {Mono(0), Group(0), 2, true, -1},
      {kDetector, Group(0), 8, true, 0},       {Mono(0), Group(0), 3, true, 0},
  };
  for (const Check& c : checks) {
    // Both callbacks share one signature, so the write flag only picks which one to call.
    auto f = c.write ? plugin->fcbCheckWriteZoneValue : plugin->fcbCheckReadZoneValue;
    EXPECT_EQ(f(dev.h, c.zone, c.param, c.kind), c.answer)
        << std::hex << c.zone << " " << c.param << std::dec << " kind " << c.kind;
  }
}

// Texts come back as UTF-8; '<false>' is expected where an item has no text: a seventh unit, a
// fourth detector action, a fifth monochromator action, a third monochromator and the lamp.
TEST_F(PavoltTcp, ZoneTextsAsUtf8) {
  struct Case {
    int32_t zone, param;
    std::string text;
  } cases[] = {
      {kDetector, kMain, "Scanner-2"},
      {kDetector, Group(6, 0), "Счётчик 1"},
      {kDetector, Group(6, 1), "Счётчик 2"},
      {kDetector, Group(6, 2), "АЦП 1"},
      {kDetector, Group(6, 3), "АЦП 2"},
      {kDetector, Group(6, 4), "СД 1"},
      {kDetector, Group(6, 5), "СД 2"},
      {kDetector, Group(6, 6), "<false>"},
      {kDetector, Group(255, 0), "Стоп"},
      {kDetector, Group(255, 1), "Сброс"},
      {kDetector, Group(255, 2), "Репер"},
      {kDetector, Group(255, 3), "<false>"},
      {Mono(0), kMain, "Scan MC #0"},
      {Mono(1), Group(-1, 7), "Scan MC #1"},
      {Mono(1), Group(255, 0), "Свойства"},
      {Mono(1), Group(255, 1), "Стоп"},
      {Mono(1), Group(255, 2), "Сброс"},
      {Mono(1), Group(255, 3), "Репер"},
      {Mono(1), Group(255, 4), "<false>"},
      {Mono(2), kMain, "<false>"},
      {kLamp, Group(4), "<false>"},
      {kStatus, Group(3, 3), "OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(dev, c.zone, c.param), c.text) << c.text;
  // Each Cyrillic letter is two UTF-8 bytes, so a capacity of 4 holds exactly the first two
  // letters.
  EXPECT_EQ(plugin->ZoneText(dev.h, kDetector, Group(6, 0), 4), "Сч") << "cut to the capacity";
}

TEST_F(PavoltTcp, RampsAndUpdateLocks) {
  // The size argument counts bytes: 8 fits one double, and 4 is refused as too small.
  auto setRamp = [](int32_t item, int32_t index, int32_t size, const double* v) {
    return plugin->drvSetProgRampEx(dev.h, kDetector, Group(9, item), index, size,
                                    const_cast<double*>(v));
  };
  auto getRamp = [](int32_t item, int32_t index, double& v) {
    // Size 8 offers room for one double, and v is preset to -1 so a refused read shows it
    // untouched.
    int32_t size = 8;
    v = -1;
    return plugin->drvGetProgRampEx(dev.h, kDetector, Group(9, item), index, &size, &v);
  };
  double v;
  // After opening, the ramp holds one value, 200, so index 1 does not exist yet.
  ASSERT_EQ(getRamp(0, 0, v), -1);
  EXPECT_EQ(v, 200.0) << "one ramp value of 200 after opening";
  EXPECT_EQ(getRamp(0, 1, v), 0);

  const double d300 = 300.0, d1001 = 1001.0;
  // Writing at index 1, one past the end, appends: the count in settings kind 6 goes from 1 to 2,
  // and item 1 reads the same value back.
  EXPECT_EQ(setRamp(0, 1, 8, &d300), -1);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 6), 2.0L);
  EXPECT_EQ(getRamp(1, 1, v), -1);
  EXPECT_EQ(v, 300.0);
  EXPECT_EQ(setRamp(0, 1, 4, &d300), 0) << "too small";
  EXPECT_EQ(setRamp(0, 2, 8, &d300), 0) << "index beyond the ramp";
  EXPECT_EQ(setRamp(0, 0, 8, &d1001), 0) << "value beyond 1000";
  EXPECT_EQ(setRamp(2, 0, 8, &d300), 0) << "item 2 takes nothing";
  // Index -1 with no buffer removes the last value, taking the count back to 1; other negative
  // indexes, down to INT32_MIN, are refused.
  EXPECT_EQ(setRamp(0, -1, 0, nullptr), -1);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 6), 1.0L);
  EXPECT_EQ(getRamp(0, 1, v), 0) << "the second value was cleared";
  EXPECT_EQ(setRamp(0, -3, 0, nullptr), 0);
  EXPECT_EQ(setRamp(0, std::numeric_limits<int32_t>::min(), 0, nullptr), 0);
  // Item 2 takes no writes but reads 10 at index 10 and nothing at 11.
  EXPECT_EQ(getRamp(2, 10, v), -1);
  EXPECT_EQ(v, 10.0);
  EXPECT_EQ(getRamp(2, 11, v), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(dev.h, kDetector, Group(9, 0), 0, nullptr, &v), 0);

  // Every update mode tried, repeats and the values 255 and 7 included, answers -1.
  for (int32_t mode : {1, 1, 0, 0, 0, 255, 7}) EXPECT_EQ(plugin->drvUpdate(dev.h, mode), -1);
  vt::TChannelInfo info{};
  // Channel 2 reports kind 100; channel 6 is past channels 0..5 and refused, as is a null record.
  EXPECT_EQ(plugin->drvGetChannelInfo(dev.h, 2, &info), -1);
  EXPECT_EQ(info.Kind, 100);
  EXPECT_EQ(plugin->drvGetChannelInfo(dev.h, 6, &info), 0);
  EXPECT_EQ(plugin->drvGetChannelInfo(dev.h, 2, nullptr), 0) << "no record to fill";
  EXPECT_EQ(plugin->drvGetChannelFrequency(dev.h, 0), 10.0f);
}

TEST_F(PavoltTcp, AbortOfTheHighVoltageClearsItAndTheQueueMovesOn) {
  // High voltage on, and its command (if it was off) out and answered.
  CommandsFor(dev, [] { EXPECT_EQ(Set(dev, kDetector, kSettings, 1008, 1), -1); });
  // The simulator answers the next HVWR with an abort; rec->Clear restarts the log and event
  // counts for this test only.
  dev.sim->AbortNext("HVWR");
  rec->Clear();
  Lines cmds = CommandsFor(dev, [] { EXPECT_EQ(Set(dev, kDetector, kSettings, 1009, 1800), -1); });
  // HVWR leaving at once shows the queue was idle when the write came.
  EXPECT_EQ(cmds, Lines{"HVWR 1800.0"}) << "the next command went out at once";
  // The abort's line releases the queue as it arrives; its handling ends with the notification.
  ASSERT_TRUE(WaitUntil([] { return CountEvents(dev, -666) >= 1; }, kReplyBoundMs));
  // Handling the abort zeroes both the high voltage value and its on flag, posts exactly one -666,
  // logs the refusal and shows it as the status text.
  EXPECT_EQ(Get(dev, kDetector, kSettings, 1009), 0.0L);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 1008), 0.0L);
  EXPECT_EQ(CountEvents(dev, -666), 1);
  EXPECT_EQ(CountLog(dev, "Operation failed: ABHV refused"), 1);
  EXPECT_EQ(Text(dev, kStatus, 0), "Error: ABHV refused");
  ASSERT_EQ(Set(dev, kDetector, Group(255, 0), 2, 1), -1);
  EXPECT_EQ(Text(dev, kStatus, 0), "OK") << "a stop clears the error";
}

// An aborted SMCL is not dropped: it stays outstanding and goes out again when its 5000 ms
// time-out passes.
TEST_F(PavoltTcp, AbortOfAMonochromatorCommandIsResentAtItsTimeout) {
  dev.sim->AbortNext("SMCL", "no reference");
  rec->Clear();
  ASSERT_EQ(Set(dev, Mono(0), Group(0), 20, 1), -1);
  ASSERT_TRUE(WaitLog(dev, "Operation failed: ABSM no reference", kReplyBoundMs));
  EXPECT_EQ(CountEvents(dev, -666), 1);
  EXPECT_EQ(Text(dev, kStatus, 0), "Error: ABSM no reference");
  // Occurrence 3 of SMCL 0 in the suite's history: the table's calibrate case, this test's write,
  // and the resend.
  ASSERT_TRUE(dev.sim->WaitCommand("SMCL 0", 5000 + kReplyBoundMs, 3))
      << "the refused command goes out again after 5000 ms";
  EXPECT_EQ(CountLog(dev, "Command: SMCL 0 timed out"), 1);
  EXPECT_EQ(CountLog(dev, "Resend"), 1);
  // An empty action queues nothing, which shows the queue is idle again.
  EXPECT_EQ(CommandsFor(dev, [] {}), Lines{}) << "the resent command was answered";
}

// The simulator stays silent for one SMCL; earlier SMCL 1 commands are counted first because the
// table already sent one.
TEST_F(PavoltTcp, UnansweredCommandGoesOutAgainAfterFiveSeconds) {
  dev.sim->Ignore("SMCL", 1);
  rec->Clear();
  const Lines sent = dev.sim->CommandTexts();
  const int before = static_cast<int>(std::count(sent.begin(), sent.end(), "SMCL 1"));
  ASSERT_EQ(Set(dev, Mono(1), Group(255, 3), 2, 1), -1);
  ASSERT_TRUE(dev.sim->WaitCommand("SMCL 1", kReplyBoundMs, before + 1));
  // The two waits bracket the time-out: no second SMCL 1 within 3000 ms, one within the next 2000
  // ms plus the reply bound, 5000 ms in all.
  EXPECT_FALSE(dev.sim->WaitCommand("SMCL 1", 3000, before + 2)) << "not before its time-out";
  ASSERT_TRUE(dev.sim->WaitCommand("SMCL 1", 2000 + kReplyBoundMs, before + 2));
  EXPECT_EQ(CountLog(dev, "Command: SMCL 1 timed out"), 1);
  EXPECT_EQ(CommandsFor(dev, [] {}), Lines{}) << "answered the second time";
}

TEST_F(PavoltTcp, BadCommandGarbageAndOverlongLinesAreSurvived) {
  rec->Clear();
  dev.sim->peer().SendLine("XX BAD COM");
  // A BAD COM reply is logged with its text, and the outstanding command only goes out again at
  // its 5000 ms time-out.
  ASSERT_TRUE(WaitLog(dev, "Bad command: XX BAD COM", kReplyBoundMs));
  ASSERT_TRUE(WaitLog(dev, "Resend", 5000 + kReplyBoundMs)) << "the outstanding command is resent";

  // Garbage, a bare CR LF to end it, then a 1500-byte line: the overflow is logged and the input
  // dropped up to its line end, so the RDHV line right after still sets kind 1009 to 77.
  dev.sim->peer().SendGarbage(400, 7);
  dev.sim->peer().Send("\r\n");
  dev.sim->peer().Send(std::string(1500, 'A') + "\r\nRDHV 77.0\r\n");
  ASSERT_TRUE(WaitLog(dev, "Response overflow", kReplyBoundMs));
  EXPECT_TRUE(WaitValue(dev, kDetector, kSettings, 1009, 77.0L)) << "the line after it counts";
  // A lamp write still queues its command, so the queue survived the bad input.
  EXPECT_EQ(CommandsFor(dev, [] { Set(dev, kLamp, Group(4), 2, 7.5); }), Lines{"LSWR 7.5"})
      << "commands still flow";
  EXPECT_EQ(plugin->drvGetState(dev.h) >= 0, true);
}

// ---------------------------------------------------------------------------------------------
// A wavelength scan from START to its end: data, progress, STOP report, return to start.

class PavoltScan : public OneDeviceSuite<2> {
 protected:
  // A separate suite with its own device, so the scan starts from its own settings and an empty
  // queue.
  static void SetUpTestSuite() { SetUpDevice(ScanSim::Link::Tcp); }
};

// Start 400, end 410 and step 1 give (410 - 400) / 1 + 1 = 11 points; on six channels that is 66
// records. Kind 3016 set to 1 asks for the return to the start.
TEST_F(PavoltScan, ScanDeliversEveryPointAndReturnsToTheStart) {
  ASSERT_EQ(Set(dev, kDetector, kSettings, 2, 400), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 15, 410), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 4, 1), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 1001, 40), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 3016, 1), -1);
  OpenChannels(dev);
  rec->Clear();

  // State requests 1 then 2 start the scan, the order the kinetic suite uses for PRERUN and START.
  ASSERT_EQ(plugin->drvSetState(dev.h, 1), -1);
  ASSERT_EQ(plugin->drvSetState(dev.h, 2), -1);
  // Progress shows while the points come in.
  std::vector<std::string> statuses;
  // Keeps each distinct status text until all 11 points are sent and the status is back to OK; its
  // result is not asserted, the record wait below catches a stall.
  WaitUntil(
      [&] {
        std::string s = Text(dev, kStatus, 0);
        if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
        return dev.sim->PointsSent() >= 11 && s == "OK";
      },
      20000);
  ASSERT_TRUE(rec->WaitData(66, kReplyBoundMs)) << "11 points on 6 channels";
  Lines cmds = dev.sim->CommandTexts();
  auto scan = std::find(cmds.begin(), cmds.end(), "SCAN 0,400.00,410.00,1.0000,40,N");
  ASSERT_NE(scan, cmds.end());
  // This device's detector constant is 0, so SDCF 0.00 goes out just before SCAN.
  EXPECT_EQ(*(scan - 1), "SDCF 0.00") << "synchronous detectors get their constant first";
  bool progress = false;
  for (auto& s : statuses) progress |= s.rfind("Scan ", 0) == 0 && s != "Scan -1.0%";
  EXPECT_TRUE(progress) << "progress appeared in the status text";

  auto data = rec->Data();
  ASSERT_EQ(data.size(), 66u);
  // Records come point by point, six per point in channel order: value (channel + 1) * 100 +
  // point, e.g. 303 for channel 2 at point 3, and the wavelength 400 + point as abscissa; scan
  // records carry flag 0x80000000, kinetic ones 0.
  for (size_t k = 0; k < data.size(); ++k) {
    const int point = static_cast<int>(k / 6), ch = static_cast<int>(k % 6);
    const auto& d = data[k];
    EXPECT_EQ(d.channel, ch);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(d.flags, 0x80000000u);
    ASSERT_EQ(d.values.size(), 2u);
    EXPECT_EQ(d.values[0], (ch + 1) * 100 + point) << "point " << point << " channel " << ch;
    EXPECT_EQ(d.values[1], 400.0 + point);
  }

  // The STOP report ends the scan; the queue waits for a line that does not come, releases
  // after 5000 ms, and the monochromator returns to the start.
  ASSERT_TRUE(dev.sim->WaitCommand("SMGO 0,400.00", 5000 + kReplyBoundMs));
  EXPECT_EQ(CountLog(dev, "STOP received"), 1);
  EXPECT_EQ(CountLog(dev, "No line after STOP, command queue released"), 1);
  EXPECT_TRUE(WaitValue(dev, Mono(0), Group(0), 3, 400.0L));
  EXPECT_EQ(plugin->drvGetState(dev.h), 3);

  // Notification order: -2 at the start, -4 for DATA positions, the STOP report as -4 then -3, a
  // further -4 for the return move's read-back, and no -666.
  std::vector<int32_t> ev = Events(dev);
  auto start = std::find(ev.begin(), ev.end(), -2);
  ASSERT_NE(start, ev.end());
  const int32_t pair[] = {-4, -3};
  auto stop = std::search(start, ev.end(), std::begin(pair), std::end(pair));
  ASSERT_NE(stop, ev.end()) << "the STOP report: position, then state";
  EXPECT_NE(std::find(stop + 2, ev.end(), -4), ev.end()) << "the return move's read-back";
  EXPECT_GE(std::count(start, stop, -4), 1) << "positions from DATA lines";
  EXPECT_EQ(std::count(ev.begin(), ev.end(), -666), 0);
  CloseChannels(dev);
}

// ---------------------------------------------------------------------------------------------
// Kinetic operation: PRERUN and START start the series, POSTRUN ends it; closing sends STOP.

class PavoltKinetic : public OneDeviceSuite<3> {
 protected:
  // Kinetic mode comes from the open settings, and this simulator sends RDLS 0.0 after STOP, so a
  // line does follow the STOP report here.
  static void SetUpTestSuite() {
    SetUpDevice(ScanSim::Link::Tcp, "KinMode=1\n",
                [](ScanSim& sim) { sim.SetLineAfterStop("RDLS 0.0"); });
  }
};

TEST_F(PavoltKinetic, SeriesCountsPointsAndKeepsTheHostsRange) {
  ASSERT_EQ(Set(dev, kDetector, kSettings, 2, 450), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 15, 460), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 4, 2), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 3016, 1), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 1001, 30), -1);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 3015), 1.0L) << "KinMode sets Kinetic";
  OpenChannels(dev);
  rec->Clear();

  // State 1 (PRERUN) sends KNST with the point time 30, and the acceptance is logged; state 2
  // (START) sends KNST a second time.
  ASSERT_EQ(plugin->drvSetState(dev.h, 1), -1);
  ASSERT_TRUE(dev.sim->WaitCommand("KNST 30,N", kReplyBoundMs));
  ASSERT_TRUE(WaitLog(dev, "Kinetic accepted", kReplyBoundMs));
  ASSERT_EQ(plugin->drvSetState(dev.h, 2), -1);
  ASSERT_TRUE(dev.sim->WaitCommand("KNST 30,N", kReplyBoundMs, 2)) << "START starts it again";
  ASSERT_TRUE(WaitUntil([] { return Text(dev, kStatus, 0) == "SIM"; }, kReplyBoundMs));
  // 48 records are eight lines of six channels.
  ASSERT_TRUE(rec->WaitData(6 * 8, 10000));
  // State 3 (POSTRUN) sends STOP, and the STOP report brings the state to 3.
  ASSERT_EQ(plugin->drvSetState(dev.h, 3), -1);
  ASSERT_TRUE(dev.sim->WaitCommand("STOP", kReplyBoundMs));
  ASSERT_TRUE(WaitLog(dev, "STOP received", kReplyBoundMs));
  ASSERT_TRUE(WaitUntil([] { return plugin->drvGetState(dev.h) == 3; }, kReplyBoundMs));
  CloseChannels(dev);

  // Each line: six records with one abscissa, the point number; values of one line belong
  // together; flags 0 in kinetic operation.
  auto data = rec->Data();
  ASSERT_GE(data.size(), 48u);
  double lastAbscissa = -1;
  // Values step by exactly 100 per channel within a line; abscissas rise by 1 or restart at 1,
  // which the second KNST from START allows.
  for (size_t k = 0; k + 6 <= data.size(); k += 6) {
    const double x = data[k].values[1];
    for (int ch = 0; ch < 6; ++ch) {
      const auto& d = data[k + static_cast<size_t>(ch)];
      EXPECT_EQ(d.channel, ch);
      EXPECT_EQ(d.flags, 0u);
      EXPECT_EQ(d.values[1], x);
      EXPECT_EQ(d.values[0] - data[k].values[0], ch * 100.0);
    }
    EXPECT_TRUE(x == lastAbscissa + 1 || x == 1) << "point numbers count up (from 1 after a start)";
    lastAbscissa = x;
  }

  // The host's range survives; no return to the start after a series.
  EXPECT_EQ(Get(dev, kDetector, kSettings, 2), 450.0L);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 15), 460.0L);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 4), 2.0L);
  // Kind 3016 was set to 1 above, yet no command in the whole history starts with SMGO.
  for (auto& c : dev.sim->CommandTexts()) EXPECT_EQ(c.rfind("SMGO", 0), std::string::npos) << c;
  std::vector<int32_t> ev = Events(dev);
  auto started = std::find(ev.begin(), ev.end(), -2);
  ASSERT_NE(started, ev.end());
  EXPECT_NE(std::find(started, ev.end(), -3), ev.end());

  // Closing in kinetic operation stops the device and switches the high voltage off.
  dev.sim->ClearCommands();
  // Clearing the recorded commands first lets the check demand STOP and HVCF N alone, in that
  // order.
  Close(dev);
  ASSERT_TRUE(dev.sim->WaitCommand("HVCF N", kReplyBoundMs));
  EXPECT_EQ(dev.sim->CommandTexts(), (Lines{"STOP", "HVCF N"}));
}

// ---------------------------------------------------------------------------------------------
// Wavenumber display (DeviceType 1).

class PavoltWavenumber : public OneDeviceSuite<4> {
 protected:
  // Wavenumber display through DeviceType=1, with an identity holding a 0xFF byte and counters
  // only.
  static void SetUpTestSuite() {
    SetUpDevice(ScanSim::Link::Tcp, "DeviceType=1\n",
                [](ScanSim& sim) { sim.SetIdentity("Scanner\xff-2", 1, 0, 0); });
  }
};

TEST_F(PavoltWavenumber, HostValuesAreWavenumbers) {
  // Host values are 1e7 / nm: monochromator 1 at 600 nm reads about 16666.67.
  ASSERT_TRUE(WaitUntil(
      [] { return std::fabs(static_cast<double>(Get(dev, Mono(1), Group(0), 3)) - 1e7 / 600) < 1e-6; },
      kReplyBoundMs));
  // Writes convert to nanometres: 20000 is 500 nm, 16000 is 625 nm, and 0 is refused. A step of
  // 100 at start 20000 becomes 500 - 1e7 / 20100 = 2.4876 nm, as the SCAN command shows; a
  // monochromator limit written as 200 reads back 200.
  RunCases(dev, {
      {"step before the start", kDetector, kSettings, 4, 100, 0, {}},
      {"start 500 nm", kDetector, kSettings, 2, 20000, -1, {}, kNoRead, 2, 20000},
      {"wavenumber 0", kDetector, kSettings, 2, 0, 0, {}, kNoRead, 2, 20000},
      {"end 625 nm", kDetector, kSettings, 15, 16000, -1, {}, kNoRead, 15, 16000},
      {"step of 100 wavenumbers at the start", kDetector, kSettings, 4, 100, -1, {}},
      {"start a scan", kDetector, Group(0), 8, 2, -1,
       {"SCAN 0,500.00,625.00,2.4876,100,N"}, kMain, 8, 2},
      {"stop it", kDetector, Group(255, 0), 2, 1, -1, {"STOP"}},
      {"move to 625 nm", Mono(1), Group(0), 2, 16000, -1, {"SMGO 1,625.00", "SMRD 1"},
       kNoRead, 3, 16000},
      {"move to wavenumber 0", Mono(1), Group(0), 2, 0, 0, {}},
      {"limits are wavelengths", Mono(1), Group(0), 0, 200, -1, {}, kNoRead, 0, 200},
  });
  // The step reads back as 1e7 divided by the nanometre step, about 1e7 / 2.48756 = 4.02e6, not
  // the 100 written.
  const long double step = 500.0L - 1e7L / 20100.0L;
  EXPECT_NEAR(static_cast<double>(Get(dev, kDetector, kSettings, 4)),
              static_cast<double>(1e7L / step), 1e-3);
  // Detector limits convert and swap ends: 100 nm gives 100000 and 10000 nm gives 1000.
  EXPECT_EQ(Get(dev, kDetector, kSettings, 0), 100000.0L) << "1e7 / 100: the limits invert";
  EXPECT_EQ(Get(dev, kDetector, kSettings, 1), 1000.0L);
  EXPECT_EQ(Get(dev, Mono(1), Group(0), 2), 16000.0L);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 1010), 3.0L) << "counters only";
  // The 0xFF byte is not valid UTF-8 and comes back as U+FFFD, bytes EF BF BD.
  EXPECT_EQ(Text(dev, kDetector, kMain), "Scanner\xEF\xBF\xBD-2") << "device bytes as valid UTF-8";
}

// A step of 0 is refused whatever the start: the conversion through the start wavelength must not
// turn it into a rounding residue (which 80-bit intermediate arithmetic makes of nearly every start).
TEST_F(PavoltWavenumber, StepZeroIsRefusedAtEveryStart) {
  // A known start and step first, so the step can be compared at the end.
  ASSERT_EQ(Set(dev, kDetector, kSettings, 2, 20000), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 4, 100), -1);
  const long double step = Get(dev, kDetector, kSettings, 4);
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    // Forty starts from 18000 in steps of 17.123456789, up to about 18667.8; each one is followed
    // by a write of step 0.
    const long double start = 18000.0L + i * 17.123456789L;
    ASSERT_EQ(Set(dev, kDetector, kSettings, 2, start), -1) << static_cast<double>(start);
    accepted += Set(dev, kDetector, kSettings, 4, 0) != 0;
  }
  EXPECT_EQ(accepted, 0) << "steps of 0 answered true";
  // Back at start 20000 the step reads as before, so no step of 0 was stored on the way.
  ASSERT_EQ(Set(dev, kDetector, kSettings, 2, 20000), -1);
  EXPECT_EQ(Get(dev, kDetector, kSettings, 4), step) << "the step stays as it was";
}

// ---------------------------------------------------------------------------------------------
// A device that is not the controller, and a connection lost in the middle of a scan.

class PavoltLost : public PavoltHost {
 protected:
  // Only the plugin is loaded; each test opens and closes its own device.
  static void SetUpTestSuite() { Load(); }
  static void TearDownTestSuite() { Unload(); }
};

// Another identity makes the open answer 0, logging the port as not found and the received data
// size once.
TEST_F(PavoltLost, AnotherDeviceIsNotAccepted) {
  Ins other;
  other.sim = std::make_unique<ScanSim>(ScanSim::Link::Tcp);
  other.sim->SetIdentity("Monochromator", 1, 0, 0);
  rec->Clear();
  EXPECT_EQ(Open(other, 5, "", 3), 0);
  EXPECT_EQ(CountLog(other, "Not found at " + other.sim->CommName()), 1);
  EXPECT_EQ(CountLog(other, "Received data size: "), 1);
}

// With IgnoreDetect=1 the open succeeds although the device is silent, and the zone text is the
// driver name SCNR until the identity arrives.
TEST_F(PavoltLost, SilentDeviceWithIgnoreDetectWaitsForItsFirstLine) {
  Ins dev;
  dev.sim = std::make_unique<ScanSim>(ScanSim::Link::Tcp);
  dev.sim->peer().SetSilent(true);
  ASSERT_NE(Open(dev, 8, "IgnoreDetect=1\n"), 0);
  EXPECT_EQ(Text(dev, kDetector, kMain), "SCNR") << "the driver name until the identity comes";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // For 500 ms only the identity query has gone out; everything else waits for a first line.
  EXPECT_EQ(dev.sim->peer().Lines(), Lines{"IIRD"}) << "nothing is sent before the first line";
  dev.sim->peer().SetSilent(false);
  // The identity line releases the hold, and LSRD, the last start-up query, follows.
  dev.sim->peer().SendLine("RDII Scanner-2,1.0,0,1,0,0");
  EXPECT_TRUE(dev.sim->WaitCommand("LSRD", kReplyBoundMs)) << "the start-up queries follow";
  EXPECT_EQ(Text(dev, kDetector, kMain), "Scanner-2");
  Close(dev);
}

// A scan from 400 to 500 at 20 ms per point is cut by a hang-up once three points, 18 records,
// have arrived.
TEST_F(PavoltLost, HangUpDuringAScanReportsTheLostConnection) {
  Ins dev;
  dev.sim = std::make_unique<ScanSim>(ScanSim::Link::Tcp);
  ASSERT_NE(Open(dev, 6), 0);
  // Seven commands are the start-up queries; the settings are written after them.
  ASSERT_TRUE(dev.sim->WaitCommandCount(7, kReplyBoundMs));
  ASSERT_EQ(Set(dev, kDetector, kSettings, 2, 400), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 15, 500), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 4, 1), -1);
  ASSERT_EQ(Set(dev, kDetector, kSettings, 1001, 20), -1);
  OpenChannels(dev);
  ASSERT_EQ(plugin->drvSetState(dev.h, 2), -1);
  ASSERT_TRUE(rec->WaitData(18, kReplyBoundMs));
  dev.sim->peer().HangUp();
  // -666 keeps coming after the hang-up, so at least two are awaited; the closed connection is
  // logged once and zones stay readable.
  ASSERT_TRUE(WaitUntil([&] { return CountEvents(dev, -666) >= 2; }, kReplyBoundMs))
      << "-666 every 500 ms once the connection is gone";
  EXPECT_EQ(CountLog(dev, "Connection closed from the peer"), 1);
  EXPECT_EQ(Text(dev, kStatus, 0).rfind("Scan ", 0), 0u) << "the host still reads its zones";
  CloseChannels(dev);
  // Closing after the lost connection has to return within 10 s.
  const int64_t t0 = host::NowMs();
  Close(dev);
  EXPECT_LT(host::NowMs() - t0, 10000) << "closing is bounded";
}

}  // namespace
}  // namespace pavolt_host
