#include "comm/fdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "framework/ticks.h"

namespace vt::fdio {

int TimeoutMs(int32_t sec, int32_t usec) {
  int64_t ms = static_cast<int64_t>(sec) * 1000 + usec / 1000;
  return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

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

ReadResult ReadWithin(int fd, void* buf, int32_t len, int timeoutMs, bool isSocket,
                      const std::atomic<int32_t>* handle) {
  ReadResult r;
  uint64_t start = GetTickMs();
  // A stream keeps input queued most of the time: the first pass reads at once and waits only
  // when nothing is there, which saves a poll per read.
  bool wait = false;
  for (;;) {
    if (wait) {
      Wait w = WaitReadable(fd, RemainingMs(start, timeoutMs), r.err);
      if (w == Wait::Timeout) return r;
      if (w == Wait::Failed && !(handle && handle->load() != fd)) {
        r.kind = ReadResult::WaitFailed;
        return r;
      }
    }
    if (handle && handle->load() != fd) {  // closed or replaced while waiting
      r.kind = ReadResult::Replaced;
      return r;
    }
    ssize_t n = isSocket ? ::recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT)
                         : ::read(fd, buf, static_cast<size_t>(len));
    r.leftMs = RemainingMs(start, timeoutMs);
    if (n > 0) {
      r.kind = ReadResult::Data;
      r.count = static_cast<int32_t>(n);
      return r;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait && r.leftMs == 0) return r;  // nothing after all: a time-out
      wait = true;
      continue;
    }
    r.kind = n == 0 ? ReadResult::End : ReadResult::Error;
    r.err = n == 0 ? 0 : errno;
    return r;
  }
}

int32_t WriteAll(int fd, const void* buf, int32_t len, bool isSocket, int& err) {
  err = 0;
  if (len <= 0) return 0;
  const char* p = static_cast<const char*>(buf);
  int32_t done = 0;
  while (done < len) {
    size_t left = static_cast<size_t>(len - done);
    // Sockets are blocking descriptors: each send takes only what fits now, so that a peer that
    // stops reading is waited for in the bounded poll below rather than inside send().
    ssize_t n = isSocket ? ::send(fd, p + done, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                         : ::write(fd, p + done, left);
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
