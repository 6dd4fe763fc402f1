/*
 * Implements the older driver object: a table of instruments indexed by host number, a
 * handle-to-slot map, and forwarders from host calls to the instrument. Opening reserves the slot
 * under Lock, then creates and starts the instrument outside the lock. It publishes the instrument
 * with its handle only if no driver close has begun. Closing removes the handle, keeps the slot
 * reserved while the instrument is freed, then empties it. Each forwarder holds its instrument
 * through Acquire for the length of the call. Log lines go to the host's callback when one is set,
 * and otherwise to WriteMessage.
 */
#include "legacy/ad2001/driver.h"

#include "framework/msglog.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"
#include "framework/zoneid.h"
#include "legacy/ad2001/instrument.h"

namespace vt::legacy {

std::atomic<TDriver*> Driver{nullptr};
TDriverClass DriverClass{};
TInstrumentClass InstrumentClass{};
// LastId changes only inside NewId, under the driver's Lock.
int32_t LastId = 0;

namespace {
// Marks a slot that is being opened or closed: it answers no lookup and takes no second open.
TInstrument* Reserved() { return reinterpret_cast<TInstrument*>(uintptr_t{0xAA}); }
// Both empty and reserved slots fail this test, so the marker is never handed out as an
// instrument.
bool IsInstrument(TInstrument* p) { return p != nullptr && p != Reserved(); }
}  // namespace

// The number is appended in decimal, so instrument 3 gives a key ending in "I3".
std::string ConfigKey(int32_t instrumentNo) {
  return "Software\\Quillon\\Vantrel\\I" + std::to_string(instrumentNo);
}

void WriteMessage(std::string_view msg, std::string_view prefix1, std::string_view prefix2,
                  bool withTime) {
  if (msg.empty()) return;
  try {
    std::string line;
    // Two prefixes give "A on B msg" and one gives "A msg"; for example prefix1 "Drv", an empty
    // prefix2 and msg "x" give "Drv x".
    if (!prefix1.empty() && !prefix2.empty()) {
      line.append(prefix1).append(" on ").append(prefix2).append(" ");
    } else if (!prefix1.empty()) {
      line.append(prefix1).append(" ");
    } else if (!prefix2.empty()) {
      line.append(prefix2).append(" ");
    }
    line.append(msg);
    vt::WriteMessage(line, withTime);
  } catch (...) {
    // a log line never takes the caller down
  }
}

TInstrumentRef::~TInstrumentRef() {
  // Ends the hold taken in Acquire; an empty or moved-from ref ends nothing.
  if (p_) p_->LeaveHostCall();
}

TDriver::TDriver() = default;

TDriver::~TDriver() {
  // Only Release deletes a driver, once no instrument of it exists.
  Dying = true;
  // Dying is set first, so Log writes nothing while the remaining instruments are dropped; a
  // destructor must not throw, so any exception is swallowed.
  try {
    SetInstrumentCount(0);
  } catch (...) {
  }
}

void TDriver::SetLogProc(TLogProc proc, void* context) {
  std::lock_guard<std::mutex> g(LogLock);
  LogProc = proc;
  LogContext = context;
}

bool TDriver::LogTarget(TLogProc& proc, void*& context) {
  if (Dying) return false;
  // The callback and its context are copied together under LogLock, so a concurrent SetLogProc
  // never pairs one callback with another's context.
  std::lock_guard<std::mutex> g(LogLock);
  proc = LogProc;
  context = LogContext;
  return true;
}

void TDriver::Log(std::string_view msg) {
  try {
    TLogProc proc;
    void* context;
    if (!LogTarget(proc, context)) return;
    std::string name = DriverName();
    if (proc) {
      std::string line = name + ": ";
      line.append(msg);
      proc(context, line.c_str());
    } else {
      // With no callback set, the line is prefixed with the driver name and time-stamped.
      WriteMessage(msg, name, "", true);
    }
  } catch (...) {
  }
}

int32_t TDriver::NewId() {
  std::lock_guard<std::mutex> g(Lock);
  do {
    // The increment is done in unsigned arithmetic, so it wraps from the largest int32 to the
    // smallest without signed overflow; 0 and handles still in ById are skipped, so LastId 4 with
    // handle 5 open yields 6.
    LastId = static_cast<int32_t>(static_cast<uint32_t>(LastId) + 1u);
  } while (LastId == 0 || ById.count(LastId) != 0);
  return LastId;
}

int TDriver::IndexOfId(int32_t handle) {
  std::lock_guard<std::mutex> g(Lock);
  auto it = ById.find(handle);
  return it == ById.end() ? -1 : it->second;
}

int32_t TDriver::InstrumentCount() {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int32_t>(Instruments.size());
}

TInstrumentRef TDriver::Acquire(int32_t handle) {
  std::lock_guard<std::mutex> g(Lock);
  auto it = ById.find(handle);
  if (it == ById.end()) return TInstrumentRef();
  TInstrument* p = Instruments[static_cast<size_t>(it->second)];
  // The hold is taken while Lock is held, so a close cannot remove the handle between the lookup
  // and EnterHostCall.
  p->EnterHostCall();
  return TInstrumentRef(p);
}

void TDriver::EmptySlot(int32_t index) {
  std::lock_guard<std::mutex> g(Lock);
  // Out-of-range indexes are ignored.
  if (index >= 0 && static_cast<size_t>(index) < Instruments.size()) Instruments[index] = nullptr;
}

void TDriver::FreeInstrument(TInstrument* ins) { CloseInstrumentObject(ins, ins->Handle()); }

THeldObject* TDriver::TakeFrom(int32_t n, int32_t& slot, int32_t& handle) {
  std::lock_guard<std::mutex> g(Lock);
  TInstrument* victim = TakeFirstFrom(Instruments, static_cast<size_t>(n), Reserved(), slot);
  if (victim) {
    handle = victim->Handle();
    // The handle is erased while Lock is still held, so once the instrument leaves the table no
    // Acquire can find it.
    ById.erase(handle);
  }
  return victim;
}

void TDriver::Trim(int32_t n) {
  std::lock_guard<std::mutex> g(Lock);
  TrimKeepingReserved(Instruments, static_cast<size_t>(n), Reserved());
}

std::vector<THeldObject*> TDriver::TableInstruments() {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<THeldObject*> all;
  for (TInstrument* p : Instruments)
    if (IsInstrument(p)) all.push_back(p);
  return all;
}

int32_t TDriver::OpenInstrument(int32_t instrumentNo, TNotify notify, void* context) {
  // A closed instrument whose worker still has the device (closed from a callback) lets go of
  // it within a moment: waited for, so that the same device opens again at once.
  ReapRetired(kReopenWaitMs);
  // Negative numbers answer 0 silently; numbers above MaxInstrumentNo also answer 0, but log the
  // refusal.
  if (instrumentNo < 0) return 0;
  if (instrumentNo > MaxInstrumentNo) {
    Log(Format("Instrument number %d refused (0..%d)", {instrumentNo, MaxInstrumentNo}));
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(Lock);
    // The table grows to cover the number: opening 5 on an empty table makes 6 slots, with the new
    // ones null.
    if (Instruments.size() <= static_cast<size_t>(instrumentNo))
      Instruments.resize(static_cast<size_t>(instrumentNo) + 1, nullptr);
    if (Instruments[static_cast<size_t>(instrumentNo)] != nullptr) return 0;  // open or opening
    // Reserving before Lock is released makes a concurrent open of the same number answer 0 while
    // this one creates and detects.
    Instruments[static_cast<size_t>(instrumentNo)] = Reserved();
  }
  TInstrument* ins = nullptr;
  try {
    if (!InstrumentClass.Create) throw Exception("No instrument class");
    ins = InstrumentClass.Create();
    if (!ins) throw Exception("No instrument created");
    // The reference is taken before Start, so freeing the instrument on any later path, including
    // failure, balances it.
    AddRef();  // released when the object is freed
    ins->Start(this, instrumentNo, notify, context);
    // Everything the open answers is read before the instrument is published: from then on a
    // close may free it.
    const int32_t handle = ins->Handle();
    // The handle is 0 when Start did not open the device or start the thread.
    if (handle != 0) {
      std::lock_guard<std::mutex> g(Lock);
      // Closing is checked under the same Lock as publication, so an instrument is never published
      // after a driver close has begun.
      if (!Closing.load()) {
        Instruments[static_cast<size_t>(instrumentNo)] = ins;
        ById[handle] = instrumentNo;
        return handle;
      }
    }
    // The device did not open, or drvClose came meanwhile: no table holds it any more.
    TInstrument* failed = ins;
    // ins is cleared before freeing, so the catch handlers below never free the object a second
    // time if FreeInstrument throws.
    ins = nullptr;
    FreeInstrument(failed);
    EmptySlot(instrumentNo);
    return 0;
  } catch (const std::exception& e) {
    if (ins) {
      try {
        FreeInstrument(ins);
      } catch (...) {
      }
    }
    EmptySlot(instrumentNo);
    Log(std::string("Error in opening instrument:") + e.what());
  } catch (...) {
    if (ins) {
      try {
        FreeInstrument(ins);
      } catch (...) {
      }
    }
    EmptySlot(instrumentNo);
    Log("Error in opening instrument:unknown exception");
  }
  return 0;
}

bool TDriver::CloseInstrument(int32_t handle) {
  ReapRetired();
  TInstrument* ins;
  int32_t index;
  {
    std::lock_guard<std::mutex> g(Lock);
    auto it = ById.find(handle);
    // Unknown handles, including 0 and handles already closed, answer false.
    if (it == ById.end()) return false;
    index = it->second;
    ins = Instruments[static_cast<size_t>(index)];
    ById.erase(it);
    // Reserved while it closes: the number cannot be opened again before the port is free.
    Instruments[static_cast<size_t>(index)] = Reserved();
  }
  bool ok = false;
  try {
    FreeInstrument(ins);
    ok = true;
  } catch (const std::exception& e) {
    Log(std::string("Error in closing instrument: ") + e.what());
  } catch (...) {
    Log("Error in closing instrument: unknown exception");
  }
  // The slot is emptied even when freeing threw, so the number can be opened again.
  EmptySlot(index);
  return ok;
}

// Forwarders: they catch nothing; the export turns an exception into its guard line and default.
bool TDriver::OpenChannel(int32_t handle, TDoubleCallback callback, void* context,
                          int32_t channel) {
  auto i = Acquire(handle);
  // An unknown handle answers false, and the ref keeps the instrument alive until the call
  // returns.
  return i && i->OpenChannel(callback, context, channel);
}
bool TDriver::CloseChannel(int32_t handle, int32_t channel) {
  auto i = Acquire(handle);
  return i && i->CloseChannel(channel);
}
bool TDriver::GetChannelInfo(int32_t handle, int32_t channel, TChannelInfo* info) {
  auto i = Acquire(handle);
  // A null info pointer is refused before the instrument sees it.
  return i && info && i->GetChannelInfo(channel, info);
}
float TDriver::GetChannelFrequency(int32_t handle, int32_t channel) {
  auto i = Acquire(handle);
  return i ? i->GetChannelFrequency(channel) : 0.0f;
}
float TDriver::SetChannelFrequency(int32_t handle, int32_t channel, float frequency) {
  auto i = Acquire(handle);
  return i ? i->SetChannelFrequency(channel, frequency) : 0.0f;
}
double TDriver::ConvertChannelValue(int32_t handle, int32_t channel, double value) {
  auto i = Acquire(handle);
  return i ? i->ConvertChannelValue(channel, value) : 0.0;
}
int32_t TDriver::GetState(int32_t handle) {
  auto i = Acquire(handle);
  // An unknown handle answers -1.
  return i ? i->GetState() : -1;
}
bool TDriver::SetState(int32_t handle, int32_t state) {
  auto i = Acquire(handle);
  return i && i->SetState(state);
}
bool TDriver::Update(int32_t handle, int32_t lock) {
  auto i = Acquire(handle);
  return i && i->Update(lock);
}

bool TDriver::GetZoneInfo(int32_t handle, int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                          char* buf, int32_t* bufSize) {
  auto i = Acquire(handle);
  // A null size is refused, and a null buffer is refused only when the size is positive, so a null
  // buffer with size 0 or less goes on to the instrument.
  if (!i || !bufSize || (!buf && *bufSize > 0)) return false;
  std::string text;
  if (!i->GetZoneInfo(zt, zi, pg, pi, text)) return false;  // buffer and size untouched
  // The zone text is made valid UTF-8 before CopyZoneText writes it to the host's buffer and size.
  CopyZoneText(Utf8Repair(text), buf, bufSize);
  return true;
}

bool TDriver::SetZoneValue(int32_t handle, int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                           int32_t kind, long double value) {
  auto i = Acquire(handle);
  // The write check runs first, and SetZoneValue is called only when it passes.
  return i && i->CheckWriteZoneValue(zt, zi, pg, pi, kind) &&
         i->SetZoneValue(zt, zi, pg, pi, kind, value);
}

long double TDriver::GetZoneValue(int32_t handle, int32_t zt, int32_t zi, int32_t pg,
                                  int32_t pi, int32_t kind) {
  auto i = Acquire(handle);
  // Refused reads answer NoValue without calling GetZoneValue.
  if (!i || !i->CheckReadZoneValue(zt, zi, pg, pi, kind)) return NoValue;
  return i->GetZoneValue(zt, zi, pg, pi, kind);
}

bool TDriver::CheckReadZoneValue(int32_t handle, int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                                 int32_t kind) {
  auto i = Acquire(handle);
  return i && i->CheckReadZoneValue(zt, zi, pg, pi, kind);
}

bool TDriver::CheckWriteZoneValue(int32_t handle, int32_t zt, int32_t zi, int32_t pg,
                                  int32_t pi, int32_t kind) {
  auto i = Acquire(handle);
  return i && i->CheckWriteZoneValue(zt, zi, pg, pi, kind);
}

// Both ramp directions pass the write check of value kind 2 (vkSet) first.
bool TDriver::SetProgRamp(int32_t handle, int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                          int32_t index, int32_t size, void* buffer) {
  auto i = Acquire(handle);
  return i && i->CheckWriteZoneValue(zt, zi, pg, pi, vkSet) &&
         i->SetProgRamp(zt, zi, pg, pi, index, size, buffer);
}

bool TDriver::GetProgRamp(int32_t handle, int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                          int32_t index, int32_t* size, void* buffer) {
  auto i = Acquire(handle);
  // A null size pointer is refused before the check or the instrument is reached.
  return i && size && i->CheckWriteZoneValue(zt, zi, pg, pi, vkSet) &&
         i->GetProgRamp(zt, zi, pg, pi, index, size, buffer);
}

}  // namespace vt::legacy
