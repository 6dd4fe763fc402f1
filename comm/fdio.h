// Descriptor primitives shared by the transports built on file descriptors: a bounded wait for
// input, a write that finishes short writes, and a close that is never repeated.
#pragma once
#include <atomic>
#include <cstdint>

namespace vt::fdio {

// How long a write waits for the descriptor to take more bytes before it gives up.
constexpr int kWriteStallMs = 1000;

enum class Wait { Ready, Timeout, Failed };

// Waits up to timeoutMs (0: just look) until fd has input, a hang-up or an error to report.
// Interrupted waits continue with the time that is left. Failed: err holds the cause (EBADF for
// a descriptor that is not open).
Wait WaitReadable(int fd, int timeoutMs, int& err);

// The outcome of ReadWithin.
struct ReadResult {
  enum Kind { Data, Timeout, End, Error, WaitFailed, Replaced } kind = Timeout;
  int32_t count = 0;  // Data: bytes read
  int err = 0;        // Error, WaitFailed: the cause
  int leftMs = 0;     // what was left of the time-out when the read ended
};

// Reads what is queued on fd, or waits up to timeoutMs for input and reads once (at most len
// bytes); fd is non-blocking, or a socket (read with MSG_DONTWAIT). Interrupted calls
// and spurious wake-ups continue within the time-out. End: end of file. With handle given,
// nothing is read once it no longer holds fd (Replaced: a reconnect took its place).
ReadResult ReadWithin(int fd, void* buf, int32_t len, int timeoutMs, bool isSocket,
                      const std::atomic<int32_t>* handle = nullptr);

// Writes all len bytes: retries interrupted calls, finishes short writes and waits for POLLOUT
// at most kWriteStallMs each time the descriptor takes nothing (blocking sockets too). Sockets
// are written with MSG_NOSIGNAL, so a vanished peer gives EPIPE instead of a signal. The result
// is the number of bytes written, or -1 when none could be; err is 0 when everything was
// written, else the error of the failing call (ETIMEDOUT for a stall).
int32_t WriteAll(int fd, const void* buf, int32_t len, bool isSocket, int& err);

// Closes fd once; a close interrupted by a signal has still released the descriptor.
void CloseOnce(int fd);

// The read time-out in milliseconds from its seconds and microseconds parts.
int TimeoutMs(int32_t sec, int32_t usec);

// Milliseconds left of a wait of timeoutMs that began at startMs (monotonic tick), never negative.
int RemainingMs(uint64_t startMs, int timeoutMs);

}  // namespace vt::fdio
