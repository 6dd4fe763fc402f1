// Binding of the laser maker's control library "lsctrl.dll", loaded by name at run time.
//
// One binding serves every instrument of the plug-in. Each instrument takes a use when it opens
// and gives it back when it closes; the library is loaded when the first use is taken and released
// when the last one comes back. Lock covers loading, the count and the release only: the entries
// stay valid while the caller holds a use, so calls into the library run without it.
//
// All 48 entries are looked up by name in the library's own order and spelling. Only the 15 that
// the driver calls are typed; a library lacking any of them is refused (released at once) rather
// than called through a null entry. The other 33 may be missing.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/base.h"

namespace vt::lsmain {

// The file name handed to the loader unchanged, so that its search path decides.
constexpr const char* LaserLibName = "lsctrl.dll";

// The entries in the library's order.
enum TLaserEntry : int {
  leConnectToLaser, leDisconnectFromLaser, leCheckLaserEcho, leCloseLaserComm, lePowerOffLaser,
  leGetPowerState, leSetCurrBank, leSetModeLampQsw, leGetModeLampQsw, leSetModeLamp,
  leGetModeLamp, leSetModeQsw, leGetModeQsw, leGetQswState, leChangeShutterState,
  leGetShutterState, leSetPowerLamp, leGetAssignPowerLamp, leGetRealPowerLamp,
  leSetFrequencyLamp, leGetFrequencyLamp, leSetDivisorQsw, leGetDivisorQsw, leSetDelayQsw,
  leGetDelayQsw, leGetPowerBothPyroreciver, leGetPowerPyroreciver, leSetLimitPowerLamp,
  leGetLimitPowerLamp, leSetLimitPowerPyporeciver, leGetLimitPowerPyporeciver,
  leSetMaxFrequency, leGetMaxFrequency, leSetTimeArc, leGetTimeArc, leSetPrimaryOptions,
  leGetFlashCount, leGetWorkTime, leGetModelID, leGetSoftWareVersion, leGetAlarmState,
  leStartQSW, leStopQSW, leStartStopLamp, leStartStopLampEx, leGetDinamicLaserData,
  leSetDelayQswNew, leGetDelayQswNew,
  LaserEntryCount
};

extern const char* const LaserEntryNames[LaserEntryCount];
// Whether the driver calls this entry (and so needs it).
bool IsCalledEntry(int entry);

// The entries the driver calls, with the C calling convention. Byte arguments and results are
// 8 bits wide: a wider result from the library counts by its low 8 bits only.
struct TLaserCalls {
  int32_t(VT_CDECL* ConnectToLaser)(uint8_t port);
  void(VT_CDECL* DisconnectFromLaser)();
  void(VT_CDECL* GetModelID)(uint8_t* model);
  uint8_t(VT_CDECL* GetDelayQsw)(uint8_t* delay, uint8_t ch);
  uint8_t(VT_CDECL* GetAlarmState)(uint8_t* state);
  uint8_t(VT_CDECL* SetModeLamp)(uint8_t mode);
  uint8_t(VT_CDECL* SetModeQsw)(uint8_t mode);
  uint8_t(VT_CDECL* SetDelayQsw)(uint8_t delay, uint8_t ch);
  uint8_t(VT_CDECL* SetPowerLamp)(uint8_t power);
  uint8_t(VT_CDECL* GetPowerState)(uint8_t* state);
  uint8_t(VT_CDECL* StartStopLampEx)();
  int32_t(VT_CDECL* GetShutterState)(uint8_t* state, uint8_t ch);
  uint8_t(VT_CDECL* ChangeShutterState)(uint8_t ch);
  uint8_t(VT_CDECL* GetQswState)(uint8_t* state, uint8_t ch);
  uint8_t(VT_CDECL* StartQSW)(uint8_t ch);
};

class TLaserLibrary {
 public:
  // Takes a use: loads the library when nobody holds it. Answers whether the caller now holds a
  // use (the library is loaded and complete). When a load failed, failure holds the lines to log:
  // the loader's message, or one line per missing entry.
  bool Acquire(std::vector<std::string>& failure);
  // Gives a use back; the last one releases the library.
  void Release();
  // The typed entries; valid while the caller holds a use.
  const TLaserCalls& Calls() const { return Calls_; }
  int32_t Users();
  bool Loaded();

 private:
  bool LoadLaserLibrary(std::vector<std::string>& failure);
  void UnloadLaserLibrary();

  std::mutex Lock;
  void* LaserLibHandle = nullptr;
  bool LaserLibLoaded = false;
  int32_t UseCount = 0;
  void* Entries[LaserEntryCount] = {};
  TLaserCalls Calls_{};
};

// The plug-in's one binding.
TLaserLibrary& LaserLibrary();

}  // namespace vt::lsmain
