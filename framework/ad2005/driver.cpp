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
    SetInstrumentCount(0);
  } catch (...) {
  }
}

void TDriver::Release() {
  if (--Refs == 0) delete this;
}

void TDriver::CloseByHost() {
  try {
    // Instruments go first, while the device unit's driver class still answers its name.
    SetInstrumentCount(0);
  } catch (...) {
  }
  ReapRetired(MayJoinHere());  // joins the workers of instruments closed from their callbacks
  ClosedByHost = true;
  Release();
}

void TDriver::SetSlot(int index, TInstrument* p) {
  std::lock_guard<std::mutex> g(TableLock);
  if (index >= 0 && static_cast<size_t>(index) < Instruments.size()) Instruments[index] = p;
}

void TDriver::DeleteInstrument(TInstrument* ins) {
  delete ins;
  Release();
}

void TDriver::FreeInstrument(TInstrument* ins) {
  // The instrument is out of the table: no new host call reaches it.
  //
  // Closed on its own worker thread or inside one of its callbacks (the host closes from a
  // notification, a data or a log callback): the worker is only told to stop and the object is
  // retired at once. The worker ends when the callback returns and closes the device as it ends
  // (unless a host call of another thread still uses it: then that call's exit closes it); the
  // join and the free are left to the next open or close of any instrument, drvClose or the
  // unload, on a thread that may join.
  //
  // Calls still running on other threads (the host should not close while calls are in flight)
  // are waited for, up to 3 s, before the worker stops and closes the device, so that none of
  // them (an action writing STOP or ESC, say) writes to a transport that is being freed. A call
  // that outlasts the wait keeps the object and its device: the worker stops, the device stays
  // open, and the call's own exit frees the object once it returns.
  if (RetireIfHeld(ins, [&] {
        Log(Format("Instrument %d is still in use and is not freed", {ins->Handle()}));
      }))
    return;
  try {
    ins->StopThread();
  } catch (...) {
    DeleteInstrument(ins);  // the object goes even when closing its device raised
    throw;
  }
  DeleteInstrument(ins);
}

int32_t TDriver::NewId() {
  std::lock_guard<std::recursive_mutex> g(Lock);
  do {
    LastId = static_cast<int32_t>(static_cast<uint32_t>(LastId) + 1u);
  } while (LastId == 0 || IndexOfId(LastId) >= 0);
  return LastId;
}

int TDriver::IndexOfId(int32_t handle) {
  std::lock_guard<std::mutex> g(TableLock);
  for (size_t i = 0; i < Instruments.size(); ++i) {
    TInstrument* p = Instruments[i];
    if (handle != 0 && IsInstrument(p) && p->Handle() == handle) return static_cast<int>(i);
  }
  return -1;
}

TInstrumentRef::~TInstrumentRef() {
  if (p_) p_->LeaveHostCall();
}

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

TInstrument* TDriver::Find(int32_t handle) {
  std::lock_guard<std::mutex> g(TableLock);
  if (handle == 0) return nullptr;  // 0 is the handle of an instrument whose device failed
  for (TInstrument* p : Instruments)
    if (IsInstrument(p) && p->Handle() == handle) return p;
  return nullptr;
}

void TDriver::SetInstrumentCount(int n) {
  if (n < 0) n = 0;
  for (;;) {
    TInstrument* victim = nullptr;
    size_t index = 0;
    {
      std::lock_guard<std::recursive_mutex> g(Lock);
      std::lock_guard<std::mutex> t(TableLock);
      for (size_t i = static_cast<size_t>(n); i < Instruments.size(); ++i) {
        if (IsInstrument(Instruments[i])) {
          victim = Instruments[i];
          index = i;
          Instruments[i] = Reserved();  // closing: the slot stays taken until it is freed
          break;
        }
      }
    }
    if (!victim) break;
    try {
      FreeInstrument(victim);  // ascending order, outside the locks
    } catch (const std::exception& e) {
      Log(std::string("Error in closing instrument:") + e.what());  // the others are still freed
    } catch (...) {
      Log("Error in closing instrument:unknown exception");
    }
    SetSlot(static_cast<int>(index), nullptr);
  }
  std::lock_guard<std::recursive_mutex> g(Lock);
  std::lock_guard<std::mutex> t(TableLock);
  // Slots still reserved (an open or a close in flight on another thread) keep the table long
  // enough for their owner to empty them.
  size_t keep = static_cast<size_t>(n);
  for (size_t i = keep; i < Instruments.size(); ++i)
    if (Instruments[i] == Reserved()) keep = i + 1;
  Instruments.resize(keep, nullptr);
}

int TDriver::InstrumentCount() {
  std::lock_guard<std::mutex> g(TableLock);
  return static_cast<int>(Instruments.size());
}

int TDriver::FindFreeSlot() {
  std::lock_guard<std::recursive_mutex> g(Lock);
  {
    std::lock_guard<std::mutex> t(TableLock);
    for (size_t i = 0; i < Instruments.size(); ++i)
      if (Instruments[i] == nullptr) return static_cast<int>(i);
  }
  int n = InstrumentCount();
  SetInstrumentCount(n + 1);
  return n;
}

void TDriver::Log(std::string_view msg) {
  try {
    std::string name = DriverName();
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

void TDriver::StopAllThreads(uint32_t waitMs) {
  std::vector<TInstrument*> all;
  {
    std::lock_guard<std::mutex> t(TableLock);
    for (TInstrument* p : Instruments)
      if (IsInstrument(p)) all.push_back(p);
  }
  const uint64_t start = GetTickMs();
  for (TInstrument* p : all) {
    uint64_t spent = ElapsedMs(start);
    p->WaitOtherHostCalls(spent < waitMs ? static_cast<uint32_t>(waitMs - spent) : 0);
  }
  for (TInstrument* p : all) {
    try {
      p->StopThread();
    } catch (...) {
    }
  }
}

int32_t TDriver::OpenInstrument(int32_t instrumentNo, TNotify notifyProc, TLogProc logProc,
                                void* context) {
  ReapRetired();
  int slot;
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    slot = FindFreeSlot();
    SetSlot(slot, Reserved());
  }
  try {
    Log(Format("slot index %d", {slot}));
    Log("Start create");
    if (InstrumentClass.InstanceSize >= 1048576) {
      Log(std::string(InstrumentClass.Name ? InstrumentClass.Name : "TInstrument") +
          Format(".InstanceSize=%d, check if it makes reason",
                 {static_cast<long long>(InstrumentClass.InstanceSize)}));
      Abort();
    }
    if (!InstrumentClass.Create) throw Exception("No instrument class");
    TInstrument* ins = InstrumentClass.Create();
    AddRef();  // released when the object is freed
    try {
      ins->Start(this, instrumentNo, notifyProc, logProc, context);
    } catch (...) {
      FreeInstrument(ins);
      throw;
    }
    {
      std::lock_guard<std::recursive_mutex> g(Lock);
      SetSlot(slot, ins);
    }
    Log("End create");
    int32_t handle = ins->Handle();
    if (handle == 0) {
      {
        std::lock_guard<std::recursive_mutex> g(Lock);
        SetSlot(slot, nullptr);
      }
      FreeInstrument(ins);
    }
    return handle;
  } catch (const std::exception& e) {
    std::lock_guard<std::recursive_mutex> g(Lock);
    SetSlot(slot, nullptr);
    Log(std::string("Error in opening instrument:") + e.what());
  } catch (...) {
    std::lock_guard<std::recursive_mutex> g(Lock);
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
  if (!i || !bufSize || (!buf && *bufSize > 0)) return false;
  TZoneSplit z = SplitZoneId(zone, param);
  std::string text;
  if (!i->GetZoneInfo(z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, text)) return false;
  CopyZoneText(Utf8Repair(text), buf, bufSize);
  return true;
}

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
