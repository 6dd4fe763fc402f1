// The older generation's 18 exports. Each checks the one driver object and forwards to it; none
// lets an exception reach the host: an exception logs "<class>.<operation> <message>" and the
// export answers what it answers without a driver.
#include <cstdint>

#include "framework/zoneid.h"
#include "legacy/ad2001.h"

using namespace vt;
using namespace vt::legacy;

namespace {

// Every export holds the driver for its whole call (framework/hostcalls.h), so a guard line after
// the call's own unwinding logs through a driver that still exists.
TDriverRef<TDriver> D() { return HoldDriver(Driver); }

void LogGuard(TDriver* d, const char* label, const std::exception* e) {
  try {
    d->Log(std::string(d->ClassName()) + label + " " + (e ? e->what() : "unknown exception"));
  } catch (...) {
  }
}

#define VT_LEGACY_EXPORT(label, dflt, expr) \
  auto d = D();                             \
  if (!d) return dflt;                      \
  try {                                     \
    return expr;                            \
  } catch (const std::exception& e) {       \
    LogGuard(d.get(), label, &e);           \
  } catch (...) {                           \
    LogGuard(d.get(), label, nullptr);      \
  }                                         \
  return dflt;

}  // namespace

VT_EXPORT Bool32 VT_STDCALL drvOpenEx(TLogProc logProc, void* logContext) {
  InstallDriver(Driver, []() -> TDriver* {
    return DriverClass.Create ? DriverClass.Create() : nullptr;
  });
  auto d = D();
  if (d) d->SetLogProc(logProc, logContext);
  return ToHost(static_cast<bool>(d));
}

VT_EXPORT Bool32 VT_STDCALL drvClose() {
  TDriver* d = TakeDriver(Driver);
  if (!d) return HostFalse;
  // The instruments are freed (one closed from the callback this call runs in, or kept for a
  // host call, is freed later, and the driver object with the last of them and the last call).
  d->CloseByHost();
  return HostTrue;
}

VT_EXPORT int32_t VT_STDCALL fcbInitialize(int32_t instrumentNo, TNotify notify, void* context) {
  VT_LEGACY_EXPORT(".OpenInstrument", 0, d->OpenInstrument(instrumentNo, notify, context))
}

VT_EXPORT Bool32 VT_STDCALL drvCloseInstrument(int32_t handle) {
  VT_LEGACY_EXPORT(".CloseInstrument", HostFalse, ToHost(d->CloseInstrument(handle)))
}

VT_EXPORT Bool32 VT_STDCALL drvOpenDoubleChannelEx(int32_t handle, TDoubleCallback callback,
                                                   void* context, int32_t channel) {
  VT_LEGACY_EXPORT(".OpenChannel", HostFalse,
                   ToHost(d->OpenChannel(handle, callback, context, channel)))
}

VT_EXPORT Bool32 VT_STDCALL drvCloseChannelEx(int32_t handle, int32_t channel) {
  VT_LEGACY_EXPORT(".CloseChannel", HostFalse, ToHost(d->CloseChannel(handle, channel)))
}

VT_EXPORT Bool32 VT_STDCALL drvGetChannelInfo(int32_t handle, int32_t channel,
                                              TChannelInfo* info) {
  VT_LEGACY_EXPORT(".GetChannelInfo", HostFalse,
                   ToHost(d->GetChannelInfo(handle, channel, info)))
}

VT_EXPORT float VT_STDCALL drvGetChannelFrequency(int32_t handle, int32_t channel) {
  VT_LEGACY_EXPORT(".GetChannelFrequency", 0.0f, d->GetChannelFrequency(handle, channel))
}

VT_EXPORT Bool32 VT_STDCALL drvSetState(int32_t handle, int32_t state) {
  VT_LEGACY_EXPORT(".SetState", HostFalse, ToHost(d->SetState(handle, state)))
}

VT_EXPORT int32_t VT_STDCALL drvGetState(int32_t handle) {
  VT_LEGACY_EXPORT(".GetState", -1, d->GetState(handle))
}

// 8-bit Boolean: 1 or 0.
VT_EXPORT uint8_t VT_STDCALL drvGetZoneInfo(int32_t handle, int32_t zone, int32_t param,
                                            char* buf, int32_t* bufSize) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".GetZoneInfo", 0,
                   d->GetZoneInfo(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem, buf,
                                  bufSize)
                       ? 1
                       : 0)
}

VT_EXPORT Bool32 VT_STDCALL fcbSetZoneValueEx(int32_t handle, int32_t zone, int32_t param,
                                              int32_t valueKind, long double value) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".SetZoneValue", HostFalse,
                   ToHost(d->SetZoneValue(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup,
                                          z.ParamItem, valueKind, value)))
}

VT_EXPORT long double VT_STDCALL fcbGetZoneValueEx(int32_t handle, int32_t zone, int32_t param,
                                                   int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".GetZoneValue", NoValue,
                   d->GetZoneValue(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup, z.ParamItem,
                                   valueKind))
}

VT_EXPORT Bool32 VT_STDCALL fcbCheckReadZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                  int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".CheckReadZoneValue", HostFalse,
                   ToHost(d->CheckReadZoneValue(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup,
                                                z.ParamItem, valueKind)))
}

VT_EXPORT Bool32 VT_STDCALL fcbCheckWriteZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                   int32_t valueKind) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".CheckWriteZoneValue", HostFalse,
                   ToHost(d->CheckWriteZoneValue(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup,
                                                 z.ParamItem, valueKind)))
}

VT_EXPORT Bool32 VT_STDCALL drvSetProgRampEx(int32_t handle, int32_t zone, int32_t param,
                                             int32_t index, int32_t size, void* buffer) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".SetProgRamp", HostFalse,
                   ToHost(d->SetProgRamp(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup,
                                         z.ParamItem, index, size, buffer)))
}

VT_EXPORT Bool32 VT_STDCALL drvGetProgRampEx(int32_t handle, int32_t zone, int32_t param,
                                             int32_t index, int32_t* size, void* buffer) {
  TZoneSplit z = SplitZoneId(zone, param);
  VT_LEGACY_EXPORT(".GetProgRamp", HostFalse,
                   ToHost(d->GetProgRamp(handle, z.ZoneType, z.ZoneIndex, z.ParamGroup,
                                         z.ParamItem, index, size, buffer)))
}

// 8-bit Boolean: 1 or 0.
VT_EXPORT uint8_t VT_STDCALL drvUpdate(int32_t handle, int32_t lock) {
  VT_LEGACY_EXPORT(".Update", 0, d->Update(handle, lock) ? 1 : 0)
}

namespace vt::legacy {

void LegacyInit() {
  // Unit initialisation of the older framework does nothing.
}

void StopInstrumentThreads() {
  // No thread may outlive the library's code: closed instruments still waiting to be freed are
  // freed (a host call still running on one is waited for, up to the close's 3 s); a driver the
  // host left open keeps its objects, but its instruments' threads are stopped and joined.
  ReapAllRetired(3000);
  if (TDriver* d = Driver.load()) {
    try {
      d->StopAllThreads(3000);
    } catch (...) {
    }
  }
}

void LegacyFinalize() { StopInstrumentThreads(); }

}  // namespace vt::legacy
