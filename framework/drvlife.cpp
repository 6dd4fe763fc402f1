#include "framework/drvlife.h"

#include <exception>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt {

void TDriverLife::CloseByHost() {
  Closing = true;
  try {
    // Instruments go first, while the device unit's driver class still answers its name.
    SetInstrumentCount(0);
  } catch (...) {
  }
  ReapRetired(kReopenWaitMs);  // instruments closed from their callbacks, as far as they ended
  AfterCloseByHost();
  Release();
}

void TDriverLife::CloseInstrumentObject(THeldObject* ins, int32_t handle) {
  CloseHeldObject(ins, [&] {
    Log(Format("Instrument %d is still in use and is not freed", {handle}));
  });
}

void TDriverLife::SetInstrumentCount(int32_t n) {
  if (n < 0) n = 0;
  for (;;) {
    int32_t slot = -1, handle = 0;
    THeldObject* victim = TakeFrom(n, slot, handle);
    if (!victim) break;
    try {
      CloseInstrumentObject(victim, handle);
    } catch (const std::exception& e) {
      Log(CloseErrorLine(e.what()));  // the others are still closed
    } catch (...) {
      Log(CloseErrorLine("unknown exception"));
    }
    EmptySlot(slot);
  }
  Trim(n);
}

void TDriverLife::StopAllThreads(uint32_t waitMs) {
  const std::vector<THeldObject*> all = TableInstruments();
  const uint64_t start = GetTickMs();
  for (THeldObject* p : all) {
    const uint64_t spent = ElapsedMs(start);
    p->WaitOtherHostCalls(spent < waitMs ? static_cast<uint32_t>(waitMs - spent) : 0);
  }
  for (THeldObject* p : all) {
    try {
      p->StopThread();
    } catch (...) {
    }
  }
}

}  // namespace vt
