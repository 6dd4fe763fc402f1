/*
 * Exercises Format directive by directive against literal results: integer, real, string and
 * pointer directives with width, precision, argument indexes and '*' arguments, the EConvertError
 * raised on any mismatch, and output that must stay the same under a decimal-comma process locale.
 * RoundHalfEven and Utf8Repair get their own tables. A ScopedLocale object must outlive every
 * Format call that depends on its locale.
 */
#include "framework/textfmt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "framework/base.h"

namespace vt {
namespace {

// Precision pads digits after the sign, so %.04d of -7 is -0007 and %8.3d is -007 right-aligned in
// 8. %u and %x show an int as 32 bits (-1 gives FFFFFFFF) but a long long as 64, in upper-case
// hex. A * takes the width from the next argument and a negative one left-aligns; an index such as
// %0: reuses or reorders arguments.
TEST(Format, IntegerDirectives) {
  struct Case {
    std::string want, got;
  } cases[] = {
      {"42", Format("%d", {42})},
      {"   42", Format("%5d", {42})},
      {"42   |", Format("%-5d|", {42})},
      {"-0007", Format("%.04d", {-7})},
      {"    -007", Format("%8.3d", {-7})},
      {"-9223372036854775808", Format("%d", {std::numeric_limits<long long>::min()})},
      {"18446744073709551615", Format("%d", {~0ULL})},
      {"4294967295", Format("%u", {-1})},
      {"FF", Format("%x", {255})},
      {"00FF", Format("%.4x", {255u})},
      {"FFFFFFFF", Format("%x", {-1})},
      {"80000000", Format("%x", {-2147483647 - 1})},
      {"FFFFFF0000000000", Format("%x", {-(1LL << 40)})},
      {"DEADBEEF", Format("%X", {0xDEADBEEFu})},
      {"   42", Format("%*d", {5, 42})},
      {"42   |", Format("%-*d|", {5, 42})},
      {"42   |", Format("%*d|", {-5, 42})},
      {"7 and 7", Format("%d and %0:d", {7})},
      {"b a", Format("%1:s %0:s", {"a", "b"})},
      {"100%", Format("%d%%", {100})},
      {"   42", Format("%05d", {42})},  // width, not a zero flag
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

// %d accepts a real and rounds it half to even before applying precision: 2.5 gives 2, 3.5 gives
// 4, and 2.7f under %.4d gives 0003.
TEST(Format, RealArgumentToIntegerRoundsHalfToEven) {
  EXPECT_EQ("2", Format("%d", {2.5}));
  EXPECT_EQ("4", Format("%d", {3.5}));
  EXPECT_EQ("-2", Format("%d", {-2.5}));
  EXPECT_EQ("-3", Format("%d", {-2.6L}));
  EXPECT_EQ("0003", Format("%.4d", {2.7f}));
}

TEST(Format, RealDirectives) {
  // %g keeps up to 15 significant digits, or the precision, and drops trailing zeros. It switches
  // to a bare exponent such as 1.5E-7 or 1E15 below 0.00001 or when the integer digits exceed that
  // count: 999999999999999 stays fixed with 15, 1e15 needs 16, and %.5g of 123456.7 becomes
  // 1.2346E5. Infinities and NaN print in upper case and still take the width.
  struct Case {
    std::string want, got;
  } cases[] = {
      {"1.00", Format("%f", {1.0})},
      {"-1.500", Format("%.3f", {-1.5})},
      {"2", Format("%.0f", {2.4})},
      {"0.00", Format("%f", {-0.001})},
      {"0.10000000000000000000", Format("%.20f", {0.1L})},
      {"0.10000000000000000555", Format("%.20f", {0.1})},
      {"100000000000000000000.00", Format("%.2f", {1e20})},
      {"   3.14", Format("%7.2f", {3.14159})},
      {"3.14   |", Format("%-7.2f|", {3.14159})},
      {"2.3", Format("%.*f", {1, 2.26})},
      {"1,234,567.89", Format("%n", {1234567.891})},
      {"-1,234", Format("%.0n", {-1234.0})},
      {"999.00", Format("%n", {999.0})},
      {"100,000.0", Format("%.1n", {100000.0})},
      {"1.50000000000000E+000", Format("%e", {1.5})},
      {"-1.50000000000000E-300", Format("%e", {-1.5e-300})},
      {"1.23E+004", Format("%.3e", {12345.0})},
      {"0.00000000000000E+000", Format("%e", {0.0})},
      {"1.5E-7", Format("%g", {1.5e-7})},
      {"1E-6", Format("%g", {0.000001})},
      {"0.00001", Format("%g", {0.00001})},
      {"0.1", Format("%g", {0.1})},
      {"0.1", Format("%g", {0.1L})},
      {"0.100000001490116", Format("%g", {0.1f})},
      {"123.456", Format("%g", {123.456})},
      {"-2", Format("%g", {-2.0})},
      {"0", Format("%g", {0.0})},
      {"0.333333333333333", Format("%g", {1.0 / 3})},
      {"999999999999999", Format("%g", {999999999999999.0})},
      {"1E15", Format("%g", {1e15})},
      {"1E15", Format("%g", {999999999999999.9})},  // rounds up to 15 digits, then switches
      {"1E100", Format("%g", {1e100})},
      {"-1.25E-20", Format("%g", {-1.25e-20})},
      {"123000", Format("%g", {123000.0})},
      {"1.2346", Format("%.5g", {1.23456})},
      {"0.025", Format("%.5g", {0.025})},
      {"12346", Format("%.5g", {12345.6})},
      {"1.2346E5", Format("%.5g", {123456.7})},  // more integer digits than the precision
      {"1E5", Format("%.5g", {100000.0})},
      {"-1.2E3", Format("%.2g", {-1234.0})},
      {"1234567890123456", Format("%.18g", {1234567890123456.0})},
      {"INF", Format("%f", {std::numeric_limits<double>::infinity()})},
      {"-INF", Format("%g", {-std::numeric_limits<double>::infinity()})},
      {"  NAN", Format("%5e", {std::nan("")})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

// Ties are judged on the exact binary value: 0.125 and 0.375 are exactly representable, so they
// round to the even last digit, 0.12 and 0.38, instead of always up.
TEST(Format, ExactTieOfARealGoesToEvenDigit) {
  EXPECT_EQ("0.12", Format("%.2f", {0.125}));
  EXPECT_EQ("0.38", Format("%.2f", {0.375}));
  EXPECT_EQ("2", Format("%.0f", {2.5}));
}

// A null char pointer prints as an empty string. %p prints the address in upper-case hex, two
// digits per pointer byte, so 0x1234AB with 8-byte pointers is 00000000001234AB.
TEST(Format, StringsAndPointers) {
  EXPECT_EQ("abc", Format("%s", {"abc"}));
  EXPECT_EQ("  abc|", Format("%5s|", {std::string("abc")}));
  EXPECT_EQ("abc  |", Format("%-5s|", {std::string_view("abc")}));
  EXPECT_EQ("ab", Format("%.2s", {"abcdef"}));
  // width and precision count code points, and never cut a multi-byte sequence
  EXPECT_EQ("   \xC2\xB5|", Format("%4s|", {"\xC2\xB5"}));
  EXPECT_EQ("a\xC2\xB5", Format("%.2s", {"a\xC2\xB5z"}));
  EXPECT_EQ("", Format("%s", {static_cast<const char*>(nullptr)}));
  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1234ABu));
  std::string want = std::string(sizeof(void*) * 2 - 6, '0') + "1234AB";
  EXPECT_EQ(want, Format("%p", {p}));
  EXPECT_EQ("no directives", Format("no directives", {}));
}

TEST(Format, MismatchRaisesNamingTheFormat) {
  const void* p = &p;
  // Each bad call must raise EConvertError with the format string inside its message; returning
  // normally is recorded by ADD_FAILURE.
  auto expectRaise = [](const char* fmt, std::initializer_list<FmtArg> args) {
    try {
      Format(fmt, args);
      ADD_FAILURE() << "no exception for " << fmt;
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find(fmt), std::string::npos) << e.what();
    }
  };
  expectRaise("%d", {"x"});
  expectRaise("%s", {1});
  expectRaise("%d", {});
  expectRaise("%d %d", {1});
  expectRaise("%f", {1});
  // %x and %u refuse a real although %d rounds one, and %p accepts only a pointer.
  expectRaise("%x", {1.5});
  expectRaise("%u", {1.5});
  expectRaise("%p", {1});
  expectRaise("%d", {p});
  expectRaise("%s", {p});
  expectRaise("%*d", {"5", 1});
  expectRaise("%q", {1});
  expectRaise("abc%", {});
  expectRaise("%.5", {1});
  // A width that is too large raises whether it is written in the format or passed through *.
  expectRaise("%99999999d", {1});
  expectRaise("%*d", {1000000, 1});
  // NaN and a real beyond the 64-bit range cannot be rounded to an integer for %d.
  EXPECT_THROW(Format("%d", {std::nan("")}), EConvertError);
  EXPECT_THROW(Format("%d", {1e30}), EConvertError);
}

TEST(Format, DecimalPointIgnoresProcessLocale) {
  // The name is copied because the string setlocale returns may be overwritten by the next
  // setlocale call.
  const char* prev = std::setlocale(LC_ALL, nullptr);
  std::string saved = prev ? prev : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8"))
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  std::string f = Format("%.3f", {1.5});
  std::string g = Format("%g", {1234.5});
  std::string e = Format("%.2e", {1.5});
  std::string n = Format("%n", {1234.5});
  // All four results are formatted under the comma locale, and the saved locale is set back before
  // any comparison, so the later tests run under it.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ("1.500", f);
  EXPECT_EQ("1234.5", g);
  EXPECT_EQ("1.5E+000", e);
  EXPECT_EQ("1,234.50", n);
}

// Sets the process locale for one scope and restores the previous one.
class ScopedLocale {
 public:
  // Tries each name in order and keeps the first one the C library accepts; if none is accepted,
  // the locale is left as it was and active() is false, yet the destructor still sets the saved
  // name back.
  explicit ScopedLocale(std::initializer_list<const char*> names) {
    const char* prev = std::setlocale(LC_ALL, nullptr);
    saved_ = prev ? prev : "C";
    for (const char* n : names)
      if (std::setlocale(LC_ALL, n)) {
        active_ = true;
        break;
      }
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

// The directives device commands and log lines use, under a locale whose decimal separator is
// a comma: the output must not change.
TEST(Format, TableUnderDecimalCommaLocale) {
  ScopedLocale locale({"de_DE.UTF-8", "de_DE.utf8"});
  if (!locale.active()) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  // snprintf follows the process locale, so this confirms that the comma locale took effect;
  // otherwise ASSERT ends the test, since the table would then prove nothing.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ("1,5", probe) << "the locale does not use a decimal comma";

  const void* p = reinterpret_cast<const void*>(static_cast<uintptr_t>(0xBEEFu));
  const std::string pointer = std::string(sizeof(void*) * 2 - 4, '0') + "BEEF";
  struct Case {
    const char* what;
    // Each call sits in a lambda, so the raising cases throw inside EXPECT_THROW instead of while
    // the array is built.
    std::function<std::string()> run;
    std::string want;  // empty: the call must raise EConvertError
  } cases[] = {
      {"%f", [] { return Format("%f", {1.5}); }, "1.50"},
      {"%f negative", [] { return Format("U=%f V", {-12.3456}); }, "U=-12.35 V"},
      {"%.1f", [] { return Format("%.1f", {2.25}); }, "2.2"},
      {"%.1f long double", [] { return Format("%.1f", {3.75L}); }, "3.8"},
      {"%.04d", [] { return Format("%.04d", {-7}); }, "-0007"},
      {"%x negative", [] { return Format("%x", {-2}); }, "FFFFFFFE"},
      {"%g fixed", [] { return Format("%g", {1234.5}); }, "1234.5"},
      {"%g small fixed", [] { return Format("%g", {0.00012}); }, "0.00012"},
      {"%g exponent", [] { return Format("%g", {1.5e-7}); }, "1.5E-7"},
      {"%g large exponent", [] { return Format("%g", {2.5e20}); }, "2.5E20"},
      {"%e", [] { return Format("%.3e", {-1234.5}); }, "-1.23E+003"},
      {"%n", [] { return Format("%n", {1234.5}); }, "1,234.50"},
      {"%p", [p] { return Format("%p", {p}); }, pointer},
      {"%s", [] { return Format("[%5s|%-3s]", {"ab", "c"}); }, "[   ab|c  ]"},
      {"%%", [] { return Format("%d%%", {50}); }, "50%"},
      {"%d of a real", [] { return Format("%d", {2.5}); }, "2"},
      {"mismatch %d of text", [] { return Format("%d", {"1,5"}); }, ""},
      {"mismatch %f of an integer", [] { return Format("%f", {1}); }, ""},
      {"missing argument", [] { return Format("%s %s", {"a"}); }, ""},
  };
  for (const auto& c : cases) {
    if (c.want.empty()) {
      EXPECT_THROW(c.run(), EConvertError) << c.what;
    } else {
      std::string got;
      EXPECT_NO_THROW(got = c.run()) << c.what;
      EXPECT_EQ(c.want, got) << c.what;
    }
  }
}

// The value just below one half rounds to 0, and the int64 extremes convert exactly.
TEST(RoundHalfEven, Table) {
  struct Case {
    long double v;
    int64_t want;
  } cases[] = {
      {0.5L, 0},   {1.5L, 2},   {2.5L, 2},   {-0.5L, 0},  {-1.5L, -2},
      {-2.5L, -2}, {2.6L, 3},   {-2.6L, -3}, {0.49999999999999994L, 0},
      {7.0L, 7},   {-7.0L, -7},
      {9223372036854775807.0L, std::numeric_limits<int64_t>::max()},
      {-9223372036854775808.0L, std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, RoundHalfEven(c.v)) << static_cast<double>(c.v);
}

// NaN, both infinities and values just past either end of the int64 range raise EConvertError
// instead of returning.
TEST(RoundHalfEven, NonFiniteAndOutOfRangeRaise) {
  for (long double v : {std::numeric_limits<long double>::quiet_NaN(),
                        std::numeric_limits<long double>::infinity(),
                        -std::numeric_limits<long double>::infinity(), 9223372036854775808.0L,
                        -9223372036854775809.0L, 1e300L})
    EXPECT_THROW(RoundHalfEven(v), EConvertError) << static_cast<double>(v);
}

TEST(Utf8Repair, Table) {
  // R is what each rejected sequence becomes. A truncated but otherwise valid prefix yields one R
  // for all its bytes. A byte that can never start a sequence, or a lead byte whose next byte is
  // outside its allowed range, yields one R per byte, as the overlong, surrogate and above-range
  // cases show.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC2\xB5m", "\xC2\xB5m"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\x80" "b", "a" + R + "b"},                       // stray continuation byte
      {"\xC0\xAF", R + R},                               // overlong "/" (C0 never starts)
      {"\xE0\x80\xAF", R + R + R},                       // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                       // surrogate D800
      {"\xF4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF", R},
      {"\xE2\x82", R},                                   // truncated at the end: one per subpart
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98" "\xC2\xB5", R + "\xC2\xB5"},
      {"\xC2", R},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, Utf8Repair(c.in)) << c.in;
}

}  // namespace
}  // namespace vt
