// A clock the test steps by hand, through the tick seam: it starts at 100000 ms, moves only when
// the test sets it or when the code under test sleeps, and is restored when the object goes.
#pragma once
#include <atomic>
#include <cstdint>

#include "framework/ticks.h"

namespace vt::fake {

struct StepClock {
  static inline std::atomic<uint64_t> now{100000};
  static uint64_t Tick() { return now.load(); }
  static void Sleep(uint32_t ms) { now += ms; }
  StepClock() {
    now = 100000;
    SetClockSource(&src);
  }
  ~StepClock() { SetClockSource(nullptr); }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;
  // Sets the time to t ms after the start.
  void At(uint64_t t) { now = 100000 + t; }
  // The time in ms since the start.
  uint64_t Elapsed() const { return now.load() - 100000; }
  static constexpr ClockSource src{&StepClock::Tick, &StepClock::Sleep};
};

}  // namespace vt::fake
