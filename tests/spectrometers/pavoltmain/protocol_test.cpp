// The scanning spectrometer's wire protocol on byte strings: line assembly, reply splitting, the
// reply table, strict numbers, command texts and time-outs.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "drivers/spectrometers/pavoltmain/protocol.h"
#include "framework/base.h"

namespace pv = vt::pavoltmain;

namespace {

// Assembled gathers what an assembler yields over one byte string: the text of every completed
// line, in order, and how many bytes came back as an overflow.
struct Assembled {
  std::vector<std::string> lines;
  int overflows = 0;
};

// rx is taken by reference so its state carries over between calls; the overflow and reset tests
// depend on that. Line() is copied at the moment Feed reports lrLine, and every other result is
// passed over.
Assembled Assemble(const std::string& bytes, pv::TLineAssembler& rx) {
  Assembled a;
  // Each byte is read as unsigned char, so bytes above 0x7F, as in the high-bytes case, reach Feed
  // as 128 to 255.
  for (unsigned char c : bytes) {
    switch (rx.Feed(c)) {
      case pv::TLineAssembler::lrLine:
        a.lines.emplace_back(rx.Line());
        break;
      case pv::TLineAssembler::lrOverflow:
        ++a.overflows;
        break;
      default:
        break;
    }
  }
  return a;
}

// A line ends once both a CR and an LF have been seen, in either order and not necessarily next to
// each other. So "SM\rRD\n" gives "SMRD": the CR is neither stored nor able to end the line alone.
// Control bytes, tab and ESC among them, are dropped, while bytes above 0x7F are kept. An ending
// with no text yields no line.
TEST(PavoltLineAssembler, EndsLinesWhenCrAndLfWereBothSeen) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"crlf", "RDHV 1.0\r\n", {"RDHV 1.0"}},
      {"lfcr", "RDHV 1.0\n\r", {"RDHV 1.0"}},
      {"split by cr", "SM\rRD\n", {"SMRD"}},
      {"split by lf", "SM\nRD\r", {"SMRD"}},
      {"cr only never ends", "RDHV 1.0\rRDLS 2.0\r", {}},
      {"empty line gives nothing", "\r\n\r\n", {}},
      {"pair after a line ignored", "A\r\n\r\nB\r\n", {"A", "B"}},
      {"control bytes dropped", "RD\x01HV\x1b 1\t.0\r\n", {"RDHV 1.0"}},
      {"high bytes kept", "RDII \xc3\xa9\xff\r\n", {"RDII \xc3\xa9\xff"}},
      {"two lines", "A 1\r\nB 2\r\n", {"A 1", "B 2"}},
  };
  // A fresh assembler for each case, so no half-seen line end leaks from one case into the next.
  for (const Case& c : cases) {
    pv::TLineAssembler rx;
    Assembled a = Assemble(c.bytes, rx);
    EXPECT_EQ(a.lines, c.lines) << c.name;
    EXPECT_EQ(a.overflows, 0) << c.name;
  }
}

TEST(PavoltLineAssembler, LongestLineFitsAndOverflowDropsAndClearsLineEndState) {
  pv::TLineAssembler rx;
  // 1023 bytes is the longest text that still ends as a line; the CR and LF are not counted.
  std::string fits(1023, 'x');
  Assembled a = Assemble(fits + "\r\n", rx);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], fits);
  EXPECT_EQ(a.overflows, 0);

  // 1024 bytes overflow; a CR inside the dropped line must not end the next line early.
  std::string tooLong = std::string(10, 'y') + "\r" + std::string(1014, 'y');
  // The same rx goes on: the 1024 y's overflow once, and the CR seen among them is forgotten. If
  // that CR were kept, the LF after "NEXT" would end a line "NEXT" instead of the expected
  // "NEXTLINE".
  a = Assemble(tooLong + "NEXT\nLINE\r\n", rx);
  EXPECT_EQ(a.overflows, 1);
  ASSERT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(a.lines[0], "NEXTLINE");
}

TEST(PavoltLineAssembler, ResetDropsAPartialLine) {
  pv::TLineAssembler rx;
  Assemble("junk\r", rx);
  // Without Reset, the CR left over from "junk\r" would pair with the next LF and end "junkRDII
  // Scanner" at that point.
  rx.Reset();
  Assembled a = Assemble("RDII Scanner\n\r", rx);
  EXPECT_EQ(a.lines, std::vector<std::string>{"RDII Scanner"});
}

// Word runs up to the first space and Args is everything after it. Op and Unit are the first and
// second pair of characters of the whole line, uppercased, whatever the word's length. So " lead"
// gives an empty Word, Op " L" and Unit "EA", and "A" gives Op "A" with an empty Unit.
TEST(PavoltReply, SplitsWordArgumentsOperationAndUnit) {
  struct Case {
    std::string line, word, args, op, unit;
  } cases[] = {
      {"RDSM 0,1,3,500.00", "RDSM", "0,1,3,500.00", "RD", "SM"},
      {"gosm 1", "gosm", "1", "GO", "SM"},
      {"STOP", "STOP", "", "ST", "OP"},
      {"AB", "AB", "", "AB", ""},
      {"A", "A", "", "A", ""},
      {"ABS", "ABS", "", "AB", "S"},
      {"SCAN: ok now", "SCAN:", "ok now", "SC", "AN"},
      {" lead", "", "lead", " L", "EA"},
  };
  for (const Case& c : cases) {
    pv::TReply r;
    pv::SplitReply(c.line, r);
    EXPECT_EQ(r.Line, c.line);
    EXPECT_EQ(r.Word, c.word) << c.line;
    EXPECT_EQ(r.Args, c.args) << c.line;
    EXPECT_EQ(r.Op, c.op) << c.line;
    EXPECT_EQ(r.Unit, c.unit) << c.line;
  }
}

// f is reused between calls, so each call is judged by its count. A trailing comma adds no field,
// an empty field between commas is kept, "" gives 0 fields and a text with no comma gives 1.
TEST(PavoltReply, FieldsSplitAtEveryCommaWithoutATrailingEmptyOne) {
  vt::TStrLst f;
  EXPECT_EQ(pv::SplitFields("0,1,3,", f), 3);
  EXPECT_EQ(pv::SplitFields("0,,3", f), 3);
  EXPECT_EQ(f[1], "");
  EXPECT_EQ(pv::SplitFields("", f), 0);
  EXPECT_EQ(pv::SplitFields("Scanner", f), 1);
}

// The first matching rule wins. Abort matches Op "AB" in any case. PAUS, PAUSE, STOP and DATA must
// match the whole word in uppercase. "RDHVBAD COM" shows the HV unit rule is checked before the
// bad-command rule.
TEST(PavoltReply, TableOrderDecidesTheKind) {
  using K = pv::TReplyKind;
  struct Case {
    const char* line;
    K kind;
  } cases[] = {
      {"ABSM refused", K::Abort},
      {"abhv", K::Abort},
      {"ABII x", K::Abort},  // the abort rule comes before the identity rule
      {"RDII Scanner,1", K::Identity},
      {"PAUS", K::Pause},
      {"PAUSE", K::Pause},
      {"PAUSED", K::Unparsed},
      {"pause", K::Unparsed},
      {"SCAN", K::ScanAccepted},
      {"SCAN: 0", K::ScanAccepted},
      {"STKN", K::Kinetic},
      {"RDKN", K::Kinetic},
      {"STOP 1,0,612.5", K::Stop},
      {"stop", K::Unparsed},
      {"DATA 500.00,1,2", K::Data},
      {"DATA1 5", K::Unparsed},  // the word must be exactly DATA
      {"STSM 0", K::Mono},
      {"CFSD 1.5", K::SyncDetector},
      {"RDHV 100.0", K::HighVoltage},
      {"CFLS Y", K::Lamp},
      {"STMO Y", K::Modulator},
      {"XX BAD COM", K::BadCommand},
      {"BAD COMMAND", K::BadCommand},
      {"bad com", K::Unparsed},
      {"CONT", K::Unparsed},
      {"RDHVBAD COM", K::HighVoltage},
  };
  for (const Case& c : cases) {
    pv::TReply r;
    pv::SplitReply(c.line, r);
    // The name of the kind that was actually found goes into the failure message.
    EXPECT_EQ(pv::ClassifyReply(r), c.kind)
        << c.line << " -> " << pv::ReplyKindName(pv::ClassifyReply(r));
  }
}

// Only the whole text is accepted: a leading space is allowed, a trailing one is not, an exponent
// is allowed, and a comma, nan, inf, hex or trailing letters are refused.
TEST(PavoltNumbers, StrictFloatTakesOnlyWholeDecimalNumbersWithAPoint) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"612.5", true, 612.5}, {"-3", true, -3},     {"1e3", true, 1000},  {" 7.25", true, 7.25},
      {"612,5", false, 0},    {"abc", false, 0},    {"", false, 0},       {"5 ", false, 0},
      {"nan", false, 0},      {"inf", false, 0},    {"0x10", false, 0},   {"1.5x", false, 0},
  };
  for (const Case& c : cases) {
    // -99 is a marker that shows whether a refused text still wrote to v.
    double v = -99;
    EXPECT_EQ(pv::StrictFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, -99) << "a rejected field leaves the value: " << c.text;
    }
  }
}

// Wavelengths are written with two decimals (500.004 gives 500.00), the scan step with four, high
// voltage and lamp with one, and switches as Y or N. Only the move (SMGO) and scan (SCAN) texts
// get the 120000 ms time-out; every other text gets 5000 ms.
TEST(PavoltCommands, TextsAndTimeouts) {
  namespace cmd = pv::cmd;
  // In the SMCF text the first four values are rounded to whole numbers, half to even: 2.5 gives 2
  // and 3.5 gives 4. The next five keep two decimals (0.126 gives 0.13), and a Y is inserted after
  // the unit number.
  pv::TMonoConfig config{500.0, 2.5, 3.5, -1.0, 100.0, 10000.0, 0.126, 1.0, 2.0, 7};
  struct Case {
    std::string text, want;
    int64_t timeout;
  } cases[] = {
      {cmd::MonoRead(1), "SMRD 1", 5000},
      {cmd::MonoState(0), "SMST 0", 5000},
      {cmd::MonoGo(1, 600.0), "SMGO 1,600.00", 120000},
      {cmd::MonoGo(0, 500.004), "SMGO 0,500.00", 120000},
      {cmd::MonoRun(0, 0.0), "SMRU 0,0.00", 5000},
      {cmd::MonoCalibrate(1), "SMCL 1", 5000},
      {cmd::MonoWriteRegister(0, 3, 1.5), "SMWR 0,3,1.50", 5000},
      {cmd::MonoConfig(1, config), "SMCF 1,Y,500,2,4,-1,100.00,10000.00,0.13,1.00,2.00,7", 5000},
      {cmd::HvWrite(2000.0), "HVWR 2000.0", 5000},
      {cmd::HvSwitch(true), "HVCF Y", 5000},
      {cmd::HvSwitch(false), "HVCF N", 5000},
      {cmd::LampWrite(50.0), "LSWR 50.0", 5000},
      {cmd::LampSwitch(true), "LSCF Y", 5000},
      {cmd::SdConstant(1.5), "SDCF 1.50", 5000},
      {cmd::Kinetic(100, false), "KNST 100,N", 5000},
      {cmd::Scan(0, 400.0, 700.0, 0.5, 100, false), "SCAN 0,400.00,700.00,0.5000,100,N", 120000},
      {cmd::Scan(1, 700.0, 400.0, 0.25, 250, true), "SCAN 1,700.00,400.00,0.2500,250,Y", 120000},
      {std::string(cmd::Stop), "STOP", 5000},
      {std::string(cmd::HvOff), "HVCF N", 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.want);
    // The time-out is derived from the command text alone.
    EXPECT_EQ(pv::CommandTimeoutMs(c.text), c.timeout) << c.text;
  }
}

TEST(PavoltCommands, NumbersUseAPointWhateverTheLocaleAndBadRoundingRaises) {
  // The name is copied into saved because a later setlocale call may overwrite the string that
  // setlocale returned.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // When neither decimal-comma locale is installed, the locale checks are skipped without failing
  // the test.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "ru_RU.UTF-8")) {
    EXPECT_EQ(pv::cmd::MonoGo(0, 512.25), "SMGO 0,512.25");
    double v = 0;
    EXPECT_TRUE(pv::StrictFloat("612.5", v));
    EXPECT_EQ(v, 612.5);
  }
  std::setlocale(LC_NUMERIC, saved.c_str());
  // A NaN first field cannot be rounded to a whole number, so building the text throws instead of
  // writing a value.
  pv::TMonoConfig bad{std::nan(""), 0, 0, 0, 100, 10000, 0, 0, 0, 0};
  EXPECT_THROW(pv::cmd::MonoConfig(0, bad), vt::EConvertError);
}

}  // namespace
