// The console writer: level filter, time stamp, labels, formatting and the handle fallback.
#include "framework/strutils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base.h"
#include "sim/capture.h"

namespace vt {
namespace {

// Matches a date, a time to the second and three digits of milliseconds; each STAMP in the
// patterns below is replaced by this expression.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";

// The capture ends before its text is split into lines, so lines written after f returns are not
// counted.
std::vector<std::string> Capture(const std::function<void()>& f) {
  sim::StdoutCapture cap;
  f();
  return sim::SplitLines(cap.Finish());
}

// Levels 1, 3, 5 and 7 print nothing, level 0 adds a stamp, level -1 also adds a label chosen by
// kind ("Message!" for 0, "Error!" for 1, none for 2), and levels -2 and -9 print the bare text.
TEST(ConsoleWriter, LevelsAndLabels) {
  struct Case {
    int32_t level;
    uint8_t kind;
    const char* pattern;  // nullptr: no output
  } cases[] = {
      {1, 0, nullptr},
      {3, 1, nullptr},
      {5, 0, nullptr},
      {7, 1, nullptr},
      {0, 0, "^STAMP\tport set$"},
      {0, 1, "^STAMP\tport set$"},  // no label at level 0, whatever the kind
      {-1, 0, "^Message! STAMP\tport set$"},
      {-1, 1, "^Error! STAMP\tport set$"},
      {-1, 2, "^STAMP\tport set$"},
      {-2, 1, "^port set$"},
      {-9, 0, "^port set$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " kind " << int(c.kind));
    auto lines = Capture([&] { WriteMsg("port set", c.level, c.kind); });
    if (!c.pattern) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The table patterns are anchored, so any text before the label or after the message fails the
    // match.
    std::string pattern = std::regex_replace(c.pattern, std::regex("STAMP"), kStamp);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0];
  }
}

TEST(ConsoleWriter, TextIsNeverAFormat) {
  auto lines = Capture([] {
    WriteMsg("100% done %d %s", -2, 0);
    WriteMsgFmt("raw %d stays", {}, -2, 0);  // without arguments nothing is formatted
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "100% done %d %s");
  EXPECT_EQ(lines[1], "raw %d stays");
}

TEST(ConsoleWriter, FormatsWithArguments) {
  auto lines = Capture([] {
    // Level -2 gives a bare line, so the expected text is exactly what the format produces:
    // precision 8 pads 0x0F to 0000000F, in upper-case hex.
    WriteMsgFmt("term.ospeed=%.08x flag=%.08x res=%d", {0x0Fu, 0x800D0CBDu, -1}, -2, 0);
    // Level 0 adds the stamp, and precision 4 on -7 keeps the sign and pads to -0007.
    WriteMsgFmt("%s=%.04d", {"Value", -7}, 0, 0);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "term.ospeed=0000000F flag=800D0CBD res=-1");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kStamp + "\tValue=-0007$"))) << lines[1];
}

TEST(ConsoleWriter, MismatchRaisesAndDroppedLevelsAreNotFormatted) {
  // An argument that does not fit its conversion, or too few arguments, raises EConvertError.
  EXPECT_THROW(WriteMsgFmt("%d", {"text"}, 0, 0), EConvertError);
  EXPECT_THROW(WriteMsgFmt("%d %d", {1}, -1, 1), EConvertError);
  // Level 1 is filtered out before the format is looked at, so the mismatch goes unseen.
  EXPECT_NO_THROW(WriteMsgFmt("%d", {"text"}, 1, 0));  // dropped before formatting
}

TEST(ConsoleWriter, TimeStampIsLocalNow) {
  // Taking the minute before and after allows TimeStamp to cross a minute boundary between the two
  // reads.
  auto minute = [] {
    time_t now = time(nullptr);
    struct tm lt{};
    localtime_r(&now, &lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &lt);
    return std::string(buf);
  };
  std::string before = minute();
  std::string stamp = TimeStamp();
  std::string after = minute();
  ASSERT_TRUE(std::regex_match(stamp, std::regex(kStamp))) << stamp;
  std::string head = stamp.substr(0, 16);
  EXPECT_TRUE(head == before || head == after) << stamp;
}

TEST(ConsoleWriter, HandleAndFallback) {
  EXPECT_FALSE(WriteToHandle(-1, "x"));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_TRUE(WriteToHandle(p[1], ""));  // an empty text counts as written
  auto lines = Capture([&] {
    WriteMsg("to the pipe", -2, 0, p[1]);
    WriteMsg("to stdout", -2, 0, -1);
  });
  char buf[64] = {};
  // 11 characters of text plus the newline the writer appends.
  ASSERT_EQ(read(p[0], buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "to the pipe\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "to stdout");

  // A handle that fails sends the whole line to standard output.
  close(p[0]);
  close(p[1]);
  // p[1] is closed now, so the write to it fails and the line goes to standard output instead.
  lines = Capture([&] { WriteMsg("fallback line", -2, 0, p[1]); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "fallback line");
}

TEST(ConsoleWriter, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 200;
  auto lines = Capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          WriteMsgFmt("thread %d line %d %s", {t, i, std::string(40, 'a' + t)}, -2, 0);
      });
    for (auto& th : threads) th.join();
  });
  // 4 threads times 200 lines gives 800 lines, each expected whole.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // The back-reference requires 40 copies of one letter, so a line broken by another thread's
  // output does not match.
  std::regex whole(R"(^thread (\d) line \d+ ([a-d])\2{39}$)");
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
    // Thread t writes the letter 'a' + t, for example thread 2 writes 'c'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
  }
}

}  // namespace
}  // namespace vt
