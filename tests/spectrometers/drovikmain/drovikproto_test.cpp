// The step-motor monochromator's wire protocol on byte strings: the line assembler, reply
// splitting, strict numbers, what each reply asks of the instrument, the command texts, the
// grating model and the dispersion report lines.
#include "drivers/spectrometers/drovikmain/drovikproto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drivers/spectrometers/drovikmain/grating.h"

namespace {

using namespace vt::drovikmain;

// Feeds bytes; answers the completed lines, with "<overflow>" where the buffer was dropped.
std::vector<std::string> Feed(TLineAssembler& rx, const std::string& bytes) {
  std::vector<std::string> out;
  for (unsigned char b : bytes) {
    switch (rx.Feed(b)) {
      case TLineAssembler::lrLine: out.push_back(std::string(rx.Line())); break;
      case TLineAssembler::lrOverflow: out.push_back("<overflow>"); break;
      default: break;
    }
  }
  return out;
}

TEST(DrovikLines, AssemblerNeedsBothCrAndLf) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF", "RDAM 0,500.00\r\n", {"RDAM 0,500.00"}},
      {"LF CR", "RDAM 1\n\r", {"RDAM 1"}},
      {"a CR inside does not split", "RDAM 0,5\r00.00\n", {"RDAM 0,500.00"}},
      {"CR only", "RDAM 1\rRDAM 2\r", {}},
      {"CR LF on an empty buffer is ignored", "\r\n\r\nGOAM 0\r\n", {"GOAM 0"}},
      {"control bytes are dropped", "GO\x01" "AM\x1B 0\t\r\n", {"GOAM 0"}},
      {"two lines", "GOAM 0\r\nRDAM 0,1.5\r\n", {"GOAM 0", "RDAM 0,1.5"}},
      {"high bytes are kept", "RDII \xC3\xA9\xFF\r\n", {"RDII \xC3\xA9\xFF"}},
  };
  for (const auto& c : cases) {
    TLineAssembler rx;
    EXPECT_EQ(Feed(rx, c.bytes), c.lines) << c.what;
  }
}

TEST(DrovikLines, LongLines) {
  TLineAssembler rx;
  std::string fits(1023, 'x');
  EXPECT_EQ(Feed(rx, fits + "\r\n"), std::vector<std::string>{fits});

  // The 1024th byte drops the buffer; the rest of the long line then forms its own line.
  EXPECT_EQ(Feed(rx, std::string(1024, 'y')), std::vector<std::string>{"<overflow>"});
  EXPECT_EQ(rx.Length(), 0);
  EXPECT_EQ(Feed(rx, "zz\r\n"), std::vector<std::string>{"zz"});

  // An overflow also forgets a CR seen before it, so a lone LF later does not end a line.
  Feed(rx, "a\r" + std::string(1023, 'b'));
  EXPECT_EQ(Feed(rx, "c\n"), std::vector<std::string>{});
  EXPECT_EQ(Feed(rx, "\r"), std::vector<std::string>{"c"});
}

TEST(DrovikReplies, SplitIntoOperationUnitAndFields) {
  struct Case {
    std::string line;
    bool ok;
    const char* op;
    const char* unit;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"RDAM 0,500.00", true, "RD", "AM", {"0", "500.00"}},
      {"GOAM", true, "GO", "AM", {}},
      {"GOAM ", true, "GO", "AM", {}},
      {"STAM 1,,3,", true, "ST", "AM", {"1", "", "3"}},  // inner empty fields count
      {"RDIIxDrovik 847", true, "RD", "II", {"Drovik 847"}},
      {"ABC", false, "", "", {}},
      {"", false, "", "", {}},
  };
  for (const auto& c : cases) {
    TReply r;
    ASSERT_EQ(SplitReply(c.line, r), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(r.Op, c.op) << c.line;
    EXPECT_EQ(r.Unit, c.unit) << c.line;
    EXPECT_EQ(r.Fields, c.fields) << c.line;
  }
}

TEST(DrovikReplies, StrictNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"500.00", true, 500.0}, {"-1.5", true, -1.5}, {"7", true, 7.0}, {"1e3", true, 1000.0},
      {"500,00", false, 0},    {" 500", false, 0},   {"500 ", false, 0}, {"", false, 0},
      {"5x", false, 0},        {"nan", false, 0},    {"inf", false, 0},  {"1e999", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(StrictNumber(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TReplyAction Interpret(const std::string& line) {
  TReply r;
  EXPECT_TRUE(SplitReply(line, r)) << line;
  return InterpretReply(r);
}

TEST(DrovikReplies, WhatEachReplyAsks) {
  // A compact picture of an action: letters for what is asked.
  auto picture = [](const TReplyAction& a) {
    std::string s;
    if (a.Abort) s += "abort ";
    if (a.SetIdentity) s += "identity=" + a.Identity + " ";
    if (a.SetRegIndex) s += "reg=" + std::to_string(a.RegIndex) + " ";
    if (a.SetWavelength) s += "wl=" + std::to_string(a.Wavelength) + " ";
    if (a.SetStatus) {
      s += "status=" + std::to_string(a.StepScale);
      for (int i = 0; i < a.StatusCount; ++i) s += "," + std::to_string(a.Status[i]);
      s += " ";
    }
    if (a.QueueRead) s += "queue-read ";
    if (a.PositionNotify) s += "-4 ";
    if (a.ValuesNotify) s += "-1 ";
    if (a.ClearError) s += "clear ";
    return s;
  };
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"RDII Drovik 847,SN7", "identity=Drovik 847 "},
      {"RDII", ""},
      {"RDWL 0,512.25", "wl=512.250000 -4 "},
      {"RDWL 0,5x", "-4 "},   // not a strict number: the position stays, the notification goes
      {"RDWL 0", "-4 "},
      {"RDWL", ""},           // no field: nothing
      {"WRWL 0,7,600", "reg=7 wl=600.000000 -4 "},
      {"WRWL 0,abc,bad", "reg=0 -4 "},
      {"WRWL 0,7", "-4 "},
      {"GOWL 0,7", ""},
      {"RDAM 0,500.00", "wl=500.000000 -1 clear "},
      {"RDAM 0,5.0.0", "clear "},
      {"RDAM 0", "clear "},
      {"RDAM", ""},  // no field: not even the clearing
      {"GOAM 0", "queue-read clear "},
      {"RUAM 0", "queue-read clear "},
      {"WRAM 0", "queue-read clear "},
      {"CLAM 0", "clear "},
      {"STAM 250.5,1,2,3,4", "status=250.500000,1,2,3,4 -1 clear "},
      {"STAM 250.5,9", "status=250.500000,9 -1 clear "},
      {"STAM x,$10,0x1F,1.5,-3,99", "status=0.000000,16,31,0,-3 -1 clear "},
      {"ABAM", "abort "},
      {"ABAM 5", "abort "},  // an abort keeps its text until a good reply
      {"ABWL 0,1", "abort "},
      {"ABXX", "abort "},
      {"rdam 0,5", ""},  // case matters
      {"XYZZ 1,2", ""},
  };
  for (const auto& c : cases) {
    std::string got = picture(Interpret(c.line));
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(DrovikCommands, NumberFormats) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {GoCommand(500.0), "AMGO 500.00"},   {GoCommand(500.0001), "AMGO 500.00"},
      {GoCommand(1234.5678), "AMGO 1234.57"}, {GoCommand(-3.0), "AMGO -3.00"},
      {RunCommand(-2.5), "AMRU -2.5000"},  {RunCommand(0.12345678), "AMRU 0.1235"},
      {RunCommand(12.0), "AMRU 12.0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DrovikGrating, ModelAndFit) {
  using vt::grating::Dispersion;
  using vt::grating::DispersionPoly;
  struct Case {
    double x, model, fit;
  };
  // Reference values computed independently from the grating equation and the cubic.
  const Case cases[] = {
      {300.0, 0.9354756611017372, 0.9375535268765899},
      {500.0, 0.9494704783392864, 0.9494687813086834},
      {980.0, 0.4846149023169855, 0.6916948324420926},
      {981.05, 0.4482558466598422, 0.690452893587507},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(Dispersion(c.x), c.model, 1e-12) << c.x;
    EXPECT_NEAR(DispersionPoly(c.x), c.fit, 1e-12) << c.x;
  }
  // Beyond about 981.05 nm the grating equation has no solution.
  for (double x : {981.1, 982.0, 1200.0, 10000.0}) {
    EXPECT_TRUE(std::isnan(Dispersion(x))) << x;
    EXPECT_EQ(DispersionOrNoValue(x), -1000.0) << x;
  }
  EXPECT_EQ(DispersionOrNoValue(500.0), Dispersion(500.0));
  // The emulator's coefficients are the same fit in nm per mm.
  const double scaled[4] = {vt::grating::Disp0, vt::grating::Disp1, vt::grating::Disp2,
                            vt::grating::Disp3};
  for (double x : {200.0, 500.0, 900.0})
    EXPECT_NEAR(((scaled[3] * x + scaled[2]) * x + scaled[1]) * x + scaled[0], DispersionPoly(x),
                1e-12);
}

TEST(DrovikGrating, ReportLines) {
  const std::string L = "\xC3\x8E\xC2\xBB";  // U+00CE U+00BB
  TDispersionReport r = DispersionReport(500.0);
  EXPECT_EQ(r.Console, L + "=500");
  ASSERT_EQ(r.Lines.size(), 4u);
  EXPECT_EQ(r.Lines[0], "At 500.000 nm dispersion d" + L + "/dl(" + L + ")=0.949470478339286 ");
  EXPECT_EQ(r.Lines[1], "At 500.000 nm dispersionPoly d" + L + "/dl(" + L + ")=0.949468781308683 ");
  EXPECT_EQ(r.Lines[2].rfind("diff d1-d2=1.697030603", 0), 0u) << r.Lines[2];
  EXPECT_EQ(r.Lines[3], "Sensor is in range 486.145326780073->500->513.854673219927");

  r = DispersionReport(1200.5);
  EXPECT_EQ(r.Console, L + "=1200.5");
  ASSERT_EQ(r.Lines.size(), 4u);
  EXPECT_EQ(r.Lines[0], "At 1200.500 nm dispersion d" + L + "/dl(" + L +
                            ") has no value: beyond the grating equation");
  EXPECT_EQ(r.Lines[1].rfind("At 1200.500 nm dispersionPoly d" + L + "/dl(" + L + ")=0.", 0), 0u);
  EXPECT_EQ(r.Lines[2], "diff d1-d2 has no value");
  EXPECT_EQ(r.Lines[3], "Sensor range has no value at 1200.5");
  for (const auto& l : r.Lines) EXPECT_EQ(l.find("NAN"), std::string::npos) << l;
}

}  // namespace
