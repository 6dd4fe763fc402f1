/*
 * Emulates a monochromator with no hardware. Zone writes from host threads start timed moves under
 * DataLock, and the worker's Execute ends each move after about a second, or on a stop request,
 * then notifies the position change outside the lock. The dispersion coefficients start from the
 * grating defaults, can be overridden from the settings, and answer the dispersion query through
 * DispersionPoly. Unsupported zones read NoValue, and the read and write checks are derived from
 * that.
 */
#include "drivers/spectrometers/stmain/stmain.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "drivers/spectrometers/drovikmain/grating.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::stmain {

namespace {

constexpr ResourceString rsstop{u"Стоп"};
constexpr ResourceString rsreset{u"Сброс"};

// Execute checks the end time once per kStepMs pass, so a move ends roughly 1000 to 1100 ms after
// it starts.
constexpr uint32_t kMoveMs = 1000;
constexpr uint32_t kStepMs = 100;

// Groups -1 and 0 both address the main values.
bool IsMain(int32_t paramGroup) { return paramGroup == -1 || paramGroup == 0; }
bool IsMono(int32_t zoneType, int32_t zoneIndex) {
  return zoneType == ztMonochromator && zoneIndex == 0;
}

// Value kinds of the emulator's zone.
constexpr int32_t vkMoveBy = 10, vkParam1013 = 1013, vkRegIndex = 2003, vkParam2004 = 2004,
                  vkParam2006 = 2006, vkParam2007 = 2007, vkTableCount = 2008, vkTableB = 2009,
                  vkTableA = 2010;

// Action items.
constexpr int32_t aiStop = 0, aiReset = 1, aiCenter = 2;

}  // namespace

TStubMC::TStubMC() {
  // The built-in coefficients stand before the settings are read, so that settings override
  // them and opening the device keeps what the settings gave.
  Disp[0] = grating::Disp0;
  Disp[1] = grating::Disp1;
  Disp[2] = grating::Disp2;
  Disp[3] = grating::Disp3;
}

void TStubMC::LoadSettings() {
  TInstrument::LoadSettings();
  // Each Disp[k] is read from the key "Disp[k]" with its current value as the default, so a
  // missing key keeps the built-in coefficient.
  for (int k = 0; k < 4; ++k)
    Disp[k] = static_cast<double>(ReadConfigFloat(Format("Disp[%d]", {k}), Disp[k]));
}

bool TStubMC::OpenDevice() {
  Identity = Driver ? Driver->DriverName() : std::string();
  MinWavelength = 100.0;
  MaxWavelength = 10000.0;
  {
    std::lock_guard<std::mutex> g(DataLock);
    // The emulated grating starts at 555; the target is left as it was until the first move.
    CurrentWavelength = 555.0;
    // The status text tells a working emulator ("OK") from one whose grating moves ("BUSY").
    StatusCode = scOk;
  }
  DbgWrite("Device opened", 0);
  return true;
}

void TStubMC::CloseDevice() { DbgWrite("Device closed", 0); }

int32_t TStubMC::Execute() {
  if (Terminated) return 0;
  ProcessPendingState();
  // The pass ends without checking the move when the wait ends by termination.
  if (WaitTerminated(kStepMs)) return 0;
  bool notify = false;
  {
    std::lock_guard<std::mutex> g(DataLock);
    // A move started at tick 10000 gets MoveEnd 11000, and the first pass after 11000 ends it. A
    // stop request ends it on the next pass, whatever the time.
    if (Moving && (StopRequested || GetTickMs() > MoveEnd)) {
      Moving = false;
      StatusCode = scOk;
      if (StopRequested) {
        // A stopped move leaves the grating where it stands; the host learns that it ended.
        StopRequested = false;
        notify = true;
      } else if (std::fabs(TargetWavelength - CurrentWavelength) > 0.0001) {
        CurrentWavelength = TargetWavelength;
        notify = true;
      }
    }
  }
  // Notifying after the lock is released lets the notified code read the zone values, which take
  // DataLock.
  if (notify) CallNotify(ncPositionChanged);
  return 0;
}

void TStubMC::ChangeState(int32_t state) {
  // Only a change into stPostrun from another state notifies, and the notification is made before
  // the new state is stored.
  if (state != GetState() && state == stPostrun) CallNotify(ncStateChanged);
  SetStateInternal(state);
}

bool TStubMC::Update(uint8_t) { return true; }

double TStubMC::DispersionPoly(double x) const {
  // Horner form of Disp0 + Disp1·x + Disp2·x² + Disp3·x³. For example, Disp {1, 2, 0, 0} at x = 3
  // gives 7.
  return ((Disp[3] * x + Disp[2]) * x + Disp[1]) * x + Disp[0];
}

void TStubMC::StartMove(double target) {
  // A new move replaces a running one: the end time restarts and a pending stop is cancelled.
  TargetWavelength = target;
  MoveEnd = GetTickMs() + kMoveMs;
  Moving = true;
  StopRequested = false;
  StatusCode = scBusy;
}

void TStubMC::GoTo(double x) {
  std::lock_guard<std::mutex> g(DataLock);
  // A target within 0.00001 of the current position starts no move, so it produces no notification
  // either.
  if (std::fabs(x - CurrentWavelength) > 0.00001) StartMove(x);
}

void TStubMC::MoveBy(double d) {
  std::lock_guard<std::mutex> g(DataLock);
  // The step is relative to the current position, not to a running move's target. For example, at
  // 555 while moving to 600, a step of 10 aims at 565.
  StartMove(CurrentWavelength + d);
}

void TStubMC::Center() {
  std::lock_guard<std::mutex> g(DataLock);
  // With the preset limits 100 and 10000, the centre is 5050.
  StartMove((MinWavelength.load() + MaxWavelength.load()) * 0.5);
}

void TStubMC::StopMove() {
  std::lock_guard<std::mutex> g(DataLock);
  // This only marks the request, and Execute ends the move. Because the current value changes only
  // on arrival, a stopped move keeps the wavelength it started from.
  if (Moving) StopRequested = true;
}

std::string TStubMC::StatusText() {
  uint8_t code;
  {
    std::lock_guard<std::mutex> g(DataLock);
    code = StatusCode;
  }
  switch (code) {
    case scNotFound: return "Not found";
    case scOk: return "OK";
    case scBusy: return "BUSY";
    // Code 0, before OpenDevice, gives empty text, and GetZoneInfo then answers false for the
    // status zone.
    default: return "";
  }
}

bool TStubMC::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, std::string& text) {
  if (zoneType == ztStatus && zoneIndex == 0) {
    text = StatusText();
    return !text.empty();
  }
  if (!IsMono(zoneType, zoneIndex)) return false;
  if (paramGroup == -1) {
    text = Identity;
    return true;
  }
  if (paramGroup == pgActions) {
    switch (paramItem) {
      case aiStop: text = ResStringUtf8(&rsstop); return true;
      case aiReset: text = ResStringUtf8(&rsreset); return true;
      case aiCenter: text.clear(); return true;  // the centre action has no caption
      default: return false;
    }
  }
  return false;
}

bool TStubMC::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind, long double value) {
  // Every write answers true, also where it changes nothing.
  if (!IsMono(zoneType, zoneIndex)) return true;
  if (IsMain(paramGroup)) {
    switch (valueKind) {
      case vkSet: GoTo(static_cast<double>(value)); break;
      case vkMoveBy: MoveBy(static_cast<double>(value)); break;
      case vkRegIndex: {
        int64_t r = RoundHalfEven(value);  // NaN and infinities raise: the write is refused
        // Rounding is half to even, so 2.5 becomes 2 and 3.5 becomes 4. Anything outside the
        // 32-bit range raises, and RegIndex stays unchanged.
        if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max())
          throw EConvertError(Format("%g does not fit the register index", {value}));
        RegIndex = static_cast<int32_t>(r);
        break;
      }
      default: break;
    }
  } else if (paramGroup == pgActions && valueKind == vkSet) {
    switch (paramItem) {
      case aiStop: StopMove(); break;
      case aiReset: break;
      case aiCenter: Center(); break;
      default: break;
    }
  }
  // pgTable writes change nothing: the tables have no elements while TableCount is 0.
  return true;
}

long double TStubMC::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  if (!IsMono(zoneType, zoneIndex)) return NoValue;
  if (IsMain(paramGroup)) {
    switch (valueKind) {
      case vkMin: return MinWavelength.load();
      case vkMax: return MaxWavelength.load();
      case vkSet: {
        std::lock_guard<std::mutex> g(DataLock);
        return TargetWavelength;
      }
      case vkCurrent: {
        std::lock_guard<std::mutex> g(DataLock);
        return CurrentWavelength;
      }
      case vkParam1013: return Param1013;
      case vkRegIndex: return RegIndex.load();
      case vkParam2004: return Param2004;
      case vkParam2006: return Param2006;
      case vkParam2007: return Param2007;
      case vkTableCount: return TableCount;
      default: return NoValue;
    }
  }
  if (paramGroup == pgTable && (valueKind == vkTableA || valueKind == vkTableB)) {
    // The index must be below both TableCount and the array size of 3, so while TableCount is 0
    // every table read gives NoValue.
    if (paramItem < 0 || paramItem >= TableCount || paramItem >= 3) return NoValue;
    return valueKind == vkTableA ? TableA[paramItem] : TableB[paramItem];
  }
  if (paramGroup == pgActions && valueKind == vkCurrent) {
    // Action items 0..2 read as 1..3.
    if (paramItem >= aiStop && paramItem <= aiCenter) return paramItem + 1.0L;
  }
  return NoValue;
}

bool TStubMC::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                 int32_t paramItem, int32_t valueKind) {
  // Zone type 4 counts as readable for every request, as does the settings group of detector zone
  // 0, although GetZoneValue gives nothing for them.
  if (zoneType == 4) return true;
  if (zoneType == ztDetector && zoneIndex == 0 && paramGroup == pgSettings) return true;
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TStubMC::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  if (valueKind == vkCurrent) return false;
  return CheckReadZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
}

bool TStubMC::SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {
  return false;
}

bool TStubMC::GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t index, int32_t* size, void* buffer) {
  // Only item 0 at index 0 of the dispersion group of the monochromator zone is answered.
  if (!IsMono(zoneType, zoneIndex) || paramGroup != pgDispersionA || paramItem != 0 || index != 0)
    return false;
  // The helper receives the polynomial as a callback and handles size and buffer itself.
  return grating::AnswerDispersionQuery(size, buffer,
                                        [this](double x) { return DispersionPoly(x); });
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TStubMCDriver>("TStubMCDriver");
  InstrumentClass = InstrumentClassOf<TStubMC>("TStubMC");
}

}  // namespace vt::stmain
