/*
 * Keeps the plug-in's table of open instruments and turns host requests that name an instrument by
 * handle into calls on that instrument. OpenInstrument reserves a slot, then creates and starts an
 * instrument, and publishes it only if it got a nonzero handle and no driver close is under way.
 * CloseInstrument swaps the instrument for the reserved marker and frees it outside Lock. Each
 * forwarder holds its instrument through Acquire for one call. Lock serialises table changes and
 * id allocation, TableLock guards the vector itself, and wherever both are held Lock is taken
 * first.
 */
#include "framework/ad2005/driver.h"

#include <cstring>

#include "framework/ad2005/instrument.h"
#include "framework/msglog.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt {

std::atomic<TDriver*> Driver{nullptr};
TDriverClass DriverClass{};
TInstrumentClass InstrumentClass{};

TDriver::TDriver(TLogProc logProc, void* logContext) : LogProc(logProc), LogContext(logContext) {}

TDriver::~TDriver() {
  // Only Release deletes a driver, once no instrument of it exists; nothing is left to free.
  try {
    // Empties the table; the try keeps any exception from leaving the destructor.
    SetInstrumentCount(0);
  } catch (...) {
  }
}

void TDriver::SetSlot(int index, TInstrument* p) {
  std::lock_guard<std::mutex> g(TableLock);
  // An index outside the table is ignored rather than growing it; only FindFreeSlot grows the
  // table.
  if (index >= 0 && static_cast<size_t>(index) < Instruments.size()) Instruments[index] = p;
}

void TDriver::FreeInstrument(TInstrument* ins) { CloseInstrumentObject(ins, ins->Handle()); }

int32_t TDriver::NewId() {
  std::lock_guard<std::recursive_mutex> g(Lock);
  do {
    // The increment is done in unsigned arithmetic, so the largest int32_t wraps to the smallest
    // without signed overflow. The loop skips 0, which means "no instrument", and any id still
    // held by a table entry.
    LastId = static_cast<int32_t>(static_cast<uint32_t>(LastId) + 1u);
  } while (LastId == 0 || IndexOfId(LastId) >= 0);
  return LastId;
}

int TDriver::IndexOfId(int32_t handle) {
  std::lock_guard<std::mutex> g(TableLock);
  for (size_t i = 0; i < Instruments.size(); ++i) {
    TInstrument* p = Instruments[i];
    // A handle of 0 never matches, and empty or reserved slots are skipped, so only published
    // instruments are found.
    if (handle != 0 && IsInstrument(p) && p->Handle() == handle) return static_cast<int>(i);
  }
  return -1;
}

TInstrumentRef::~TInstrumentRef() {
  if (p_) p_->LeaveHostCall();
}

// The host-call hold is entered while TableLock is still held, so a close cannot take the pointer
// out of the table between the lookup and the hold. The returned ref leaves the call in its
// destructor.
TInstrumentRef TDriver::Acquire(int32_t handle) {
  std::lock_guard<std::mutex> g(TableLock);
  if (handle == 0) return TInstrumentRef();
  for (TInstrument* p : Instruments)
    if (IsInstrument(p) && p->Handle() == handle) {
      p->EnterHostCall();
      return TInstrumentRef(p);
    }
  return TInstrumentRef();
}

THeldObject* TDriver::TakeFrom(int32_t n, int32_t& slot, int32_t& handle) {
  std::lock_guard<std::recursive_mutex> g(Lock);
  std::lock_guard<std::mutex> t(TableLock);
  TInstrument* victim = TakeFirstFrom(Instruments, static_cast<size_t>(n), Reserved(), slot);
  if (victim) handle = victim->Handle();
  return victim;
}

void TDriver::Trim(int32_t n) {
  std::lock_guard<std::recursive_mutex> g(Lock);
  std::lock_guard<std::mutex> t(TableLock);
  TrimKeepingReserved(Instruments, static_cast<size_t>(n), Reserved());
}

std::vector<THeldObject*> TDriver::TableInstruments() {
  std::lock_guard<std::mutex> t(TableLock);
  std::vector<THeldObject*> all;
  for (TInstrument* p : Instruments)
    if (IsInstrument(p)) all.push_back(p);
  return all;
}

int TDriver::InstrumentCount() {
  std::lock_guard<std::mutex> g(TableLock);
  return static_cast<int>(Instruments.size());
}

// Reserved slots are not nullptr, so a slot still being opened or freed is never handed out twice.
// If every slot is taken, the table grows by one: with 3 slots in use, the size becomes 4 and 3 is
// returned.
int TDriver::FindFreeSlot() {
  std::lock_guard<std::recursive_mutex> g(Lock);
  {
    std::lock_guard<std::mutex> t(TableLock);
    for (size_t i = 0; i < Instruments.size(); ++i)
      if (Instruments[i] == nullptr) return static_cast<int>(i);
  }
  // TableLock is a plain mutex, so the inner block must end before InstrumentCount takes it again.
  int n = InstrumentCount();
  SetInstrumentCount(n + 1);
  return n;
}

void TDriver::Log(std::string_view msg) {
  try {
    std::string name = DriverName();
    // Once the host has closed the driver, its log callback is no longer used and lines go through
    // WriteMessage2 instead.
    if (LogProc && !ClosedByHost.load()) {
      std::string line = name;
      line += ": ";
      line.append(msg);
      LogProc(LogContext, line.c_str());
    } else {
      WriteMessage2(msg, name, "", true);
    }
  } catch (...) {
  }
}

void TDriver::LogGuard(const char* label, const std::exception& e) {
  std::string line = ClassName();
  line += label;
  line += e.what();
  Log(line);
}

int32_t TDriver::OpenInstrument(int32_t instrumentNo, TNotify notifyProc, TLogProc logProc,
                                void* context) {
  // A closed instrument whose worker still has the device (closed from a callback) lets go of
  // it within a moment: waited for, so that the same device opens again at once.
  ReapRetired(kReopenWaitMs);
  int slot;
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    slot = FindFreeSlot();
    // Reserving the slot under Lock keeps a concurrent open from taking it while this instrument
    // is created. Lookups skip the marker until the instrument is published.
    SetSlot(slot, Reserved());
  }
  try {
    Log(Format("slot index %d", {slot}));
    Log("Start create");
    if (InstrumentClass.InstanceSize >= 1048576) {
      Log(std::string(InstrumentClass.Name ? InstrumentClass.Name : "TInstrument") +
          Format(".InstanceSize=%d, check if it makes reason",
                 {static_cast<long long>(InstrumentClass.InstanceSize)}));
      // An instance size of 1 MiB or more is treated as a broken registration, and the process is
      // aborted rather than the open failing.
      Abort();
    }
    if (!InstrumentClass.Create) throw Exception("No instrument class");
    TInstrument* ins = InstrumentClass.Create();
    // This reference pairs with the Release that Dispose makes after deleting the instrument.
    AddRef();  // released when the object is freed
    try {
      ins->Start(this, instrumentNo, notifyProc, logProc, context);
    } catch (...) {
      // The instrument is freed here, and the rethrow reaches the outer catch, which clears the
      // reserved slot, logs the failure and answers 0.
      FreeInstrument(ins);
      throw;
    }
    // Everything the open answers is read before the instrument is published: from then on a
    // close (from inside "End create", say) may free it.
    int32_t handle = ins->Handle();
    bool published = false;
    // Start sets the handle to 0 when the worker did not start or the device did not open.
    if (handle != 0) {
      std::lock_guard<std::recursive_mutex> g(Lock);
      if (!Closing.load()) {
        SetSlot(slot, ins);
        published = true;
      }
    }
    Log("End create");
    if (!published) {
      // The device did not open, or drvClose came meanwhile: no table holds it any more.
      FreeInstrument(ins);
      SetSlot(slot, nullptr);
      return 0;
    }
    // drvClose from inside "End create" closed it already: the host gets no handle of a closed
    // driver.
    if (Closing.load()) return 0;
    return handle;
  } catch (const std::exception& e) {
    // The slot is cleared on every failure path, so a reserved marker never stays in the table.
    SetSlot(slot, nullptr);
    Log(std::string("Error in opening instrument:") + e.what());
  } catch (...) {
    SetSlot(slot, nullptr);
    Log("Error in opening instrument:unknown exception");
  }
  return 0;
}

bool TDriver::CloseInstrument(int32_t handle) {
  ReapRetired();
  int index;
  TInstrument* ins;
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    // The index stays valid until Lock is released, because every table change that could move or
    // trim entries also takes Lock.
    index = IndexOfId(handle);
    if (index < 0) return false;
    std::lock_guard<std::mutex> t(TableLock);
    ins = Instruments[static_cast<size_t>(index)];
    // Out of the table first, so that no lookup reaches an instrument being destroyed; the slot
    // stays taken until the instrument is freed or retired.
    Instruments[static_cast<size_t>(index)] = Reserved();
  }
  // Freed without Lock: the wait for host calls and the join of the worker must not block a
  // callback of another instrument that opens or closes one.
  try {
    FreeInstrument(ins);
    // The slot stays reserved until FreeInstrument returns; only then can FindFreeSlot hand it out
    // again.
    SetSlot(index, nullptr);
    return true;
  } catch (const std::exception& e) {
    SetSlot(index, nullptr);
    Log(std::string("Error in closing instrument:") + e.what());
  } catch (...) {
    SetSlot(index, nullptr);
    Log("Error in closing instrument:unknown exception");
  }
  return false;
}

// Unguarded forwarders: exceptions pass to the export, which answers its default.
bool TDriver::SetState(int32_t handle, int32_t state) {
  auto i = Acquire(handle);
  // An unknown handle gives the operation's default without a log line: false here, -1 for
  // GetState, and 0 for the frequency and conversion calls.
  return i ? i->SetState(state) : false;
}
int32_t TDriver::GetState(int32_t handle) {
  auto i = Acquire(handle);
  return i ? i->GetState() : -1;
}
bool TDriver::Update(int32_t handle, uint8_t mode) {
  auto i = Acquire(handle);
  return i ? i->Update(mode) : false;
}
bool TDriver::OpenChannel(int32_t handle, void* callback, void* context, int32_t channel) {
  auto i = Acquire(handle);
  return i ? i->OpenChannel(callback, context, channel) : false;
}
bool TDriver::CloseChannel(int32_t handle, int32_t channel) {
  auto i = Acquire(handle);
  return i ? i->CloseChannel(channel) : false;
}
bool TDriver::GetChannelInfo(int32_t handle, int32_t channel, TChannelInfo* info) {
  auto i = Acquire(handle);
  return i ? i->GetChannelInfo(channel, info) : false;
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

bool TDriver::GetZoneInfo(int32_t handle, int32_t zone, int32_t param, char* buf,
                          int32_t* bufSize) {
  auto i = Acquire(handle);
  // A null buffer is accepted only when *bufSize is zero or less, which lets the caller make a
  // size query.
  if (!i || !bufSize || (!buf && *bufSize > 0)) return false;
  // The host's zone and param pair is split into the four parts that the instrument's zone calls
  // take.
  TZoneSplit z = SplitZoneId(zone, param);
  std::string text;
  if (!i->GetZoneInfo(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, text)) return false;
  CopyZoneText(Utf8Repair(text), buf, bufSize);
  return true;
}

// The macro needs a parameter named handle in the enclosing method. An unknown handle returns dflt
// silently. A std::exception is logged as class name, label and message, for example
// "TDriver.SetZoneValue " followed by what(), and then dflt is returned. Any other exception also
// gives dflt, with no log line.
#define VT_GUARD(label, dflt, call) \
  auto i = Acquire(handle);         \
  if (!i) return dflt;              \
  try {                             \
    return call;                    \
  } catch (const std::exception& e) { \
    LogGuard(label, e);             \
  } catch (...) {                   \
  }                                 \
  return dflt;

bool TDriver::SetZoneValue(int32_t handle, int32_t zone, int32_t param, int32_t valueKind,
                           long double value) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".SetZoneValue ", false,
           i->SetZoneValue(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, valueKind, value))
}
long double TDriver::GetZoneValue(int32_t handle, int32_t zone, int32_t param,
                                  int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".GetZoneValue ", NoValue,
           i->GetZoneValue(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, valueKind))
}
bool TDriver::CheckReadZoneValue(int32_t handle, int32_t zone, int32_t param,
                                 int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".CheckReadZoneValue ", false,
           i->CheckReadZoneValue(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, valueKind))
}
bool TDriver::CheckWriteZoneValue(int32_t handle, int32_t zone, int32_t param,
                                  int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".CheckWriteZoneValue ", false,
           i->CheckWriteZoneValue(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, valueKind))
}
bool TDriver::SetProgRamp(int32_t handle, int32_t zone, int32_t param, int32_t index,
                          int32_t size, void* buffer) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".SetProgRamp ", false,
           i->SetProgRamp(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, index, size, buffer))
}
bool TDriver::GetProgRamp(int32_t handle, int32_t zone, int32_t param, int32_t index,
                          int32_t* size, void* buffer) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_GUARD(".GetProgRamp ", false,
           i->GetProgRamp(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, index, size, buffer))
}
bool TDriver::SetSamplEx(int32_t handle, int32_t a, int32_t b, int32_t c) {
  VT_GUARD(".SetSamplEx ", false, i->SetSamplEx(a, b, c))
}
int32_t TDriver::GetSample(int32_t handle, int32_t a, int32_t b) {
  VT_GUARD(".GetSample ", -1000, i->GetSample(a, b))
}
int32_t TDriver::GetEventParam(int32_t handle, int32_t a, int32_t b) {
  VT_GUARD(".GetEventParam ", -1000, i->GetEventParam(a, b))
}
bool TDriver::SetEventParam(int32_t handle, int32_t a, int32_t b, int32_t c) {
  VT_GUARD(".SetEventParam ", false, i->SetEventParam(a, b, c))
}
// Unlike VT_GUARD, every exception here is swallowed without a log line.
bool TDriver::SetCluster(int32_t handle, ICluster* cluster) {
  auto i = Acquire(handle);
  if (!i) return false;
  try {
    return i->SetCluster(cluster);
  } catch (...) {
  }
  return false;
}

}  // namespace vt
