// A clock for unit tests, set through the framework's clock seam while the object lives: it stands
// still except when the test steps it (At) and when the code under test sleeps, which moves it on
// by the sleep. Every sleep is recorded; a hook set before the clock may first make a sleep wait
// (in real time) for a worker thread to get somewhere.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "framework/ticks.h"

namespace vt::fake {

class StepClock {
 public:
  // The tick at creation.
  static constexpr uint64_t Origin = 100000;

  StepClock() {
    now_ = Origin;
    {
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.clear();
    }
    SetClockSource(&src_);
  }
  ~StepClock() {
    SetClockSource(nullptr);
    beforeSleep = nullptr;
  }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

  // The clock at Origin + t.
  void At(uint64_t t) { now_ = Origin + t; }
  static uint64_t Now() { return now_.load(); }
  static uint64_t Elapsed() { return now_.load() - Origin; }
  // The sleeps so far, in milliseconds.
  static std::vector<uint32_t> Sleeps() {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }

  // Runs at the start of every sleep (set it before the clock is in use).
  static inline std::function<void()> beforeSleep;

 private:
  static uint64_t Tick() { return now_.load(); }
  static void Sleep(uint32_t ms) {
    if (beforeSleep) beforeSleep();
    {
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.push_back(ms);
    }
    now_ += ms;
  }
  static inline std::atomic<uint64_t> now_{Origin};
  static inline std::mutex mu_;
  static inline std::vector<uint32_t> sleeps_;
  static constexpr ClockSource src_{&StepClock::Tick, &StepClock::Sleep};
};

}  // namespace vt::fake
