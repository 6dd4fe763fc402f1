// The laser modulator controller's wire protocol on byte strings: line assembly, the reply's
// parts, reply decoding, the number check, the commands and the delay rounding.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "drivers/sources/modmain/modmain.h"
#include "drivers/sources/modmain/protocol.h"
#include "framework/base.h"

using namespace vt::modmain;

namespace {

// A run of n 'x' bytes, used to reach the 1023-byte line cap.
std::string Xs(size_t n) { return std::string(n, 'x'); }

// What the assembler reported for a byte stream: "L:<line>" per line, "O" per dropped line.
struct Fed {
  std::vector<std::string> events;
  int32_t packets, errors;
  std::string pending;
  bool dropping;
};

// Feeds each byte to a fresh assembler, records each finished line as "L:" plus its text and each
// drop as "O", then snapshots the counters, the unfinished RxBuf and the drop flag.
Fed FeedAll(const std::string& bytes) {
  TLineAssembler a;
  Fed f;
  for (char c : bytes) {
    switch (a.Feed(static_cast<uint8_t>(c))) {
      case TByteResult::None: break;
      case TByteResult::Line: f.events.push_back("L:" + std::string(a.Line())); break;
      case TByteResult::Overflow: f.events.push_back("O"); break;
    }
  }
  f.packets = a.PacketCount;
  f.errors = a.ErrorCount;
  f.pending = a.RxBuf;
  f.dropping = a.Dropping;
  return f;
}

TEST(ModLineAssembler, ByteStreams) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> events;
    int32_t packets, errors;
    std::string pending;
    bool dropping;
  };
  // Cap rows: 1023 bytes still make a line; a TAB counts toward the cap and is trimmed, so 1022
  // 'x' plus TAB gives 1022 'x'; the 1024th byte drops until the next line end with one O and one
  // error. Control bytes end lines, but an empty line counts nothing, while a line of blanks
  // counts as a line that parses empty.
  const Case cases[] = {
      {"CR LF ends a line once", "STMD Y\r\n", {"L:STMD Y"}, 1, 0, "", false},
      {"a CR alone ends it", "STMD Y\rSTLS N\r", {"L:STMD Y", "L:STLS N"}, 2, 0, "", false},
      {"an LF alone ends it", "STMD Y\n", {"L:STMD Y"}, 1, 0, "", false},
      {"any control byte ends it", std::string("A\0B\x1F" "C\x1B", 6), {"L:A", "L:B", "L:C"}, 3,
       0, "", false},
      {"empty lines are ignored", "\r\n\r\n\x01", {}, 0, 0, "", false},
      {"a TAB is a blank", "STMD\tY\r", {"L:STMD Y"}, 1, 0, "", false},
      {"blanks and TABs are trimmed at both ends", " \tSTLS Y, on \t\r", {"L:STLS Y, on"}, 1, 0,
       "", false},
      {"a line of blanks is parsed empty", "   \r\t\n", {"L:", "L:"}, 2, 0, "", false},
      {"DEL and bytes 128 to 255 are kept", "RDII \x7F\x80\xC3\xFF\r",
       {"L:RDII \x7F\x80\xC3\xFF"}, 1, 0, "", false},
      {"a line without its end waits", "STMD", {}, 0, 0, "STMD", false},
      {"1023 bytes are still a line", Xs(1023) + "\r", {"L:" + Xs(1023)}, 1, 0, "", false},
      {"a TAB counts toward the cap", Xs(1022) + "\t\r", {"L:" + Xs(1022)}, 1, 0, "", false},
      {"the 1024th byte drops the line up to its end", Xs(1024) + "more\tbytes\rSTMD Y\r",
       {"O", "L:STMD Y"}, 1, 1, "", false},
      {"a long run is dropped once", Xs(5000) + "\n", {"O"}, 0, 1, "", false},
      {"a dropped line still waiting for its end", Xs(1500), {"O"}, 0, 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fed f = FeedAll(c.bytes);
    EXPECT_EQ(f.events, c.events);
    EXPECT_EQ(f.packets, c.packets);
    EXPECT_EQ(f.errors, c.errors);
    EXPECT_EQ(f.pending, c.pending);
    EXPECT_EQ(f.dropping, c.dropping);
  }
}

TEST(ModLineAssembler, ResetClearsLineDropAndCounters) {
  TLineAssembler a;
  // 1030 bytes drop once (error 1), "STMD Y" is packet 1, and 1100 more drop again (error 2) with
  // no line end, so the assembler is left dropping.
  for (char c : Xs(1030) + "\rSTMD Y\r" + Xs(1100)) a.Feed(static_cast<uint8_t>(c));
  ASSERT_TRUE(a.Dropping);
  ASSERT_EQ(a.PacketCount, 1);
  ASSERT_EQ(a.ErrorCount, 2);
  a.Reset();
  EXPECT_EQ(a.PacketCount, 0);
  EXPECT_EQ(a.ErrorCount, 0);
  EXPECT_FALSE(a.Dropping);
  a.Feed('A');
  EXPECT_EQ(a.Feed('\r'), TByteResult::Line);  // the next candidate's first line is kept
  EXPECT_EQ(a.Line(), "A");
}

TEST(ModLineAssembler, CountersStopAtTheirMaximum) {
  TLineAssembler a;
  // Both counters start at their top so one more line, an overflow and CountError would each push
  // past it.
  a.PacketCount = INT32_MAX;
  a.ErrorCount = INT32_MAX;
  for (char c : "A\r" + Xs(1024)) a.Feed(static_cast<uint8_t>(c));
  a.CountError();
  // They stay at INT32_MAX instead of wrapping negative.
  EXPECT_EQ(a.PacketCount, INT32_MAX);
  EXPECT_EQ(a.ErrorCount, INT32_MAX);
}

TEST(ModReply, PartsByBytePosition) {
  struct Case {
    std::string line, word, op, unit, args;
  };
  // Parts come from fixed byte positions: word 0 to 3, op 0 to 1, unit 2 to 3, args from byte 5
  // on. Byte 4 is skipped whatever it holds, and short lines give shorter or empty parts.
  const Case cases[] = {
      {"STMD Y", "STMD", "ST", "MD", "Y"},
      {"RDLS on, 12", "RDLS", "RD", "LS", "on, 12"},
      {"STMD:Y", "STMD", "ST", "MD", "Y"},  // byte 5 is not looked at
      {"STMD  Y ", "STMD", "ST", "MD", " Y "},
      {"STMD ", "STMD", "ST", "MD", ""},
      {"STMD", "STMD", "ST", "MD", ""},
      {"STM", "STM", "ST", "M", ""},
      {"S", "S", "S", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TReplyParts p = SplitReply(c.line);
    EXPECT_EQ(p.ReplyWord, c.word);
    EXPECT_EQ(p.ReplyOp, c.op);
    EXPECT_EQ(p.ReplyUnit, c.unit);
    EXPECT_EQ(p.ReplyArgs, c.args);
  }
}

TEST(ModReply, Decoding) {
  using K = TReplyKind;
  struct Case {
    std::string line;
    K kind;
    std::string text;
    bool error;
  };
  // Identity needs three comma fields and takes the first; fewer is ShortIdentity with an error.
  // STOP matches as a prefix ("STOPPED"). WRMD needs its first field to be a plain int32, and RDMD
  // keeps the state it read before its number fails.
  const Case cases[] = {
      {"RDII Modulator Laser ML-2,1.04,00417", K::Identity, "Modulator Laser ML-2", false},
      {"RDII a,,c", K::Identity, "a", false},  // an empty field in the middle counts
      {"RDII ,b,c,d", K::Identity, "", false},
      {"RDII a,b", K::ShortIdentity, "", true},
      {"RDII a,b,", K::ShortIdentity, "", true},  // a trailing comma adds no field
      {"RDII", K::ShortIdentity, "", true},
      {"STOP", K::Stop, "", false},
      {"STOPPED", K::Stop, "", false},
      {"STMD Y", K::ModState, "Y", false},
      {"CFMD N", K::ModState, "N", false},
      {"STMD Y,1", K::ModState, "Y", false},
      {"STMD  Y", K::ModState, " Y", false},  // fields are not trimmed
      {"STMD ,Y", K::ModState, "", false},
      {"STMD", K::ModBad, "", true},
      {"CFMD ", K::ModBad, "", true},
      {"WRMD 12", K::ModWritten, "", false},
      {"WRMD -2147483648,x", K::ModWritten, "", false},
      {"WRMD 1.5", K::ModWritten, "", true},
      {"WRMD 1e3", K::ModWritten, "", true},
      {"WRMD $10", K::ModWritten, "", true},
      {"WRMD  5", K::ModWritten, "", true},
      {"WRMD", K::ModBad, "", true},
      {"RDMD Y,12", K::ModState, "Y", false},
      {"RDMD Y,1.5", K::ModState, "Y", true},  // the state is taken before the number fails
      {"RDMD N,", K::ModBad, "", true},
      {"RDMD Y", K::ModBad, "", true},
      {"ABMD", K::ModUnknown, "", false},
      {"XXMD Y", K::ModUnknown, "", false},
      {"CFLS Y", K::LaserConfig, "", false},
      {"STLS Y", K::LaserState, "Y", false},
      {"RDLS Y, 12,", K::LaserState, "Y, 12,", false},  // the whole argument text
      {"STLS", K::LaserState, "", false},
      {"ABLS", K::LaserUnknown, "", false},
      {"stmd Y", K::Unknown, "", true},  // every comparison is case-sensitive
      {"STmd Y", K::Unknown, "", true},
      {"IIRD", K::Unknown, "", true},
      {"XYZ", K::Unknown, "", true},
      {"", K::Unknown, "", true},
  };
  // One list is reused for every row, so each decode must not depend on what the last one left in
  // it.
  vt::TStrLst fields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TReply r = DecodeReply(c.line, fields);
    EXPECT_EQ(static_cast<int>(r.Kind), static_cast<int>(c.kind));
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Error, c.error);
    // Word is always the first four bytes of the line, or fewer when the line is shorter.
    EXPECT_EQ(r.Word, c.line.substr(0, 4));
  }
}

TEST(ModReply, DecimalIntegers) {
  // An optional sign, digits only and leading zeros are allowed within the int32 range.
  for (const char* ok : {"0", "-0", "+7", "2147483647", "-2147483648", "0000000000012"})
    EXPECT_TRUE(IsDecimalInt(ok)) << ok;
  // Refused: an empty text or a lone sign, values beyond either end of int32, decimals, exponents,
  // hex or "$" forms, blanks and separators.
  for (const char* bad : {"", "-", "+", "2147483648", "-2147483649", "99999999999999999999", "1.5",
                          "1e3", "$10", "0x10", " 5", "5 ", "1,5", "--1", "Y"})
    EXPECT_FALSE(IsDecimalInt(bad)) << bad;
}

TEST(ModCommands, Texts) {
  EXPECT_EQ(ModulatorCommand(true), "MDCF Y");
  EXPECT_EQ(ModulatorCommand(false), "MDCF N");
  EXPECT_EQ(LaserCommand(true), "LSCF Y");
  EXPECT_EQ(LaserCommand(false), "LSCF N");
}

TEST(ModDelays, RoundHalfToEvenWithin32Bits) {
  struct Case {
    long double value;
    int32_t delay;
  };
  // Half to even: 12.5 gives 12, 13.5 gives 14 and -0.5 gives 0; 2147483647.4 rounds to INT32_MAX
  // and -2147483648.5 rounds to the even INT32_MIN.
  const Case cases[] = {{12.7L, 13},   {12.5L, 12},  {13.5L, 14},
                        {-0.5L, 0},    {-1.5L, -2},  {2147483647.4L, INT32_MAX},
                        {-2147483648.5L, INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(DelayValue(c.value), c.delay) << static_cast<double>(c.value);
  const long double refused[] = {std::numeric_limits<long double>::quiet_NaN(),
                                 std::numeric_limits<long double>::infinity(),
                                 -std::numeric_limits<long double>::infinity(),
                                 2147483647.5L, -2147483649.0L, 1e30L, 1e4000L};
  // 2147483647.5 rounds to the even 2147483648, past int32, so it throws like NaN, infinities and
  // huge values.
  for (long double v : refused) EXPECT_THROW(DelayValue(v), vt::EConvertError) << static_cast<double>(v);
}

}  // namespace
