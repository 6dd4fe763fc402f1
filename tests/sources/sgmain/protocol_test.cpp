// The spark generator's wire protocol on byte strings: line assembly (CR or LF, empty lines,
// control bytes, the 1023-byte cap), the reply tests in their order, the fields, the identity's
// maxima and the command texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "drivers/sources/sgmain/protocol.h"
#include "framework/base.h"
#include "host/commalocale.h"

using namespace vt;
using namespace vt::sgmain;

namespace {

// One feeding's result: the complete lines in the order they ended, and how many times the cap was
// crossed.
struct Assembled {
  std::vector<std::string> lines;
  int overflows = 0;
};

// The assembler is taken by reference, so a partial line or a drop in progress carries over from
// one call to the next, which the reset test relies on. Each line is copied out as soon as Feed
// reports it, before the next byte can start another.
Assembled Assemble(const std::string& bytes, TLineAssembler& a) {
  Assembled out;
  for (char c : bytes) {
    switch (a.Feed(static_cast<uint8_t>(c))) {
      case TByteResult::Line:
        out.lines.push_back(a.Line());
        break;
      case TByteResult::Overflow:
        ++out.overflows;
        break;
      case TByteResult::None:
        break;
    }
  }
  return out;
}

// MaxLine bytes plus a line end still make a line; one byte more counts a single overflow and
// discards everything up to the next CR or LF. "LF CR" gives one line because the empty line
// between the two ends is skipped.
TEST(SgProtocol, LineAssembly) {
  const std::string max(MaxLine, 'x');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
    int overflows;
  } cases[] = {
      {"CR LF", "RDHV 1\r\n", {"RDHV 1"}, 0},
      {"CR alone", "RDHV 1\rRDSG 2\r", {"RDHV 1", "RDSG 2"}, 0},
      {"LF alone", "RDHV 1\nRDSG 2\n", {"RDHV 1", "RDSG 2"}, 0},
      {"LF CR", "RDHV 1\n\r", {"RDHV 1"}, 0},
      {"two texts split by a CR, ended by an LF", "ab\rcd\n", {"ab", "cd"}, 0},
      {"empty lines are skipped", "\r\n\r\n\n\rX\r\n", {"X"}, 0},
      {"control bytes stay in the line", std::string("A\x1B\x00\x07" "B\r", 6),
       {std::string("A\x1B\x00\x07" "B", 5)}, 0},
      {"no line end yet", "RDHV 1", {}, 0},
      {"1023 bytes are a line", max + "\r", {max}, 0},
      {"the 1024th byte drops the line and the rest of it", max + "yz\rOK\r", {"OK"}, 1},
      {"an endless line overflows once", std::string(5000, 'q') + "\nOK\n", {"OK"}, 1},
      {"two long lines, two overflows", max + "a\n" + max + "b\r\nOK\n", {"OK"}, 2},
      {"the line end after a drop ends only the drop", max + "a\r\nRD\r", {"RD"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLineAssembler a;
    Assembled got = Assemble(c.bytes, a);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.overflows, c.overflows);
    // Even after 5000 bytes without a line end, the held text never grows past the cap.
    EXPECT_LE(a.Partial().size(), MaxLine);
  }
}

// Reset must clear both the partial text and the dropping state: after MaxLine + 1 bytes the
// assembler is dropping, and without Reset the CR of "OK\r" would only end the drop, as in the
// last line-assembly case.
TEST(SgProtocol, ResetDropsThePartialLineAndAnOverflow) {
  TLineAssembler a;
  Assemble("RDII Spark", a);
  a.Reset();
  EXPECT_EQ(Assemble(" Source\r", a).lines, std::vector<std::string>{" Source"});
  Assemble(std::string(MaxLine + 1, 'z'), a);  // dropping
  a.Reset();
  EXPECT_EQ(Assemble("OK\r", a).lines, std::vector<std::string>{"OK"});
}

// The tests run in a fixed order: the STOP prefix comes before the channel test, so "STOPHV 1" is
// a device stop, and abort comes before the pump test, so "ABAR" is an Abort. Matching is
// case-sensitive.
TEST(SgProtocol, ReplyTestsInTheirOrder) {
  using K = TReplyKind;
  struct Case {
    std::string line;
    K kind;
    int index;
  } cases[] = {
      {"STOP", K::DeviceStop, 0},
      {"STOPHV 1", K::DeviceStop, 0},  // before the channel test
      {"STO", K::Unknown, 0},
      {"ABHV 2", K::Abort, 0},
      {"ABAR", K::Abort, 0},  // an abort of a pump is no pump reply
      {"AB", K::Abort, 0},
      {"RDXG 1", K::Ignored, 0},
      {"ABXG", K::Abort, 0},
      {"STVP N", K::Pump, PumpVP},
      {"RDAR Y,4.5", K::Pump, PumpAR},
      {"CFMP N,0.00", K::Pump, PumpMP},
      {"RDHV 400", K::Channel, 0},
      {"WRSG 1,2", K::Channel, 1},
      {"XXHV", K::Channel, 0},
      {"RDII Spark Source", K::Identity, 0},
      {"RDII", K::Identity, 0},
      {"rdhv 400", K::Unknown, 0},  // case-sensitive
      {"RDhv 400", K::Unknown, 0},
      {"Stop", K::Unknown, 0},
      {"HV", K::Unknown, 0},
      {"R", K::Unknown, 0},
      {"RDIX", K::Unknown, 0},
      {"garbage", K::Unknown, 0},
  };
  for (const Case& c : cases) {
    TReply r = ClassifyReply(c.line);
    EXPECT_EQ(r.Kind, c.kind) << c.line;
    EXPECT_EQ(r.Index, c.index) << c.line;
  }
  // Op is the first two characters and Unit the next two: "WRSG 1" gives "WR" and "SG".
  TReply r = ClassifyReply("WRSG 1");
  EXPECT_EQ(r.Op, "WR");
  EXPECT_EQ(r.Unit, "SG");
}

// Splitting starts at index 4, so the blank after the four-letter tag stays in the first field.
// Commas separate the fields; an empty inner field is kept, a trailing one is dropped, and a line
// of four or fewer characters has none.
TEST(SgProtocol, FieldsFromTheFifthCharacter) {
  struct Case {
    std::string line;
    std::vector<std::string> fields;
  } cases[] = {
      {"RDHV 400,2,10,2,300,0", {" 400", "2", "10", "2", "300", "0"}},
      {"RDHV", {}},
      {"RDH", {}},
      {"RDHV ", {" "}},
      {"RDHV1,2", {"1", "2"}},
      {"RDHV 1,,3", {" 1", "", "3"}},
      {"RDHV 1,2,", {" 1", "2"}},
      {"RDII Spark Source SG-1,1000", {" Spark Source SG-1", "1000"}},
  };
  // Starts non-empty to show that each call replaces the list instead of appending to it.
  TStrLst fields{"stale"};
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyFields(c.line, fields), static_cast<int32_t>(c.fields.size())) << c.line;
    EXPECT_EQ(fields, c.fields) << c.line;
  }
}

// Only integers are taken, including the "$" and "0x" hex forms ("$10" gives 16) and a leading
// blank. Decimals, commas, text and values beyond int32 are refused; v is checked only when the
// field is taken.
TEST(SgProtocol, IdentityMaximaOnlyFromIntegers) {
  struct Case {
    const char* field;
    bool taken;
    int32_t value;
  } cases[] = {
      {"1000", true, 1000},   {" 450", true, 450},     {"-5", true, -5},
      {"$10", true, 16},      {"0x1F", true, 31},      {"1000.0", false, 0},
      {"", false, 0},         {"abc", false, 0},       {"12a", false, 0},
      {"99999999999", false, 0}, {"1,5", false, 0},
  };
  for (const Case& c : cases) {
    int32_t v = -77;
    EXPECT_EQ(MaxField(c.field, v), c.taken) << c.field;
    if (c.taken) EXPECT_EQ(v, c.value) << c.field;
  }
  // The name test is case-sensitive: the same words in lower case are refused, as is an empty
  // field.
  EXPECT_TRUE(NamesGenerator(" Spark Source SG-1"));
  EXPECT_FALSE(NamesGenerator(" spark source"));
  EXPECT_FALSE(NamesGenerator(""));
}

// Values round half to even (2.5 to 2, 3.5 to 4, 299.5 to 300). The unit comes before "WR", the
// last argument ends the text, pump rates keep two decimals, and NaN throws EConvertError.
TEST(SgProtocol, CommandTexts) {
  const double set[GroupCount] = {400.0, 2.5, 3.5, 10.4999, 299.5};
  EXPECT_EQ(cmd::ChannelWrite("HV", set, 7), "HVWR 400,2,4,10,300,7");
  const double zero[GroupCount] = {};
  EXPECT_EQ(cmd::ChannelWrite("SG", zero, 65535), "SGWR 0,0,0,0,0,65535");
  EXPECT_EQ(cmd::PumpConfig("AR", true, 5.0), "ARCF Y,5.00");
  EXPECT_EQ(cmd::PumpConfig("VP", false, 4.5), "VPCF N,4.50");
  EXPECT_EQ(cmd::PumpConfig("VP", false, 1234.567), "VPCF N,1234.57");
  EXPECT_EQ(cmd::PumpStatus("AR"), "ARST");
  const double bad[GroupCount] = {0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_THROW(cmd::ChannelWrite("HV", bad, 0), EConvertError);
  EXPECT_EQ(GroupSlot(0x102), 0);
  EXPECT_EQ(GroupSlot(2), 4);
  EXPECT_EQ(GroupSlot(1), -1);
}

// Under a decimal-comma locale the output keeps points and commas exactly as before, so formatting
// does not follow the process locale; 400.5 rounds half to even to 400.
TEST(SgProtocol, CommandTextsUnderADecimalCommaLocale) {
  host::CommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << "no decimal-comma locale on this machine";
  const double set[GroupCount] = {400.5, 2.5, 10, 2, 300};
  EXPECT_EQ(cmd::ChannelWrite("HV", set, 0), "HVWR 400,2,10,2,300,0");
  EXPECT_EQ(cmd::PumpConfig("AR", true, 4.25), "ARCF Y,4.25");
}

}  // namespace
