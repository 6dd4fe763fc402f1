// Descriptor primitives shared by the transports built on file descriptors: a bounded wait for
// input, a write that finishes short writes, and a close that is never repeated.
#pragma once
#include <cstdint>

namespace vt::fdio {

// How long a write waits for the descriptor to take more bytes before it gives up.
constexpr int kWriteStallMs = 1000;

enum class Wait { Ready, Timeout, Failed };

// Waits up to timeoutMs (0: just look) until fd has input, a hang-up or an error to report.
// Interrupted waits continue with the time that is left. Failed: err holds the cause (EBADF for
// a descriptor that is not open).
Wait WaitReadable(int fd, int timeoutMs, int& err);

// Writes all len bytes: retries interrupted calls, finishes short writes and waits for POLLOUT
// at most kWriteStallMs each time the descriptor takes nothing. Sockets are written with
// MSG_NOSIGNAL, so a vanished peer gives EPIPE instead of a signal. The result is the number of
// bytes written, or -1 when none could be; err is 0 when everything was written, else the
// error of the failing call (ETIMEDOUT for a stall).
int32_t WriteAll(int fd, const void* buf, int32_t len, bool isSocket, int& err);

// Closes fd once; a close interrupted by a signal has still released the descriptor.
void CloseOnce(int fd);

// Milliseconds left of a wait of timeoutMs that began at startMs (monotonic tick), never negative.
int RemainingMs(uint64_t startMs, int timeoutMs);

}  // namespace vt::fdio
