// The exported host API. Every export checks the one driver object and forwards to it; no C++
// exception crosses into the host. Each plug-in's version script picks its own set of names.
#include <cstdint>

#include "framework/ad2005/driver.h"
#include "framework/ad2005/instrument.h"

using namespace vt;

namespace {

// Every export holds the driver for its whole call (framework/hostcalls.h).
TDriverRef<TDriver> D() { return HoldDriver(Driver); }

// Unguarded operations still must not let an exception reach the host: log it and answer the
// operation's default.
void LogUnguarded(TDriver* d, const char* label, const std::exception* e) {
  try {
    d->Log(std::string(d->ClassName()) + label + (e ? e->what() : "unknown exception"));
  } catch (...) {
  }
}

#define VT_UNGUARDED(label, dflt, expr)  \
  auto d = D();                          \
  if (!d) return dflt;                   \
  try {                                  \
    return expr;                         \
  } catch (const std::exception& e) {    \
    LogUnguarded(d.get(), label, &e);    \
  } catch (...) {                        \
    LogUnguarded(d.get(), label, nullptr); \
  }                                      \
  return dflt;

int32_t InitializeEx(int32_t instrumentNo, TNotify notifyProc, TLogProc logProc, void* context) {
  VT_UNGUARDED(".OpenInstrument ", 0, d->OpenInstrument(instrumentNo, notifyProc, logProc, context))
}

}  // namespace

VT_EXPORT Bool32 VT_STDCALL drvOpenEx(TLogProc logProc, void* logContext) {
  return ToHost(InstallDriver(Driver, [&]() -> TDriver* {
    return DriverClass.Create ? DriverClass.Create(logProc, logContext) : nullptr;
  }));
}

VT_EXPORT Bool32 VT_STDCALL drvClose() {
  TDriver* d = TakeDriver(Driver);
  if (!d) return HostFalse;
  // The instruments are freed (one closed from the callback this call runs in, or kept for a
  // host call, is freed later, and the driver object with the last of them and the last call).
  d->CloseByHost();
  return HostTrue;
}

VT_EXPORT int32_t VT_STDCALL fcbInitialize(int32_t instrumentNo, TNotify notifyProc,
                                           void* context) {
  return InitializeEx(instrumentNo, notifyProc, nullptr, context);
}

VT_EXPORT int32_t VT_STDCALL fcbInitializeEx(int32_t instrumentNo, TNotify notifyProc,
                                             TLogProc logProc, void* context) {
  return InitializeEx(instrumentNo, notifyProc, logProc, context);
}

VT_EXPORT int32_t VT_STDCALL drvOpenInstrument(int32_t instrumentNo, TNotify notifyProc,
                                               void* context) {
  return InitializeEx(instrumentNo, notifyProc, nullptr, context);
}

VT_EXPORT int32_t VT_STDCALL drvOpenInstrumentEx(int32_t instrumentNo, TNotify notifyProc,
                                                 TLogProc logProc, void* context) {
  return InitializeEx(instrumentNo, notifyProc, logProc, context);
}

VT_EXPORT Bool32 VT_STDCALL drvCloseInstrument(int32_t handle) {
  VT_UNGUARDED(".CloseInstrument ", HostFalse, ToHost(d->CloseInstrument(handle)))
}

VT_EXPORT Bool32 VT_STDCALL drvSetState(int32_t handle, int32_t state) {
  VT_UNGUARDED(".SetState ", HostFalse, ToHost(d->SetState(handle, state)))
}

VT_EXPORT int32_t VT_STDCALL drvGetState(int32_t handle) {
  VT_UNGUARDED(".GetState ", -1, d->GetState(handle))
}

VT_EXPORT Bool32 VT_STDCALL drvUpdate(int32_t handle, int32_t mode) {
  VT_UNGUARDED(".Update ", HostFalse, ToHost(d->Update(handle, static_cast<uint8_t>(mode & 0xFF))))
}

VT_EXPORT Bool32 VT_STDCALL drvOpenDoubleInfoChannel(int32_t handle, TDoubleInfoCallback callback,
                                                     void* context, int32_t channel) {
  VT_UNGUARDED(".OpenChannel ", HostFalse,
               ToHost(d->OpenChannel(handle, reinterpret_cast<void*>(callback), context, channel)))
}

VT_EXPORT Bool32 VT_STDCALL drvOpenDoubleChannelEx(int32_t handle, TDoubleCallback callback,
                                                   void* context, int32_t channel) {
  VT_UNGUARDED(".OpenChannel ", HostFalse,
               ToHost(d->OpenChannel(handle, reinterpret_cast<void*>(callback), context, channel)))
}

VT_EXPORT Bool32 VT_STDCALL drvCloseChannelEx(int32_t handle, int32_t channel) {
  VT_UNGUARDED(".CloseChannel ", HostFalse, ToHost(d->CloseChannel(handle, channel)))
}

VT_EXPORT Bool32 VT_STDCALL drvGetChannelInfo(int32_t handle, int32_t channel, TChannelInfo* info) {
  if (!info) return HostFalse;
  VT_UNGUARDED(".GetChannelInfo ", HostFalse, ToHost(d->GetChannelInfo(handle, channel, info)))
}

VT_EXPORT float VT_STDCALL drvGetChannelFrequency(int32_t handle, int32_t channel) {
  VT_UNGUARDED(".GetChannelFrequency ", 0.0f, d->GetChannelFrequency(handle, channel))
}

VT_EXPORT float VT_STDCALL drvSetChannelFrequency(int32_t handle, int32_t channel,
                                                  float frequency) {
  VT_UNGUARDED(".SetChannelFrequency ", 0.0f, d->SetChannelFrequency(handle, channel, frequency))
}

VT_EXPORT Bool32 VT_STDCALL drvGetZoneInfo(int32_t handle, int32_t zone, int32_t param, char* buf,
                                           int32_t* bufSize) {
  VT_UNGUARDED(".GetZoneInfo ", HostFalse, ToHost(d->GetZoneInfo(handle, zone, param, buf, bufSize)))
}

VT_EXPORT Bool32 VT_STDCALL fcbSetZoneValueEx(int32_t handle, int32_t zone, int32_t param,
                                              int32_t valueKind, long double value) {
  VT_UNGUARDED(".SetZoneValue ", HostFalse,
               ToHost(d->SetZoneValue(handle, zone, param, valueKind, value)))
}

VT_EXPORT long double VT_STDCALL fcbGetZoneValueEx(int32_t handle, int32_t zone, int32_t param,
                                                   int32_t valueKind) {
  VT_UNGUARDED(".GetZoneValue ", NoValue, d->GetZoneValue(handle, zone, param, valueKind))
}

VT_EXPORT Bool32 VT_STDCALL fcbCheckReadZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                  int32_t valueKind) {
  VT_UNGUARDED(".CheckReadZoneValue ", HostFalse,
               ToHost(d->CheckReadZoneValue(handle, zone, param, valueKind)))
}

VT_EXPORT Bool32 VT_STDCALL fcbCheckWriteZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                   int32_t valueKind) {
  VT_UNGUARDED(".CheckWriteZoneValue ", HostFalse,
               ToHost(d->CheckWriteZoneValue(handle, zone, param, valueKind)))
}

VT_EXPORT Bool32 VT_STDCALL drvSetZoneValue(int32_t handle, int32_t zone, int32_t param,
                                            int32_t valueKind, long double value) {
  return fcbSetZoneValueEx(handle, zone, param, valueKind, value);
}

VT_EXPORT long double VT_STDCALL drvGetZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                 int32_t valueKind) {
  return fcbGetZoneValueEx(handle, zone, param, valueKind);
}

VT_EXPORT Bool32 VT_STDCALL drvCheckReadZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                  int32_t valueKind) {
  return fcbCheckReadZoneValue(handle, zone, param, valueKind);
}

VT_EXPORT Bool32 VT_STDCALL drvCheckWriteZoneValue(int32_t handle, int32_t zone, int32_t param,
                                                   int32_t valueKind) {
  return fcbCheckWriteZoneValue(handle, zone, param, valueKind);
}

VT_EXPORT Bool32 VT_STDCALL drvSetProgRampEx(int32_t handle, int32_t zone, int32_t param,
                                             int32_t index, int32_t size, void* buffer) {
  VT_UNGUARDED(".SetProgRamp ", HostFalse,
               ToHost(d->SetProgRamp(handle, zone, param, index, size, buffer)))
}

VT_EXPORT Bool32 VT_STDCALL drvGetProgRampEx(int32_t handle, int32_t zone, int32_t param,
                                             int32_t index, int32_t* size, void* buffer) {
  VT_UNGUARDED(".GetProgRamp ", HostFalse,
               ToHost(d->GetProgRamp(handle, zone, param, index, size, buffer)))
}

namespace vt {

void FrameworkInit() {
  // Text is UTF-8 throughout; nothing else to set up before the host calls drvOpenEx.
}

void StopInstrumentThreads() {
  // The library is going away: no thread of it may outlive its code. Closed instruments still
  // waiting to be freed are freed (a host call that still runs on one is waited for, up to the
  // close's 3 s); a driver the host left open is not freed, but its instruments' workers are
  // stopped and joined and their devices (with their transports' threads) closed.
  ReapAllRetired(3000);
  if (TDriver* d = Driver.load()) {
    try {
      d->StopAllThreads(3000);
    } catch (...) {
    }
  }
}

void FrameworkFinalize() { StopInstrumentThreads(); }

}  // namespace vt
