/*
 * Reads a monotonic millisecond tick and sleeps through a replaceable clock source held in an
 * atomic pointer. Every tick and sleep goes through the current source, which starts as the system
 * clock and falls back to it when nullptr is given. MsSinceStart latches its start the first time
 * it is called.
 */
#include "ticks.h"

#include <atomic>
#include <ctime>
#include <cerrno>

namespace vt {
namespace {

uint64_t SystemTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void SystemSleep(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept remainder back into ts, so after a signal the loop sleeps only
  // for what is left.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr ClockSource kSystem{SystemTick, SystemSleep};
std::atomic<const ClockSource*> g_clock{&kSystem};
std::atomic<uint32_t> g_start{0};

}  // namespace

uint64_t GetTickMs() { return g_clock.load(std::memory_order_acquire)->tick(); }

uint64_t StartTimer(uint64_t& t) {
  t = GetTickMs();
  return t;
}

uint64_t ElapsedMs(const uint64_t& t) {
  uint64_t now = GetTickMs();
  // A start later than now gives 0 instead of a wrapped difference.
  return now >= t ? now - t : 0;
}

uint32_t MsSinceStart() {
  const uint64_t now = GetTickMs();
  uint32_t start = g_start.load(std::memory_order_relaxed);
  if (start == 0) {
    // Starting one tick back makes the first call return 1, so the start is never taken as unset.
    start = static_cast<uint32_t>(now - 1);
    if (start == 0) start = 0xFFFFFFFFu;  // 0 means "not called yet"
    g_start.store(start, std::memory_order_relaxed);
  }
  // 32-bit wrapping subtraction: with now's low bits at 5 and start at 0xFFFFFFFF, the result is
  // 6.
  return static_cast<uint32_t>(now) - start;
}

void SleepMs(uint32_t ms) { g_clock.load(std::memory_order_acquire)->sleep(ms); }

void SetClockSource(const ClockSource* src) {
  g_clock.store(src ? src : &kSystem, std::memory_order_release);
}

}  // namespace vt
