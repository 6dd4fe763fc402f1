// The vacuum controller's wire protocol on byte strings: line assembly, reply decoding and the
// configuration command.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/sources/vacmain/protocol.h"
#include "framework/base.h"

using namespace vt::vacmain;

namespace {

// What the assembler reported for a byte stream: "L:<line>", "O:<dropped>", "E" per bad byte.
struct Fed {
  // One entry per result other than None, in feed order; the text after "L:" or "O:" is whatever
  // Taken() handed back for that result.
  std::vector<std::string> events;
  // Read once after the whole stream. In the cases below an overflow raises neither counter and a
  // bad byte raises only errors.
  int32_t packets, errors;
  // pending is the partial line left in RxBuf after the last byte; cr tells whether a CR is still
  // armed and waiting for its LF.
  std::string pending;
  bool cr;
};

// Feeds a fresh assembler one byte at a time. Taken() is called right after a Line or Overflow
// result, so the recorded text is exactly what that result closed. Going through uint8_t keeps
// bytes 128..255 at their unsigned values.
Fed FeedAll(const std::string& bytes) {
  TLineAssembler a;
  Fed f;
  for (char c : bytes) {
    switch (a.Feed(static_cast<uint8_t>(c))) {
      case TByteResult::None: break;
      case TByteResult::Line: f.events.push_back("L:" + a.Taken()); break;
      case TByteResult::Overflow: f.events.push_back("O:" + a.Taken()); break;
      case TByteResult::BadChar: f.events.push_back("E"); break;
    }
  }
  f.packets = a.PacketCount;
  f.errors = a.ErrorCount;
  f.pending = a.RxBuf;
  f.cr = a.CRSeen;
  return f;
}

// Runs of 'x' for the length cases around the 160-character limit.
std::string Xs(size_t n) { return std::string(n, 'x'); }

TEST(VacLineAssembler, ByteStreams) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> events;
    int32_t packets, errors;
    std::string pending;
    bool cr;
  };
  // Worked limits: 161 x's overflow on the 161st character and report all 161, leaving an empty
  // line for the following CR LF. 330 = 161 + 161 + 8 gives two overflows and 8 pending. In "ab\r"
  // + 159 x's the CR is not stored, so ab plus 159 makes 161 characters. That overflow also
  // disarms the CR, so the final LF ends nothing and no packet is counted.
  const Case cases[] = {
      {"CR LF ends a line", "RDVC 0,5\r\n", {"L:RDVC 0,5"}, 1, 0, "", false},
      {"a CR in mid-line only arms the LF", "AB\rCD\n", {"L:ABCD"}, 1, 0, "", false},
      {"a lone LF is ignored and keeps the line", "AB\nCD\r\n", {"L:ABCD"}, 1, 0, "", false},
      {"an empty line counts", "\r\n", {"L:"}, 1, 0, "", false},
      {"two CRs arm once", "\r\r\n", {"L:"}, 1, 0, "", false},
      {"LF without CR never ends a line", "\n\nAB\n", {}, 0, 0, "AB", false},
      {"a trailing CR stays armed", "AB\r", {}, 0, 0, "AB", true},
      {"127 and 128 belong to the alphabet", "A\x7F\x80\r\n", {"L:A\x7F\x80"}, 1, 0, "", false},
      {"control bytes and 129..255 are errors", std::string("\x81\x1F\x00\t\xFF", 5),
       {"E", "E", "E", "E", "E"}, 0, 5, "", false},
      {"a bad byte does not end the line", "RD\x01VC\r\n", {"E", "L:RDVC"}, 1, 1, "", false},
      {"160 characters are still a line", Xs(160) + "\r\n", {"L:" + Xs(160)}, 1, 0, "", false},
      {"the 161st character drops the line", Xs(161) + "\r\n", {"O:" + Xs(161), "L:"}, 1, 0, "",
       false},
      {"an overflow ends a pending CR", "ab\r" + Xs(159) + "\n", {"O:ab" + Xs(159)}, 0, 0, "",
       false},
      {"long runs drop in pieces", Xs(330), {"O:" + Xs(161), "O:" + Xs(161)}, 0, 0, Xs(8), false},
      {"lines follow each other", "STOP\r\nCFVC 1,2\r\n", {"L:STOP", "L:CFVC 1,2"}, 2, 0, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fed f = FeedAll(c.bytes);
    EXPECT_EQ(f.events, c.events);
    EXPECT_EQ(f.packets, c.packets);
    EXPECT_EQ(f.errors, c.errors);
    EXPECT_EQ(f.pending, c.pending);
    EXPECT_EQ(f.cr, c.cr);
  }
}

TEST(VacLineAssembler, ResetClearsLineAndCounters) {
  TLineAssembler a;
  // One control byte makes the error, one complete line makes the packet, and "xy\r" leaves
  // pending text with an armed CR. All four pieces of state are set before Reset.
  for (char c : std::string("\x01RDII HA\r\nxy\r")) a.Feed(static_cast<uint8_t>(c));
  ASSERT_EQ(a.PacketCount, 1);
  ASSERT_EQ(a.ErrorCount, 1);
  a.Reset();
  EXPECT_EQ(a.PacketCount, 0);
  EXPECT_EQ(a.ErrorCount, 0);
  EXPECT_TRUE(a.RxBuf.empty());
  EXPECT_FALSE(a.CRSeen);
  EXPECT_EQ(a.Feed('\n'), TByteResult::None);  // the CR before the reset no longer arms
}

TEST(VacLineAssembler, CountersStopAtTheirMaximum) {
  TLineAssembler a;
  // Preset to the top so the next line and the next error would wrap if the counters were not held
  // at INT32_MAX.
  a.PacketCount = INT32_MAX;
  a.ErrorCount = INT32_MAX;
  // Byte 1 is a control byte, so it reaches the error counter; CountError tries it once more
  // directly.
  a.Feed(1);
  a.Feed('\r');
  a.Feed('\n');
  a.CountError();
  EXPECT_EQ(a.PacketCount, INT32_MAX);
  EXPECT_EQ(a.ErrorCount, INT32_MAX);
}

TEST(VacReply, Decoding) {
  using K = TReplyKind;
  struct Case {
    std::string line;
    K kind;
    std::string text;
    int32_t f0, f1;
  };
  // Prefixes are matched case-sensitively: "STOPPED" is Stopped but "stop" is Unknown. A field
  // that does not read as a number gives 0 while the kind stays Reading ("X", a trailing blank,
  // 99999999999). $2E6 is read as hexadecimal: 2*256 + 14*16 + 6 = 742. A third field is ignored.
  // Fewer than two fields make WrongReadings, whose text is what follows the five-character
  // prefix.
  const Case cases[] = {
      {"RDII HASPRIN-01", K::Identity, "HASPRIN-01", 0, 0},
      {"RDII HAMMER", K::Identity, "HAMMER", 0, 0},  // stored; detection wants "HASPRIN"
      {"RDII:HA7", K::Identity, "HA7", 0, 0},        // the fifth character is not checked
      {"RDII XYZ", K::WrongId, "RDII XYZ", 0, 0},
      {"RDII H", K::WrongId, "RDII H", 0, 0},
      {"RDII", K::WrongId, "RDII", 0, 0},
      {"STOP", K::Stopped, "STOP", 0, 0},
      {"STOPPED", K::Stopped, "STOPPED", 0, 0},
      {"CFVC 12300,500", K::RangeSet, "CFVC 12300,500", 0, 0},
      {"STVC 2500,100", K::Status, "STVC 2500,100", 2500, 100},
      {"STVC ,100", K::Status, "STVC ,100", 0, 100},  // an empty first field reads 0
      {"STVC 2500,", K::WrongReadings, "2500,", 0, 0},  // a trailing comma adds no field
      {"STVC 2500", K::WrongReadings, "2500", 0, 0},
      {"STVC", K::WrongReadings, "", 0, 0},
      {"RDVC X,742", K::Reading, "RDVC X,742", 0, 742},
      {"RDVC 3,742,9", K::Reading, "RDVC 3,742,9", 3, 742},
      {"RDVC 0, 742", K::Reading, "RDVC 0, 742", 0, 742},  // leading blanks are allowed
      {"RDVC 0,742 ", K::Reading, "RDVC 0,742 ", 0, 0},    // a trailing blank is not
      {"RDVC 0,-5", K::Reading, "RDVC 0,-5", 0, -5},
      {"RDVC 0,$2E6", K::Reading, "RDVC 0,$2E6", 0, 742},
      {"RDVC 0,99999999999", K::Reading, "RDVC 0,99999999999", 0, 0},
      {"RDVC 0", K::WrongReadings, "0", 0, 0},
      {"", K::Unknown, "", 0, 0},
      {"ST", K::Unknown, "ST", 0, 0},
      {"stop", K::Unknown, "stop", 0, 0},
      {"ABVC", K::Unknown, "ABVC", 0, 0},
  };
  // A single scratch list is reused for every case, so each expectation also shows that no fields
  // carry over from the line before.
  vt::TStrLst fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TReply r = DecodeReply(c.line, fields);
    EXPECT_EQ(static_cast<int>(r.Kind), static_cast<int>(c.kind));
    EXPECT_EQ(std::string(r.Text), c.text);
    EXPECT_EQ(r.F0, c.f0);
    EXPECT_EQ(r.F1, c.f1);
  }
}

// Pb comes first, then Pa, each times 1000: 12.3 -> 12300 and 0.5 -> 500. The last case reaches
// both int32 ends, with -2147483.648 * 1000 = INT32_MIN and 2147483.647 * 1000 = INT32_MAX.
TEST(VacCommands, ConfigCarriesPbThenPaRoundedHalfToEven) {
  struct Case {
    double pa, pb;
    const char* command;
  };
  const Case cases[] = {
      {0.5, 12.3, "VCCF 12300,500"},
      {0.0, 10.0, "VCCF 10000,0"},
      {0.0625, 0.1875, "VCCF 188,62"},  // 62.5 -> 62, 187.5 -> 188
      {-0.0625, 0.0, "VCCF 0,-62"},
      {2147483.647, -2147483.648, "VCCF -2147483648,2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigCommand(c.pa, c.pb), c.command);
}

TEST(VacCommands, RangeValuesBeyondTheCommandAreRefused) {
  // Scaled by 1000, 2147483.648 becomes 2147483648 and -2147483.649 becomes -2147483649; both lie
  // just outside int32. 3e6 becomes 3e9.
  const long double refused[] = {std::numeric_limits<long double>::quiet_NaN(),
                                 std::numeric_limits<long double>::infinity(),
                                 -std::numeric_limits<long double>::infinity(),
                                 1e4000L,  // finite here, infinite as the stored 64-bit value
                                 2147483.648L, -2147483.649L, 3e6L};
  for (long double v : refused) {
    SCOPED_TRACE(static_cast<double>(v));
    EXPECT_THROW(RangeCount(v), vt::EConvertError);
  }
  // The lowest value that fits is accepted exactly.
  EXPECT_EQ(RangeCount(-2147483.648L), INT32_MIN);
  // Plain half-to-even on an exact 2.5 would give 2; the count is 3 because the stored value is
  // slightly above the half.
  EXPECT_EQ(RangeCount(0.0025L), 3);  // the stored value lies just above 0.0025
}

}  // namespace
