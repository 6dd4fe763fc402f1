/*
 * Checks the text parsers and formatters of proc.h against tables of input and expected value,
 * along with process queries and the path helpers of pathtools.h. The parsers answer 0, or false,
 * for anything that is not fully valid. So each table mixes good inputs with near misses such as
 * trailing spaces, bad digits and values just past the 32- or 64-bit range. The process and file
 * tests touch the real environment, errno, the executable and a temporary directory.
 */
#include "framework/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <limits>

#include "framework/pathtools.h"
#include "framework/tempdir.h"

namespace vt {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Radix markers are $, 0x, 0X, x or X for hex, % for binary and & for octal ("&17" = 8+7 = 15),
// and a sign goes before the marker. Decimal must fit int32, while hex takes any 32-bit pattern:
// "$80000000" wraps to kMin, but "$100000000", which needs 33 bits, gives 0.
TEST(IntOrZero, Table) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"", 0},          {"12a", 0},         {"-5", -5},         {"+7", 7},
      {"$ff", 255},     {"0x1F", 31},       {"0X1f", 31},       {"x10", 16},
      {"X10", 16},      {"%101", 5},        {"&17", 15},        {" \t42", 42},
      {"42 ", 0},       {"4 2", 0},         {"1.5", 0},         {"007", 7},
      {"2147483647", kMax},                 {"2147483648", 0},  {"-2147483648", kMin},
      {"-2147483649", 0},                   {"99999999999999999999", 0},
      {"$FFFFFFFF", -1},                    {"$80000000", kMin},
      {"$0000000001", 1},                   {"$100000000", 0},  {"-$1", -1},
      {"$", 0},         {"0x", 0},          {"-", 0},           {"%102", 0},
      {"&8", 0},        {"$g", 0},          {"--1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, IntOrZero(c.text)) << '"' << c.text << '"';
}

// The same rules hold at 64 bits: sixteen F's wrap to -1, a decimal one past the maximum fails,
// and leading zeros do not count toward the width.
TEST(IntSyntax, SixtyFourBit) {
  int64_t v = 0;
  EXPECT_TRUE(TryInt64Syntax("$FFFFFFFFFFFFFFFF", v));
  EXPECT_EQ(-1, v);
  EXPECT_TRUE(TryInt64Syntax("9223372036854775807", v));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), v);
  EXPECT_FALSE(TryInt64Syntax("9223372036854775808", v));
  EXPECT_FALSE(TryInt64Syntax("$10000000000000000", v));
  EXPECT_TRUE(TryInt64Syntax("$00000000000000FF", v));
  EXPECT_EQ(255, v);
}

// A comma or a dot serves as the decimal point, but a text holding both fails; infinity, NaN, hex
// floats, overflow and any trailing character give 0.
TEST(FloatOrZero, Table) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"3,25", 3.25},   {"3.25", 3.25},   {"abc", 0},      {" 12.5", 12.5},
      {"\t-1.5e3", -1500}, {"1e-3", 0.001}, {".5", 0.5},   {"5.", 5},
      {"+2", 2},        {"1,5e+2", 150},  {"1.5x", 0},     {"1.5 ", 0},
      {"inf", 0},       {"nan", 0},       {"0x1p3", 0},    {"1e", 0},
      {"e5", 0},        {"-", 0},         {".", 0},        {"1e99999", 0},
      {"1,234.5", 0},   {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, FloatOrZero(c.text)) << '"' << c.text << '"';
}

TEST(FloatOrZero, IgnoresCommaDecimalLocale) {
  // The name is copied because the pointer setlocale returns may be overwritten by the next call.
  // The results are taken before restoring, so the locale is back before any check runs.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "de_DE.utf8"))
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
  double a = FloatOrZero("1.5"), b = FloatOrZero("1,5");
  int32_t i = IntOrZero("1234");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(1.5, a);
  EXPECT_EQ(1.5, b);
  EXPECT_EQ(1234, i);
}

// Prefixed text is hex; by this table, unprefixed text parses only with exactly four digits
// ("001A", "FFFF"), not with two or five.
TEST(HexToInt, Table) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"$1A", 26}, {"0x1A", 26},  {"0X1a", 26},      {"001A", 26},     {"1A", 0},
      {"12345", 0}, {"", 0},      {"0x", 0},         {"0xZZ", 0},      {"FFFF", 65535},
      {"$FFFFFFFF", -1},          {"0xFFFFFFFF", -1}, {"-1A2", 0},     {"12 4", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, HexToInt(c.text)) << '"' << c.text << '"';
}

TEST(TextHelpers, WidthsTokensAndDumps) {
  // The width pads on the left with spaces and never truncates.
  EXPECT_EQ(" 7", IntToStrWidth(7, 2));
  EXPECT_EQ("123", IntToStrWidth(123, 2));
  EXPECT_EQ(" -5", IntToStrWidth(-5, 3));
  EXPECT_EQ("-2147483648", IntToStr(kMin));
  EXPECT_EQ('F', NibbleToHex(15));
  EXPECT_EQ("AB", ByteToHex(0xAB));
  EXPECT_EQ("05", ByteToHex(5));

  const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
  // With a count, the count is right-aligned to two places and followed by a colon, and each byte
  // adds a space and two uppercase digits. A count of 0 or below, or null data, leaves only the
  // count part.
  EXPECT_EQ(" 3: 0A FF 10", HexDump(bytes, 3, true));
  EXPECT_EQ(" 0A FF 10", HexDump(bytes, 3, false));
  EXPECT_EQ(" 0:", HexDump(bytes, 0, true));
  EXPECT_EQ("", HexDump(bytes, 0, false));
  EXPECT_EQ(" 3:", HexDump(nullptr, 3, true));
  EXPECT_EQ("-1:", HexDump(bytes, -1, true));

  struct Case {
    std::string s;
    bool skip;
    std::string head, rest;
  } cases[] = {
      {"a,b,c", false, "a", "b,c"},
      {"a,,,b", true, "a", "b"},
      {"a,,,b", false, "a", ",,b"},
      {"abc", false, "abc", ""},
      {",x", false, "", "x"},
      {"", false, "", ""},
  };
  // Each case is copied, since the token call cuts the head, through the separator, off the string
  // it is given. head starts as "junk" to show it is overwritten even by an empty token.
  for (auto c : cases) {
    std::string head = "junk";
    // With skip true, the run of separators after the head goes too: "a,,,b" leaves "b" instead of
    // ",,b".
    if (c.skip) GetTokenEx(c.s, ',', true, head);
    else GetToken(c.s, ',', head);
    EXPECT_EQ(c.head, head);
    EXPECT_EQ(c.rest, c.s);
  }
}

TEST(ResString, CompiledInEntries) {
  static constexpr ResourceString kStop{u"Стоп"};
  static constexpr ResourceString kLambda{u"\u00CE\u00BB"};
  static constexpr ResourceString kEmpty{nullptr};
  EXPECT_EQ(u"Стоп", ResString(&kStop));
  EXPECT_EQ("Стоп", ResStringUtf8(&kStop));
  EXPECT_EQ("\xC3\x8E\xC2\xBB", ResStringUtf8(&kLambda));
  // A null entry and an entry holding null text both give empty strings.
  EXPECT_EQ(u"", ResString(nullptr));
  EXPECT_EQ("", ResStringUtf8(&kEmpty));
  EXPECT_EQ("\xF0\x9F\x98\x80", Utf16ToUtf8(u"\U0001F600"));
  // A lone high surrogate becomes the UTF-8 replacement character, and the unit after it is kept.
  EXPECT_EQ("\xEF\xBF\xBD" "a", Utf16ToUtf8(std::u16string{0xD800, u'a'}));
}

TEST(Process, EnvironmentErrorsAndExecutable) {
  {
    test::ScopedEnv env("VT_PROC_TEST", "value");
    EXPECT_EQ("value", Process::GetEnv("VT_PROC_TEST"));
  }
  EXPECT_EQ("", Process::GetEnv("VT_PROC_TEST"));
  EXPECT_EQ("No such file or directory", Process::ErrorText(ENOENT));
  EXPECT_FALSE(Process::ErrorText(123456).empty());
  // errno is set again before each read, since the previous call may have changed it.
  errno = EACCES;
  EXPECT_EQ(EACCES, Process::LastError());
  errno = EACCES;
  EXPECT_EQ(Process::ErrorText(EACCES), Process::LastErrorText());

  // The executable's path is absolute and names an existing file.
  std::string exe = Process::ExeName();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ('/', exe[0]);
  EXPECT_TRUE(FileSystem::FileExists(exe));
  EXPECT_FALSE(Process::ParamStr(0).empty());
  // An index past either end gives an empty string.
  EXPECT_EQ("", Process::ParamStr(100000));
  EXPECT_EQ("", Process::ParamStr(-1));
}

TEST(PathTools, FileExistsAndExtractFilePath) {
  test::TempDir dir;
  std::string file = dir / "f.txt", link = dir / "link", dangling = dir / "dangling";
  test::WriteFile(file, "x");
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  ASSERT_EQ(0, symlink((dir / "none").c_str(), dangling.c_str()));
  EXPECT_TRUE(FileSystem::FileExists(file));
  // Links are followed: a link to a file counts, a dangling one does not.
  EXPECT_TRUE(FileSystem::FileExists(link));
  EXPECT_FALSE(FileSystem::FileExists(dangling));
  EXPECT_FALSE(FileSystem::FileExists(dir.path()));  // a directory is not a file
  EXPECT_FALSE(FileSystem::FileExists(dir / "none"));
  EXPECT_FALSE(FileSystem::FileExists(""));

  // The result keeps the trailing slash, and a bare name has no path.
  EXPECT_EQ("/usr/bin/", FileName::ExtractFilePath("/usr/bin/host"));
  EXPECT_EQ("", FileName::ExtractFilePath("host"));
  EXPECT_EQ("/", FileName::ExtractFilePath("/host"));
  EXPECT_EQ("a/b/", FileName::ExtractFilePath("a/b/"));
}

}  // namespace
}  // namespace vt
