// The step-motor drive's wire protocol on byte strings: the command texts and their numbers, the
// configuration upload in motor steps, and what each reply asks of the instrument.
#include "drivers/spectrometers/smdmain/smdproto.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "commalocale.h"

namespace {

using namespace vt::smdmain;

TEST(SmdCommands, TextsAndNumbers) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {ReadCommand(0), "SMRD 0"},
      {ReadCommand(-7), "SMRD -7"},
      {StatusCommand(0), "SMST 0"},
      {GoCommand(0, 500.0), "SMGO 0,500.00"},
      {GoCommand(0, 1234.5678), "SMGO 0,1234.57"},
      {GoCommand(0, 0.125), "SMGO 0,0.12"},  // a half to the even neighbour
      {GoCommand(0, 0.375), "SMGO 0,0.38"},
      {GoCommand(2, -3.0), "SMGO 2,-3.00"},
      {GoCommand(0, 1e12), "SMGO 0,1000000000000.00"},  // no thousands separator
      {RunCommand(-2.5), "SMRU 0,-2.5000"},
      {RunCommand(1.03125), "SMRU 0,1.0312"},
      {RunCommand(0.12345678), "SMRU 0,0.1235"},
      {CalibrateCommand(), "SMCL 0"},
      {WriteRegisterCommand(7, 3.5), "SMWR 0,7,3.50"},
      {WriteRegisterCommand(-1, -0.005), "SMWR 0,-1,-0.01"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The first three values go out as they are. The next five are multiplied by the last value and
// rounded half to even: 100·500 gives 50000, 5·0.5 = 2.5 gives 2, and −7·0.5 = −3.5 gives −4. A
// product that is NaN, infinite or at least 2^63 in size refuses the whole command, for example
// 1e16·10000 = 1e20 or 0·inf.
TEST(SmdCommands, ConfigurationInMotorSteps) {
  struct Case {
    const char* what;
    TDriveConfig config;
    const char* want;  // nullptr: refused
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"the opening presets", {1, 2, 3, 100, 10000, 0, 0, 0, 500}, "SMCF 0,Y,1,2,3,50000,5000000,0,0,0"},
      {"halves to even", {0, 0, 0, 5, 7, 0.5, -5, -7, 0.5}, "SMCF 0,Y,0,0,0,2,4,0,-2,-4"},
      {"beyond 32 bits", {9, 8, 7, 100, 10000, 4.5, 6.25, 7.75, 1e6},
       "SMCF 0,Y,9,8,7,100000000,10000000000,4500000,6250000,7750000"},
      {"a negative scale", {0, 0, 0, 100, 10000, 1, 2, 3, -2}, "SMCF 0,Y,0,0,0,-200,-20000,-2,-4,-6"},
      {"a zero scale", {0, 0, 0, 100, 10000, 1, 2, 3, 0}, "SMCF 0,Y,0,0,0,0,0,0,0,0"},
      {"settings as they are", {-1, 2147483647, -2147483647 - 1, 1, 1, 1, 1, 1, 1},
       "SMCF 0,Y,-1,2147483647,-2147483648,1,1,1,1,1"},
      {"near the 64-bit end", {0, 0, 0, 9.2e18, 0, 0, 0, -9.2e18, 1},
       "SMCF 0,Y,0,0,0,9200000000000000000,0,0,0,-9200000000000000000"},
      {"beyond 64 bits", {0, 0, 0, 100, 1e16, 0, 0, 0, 10000}, nullptr},
      {"beyond 64 bits, negative", {0, 0, 0, 100, 10000, 0, 0, -1e15, 1e5}, nullptr},
      {"exactly 2^63", {0, 0, 0, 9223372036854775808.0, 0, 0, 0, 0, 1}, nullptr},
      {"a NaN value", {0, 0, 0, 100, 10000, nan, 0, 0, 500}, nullptr},
      {"a NaN scale", {0, 0, 0, 100, 10000, 0, 0, 0, nan}, nullptr},
      {"an infinite scale", {0, 0, 0, 100, 10000, 0, 0, 0, inf}, nullptr},
      {"zero times infinity", {0, 0, 0, inf, 0, 0, 0, 0, 0}, nullptr},
  };
  for (const auto& c : cases) {
    // "untouched" shows that a refused configuration writes nothing to out.
    std::string out = "untouched";
    EXPECT_EQ(ConfigCommand(c.config, out), c.want != nullptr) << c.what;
    EXPECT_EQ(out, c.want ? c.want : "untouched") << c.what;
  }
}

// The locale is put back before any expectation runs, so a failing check cannot leave the comma
// locale in force. Here 200.25·2 = 400.5 rounds to the even 400.
TEST(SmdCommands, NumbersUseAPointUnderAnyLocale) {
  const std::string saved = smdtest::UseCommaLocale();
  if (saved.empty()) GTEST_SKIP() << "no decimal-comma locale here (localedef failed)";
  EXPECT_TRUE(smdtest::CommaInForce());
  const std::string go = GoCommand(0, 512.25);
  std::string cfg;
  const bool built = ConfigCommand({1, 2, 3, 100.5, 200.25, 0, 0, 0, 2}, cfg);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(go, "SMGO 0,512.25");
  EXPECT_TRUE(built);
  EXPECT_EQ(cfg, "SMCF 0,Y,1,2,3,201,400,0,0,0");
}

// A reply that fails to split counts as a failure here, and its action is still returned.
TReplyAction Interpret(const std::string& line) {
  TReply r;
  EXPECT_TRUE(SplitReply(line, r)) << line;
  return InterpretReply(r);
}

// A compact picture of what a reply asks.
std::string Picture(const TReplyAction& a) {
  // Every field that is set adds "name=value " in a fixed order, so an empty picture means the
  // reply asks nothing of the instrument.
  std::string s;
  // The trailing zeros that std::to_string adds are stripped: "512.250000" becomes "512.25" and
  // "600.000000" becomes "600".
  auto num = [](double v) {
    std::string t = std::to_string(v);
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    return t;
  };
  auto real = [&](const char* name, const std::optional<double>& v) {
    if (v) s += std::string(name) + "=" + num(*v) + " ";
  };
  auto whole = [&](const char* name, const std::optional<int32_t>& v) {
    if (v) s += std::string(name) + "=" + std::to_string(*v) + " ";
  };
  if (a.Abort) s += "abort ";
  if (a.Identity) s += "identity=" + *a.Identity + " ";
  whole("reg", a.RegIndex);
  real("wl", a.Wavelength);
  if (a.MotorEnabled) s += std::string("enabled=") + (*a.MotorEnabled ? "Y" : "N") + " ";
  whole("p13", a.Param2013);
  whole("p14", a.Param2014);
  whole("p15", a.Param2015);
  real("min", a.MinWavelength);
  real("max", a.MaxWavelength);
  real("p16", a.Param2016);
  real("p06", a.Param2006);
  real("p07", a.Param2007);
  whole("ack", a.AckMotor);
  if (a.ReadBack) s += "readback ";
  if (a.ThrottledNotify) s += "-1/s ";
  if (a.ValuesNotify) s += "-1 ";
  return s;
}

// Bad whole-number fields read as 0 ("abc" for reg, "x" for the ack), and "$" marks hexadecimal,
// so "$10" gives 16. Bad real-number fields are left unset instead. An RDSM reply with three
// fields stores nothing but still counts as a read-back. STSM enables the motor only for an
// uppercase Y and ignores fields beyond the tenth.
TEST(SmdReplies, WhatEachReplyAsks) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      // identity
      {"RDII Monochromator drive,SN1", "identity=Monochromator drive "},
      {"RDII", ""},
      {"XXII \xFF\xFEMonochromator", "identity=\xFF\xFEMonochromator "},  // repaired for the host
      // wavelength register: -1 at most once per second, also when no number was read
      {"RDWL 0,512.25", "wl=512.25 -1/s "},
      {"RDWL 0,5x", "-1/s "},
      {"RDWL 0,5,00", "wl=5 -1/s "},  // a decimal comma splits the number
      {"RDWL 0", "-1/s "},
      {"RDWL", ""},
      {"WRWL 0,7,600", "reg=7 wl=600 -1/s "},
      {"WRWL 0,abc,bad", "reg=0 -1/s "},
      {"WRWL 0,7", "-1/s "},
      {"GOWL 0,7", ""},
      // read-back and calibration replies
      {"RDSM 0,Y,3,512.5,110,9000,6.5,7.5", "reg=3 wl=512.5 min=110 max=9000 p06=6.5 p07=7.5 readback "},
      {"CLSM 2,N,0,253.65", "reg=0 wl=253.65 readback "},
      {"RDSM 0,Y,$10,x,1e3,-5,,7", "reg=16 min=1000 max=-5 p07=7 readback "},
      {"RDSM 0,Y,3", "readback "},  // three fields: nothing stored, still a read-back
      {"RDSM 0", "readback "},
      {"RDSM", ""},
      // acknowledgements name the motor to read back
      {"GOSM 0", "ack=0 "},
      {"RUSM 3", "ack=3 "},
      {"WRSM x,1", "ack=0 "},
      {"WRSM $1F", "ack=31 "},
      {"GOSM", ""},
      {"CFSM 0", ""},
      // status
      {"STSM 0,Y,1,2,3,100,10000,4.5,6.25,7.75",
       "enabled=Y p13=1 p14=2 p15=3 min=100 max=10000 p16=4.5 p06=6.25 p07=7.75 -1 "},
      {"STSM 0,y,1", "enabled=N p13=1 -1 "},  // case-sensitive
      {"STSM 0,Y,x,1.5,0x10,abc,1,2,3,4", "enabled=Y p13=0 p14=0 p15=16 max=1 p16=2 p06=3 p07=4 -1 "},
      {"STSM 0,Y,1,2,3,100,10000,4.5,6.25,7.75,99", "enabled=Y p13=1 p14=2 p15=3 min=100 max=10000 p16=4.5 p06=6.25 p07=7.75 -1 "},
      {"STSM 0", "-1 "},
      {"STSM", ""},
      // aborts store nothing; their unit sees operation "AB"
      {"ABSM 0,1", "abort "},
      {"ABSM", "abort "},
      {"ABWL 0,1", "abort "},
      {"ABII Monochromator", "abort identity=Monochromator "},
      // case matters, other units and operations do nothing
      {"rdsm 0,Y,1,2", ""},
      {"XYSM 0,1,2,3", ""},
      {"RDAM 0,500", ""},
  };
  // The whole picture is compared, so a stray extra request also fails the case.
  for (const auto& c : cases) EXPECT_EQ(Picture(Interpret(c.line)), c.want) << c.line;
}

// A text shorter than four bytes cannot hold an operation and a unit, so the split refuses it;
// "RDS" is the longest such line tried here.
TEST(SmdReplies, ShortLinesAreNoReplies) {
  for (const char* line : {"", "R", "RDS", "\xFF\xFE\xFD"}) {
    TReply r;
    EXPECT_FALSE(SplitReply(line, r)) << line;
  }
}

}  // namespace
