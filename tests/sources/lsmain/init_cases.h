// The initialisation of the laser against scripted answers of the fake library, shared by the
// unit tests (stepped clock, both debug levels, pauses shown) and the end-to-end tests through
// the host kit. Every case starts from the fake's defaults: delays 120 and 140 read at opening,
// lamp power 0, a lit lamp, closed shutters (state 0) and running Q-switches (state 1).
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace lstest {

// One initialisation case: the fake's script, the calls the driver must make and its log lines.
// The unit test runs each case at debug levels 4 and 1 and expects a -4 notification and Ready 1
// only when ready is true.
struct InitCase {
  const char* what;
  // True runs the driver with OldLaserLogic, which reads each channel's Q-switch before its
  // shutter instead of after it.
  bool oldStyle;
  // Script for the fake, one line per call name, with "/n" to aim at channel n; its answers are
  // used in turn, and the last one serves every later call. As the case names show, 0 means done
  // for a command and any other number a failure, while a read answers "1:value" or fails with a
  // result such as "0". For example, "SetDelayQsw/0 1 7 0" fails the first delay twice and sets it
  // on the third try. An empty script keeps the fake's defaults.
  std::string script;
  // The calls of one initialisation ("Name args"), with "pause 100" where the driver pauses.
  std::vector<std::string> calls;
  // Its log lines with their levels, in order, up to READY or UNREADY.
  std::vector<std::pair<int, std::string>> lines;
  // The test compares calls after the turn's own "pause 500" and "GetAlarmState", so each list
  // begins with the initialisation's second alarm read. It keeps only lines whose level is at most
  // the debug level, so at level 1 only the level-1 failures and "Giving UP" remain.
  bool ready;
};

using Lines = std::vector<std::pair<int, std::string>>;
using Calls = std::vector<std::string>;

// Joins call lists in order. With the Lines overload below, braced pieces can mix named constants
// with inline lists, each converted to the element type of its overload.
inline Calls Cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Repeats part n times for retry loops; an n of 0 or less gives an empty result.
template <class T>
T Times(int n, const T& part) {
  T out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Pieces of a healthy initialisation.
inline const Calls kHead = {"GetAlarmState", "SetModeLamp 16", "SetModeQsw 0"};
// The alarm state prints as 0x and two upper-case hex digits, so an answer of 10 shows as 0x0A.
inline const Lines kHeadLines = {
    {4, "Alarm state=0x00 got"}, {4, "Lamp mode set OK"}, {4, "QSW mode set OK"}};
// The delays 120 and 140 are the fake's defaults read at opening and sent back to channels 0 and 1
// (channel last). The power state read that follows decides whether the lamp must be toggled.
inline const Calls kSettings = {"SetDelayQsw 120 0", "SetDelayQsw 140 1", "SetPowerLamp 0",
                                "GetPowerState"};
// Delay lines count the channels from 1 (QSW1 for channel 0), while the state lines of
// kNewStartLines count from 0.
inline const Lines kSettingsLines = {{4, "QSW1 delay set OK"},
                                     {4, "QSW2 delay set OK"},
                                     {4, "Lamp power set OK"},
                                     {4, "Get power state OK"}};
// Logged instead of a toggle when the power state shows the lamp lit, as in the fake's default.
inline const Lines kLampOn = {{4, "Report that lamp is ON"}};
// New style reads each channel's shutter, then its Q-switch; the default closed shutters (0) and
// running Q-switches (1) need no action, so nothing is sent.
inline const Calls kNewStart = {"GetShutterState 0", "GetQswState 0", "GetShutterState 1",
                                "GetQswState 1"};
inline const Lines kNewStartLines = {{4, "Using NEW-style laser initialisation logic"},
                                     {4, "Got SHUTTER0 state=0 OK"},
                                     {4, "Got QSW0 state=1 OK"},
                                     {4, "Got SHUTTER1 state=0 OK"},
                                     {4, "Got QSW1 state=1 OK"}};
// Success ends with these two level-4 lines and failure with UNREADY alone, so at level 1 neither
// appears.
inline const Lines kReady = {{4, "Recently got here"}, {4, "READY"}};
inline const Lines kUnready = {{4, "UNREADY"}};
// The record entry of the driver's 100 ms pause between tries.
inline const Calls kPause = {"pause 100"};

// Built once on first call and returned by reference. The test compares whole vectors, so the
// order of calls and lines in each case must match the driver exactly.
inline const std::vector<InitCase>& InitCases() {
  // Retry rules the cases pin down: a failed delay, lamp power, power state, shutter state or
  // Q-switch state is tried four times with a 100 ms pause after each failure, then "Giving UP"
  // and UNREADY. A failed lamp mode gets one try and no "Giving UP", while a failed alarm read or
  // Q-switch mode is logged and the initialisation goes on. A shutter change or Q-switch start
  // reported sent is checked at once without a pause; a failed one is checked after a pause. A
  // lamp toggle reported done is not read back.
  static const std::vector<InitCase> cases = {
      {"healthy laser, new style", false, "",
       Cat({kHead, kSettings, kNewStart}),
       Cat({kHeadLines, kSettingsLines, kLampOn, kNewStartLines, kReady}), true},
      {"healthy laser, old style: each Q-switch before its shutter", true, "",
       Cat({kHead, kSettings,
            {"GetQswState 0", "GetShutterState 0", "GetQswState 1", "GetShutterState 1"}}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using OLD-style laser initialisation logic"},
             {4, "Got QSW0 state=1 OK"},
             {4, "Got SHUTTER0 state=0 OK"},
             {4, "Got QSW1 state=1 OK"},
             {4, "Got SHUTTER1 state=0 OK"}},
            kReady}),
       true},
      {"alarm state printed as two upper-case hex digits", false, "GetAlarmState 1:10",
       Cat({kHead, kSettings, kNewStart}),
       Cat({{{4, "Alarm state=0x0A got"}, {4, "Lamp mode set OK"}, {4, "QSW mode set OK"}},
            kSettingsLines, kLampOn, kNewStartLines, kReady}),
       true},
      {"alarm state not read: the initialisation goes on", false, "GetAlarmState 0:99",
       Cat({kHead, kSettings, kNewStart}),
       Cat({{{4, "Alarm state NOT read"}, {4, "Lamp mode set OK"}, {4, "QSW mode set OK"}},
            kSettingsLines, kLampOn, kNewStartLines, kReady}),
       true},
      {"lamp mode not set: one try, no Giving UP", false, "SetModeLamp 1",
       {"GetAlarmState", "SetModeLamp 16"},
       Cat({{{4, "Alarm state=0x00 got"}, {1, "Lamp mode NOT set"}}, kUnready}), false},
      {"Q-switch mode not set: the initialisation goes on", false, "SetModeQsw 2",
       Cat({kHead, kSettings, kNewStart}),
       Cat({{{4, "Alarm state=0x00 got"}, {4, "Lamp mode set OK"}, {1, "QSW mode NOT set"}},
            kSettingsLines, kLampOn, kNewStartLines, kReady}),
       true},
      {"garbage above a byte result: 0x100 is 0 (done); a 32-bit result counts whole", false,
       "SetModeLamp 0x100\nGetShutterState/0 0x100:0",
       Cat({kHead, kSettings, kNewStart}),
       Cat({kHeadLines, kSettingsLines, kLampOn, kNewStartLines, kReady}), true},
      {"first delay set at the third try", false, "SetDelayQsw/0 1 7 0",
       Cat({kHead,
            {"SetDelayQsw 120 0", "pause 100", "SetDelayQsw 120 0", "pause 100",
             "SetDelayQsw 120 0", "SetDelayQsw 140 1", "SetPowerLamp 0", "GetPowerState"},
            kNewStart}),
       Cat({kHeadLines,
            {{1, "QSW1 delay NOT set"}, {1, "QSW1 delay NOT set"}, {4, "QSW1 delay set OK"},
             {4, "QSW2 delay set OK"}, {4, "Lamp power set OK"}, {4, "Get power state OK"}},
            kLampOn, kNewStartLines, kReady}),
       true},
      {"second delay never set: four tries, a pause after each, Giving UP", false,
       "SetDelayQsw/1 1",
       Cat({kHead, {"SetDelayQsw 120 0"}, Times(4, Calls{"SetDelayQsw 140 1", "pause 100"})}),
       Cat({kHeadLines, {{4, "QSW1 delay set OK"}}, Times(4, Lines{{1, "QSW2 delay NOT set"}}),
            {{1, "Giving UP"}}, kUnready}),
       false},
      {"lamp power set at the second try", false, "SetPowerLamp 9 0",
       Cat({kHead,
            {"SetDelayQsw 120 0", "SetDelayQsw 140 1", "SetPowerLamp 0", "pause 100",
             "SetPowerLamp 0", "GetPowerState"},
            kNewStart}),
       Cat({kHeadLines,
            {{4, "QSW1 delay set OK"}, {4, "QSW2 delay set OK"}, {1, "Lamp power NOT set"},
             {4, "Lamp power set OK"}, {4, "Get power state OK"}},
            kLampOn, kNewStartLines, kReady}),
       true},
      {"power state never read", false, "GetPowerState 0:64",
       Cat({kHead, {"SetDelayQsw 120 0", "SetDelayQsw 140 1", "SetPowerLamp 0"},
            Times(4, Calls{"GetPowerState", "pause 100"})}),
       Cat({kHeadLines,
            {{4, "QSW1 delay set OK"}, {4, "QSW2 delay set OK"}, {4, "Lamp power set OK"}},
            Times(4, Lines{{1, "Can NOT get power state"}}), {{1, "Giving UP"}}, kUnready}),
       false},
      {"lamp off: one toggle reported done is not read again", false, "GetPowerState 1:0",
       Cat({kHead, kSettings, {"StartStopLampEx"}, kNewStart}),
       Cat({kHeadLines, kSettingsLines,
            {{4, "Power state says - LAMP is OFF. Try to turn ON"}, {4, "Lamp change state OK"}},
            kNewStartLines, kReady}),
       true},
      {"lamp off, every other bit of the power state set", false, "GetPowerState 1:0xBF",
       Cat({kHead, kSettings, {"StartStopLampEx"}, kNewStart}),
       Cat({kHeadLines, kSettingsLines,
            {{4, "Power state says - LAMP is OFF. Try to turn ON"}, {4, "Lamp change state OK"}},
            kNewStartLines, kReady}),
       true},
      {"lamp off, toggle reports a failure, the power state shows it lit", false,
       "GetPowerState 1:0 1:0x40\nStartStopLampEx 0",
       Cat({kHead, kSettings, {"StartStopLampEx", "pause 100", "GetPowerState"}, kNewStart}),
       Cat({kHeadLines, kSettingsLines,
            {{4, "Power state says - LAMP is OFF. Try to turn ON"},
             {1, "Lamp change state FAIL"},
             {4, "Get power state OK"},
             {4, "Report that lamp is ON"}},
            kNewStartLines, kReady}),
       true},
      {"lamp stays off: four toggles, the state read again before each retry", false,
       "GetPowerState 1:0\nStartStopLampEx 0",
       Cat({kHead, kSettings, {"StartStopLampEx", "pause 100"},
            Times(3, Calls{"GetPowerState", "StartStopLampEx", "pause 100"})}),
       Cat({kHeadLines, kSettingsLines,
            {{4, "Power state says - LAMP is OFF. Try to turn ON"}, {1, "Lamp change state FAIL"}},
            Times(3, Lines{{4, "Get power state OK"},
                           {4, "Power state says - LAMP is OFF. Try to turn ON"},
                           {1, "Lamp change state FAIL"}}),
            {{1, "Giving UP"}}, kUnready}),
       false},
      {"lamp off, the state unreadable on a retry: a failed try", false,
       "GetPowerState 1:0 0 1:0x40\nStartStopLampEx 0",
       Cat({kHead, kSettings,
            {"StartStopLampEx", "pause 100", "GetPowerState", "pause 100", "GetPowerState"},
            kNewStart}),
       Cat({kHeadLines, kSettingsLines,
            {{4, "Power state says - LAMP is OFF. Try to turn ON"},
             {1, "Lamp change state FAIL"},
             {1, "Can NOT get power state"},
             {4, "Get power state OK"},
             {4, "Report that lamp is ON"}},
            kNewStartLines, kReady}),
       true},
      {"shutter open: a change sent is checked at once", false, "GetShutterState/0 1:200 1:0",
       Cat({kHead, kSettings,
            {"GetShutterState 0", "ChangeShutterState 0", "GetShutterState 0", "GetQswState 0",
             "GetShutterState 1", "GetQswState 1"}}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using NEW-style laser initialisation logic"},
             {4, "Got SHUTTER0 state=200 OK"},
             {4, "Change SHUTTER0 sent"},
             {4, "Got SHUTTER0 state=0 OK"},
             {4, "Got QSW0 state=1 OK"},
             {4, "Got SHUTTER1 state=0 OK"},
             {4, "Got QSW1 state=1 OK"}},
            kReady}),
       true},
      {"shutter change fails once", false, "GetShutterState/1 1:1 1:0\nChangeShutterState 3",
       Cat({kHead, kSettings,
            {"GetShutterState 0", "GetQswState 0", "GetShutterState 1", "ChangeShutterState 1",
             "pause 100", "GetShutterState 1", "GetQswState 1"}}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using NEW-style laser initialisation logic"},
             {4, "Got SHUTTER0 state=0 OK"},
             {4, "Got QSW0 state=1 OK"},
             {4, "Got SHUTTER1 state=1 OK"},
             {1, "Change SHUTTER1 FAILED"},
             {4, "Got SHUTTER1 state=0 OK"},
             {4, "Got QSW1 state=1 OK"}},
            kReady}),
       true},
      {"shutter state unreadable: the rest is not touched", false, "GetShutterState/0 0",
       Cat({kHead, kSettings, Times(4, Calls{"GetShutterState 0", "pause 100"})}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using NEW-style laser initialisation logic"}},
            Times(4, Lines{{1, "Can NOT change SHUTTER0 state"}}), {{1, "Giving UP"}},
            kUnready}),
       false},
      {"Q-switch 0 stays at 0: four starts sent, no pause, channel 1 untouched", false,
       "GetQswState/0 1:0",
       Cat({kHead, kSettings, {"GetShutterState 0"},
            Times(4, Calls{"GetQswState 0", "StartQSW 0"})}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using NEW-style laser initialisation logic"}, {4, "Got SHUTTER0 state=0 OK"}},
            Times(4, Lines{{4, "Got QSW0 state=0 OK"}, {4, "Start QSW0 sent"}}),
            {{1, "Giving UP"}}, kUnready}),
       false},
      {"Q-switch start fails once, old style", true, "GetQswState/1 1:0 1:1\nStartQSW 1",
       Cat({kHead, kSettings,
            {"GetQswState 0", "GetShutterState 0", "GetQswState 1", "StartQSW 1", "pause 100",
             "GetQswState 1", "GetShutterState 1"}}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using OLD-style laser initialisation logic"},
             {4, "Got QSW0 state=1 OK"},
             {4, "Got SHUTTER0 state=0 OK"},
             {4, "Got QSW1 state=0 OK"},
             {1, "Start QSW1 FAILED"},
             {4, "Got QSW1 state=1 OK"},
             {4, "Got SHUTTER1 state=0 OK"}},
            kReady}),
       true},
      {"Q-switch state unreadable (0x100 is 0 in a byte result)", false, "GetQswState/1 0x100:1",
       Cat({kHead, kSettings, {"GetShutterState 0", "GetQswState 0", "GetShutterState 1"},
            Times(4, Calls{"GetQswState 1", "pause 100"})}),
       Cat({kHeadLines, kSettingsLines, kLampOn,
            {{4, "Using NEW-style laser initialisation logic"},
             {4, "Got SHUTTER0 state=0 OK"},
             {4, "Got QSW0 state=1 OK"},
             {4, "Got SHUTTER1 state=0 OK"}},
            Times(4, Lines{{1, "Can NOT get QSW1 state"}}), {{1, "Giving UP"}}, kUnready}),
       false},
  };
  // Worked trace of "second delay never set": channel 0's delay is set, then SetDelayQsw 140 1
  // fails on all four tries, each followed by pause 100. The record is therefore kHead, one
  // SetDelayQsw 120 0 and four call-and-pause pairs. At level 1 the expected lines shrink to four
  // "QSW2 delay NOT set" lines and "Giving UP".
  return cases;
}

}  // namespace lstest
