// The photometer's wire part on byte strings: go-to encoding, the reply parser's framing and
// completion, field reading, and the same under a decimal-comma locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "legacy/helmarostrin/protocol.h"

using namespace vt::legacy::helmarostrin;

namespace {

// Builds a byte vector from int literals, each cut to its low 8 bits, so expected commands read as
// lists of hex values.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

// Feeds the bytes; returns the last completed reply (Kind Special with empty Text when none).
struct Fed {
  // Counts of each TFeed result over one call; last is copied from Reply() at each Complete, so it
  // holds the final completed reply.
  int completes = 0, discards = 0, empties = 0;
  TReply last;
};
Fed Feed(TReplyParser& p, const std::string& bytes) {
  Fed f;
  for (char c : bytes) {
    // Each byte is fed alone and Reply() is read straight after a Complete, before a further byte
    // can start the next reply.
    switch (p.Feed(static_cast<uint8_t>(c))) {
      case TFeed::Complete:
        ++f.completes;
        f.last = p.Reply();
        break;
      case TFeed::Discard: ++f.discards; break;
      case TFeed::Empty: ++f.empties; break;
      case TFeed::None: break;
    }
  }
  return f;
}

}  // namespace

TEST(GoToCommand, DigitKeysOfTheRoundedTarget) {
  const struct {
    long double w;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {450, Bytes({0x0E, 0x05, 0x00, 0x01, 0x0C, 0x07})},
      {449.5L, Bytes({0x0E, 0x05, 0x00, 0x01, 0x0C, 0x07})},  // half to even: 450
      {450.5L, Bytes({0x0E, 0x05, 0x00, 0x01, 0x0C, 0x07})},  // half to even: 450
      {451.5L, Bytes({0x0E, 0x05, 0x00, 0x01, 0x09, 0x07})},  // 452
      {0, Bytes({0x0E, 0x05, 0x0C, 0x07})},
      {-0.0L, Bytes({0x0E, 0x05, 0x0C, 0x07})},
      {1234567890, Bytes({0x0E, 0x05, 0x08, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x0C, 0x07})},
  };
  // Every expected command starts 0E 05 and ends 07; 449.5 and 450.5 both round half to even to
  // 450 and give identical bytes, 451.5 goes to 452, and 0 and -0 give the same shortest command.
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(GoToCommand(c.w, out)) << static_cast<double>(c.w);
    EXPECT_EQ(out, c.bytes) << static_cast<double>(c.w);
  }
}

TEST(GoToCommand, EighteenDigitsFillOneCommandAndNoMore) {
  std::vector<uint8_t> out;
  // Eighteen nines are the longest accepted target: 21 bytes, the two leading bytes, 18 equal key
  // bytes at indices 2 to 19, and one closing byte.
  ASSERT_TRUE(GoToCommand(999999999999999999.0L, out));
  EXPECT_EQ(out.size(), 21u);
  for (size_t i = 2; i < 20; ++i) EXPECT_EQ(out[i], 0x06);
  // Refused: 10^18 needs a nineteenth digit, 999999999999999999.5 rounds up to it, and negatives,
  // NaN, infinities and 1e300 have no encoding.
  const long double refused[] = {1e18L,
                                 999999999999999999.5L,  // rounds to 10^18
                                 -1,
                                 -0.25L,
                                 std::numeric_limits<long double>::quiet_NaN(),
                                 std::numeric_limits<long double>::infinity(),
                                 -std::numeric_limits<long double>::infinity(),
                                 1e300L};
  for (long double w : refused) {
    // The vector starts non-empty so the check shows that a refused target leaves the caller's
    // output untouched.
    std::vector<uint8_t> keep{1, 2, 3};
    EXPECT_FALSE(GoToCommand(w, keep)) << static_cast<double>(w);
    EXPECT_EQ(keep, Bytes({1, 2, 3}));
  }
}

TEST(HexBytes, UpperCaseWithoutSeparators) {
  // Two upper-case hex digits per byte with nothing between them; a length of 0 gives an empty
  // string.
  const uint8_t b[] = {0x0E, 0x05, 0xAB, 0x00};
  EXPECT_EQ(HexBytes(b, 4), "0E05AB00");
  EXPECT_EQ(HexBytes(b, 0), "");
}

// Byte strings through the parser: what the last completed reply is and what it logs.
struct ReplyCase {
  const char* name;
  std::string bytes;
  // kind and logLine are checked only when completes is non-zero, wavelength only for Wavelength
  // replies.
  TReplyKind kind;
  double wavelength;       // Wavelength
  std::string field0;      // Fields[0] when any
  std::string logLine;     // Special, Other, Dropped
  int completes;
};

class Framing : public ::testing::TestWithParam<ReplyCase> {};

// A reply ends at a terminator byte and separators split it into fields: one separator makes a
// wavelength, none a special reply, two another kind, four a measurement. Fields are kept in
// reverse of arrival with a leading blank, while the log line keeps arrival order, e.g. two_points
// logs "1.2.3 " and keeps " 3.2.1". Special replies log their bytes as hex, last byte first, and a
// lone terminator completes nothing.
const ReplyCase kReplies[] = {
    {"wavelength", "\x30\x35\x34\x0A\x40", TReplyKind::Wavelength, 450, " 450", "", 1},
    {"wavelength_other_terminators", "\x30\x35\x34\x0A\x80", TReplyKind::Wavelength, 450, " 450", "", 1},
    {"wavelength_fraction", "\x35\x2E\x30\x35\x34\x0A\xF0", TReplyKind::Wavelength, 450.5, " 450.5", "", 1},
    {"wavelength_leading_point", "\x35\x2E\x0A\x40", TReplyKind::Wavelength, 0.5, " .5", "", 1},
    {"wavelength_zero", "\x30\x0A\x40", TReplyKind::Wavelength, 0, " 0", "", 1},
    {"wavelength_hex_digit", "\x3A\x35\x0A\x40", TReplyKind::Dropped, 0, " 5A",
     "Reply dropped (not a number): A5 ", 1},
    {"wavelength_two_points", "\x31\x2E\x32\x2E\x33\x0A\x40", TReplyKind::Dropped, 0, " 3.2.1",
     "Reply dropped (not a number): 1.2.3 ", 1},
    {"wavelength_blank_only", "\x0A\x40", TReplyKind::Dropped, 0, " ", "Reply dropped (not a number):  ", 1},
    {"wavelength_inner_blank", "\x31\x20\x32\x0A\x40", TReplyKind::Dropped, 0, " 2 1",
     "Reply dropped (not a number): 1 2 ", 1},
    {"discard_then_reply", std::string("\x31\x32\x41") + "\x30\x35\x34\x0A\x40", TReplyKind::Wavelength,
     450, " 450", "", 1},
    {"ff_discards", std::string("\x31\x32\xFF") + "\x31\x0A\x40", TReplyKind::Wavelength, 1, " 1", "", 1},
    {"two_separators", "\x31\x0A\x32\x0A\x40", TReplyKind::Other, 0, "", "Buffer cb=4 ndiv=2:1 2 ", 1},
    {"special_one_byte", "\x31\x40", TReplyKind::Special, 0, "", "Special response: 0031", 1},
    {"special_two_bytes", "\x3F\x01\x40", TReplyKind::Special, 0, "", "Special response: 013F", 1},
    {"special_zero_byte", std::string("\x00\x40", 2), TReplyKind::Special, 0, "",
     "Special response: 0000", 1},
    {"measurement_zero_reference", "\x31\x0A\x31\x0A\x32\x0A\x30\x0A\x40", TReplyKind::Dropped, 0, "1",
     "Reply dropped (zero reference): 1 1 2 0 ", 1},
    {"measurement_bad_field", "\x31\x0A\x2F\x0A\x32\x0A\x30\x0A\x40", TReplyKind::Dropped, 0, "1",
     "Reply dropped (not a number): 1 / 2 0 ", 1},
    {"measurement_empty_field", "\x31\x0A\x0A\x32\x0A\x30\x0A\x40", TReplyKind::Dropped, 0, "1",
     "Reply dropped (not a number): 1  2 0 ", 1},
    {"measurement_nine_digits", "\x31\x31\x31\x31\x31\x31\x31\x31\x31\x0A\x30\x0A\x32\x0A\x30\x0A\x40",
     TReplyKind::Dropped, 0, "111111111", "Reply dropped (not a number): 111111111 0 2 0 ", 1},
    {"empty_terminator", "\x40", TReplyKind::Special, 0, "", "", 0},
};

TEST_P(Framing, Table) {
  const ReplyCase& c = GetParam();
  TReplyParser p;
  Fed f = Feed(p, c.bytes);
  EXPECT_EQ(f.completes, c.completes);
  // TermSeen stays set after the final terminator until Reset clears it.
  EXPECT_TRUE(p.TermSeen);
  EXPECT_EQ(p.RxCount, 0);  // every completed or discarded reply empties the buffer
  // With nothing completed f.last is still the default reply, so only the counters are checked.
  if (c.completes == 0) return;
  EXPECT_EQ(f.last.Kind, c.kind);
  if (c.kind == TReplyKind::Wavelength) {
    EXPECT_EQ(f.last.Wavelength, c.wavelength);
  }
  if (!c.field0.empty()) {
    ASSERT_FALSE(f.last.Fields.empty());
    EXPECT_EQ(f.last.Fields[0], c.field0);
  }
  EXPECT_EQ(f.last.LogLine, c.logLine);
  // Parsing goes on with the next byte.
  Fed next = Feed(p, "\x37\x0A\x40");
  EXPECT_EQ(next.last.Kind, TReplyKind::Wavelength);
  EXPECT_EQ(next.last.Wavelength, 7);
}

INSTANTIATE_TEST_SUITE_P(Bytes, Framing, ::testing::ValuesIn(kReplies),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Framing, SameUnderADecimalCommaLocale) {
  // The current locale's name is copied before switching, since the pointer setlocale returns may
  // not survive the next call; it is restored right after the two feeds.
  const char* prev = std::setlocale(LC_ALL, nullptr);
  std::string saved = prev ? prev : "C";
  // Skipped when neither decimal-comma locale can be set, as the test would then show nothing.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "ru_RU.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale (de_DE.UTF-8, ru_RU.UTF-8) is installed";
  TReplyParser p;
  Fed a = Feed(p, "\x35\x2E\x30\x35\x34\x0A\x40");
  // Under the comma locale the point still parses and the comma is refused, so the parser does not
  // follow the locale's decimal separator.
  Fed b = Feed(p, "\x35\x2C\x30\x35\x34\x0A\x40");  // a comma is not the device's point
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(a.last.Kind, TReplyKind::Wavelength);
  EXPECT_EQ(a.last.Wavelength, 450.5);
  EXPECT_EQ(b.last.Kind, TReplyKind::Dropped);
}

TEST(Framing, MeasurementFieldsReversedAndSigned) {
  TReplyParser p;
  // The Part's example: four fields whose reversed texts are "1A", "0", "2", "3".
  Fed f = Feed(p, "\x3A\x31\x0A\x30\x0A\x32\x0A\x33\x0A\x40");
  ASSERT_EQ(f.last.Kind, TReplyKind::Measurement);
  // Both measurements fit Ref = Raw[0] − Raw[1] and Meas = Raw[2] − Raw[3]: here 0x1A − 0 = 26 and
  // 2 − 3 = −1.
  EXPECT_EQ(f.last.Fields, (std::vector<std::string>{"1A", "0", "2", "3"}));
  EXPECT_EQ(f.last.Raw[0], 0x1A);
  EXPECT_EQ(f.last.Ref, 0x1A);
  EXPECT_EQ(f.last.Meas, -1);
  // 32-bit two's complement fields; differences in 64 bits do not overflow.
  const uint8_t r0[] = {0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x37};  // 7FFFFFFF
  const uint8_t r1[] = {0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x38};  // 80000000
  std::string s(reinterpret_cast<const char*>(r0), 8);
  s += '\n';
  s.append(reinterpret_cast<const char*>(r1), 8);
  s += "\n\x3F\x3F\x3F\x3F\x3F\x3F\x3F\x3F\n\x31\n\x40";  // FFFFFFFF, 1
  Fed g = Feed(p, s);
  ASSERT_EQ(g.last.Kind, TReplyKind::Measurement);
  EXPECT_EQ(g.last.Raw[1], INT32_MIN);
  // 0x7FFFFFFF − INT32_MIN = 4294967295, which only fits because the difference is taken in 64
  // bits; Meas is −1 − 1 = −2.
  EXPECT_EQ(g.last.Ref, int64_t{0xFFFFFFFF});
  EXPECT_EQ(g.last.Raw[2], -1);
  EXPECT_EQ(g.last.Meas, -2);
}

TEST(Framing, LongRepliesKeepTheFirst256Bytes) {
  TReplyParser p;
  std::string s(300, '\x31');
  // Only the first 256 bytes are kept, so both separators fall away and the reply completes as a
  // special one with 256 bytes of text.
  s += "\x0A\x0A\x40";  // the separators fall beyond the buffer
  Fed f = Feed(p, s);
  ASSERT_EQ(f.completes, 1);
  EXPECT_EQ(f.last.Kind, TReplyKind::Special);
  EXPECT_EQ(f.last.Text.size(), 256u);
  // Here the first separator lands at offset 250, inside the buffer, and the second at 261 is
  // lost; with one separator the reply takes the wavelength form and is dropped.
  s = std::string(250, '\x31') + "\x0A" + std::string(10, '\x31') + "\x0A\x40";
  f = Feed(p, s);
  EXPECT_EQ(f.last.Kind, TReplyKind::Dropped);  // one separator kept: an over-long wavelength
  EXPECT_EQ(f.last.Text.size(), 256u);
}

TEST(Framing, TerminatorClassSetsTermSeenAndResetClearsIt) {
  // Every byte value is fed after one data byte: a byte with either top bit set terminates; of
  // those, 0xFF and any with a non-zero low nibble discard the reply and the rest complete it,
  // e.g. 0x40, 0x80 and 0xF0 complete while 0x41 discards.
  for (int b = 0; b < 256; ++b) {
    TReplyParser p;
    p.Feed(0x31);
    TFeed r = p.Feed(static_cast<uint8_t>(b));
    const bool term = (b & 0xC0) != 0;
    EXPECT_EQ(p.TermSeen, term) << b;
    const TFeed want = !term ? TFeed::None
                       : (b == 0xFF || (b & 0x0F) != 0) ? TFeed::Discard
                                                        : TFeed::Complete;
    EXPECT_EQ(r, want) << b;
    // Reset clears both the terminator flag and the buffer count.
    p.Reset();
    EXPECT_FALSE(p.TermSeen);
    EXPECT_EQ(p.RxCount, 0);
  }
}

// Fields are hex only, in either case, one to eight digits read as 32-bit two's complement
// ("80000000" is INT32_MIN); empty text, nine digits, signs, blanks, points and non-hex letters
// are refused.
TEST(ParseField, HexDigitsOnly) {
  int32_t v;
  EXPECT_TRUE(ParseField("0", v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(ParseField("fF", v));
  EXPECT_EQ(v, 255);
  EXPECT_TRUE(ParseField("80000000", v));
  EXPECT_EQ(v, INT32_MIN);
  for (const char* bad : {"", "123456789", "-1", "1 ", " 1", "G", "1.0"}) EXPECT_FALSE(ParseField(bad, v)) << bad;
}
