// The log writer: line shapes, prefixes, time stamp, and no SIGPIPE when the reader is gone.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "framework/msglog.h"
#include "framework/ticks.h"

namespace {

// Counts SIGPIPE deliveries; it is atomic because the handler can interrupt the test thread at any
// point.
std::atomic<int> g_sigpipes{0};
void OnSigpipe(int) { ++g_sigpipes; }

// Captures what the writer puts on standard output.
std::string Capture(const std::function<void()>& f) {
  // Points descriptor 1 at a pipe while f runs, then restores it and reads back what was written.
  // stdout is flushed before the switch so earlier buffered text goes to the real output, and
  // after f so f's text reaches the pipe.
  int pipes[2];
  EXPECT_EQ(pipe(pipes), 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(pipes[1], STDOUT_FILENO);
  // Closing this copy leaves descriptor 1 as the only write end. Once stdout is restored no write
  // end remains, so the read loop meets end of file instead of blocking.
  close(pipes[1]);
  f();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(pipes[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipes[0]);
  return out;
}

TEST(MsgLog, LinesAndPrefixes) {
  struct Case {
    const char *msg, *p1, *p2, *expect;
  };
  const Case cases[] = {
      {"M", "", "", "M\n"},         {"M", "P", "", "P: M\n"},       {"M", "", "Q", "Q: M\n"},
      {"M", "P", "Q", "P: Q: M\n"}, {"", "P", "Q", ""},
  };
  // Prefixes are joined with ": " and empty ones are dropped; an empty message prints nothing even
  // with prefixes.
  for (const auto& c : cases)
    EXPECT_EQ(Capture([&] { vt::WriteMessage2(c.msg, c.p1, c.p2, false); }), c.expect) << c.expect;
  EXPECT_EQ(Capture([] { vt::WriteMessage("", true); }), "");
  std::string stamped = Capture([] { vt::WriteMessage("hello", true); });
  // 18 stamp characters, a tab, the five letters and a newline make 25 in all.
  ASSERT_EQ(stamped.size(), 18u + 1 + 5 + 1);
  EXPECT_EQ(stamped.substr(18), "\thello\n");
}

TEST(MsgLog, TimeStampShape) {
  // A fixed zone keeps the stamp independent of the machine's zone; it is not restored afterwards.
  setenv("TZ", "UTC", 1);
  tzset();
  // 3 March 2026 14:05:09.007 UTC
  EXPECT_EQ(vt::LogTimeStamp(1772546709007LL), "03.03.14.05.09.007");
}

// A handler replaces the default action, which would end the test process. With the read end
// closed, the write must report failure and the counter must stay at zero.
TEST(MsgLog, ClosedReaderRaisesNoSignal) {
  struct sigaction sa {}, old{};
  sa.sa_handler = OnSigpipe;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, &old);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  close(pipes[0]);
  EXPECT_FALSE(vt::WriteNoSigpipe(pipes[1], "line\n"));
  close(pipes[1]);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(g_sigpipes.load(), 0);
}

TEST(Ticks, ElapsedNeverNegativeAndFirstSinceStartIsSmall) {
  uint64_t t;
  vt::StartTimer(t);
  EXPECT_LT(vt::ElapsedMs(t), 1000u);
  EXPECT_LE(vt::MsSinceStart(), 2u);
}

}  // namespace
