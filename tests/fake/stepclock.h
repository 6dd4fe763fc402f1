// A clock the test steps by hand, through the tick seam: it starts at Origin (100000 ms), moves
// only when the test sets it or when the code under test sleeps, and is restored when the object
// goes. Every sleep is recorded; a hook set before the clock is in use may first make a sleep wait
// (in real time) for a worker thread to get somewhere.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/ticks.h"

namespace vt::fake {

struct StepClock {
  // The tick at creation.
  static constexpr uint64_t Origin = 100000;

  static inline std::atomic<uint64_t> now{Origin};
  static uint64_t Tick() { return now.load(); }
  static void Sleep(uint32_t ms) {
    if (beforeSleep) beforeSleep();
    {
      std::lock_guard<std::mutex> g(mu);
      sleeps.push_back(ms);
    }
    now += ms;
  }
  StepClock() {
    now = Origin;
    {
      std::lock_guard<std::mutex> g(mu);
      sleeps.clear();
    }
    SetClockSource(&src);
  }
  ~StepClock() {
    SetClockSource(nullptr);
    beforeSleep = nullptr;
  }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;
  // Sets the time to t ms after the start.
  void At(uint64_t t) { now = Origin + t; }
  // The time in ms since the start.
  static uint64_t Elapsed() { return now.load() - Origin; }
  // The sleeps so far, in milliseconds.
  static std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> g(mu);
    return sleeps;
  }
  // Runs at the start of every sleep (set it before the clock is in use).
  static inline std::function<void()> beforeSleep;
  static constexpr ClockSource src{&StepClock::Tick, &StepClock::Sleep};

 private:
  static inline std::mutex mu;
  static inline std::vector<uint32_t> sleeps;
};

}  // namespace vt::fake
