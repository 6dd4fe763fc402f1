// Monotonic millisecond tick, stopwatch helpers and millisecond sleeps. Tests may replace the
// clock source (SetClockSource) to step time; shipped plug-ins never do.
#pragma once
#include <cstdint>

namespace vt {

uint64_t GetTickMs();
uint64_t StartTimer(uint64_t& t);
uint64_t ElapsedMs(const uint64_t& t);
uint32_t MsSinceStart();
void SleepMs(uint32_t ms);

struct ClockSource {
  uint64_t (*tick)();
  void (*sleep)(uint32_t ms);
};
// Replaces the clock; nullptr restores the system clock. Test seam only.
void SetClockSource(const ClockSource* src);

}  // namespace vt
