#include "comm/fdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "framework/ticks.h"

namespace vt::fdio {

int RemainingMs(uint64_t startMs, int timeoutMs) {
  if (timeoutMs <= 0) return 0;
  uint64_t spent = ElapsedMs(startMs);
  return spent >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
}

Wait WaitReadable(int fd, int timeoutMs, int& err) {
  err = 0;
  if (fd < 0) {
    err = EBADF;
    return Wait::Failed;
  }
  uint64_t start = GetTickMs();
  int wait = timeoutMs < 0 ? 0 : timeoutMs;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        err = EBADF;
        return Wait::Failed;
      }
      return Wait::Ready;  // input, hang-up or error: the read that follows tells which
    }
    if (r == 0) return Wait::Timeout;
    if (errno != EINTR) {
      err = errno;
      return Wait::Failed;
    }
    wait = RemainingMs(start, timeoutMs);
  }
}

int32_t WriteAll(int fd, const void* buf, int32_t len, bool isSocket, int& err) {
  err = 0;
  if (len <= 0) return 0;
  const char* p = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < len) {
    size_t left = static_cast<size_t>(len - done);
    ssize_t n = isSocket ? ::send(fd, p + done, left, MSG_NOSIGNAL) : ::write(fd, p + done, left);
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    // The descriptor takes nothing now: wait until it does, for a bounded time.
    pollfd pw{fd, POLLOUT, 0};
    uint64_t start = GetTickMs();
    int r;
    do {
      r = ::poll(&pw, 1, RemainingMs(start, kWriteStallMs));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      err = ETIMEDOUT;
      break;
    }
    if (r < 0) {
      err = errno;
      break;
    }
    if (pw.revents & POLLNVAL) {
      err = EBADF;
      break;
    }
    if (!(pw.revents & POLLOUT)) {
      err = EPIPE;  // hang-up or error without room to write
      break;
    }
  }
  return done > 0 ? done : (err != 0 ? -1 : 0);
}

void CloseOnce(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace vt::fdio
