/*
 * Table tests for SplitString and example checks of ReplaceChar, TrailingDigits, CutToken,
 * AppendSep and AppendToStrLst, with empty inputs throughout.
 */
#include "framework/strtools.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(SplitString, Table) {
  // Without SplitWhole every delimiter character splits and an empty field after the last
  // delimiter is dropped, so "," gives one empty part and "" gives none; with SplitWhole the
  // delimiter string must match whole and the trailing empty field stays.
  struct Case {
    std::string s, delims;
    uint8_t flags;
    TStrLst want;
  } cases[] = {
      {"a\\b/c", "\\/", 0, {"a", "b", "c"}},
      {"\\a\\\\b\\", "\\", 0, {"", "a", "", "b"}},
      {"\\a\\\\b\\", "\\", SplitSkipEmpty, {"a", "b"}},
      {"x, y, ", ", ", SplitWhole, {"x", "y", ""}},
      {"x, y, ", ", ", SplitWhole | SplitSkipEmpty, {"x", "y", ""}},  // bit 1 has no effect
      {"", ",", 0, {}},
      {"", ",", SplitWhole, {""}},
      {"abc", "", 0, {"abc"}},
      {"abc", "", SplitWhole, {"abc"}},  // an empty delimiter is never found
      {"a,,b", ",", SplitWhole, {"a", "", "b"}},
      {",", ",", 0, {""}},
      {"1.5,2,,3", ",", 0, {"1.5", "2", "", "3"}},
  };
  for (const auto& c : cases) {
    // Starting non-empty shows that SplitString replaces the list's contents, and its return value
    // must equal the part count.
    TStrLst parts{"left over"};
    EXPECT_EQ(static_cast<int32_t>(c.want.size()), SplitString(c.s, c.delims, parts, c.flags))
        << c.s;
    EXPECT_EQ(c.want, parts) << c.s;
  }
}

TEST(StrTools, SmallEdits) {
  EXPECT_EQ("1.5.3", ReplaceChar("1,5,3", ',', '.'));
  EXPECT_EQ("", ReplaceChar("", ',', '.'));

  struct Case {
    const char* s;
    const char* digits;
  } digits[] = {{"COM12", "12"}, {"12a", ""}, {"", ""}, {"123", "123"}, {"a1b2", "2"}};
  for (const auto& c : digits) {
    // Starting as "junk" shows the output is cleared when no digit ends the string, as with "12a".
    std::string d = "junk";
    TrailingDigits(c.s, d);
    EXPECT_EQ(c.digits, d) << c.s;
  }

  std::string s = "a;b", token;
  CutToken(s, ';', token);
  EXPECT_EQ("a", token);
  EXPECT_EQ("b", s);
  // With no ';' left, the whole remainder becomes the token and s is emptied.
  CutToken(s, ';', token);
  EXPECT_EQ("b", token);
  EXPECT_EQ("", s);

  std::string list;
  AppendSep(list, "a", ",");
  EXPECT_EQ("a", list);
  AppendSep(list, "b", ",");
  EXPECT_EQ("a,b", list);

  TStrLst l;
  AppendToStrLst("x", l);
  AppendToStrLst("", l);
  EXPECT_EQ((TStrLst{"x", ""}), l);
}

}  // namespace
}  // namespace vt
