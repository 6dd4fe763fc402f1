/*
 * Builds log lines and writes them to standard output. WriteMessage2 puts the optional prefixes,
 * each followed by ": ", in front of the text and passes it to WriteMessage. WriteMessage adds a
 * local time stamp and a TAB when asked, ends the line with a newline, flushes stdio and writes
 * the line through WriteNoSigpipe. Both writers swallow every exception.
 */
#include "msglog.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace vt {

std::string LogTimeStamp(int64_t unixMs) {
  // The milliseconds go into the last field and the rest goes to localtime_r. For example, unixMs
  // = 61234 gives 61 seconds and the last field "234". The stamp carries no year.
  time_t secs = static_cast<time_t>(unixMs / 1000);
  struct tm lt{};
  localtime_r(&secs, &lt);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d.%02d.%02d.%03d", lt.tm_mday, lt.tm_mon + 1,
                lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<int>(unixMs % 1000));
  return buf;
}

bool WriteNoSigpipe(int fd, std::string_view s) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending before the write is noted here, so that only a signal
  // raised by this write is taken back below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  bool broken = false;
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // An interrupted write is retried, and a partial write goes on with the remaining bytes.
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  if (broken && !wasPending) {
    timespec zero{0, 0};
    // sigtimedwait with a zero timeout consumes the SIGPIPE this write raised while the signal is
    // still blocked, so restoring the old mask cannot deliver it; EINTR retries.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void WriteMessage(std::string_view msg, bool withTime) {
  if (msg.empty()) return;
  try {
    std::string line;
    if (withTime) {
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      line = LogTimeStamp(now);
      line += '\t';
    }
    line.append(msg);
    line += '\n';
    std::fflush(stdout);  // keep the order with anything the host printed through stdio
    WriteNoSigpipe(STDOUT_FILENO, line);
  } catch (...) {
    // a log line must never take the caller down
  }
}

void WriteMessage2(std::string_view msg, std::string_view prefix1, std::string_view prefix2,
                   bool withTime) {
  if (msg.empty()) return;
  try {
    std::string line;
    if (!prefix1.empty()) line.append(prefix1).append(": ");
    if (!prefix2.empty()) line.append(prefix2).append(": ");
    line.append(msg);
    WriteMessage(line, withTime);
  } catch (...) {
  }
}

}  // namespace vt
