/*
 * Loads the laser control library by name, looks up all of its entries and binds the ones the
 * driver calls to typed function pointers, in one instance shared by the whole plug-in. Acquire
 * and Release count uses under Lock. The first Acquire runs LoadLaserLibrary, and the Release that
 * brings the count back to zero runs UnloadLaserLibrary, which clears the handle, the entries and
 * the typed calls. A failed load leaves the count at zero, so the next Acquire tries to load
 * again.
 */
#include "drivers/sources/lsmain/lslib.h"

#include <dlfcn.h>

#include <cstdint>

#include "framework/anymod.h"

namespace vt::lsmain {

// Indexed by TLaserEntry: LoadLaserLibrary looks up entry i under name i, so this list must keep
// the enum's order and length.
const char* const LaserEntryNames[LaserEntryCount] = {
    "ConnectToLaser", "DisconnectFromLaser", "CheckLaserEcho", "CloseLaserComm", "PowerOffLaser",
    "GetPowerState", "SetCurrBank", "SetModeLampQsw", "GetModeLampQsw", "SetModeLamp",
    "GetModeLamp", "SetModeQsw", "GetModeQsw", "GetQswState", "ChangeShutterState",
    "GetShutterState", "SetPowerLamp", "GetAssignPowerLamp", "GetRealPowerLamp",
    "SetFrequencyLamp", "GetFrequencyLamp", "SetDivisorQsw", "GetDivisorQsw", "SetDelayQsw",
    "GetDelayQsw", "GetPowerBothPyroreciver", "GetPowerPyroreciver", "SetLimitPowerLamp",
    "GetLimitPowerLamp", "SetLimitPowerPyporeciver", "GetLimitPowerPyporeciver",
    "SetMaxFrequency", "GetMaxFrequency", "SetTimeArc", "GetTimeArc", "SetPrimaryOptions",
    "GetFlashCount", "GetWorkTime", "GetModelID", "GetSoftWareVersion", "GetAlarmState",
    "StartQSW", "StopQSW", "StartStopLamp", "StartStopLampEx", "GetDinamicLaserData",
    "SetDelayQswNew", "GetDelayQswNew"};

namespace {

// Every entry bound into TLaserCalls must be listed here, because any one of these that is missing
// makes the load fail.
constexpr TLaserEntry kCalled[] = {
    leConnectToLaser, leDisconnectFromLaser, leGetModelID,   leGetDelayQsw,   leGetAlarmState,
    leSetModeLamp,    leSetModeQsw,          leSetDelayQsw,  leSetPowerLamp,  leGetPowerState,
    leStartStopLampEx, leGetShutterState,    leChangeShutterState, leGetQswState, leStartQSW};

template <class F>
void Bind(F& slot, void* entry) {
  // The slot's own type, taken from the TLaserCalls member, fixes the signature the library is
  // called with.
  slot = reinterpret_cast<F>(entry);
}

}  // namespace

// A linear scan of kCalled, so leGetModelID answers true and leCheckLaserEcho answers false.
bool IsCalledEntry(int entry) {
  for (TLaserEntry e : kCalled)
    if (e == entry) return true;
  return false;
}

// Runs only from Acquire, under Lock and with UseCount at zero.
bool TLaserLibrary::LoadLaserLibrary(std::vector<std::string>& failure) {
  void* h = Module::Load(LaserLibName);
  if (!h) {
    failure.push_back(Module::LastError());
    return false;
  }
  // A handle this small is no library (a loader of another platform answers error codes so).
  if (reinterpret_cast<uintptr_t>(h) <= 31) {
    failure.push_back("lsctrl.dll: the loader answered an invalid handle");
    return false;
  }
  // Entries that are not found stay null; they only matter when they appear in kCalled.
  for (int i = 0; i < LaserEntryCount; ++i) Entries[i] = dlsym(h, LaserEntryNames[i]);
  // Every missing called entry is reported, not just the first, so one log shows the whole list.
  for (TLaserEntry e : kCalled)
    if (!Entries[e])
      failure.push_back(std::string("Entry ") + LaserEntryNames[e] + " not found in lsctrl.dll");
  // The vector is checked as a whole, so failure must arrive empty or the load is refused.
  if (!failure.empty()) {
    // Nothing is called in an incomplete library: it goes at once.
    for (void*& p : Entries) p = nullptr;
    dlclose(h);
    return false;
  }
  // The handle is stored only after the check, so UnloadLaserLibrary never closes an incomplete
  // library.
  LaserLibHandle = h;
  Bind(Calls_.ConnectToLaser, Entries[leConnectToLaser]);
  Bind(Calls_.DisconnectFromLaser, Entries[leDisconnectFromLaser]);
  Bind(Calls_.GetModelID, Entries[leGetModelID]);
  Bind(Calls_.GetDelayQsw, Entries[leGetDelayQsw]);
  Bind(Calls_.GetAlarmState, Entries[leGetAlarmState]);
  Bind(Calls_.SetModeLamp, Entries[leSetModeLamp]);
  Bind(Calls_.SetModeQsw, Entries[leSetModeQsw]);
  Bind(Calls_.SetDelayQsw, Entries[leSetDelayQsw]);
  Bind(Calls_.SetPowerLamp, Entries[leSetPowerLamp]);
  Bind(Calls_.GetPowerState, Entries[leGetPowerState]);
  Bind(Calls_.StartStopLampEx, Entries[leStartStopLampEx]);
  Bind(Calls_.GetShutterState, Entries[leGetShutterState]);
  Bind(Calls_.ChangeShutterState, Entries[leChangeShutterState]);
  Bind(Calls_.GetQswState, Entries[leGetQswState]);
  Bind(Calls_.StartQSW, Entries[leStartQSW]);
  return true;
}

// Returns everything to its state before the first Acquire, so a later Acquire loads afresh.
void TLaserLibrary::UnloadLaserLibrary() {
  if (LaserLibHandle) dlclose(LaserLibHandle);
  LaserLibHandle = nullptr;
  LaserLibLoaded = false;
  for (void*& p : Entries) p = nullptr;
  Calls_ = TLaserCalls{};
}

// When the load fails, UseCount stays at zero and the caller holds no use.
bool TLaserLibrary::Acquire(std::vector<std::string>& failure) {
  std::lock_guard<std::mutex> g(Lock);
  if (UseCount == 0) {
    LaserLibLoaded = LoadLaserLibrary(failure);
    if (!LaserLibLoaded) return false;
  }
  ++UseCount;
  return true;
}

void TLaserLibrary::Release() {
  std::lock_guard<std::mutex> g(Lock);
  // A Release with no use held does nothing, so the count never goes below zero.
  if (UseCount <= 0) return;
  if (--UseCount == 0) UnloadLaserLibrary();
}

int32_t TLaserLibrary::Users() {
  std::lock_guard<std::mutex> g(Lock);
  return UseCount;
}

bool TLaserLibrary::Loaded() {
  std::lock_guard<std::mutex> g(Lock);
  return LaserLibLoaded;
}

namespace {
// Constant-initialised and trivially destroyed: usable from the plug-in's start-up and unload
// routines whatever their order relative to other objects.
constinit TLaserLibrary gLaserLibrary;
}  // namespace

TLaserLibrary& LaserLibrary() { return gLaserLibrary; }

}  // namespace vt::lsmain
