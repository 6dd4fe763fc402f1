// What the drivers of both generations share about their instruments' lives: the driver's own
// reference count, drvClose's steps, closing the instruments of the table from a slot on, and
// stopping their workers when the library is unloaded. Each generation keeps its own table (by
// slot, or by the host's instrument number) and answers the few table steps below.
//
// The driver lives while the host has it open (drvOpenEx to drvClose), while an export call runs
// on it (TDriverRef), and while any of its instruments exists (an instrument closed from its own
// callback, or kept for a host call, may outlive drvClose and logs through its driver).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/hostcalls.h"

namespace vt {

class TDriverLife {
 public:
  TDriverLife() = default;
  virtual ~TDriverLife() = default;
  TDriverLife(const TDriverLife&) = delete;
  TDriverLife& operator=(const TDriverLife&) = delete;

  void AddRef() { ++Refs; }
  void Release() {
    if (--Refs == 0) delete this;
  }

  // drvClose, once the export has taken the driver: no open publishes its instrument any more,
  // the instruments are closed, then the host's hold goes.
  void CloseByHost();
  // Closes the instruments in slots n and above, in ascending order, outside the table's lock;
  // the table then has n slots (and those an open or a close in flight still reserves).
  void SetInstrumentCount(int32_t n);
  // The library's unload with the driver still open: once the host calls on them have returned
  // (at most waitMs), every instrument's worker is stopped and its device closed; nothing is
  // freed.
  void StopAllThreads(uint32_t waitMs);

  virtual void Log(std::string_view msg) = 0;

 protected:
  // The table's steps, each under the generation's own lock.
  // The first instrument in a slot from n on, taken out of the table (its slot reserved while it
  // closes); null when none is left.
  virtual THeldObject* TakeFrom(int32_t n, int32_t& slot, int32_t& handle) = 0;
  // The slot is free again.
  virtual void EmptySlot(int32_t slot) = 0;
  // The table gets n slots, keeping those still reserved.
  virtual void Trim(int32_t n) = 0;
  // The instruments in the table.
  virtual std::vector<THeldObject*> TableInstruments() = 0;
  // The line of a close that raised: the generation's own text.
  virtual std::string CloseErrorLine(const std::string& message) = 0;
  // drvClose has closed the instruments: from now on the driver's lines leave the host alone.
  virtual void AfterCloseByHost() = 0;

  // Closes an instrument that is out of the table (framework/hostcalls.h); raises what a closing
  // step raised when the close was finished here.
  void CloseInstrumentObject(THeldObject* ins, int32_t handle);

  // drvClose has begun: an open still under way frees its instrument instead of publishing it.
  // Set before the table is emptied; an open reads it under the table's lock as it publishes.
  std::atomic<bool> Closing{false};

 private:
  std::atomic<int32_t> Refs{1};  // the host's hold, one per export call and per instrument
};

// Table steps over slots where `reserved` marks a slot being opened or closed (the caller holds
// the table's lock). TakeFirstFrom: the first instrument in a slot from n on, its slot reserved.
template <class T>
T* TakeFirstFrom(std::vector<T*>& table, size_t n, T* reserved, int32_t& slot) {
  for (size_t i = n; i < table.size(); ++i) {
    T* p = table[i];
    if (p != nullptr && p != reserved) {
      slot = static_cast<int32_t>(i);
      table[i] = reserved;  // closing: the slot stays taken until it is emptied
      return p;
    }
  }
  return nullptr;
}
// The table gets n slots; slots still reserved (an open or a close in flight on another thread)
// keep it long enough for their owner to empty them.
template <class T>
void TrimKeepingReserved(std::vector<T*>& table, size_t n, T* reserved) {
  size_t keep = n;
  for (size_t i = keep; i < table.size(); ++i)
    if (table[i] == reserved) keep = i + 1;
  table.resize(keep, nullptr);
}

// How long an open or drvClose waits for closed instruments whose worker still has the device.
constexpr uint32_t kReopenWaitMs = 1000;

}  // namespace vt
