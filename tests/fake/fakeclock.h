// The stepped clock of unit tests: while one lives, GetTickMs answers Now() and a millisecond
// sleep advances it. Time only moves forward, across tests too.
#pragma once
#include <atomic>
#include <cstdint>

#include "framework/ticks.h"

namespace vt::fake {

class FakeClock {
 public:
  FakeClock() { SetClockSource(&source_); }
  ~FakeClock() { SetClockSource(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  static void Advance(uint64_t ms) { now_ += ms; }
  static uint64_t Now() { return now_; }

 private:
  static uint64_t Tick() { return now_; }
  static void Sleep(uint32_t ms) { now_ += ms; }
  static inline std::atomic<uint64_t> now_{5000000};
  const ClockSource source_{&FakeClock::Tick, &FakeClock::Sleep};
};

}  // namespace vt::fake
