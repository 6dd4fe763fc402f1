/*
 * Puts the board's device, event and dump objects on Linux file descriptors. Every open goes
 * through Checked, which keeps a descriptor only when fstat shows the expected file type. Writes
 * serialize a record with WordBytes and hand it to AppendBytes. Reads loop on non-blocking read,
 * retry on EINTR, and on EAGAIN wait with fdio::WaitReadable until a deadline. TFrameReader keeps
 * the bytes of an unfinished frame in carry_ between calls, so each Read answers whole frames
 * only.
 */
#include "drivers/detectors/corvmain/LVDS_un/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "comm/fdio.h"

namespace vt::lvds::platform {

namespace {

std::string Numbered(const char* base, int32_t n) {
  // Device 0 gets the bare base name; any other n, negative ones included, gets its decimal value
  // appended.
  return n != 0 ? base + std::to_string(n) : std::string(base);
}

// Keeps fd only when its type passes; otherwise closes it (err 0: the wrong kind of object).
TOpened Checked(int fd, bool (*isType)(mode_t)) {
  TOpened o;
  if (fd < 0) {
    // errno is taken at once, before fstat or a close can overwrite it.
    o.err = errno;
    return o;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    o.err = errno;
    fdio::CloseOnce(fd);
    return o;
  }
  // The object exists but is of the wrong type, so err stays 0; the access layer logs this as
  // refused rather than as a system error.
  if (!isType(st.st_mode)) {
    fdio::CloseOnce(fd);
    return o;
  }
  o.fd = fd;
  return o;
}

}  // namespace

std::string DeviceFileName(int32_t n) { return Numbered("\\\\.\\CorvDev", n); }
std::string EventName(int32_t n) { return Numbered("CORVALE_EVENT", n); }
std::string DumpFileName(int32_t ndev) {
  // Both 0 and the -1 of no selected device give the unnumbered name.
  return ndev <= 0 ? std::string("K:\\image.bin") : "K:\\image" + std::to_string(ndev) + ".bin";
}

TOpened OpenDeviceFile(const std::string& name) {
  return Checked(open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC),
                 [](mode_t m) { return S_ISCHR(m); });
}

TOpened OpenEventFifo(const std::string& name) {
  // EEXIST is let through; Checked decides after the open whether the existing object is a FIFO.
  if (mkfifo(name.c_str(), 0600) != 0 && errno != EEXIST) return {-1, errno};
  return Checked(open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW),
                 [](mode_t m) { return S_ISFIFO(m); });
}

TOpened CreateDumpFile(const std::string& name) {
  return Checked(open(name.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600),
                 [](mode_t m) { return S_ISREG(m); });
}

bool WriteRecord(int fd, const TWords& words, int& err) {
  const std::vector<uint8_t> b = WordBytes(words);
  return AppendBytes(fd, b.data(), b.size(), err);
}

bool AppendBytes(int fd, const void* buf, size_t len, int& err) {
  err = 0;
  if (fd < 0) {
    err = EBADF;
    return false;
  }
  // A short write with err 0 answers false and leaves err at 0.
  const int32_t n = fdio::WriteAll(fd, buf, static_cast<int32_t>(len), false, err);
  return err == 0 && n == static_cast<int32_t>(len);
}

size_t ReadExact(int fd, void* buf, size_t len, int timeoutMs, int& err) {
  err = 0;
  if (fd < 0) {
    err = EBADF;
    return 0;
  }
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  // One deadline covers the whole loop, so all its waits together stay within timeoutMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < len) {
    const ssize_t r = read(fd, p + got, len - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {  // the board is gone (a terminal that hung up)
      err = EPIPE;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    // When the deadline passes, the bytes read so far are answered with err 0, so callers must
    // compare the count against len.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    int e = 0;
    const fdio::Wait w = fdio::WaitReadable(fd, static_cast<int>(left), e);
    if (w == fdio::Wait::Failed) {
      err = e;
      break;
    }
    if (w == fdio::Wait::Timeout) break;
  }
  return got;
}

bool DrainEvent(int fd) {
  if (fd < 0) return false;
  bool any = false;
  uint8_t b[256];
  for (;;) {
    const ssize_t r = read(fd, b, sizeof b);
    if (r > 0) {
      any = true;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Stops at the first empty read or error other than EINTR; on a non-blocking FIFO an empty
    // queue gives EAGAIN instead of blocking.
    return any;
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) fdio::CloseOnce(fd);
  // fd becomes -1 even when it already was, so a second call closes nothing.
  fd = -1;
}

size_t TFrameReader::Read(int fd, uint8_t* buf, size_t maxBytes, size_t frameBytes, int& err) {
  err = 0;
  if (fd < 0 || frameBytes == 0) return 0;
  // Rounds down to whole frames: with NPix 1152, frameBytes is 4612, and maxBytes 10000 gives a
  // limit of 9224.
  const size_t limit = maxBytes / frameBytes * frameBytes;
  if (limit == 0) return 0;
  // Kept bytes go first; any beyond limit are cleared along with carry_.
  size_t pos = std::min(carry_.size(), limit);
  if (pos > 0) std::memcpy(buf, carry_.data(), pos);
  carry_.clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadLimitMs);
  while (pos < limit) {
    const ssize_t r = read(fd, buf + pos, limit - pos);
    if (r > 0) {
      pos += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {  // the board is gone (a terminal that hung up)
      err = EPIPE;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      break;
    }
    // Ends early once the buffer holds exact whole frames and the descriptor has nothing more.
    if (pos > 0 && pos % frameBytes == 0) break;  // whole frames, nothing more yet
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    int e = 0;
    const fdio::Wait w = fdio::WaitReadable(
        fd, static_cast<int>(std::min<int64_t>(left, pos == 0 ? FirstByteMs : RestMs)), e);
    if (w == fdio::Wait::Failed) {
      err = e;
      break;
    }
    if (w == fdio::Wait::Timeout) break;
  }
  // pos 6000 with frameBytes 4612 answers 4612 bytes and keeps 1388 for the next call.
  const size_t whole = pos / frameBytes * frameBytes;
  carry_.assign(buf + whole, buf + pos);
  return whole;
}

}  // namespace vt::lvds::platform
