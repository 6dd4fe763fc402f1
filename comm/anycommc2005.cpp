/*
 * Maps the zone interface onto a monochromator driver and serves only zone ztMonochromator, index
 * 0. paramGroup chooses between the properties (-1 or 0), the tables (pgTable, with paramItem as
 * the index) and the actions (pgActions, with paramItem as the action). Property reads come from
 * the atomic fields, the locked Value2 or the driver's GetWavelength. Property writes check the
 * value, then store it or call one of the driver's pure virtual operations. Value1 to Value3
 * change only through StoreAndNotify, which compares and stores under DataLock and notifies
 * outside it.
 */
#include "comm/anycommc2005.h"

#include "framework/textfmt.h"

namespace vt {

namespace {

// Value kinds of the monochromator zone.
constexpr int32_t vkRun = 10, vkCalibrate = 20, vkStop = 21, vkWriteRegister = 24,
                  vkParam1013 = 1013, vkRegIndex = 2003, vkValue2 = 2004, vkParam2006 = 2006,
                  vkParam2007 = 2007, vkTableCount = 2008, vkTableB = 2009, vkTableA = 2010,
                  vkRegValue = 2011, vkParam2013 = 2013, vkParam2014 = 2014,
                  vkParam2015 = 2015, vkParam2016 = 2016, vkStepScale = 2017,
                  vkSendConfig = 2900;

// Action items (item 0, the properties, has no action here).
constexpr int32_t aiStop = 1, aiReset = 2, aiCalibrate = 3, aiLast = 4;

// Rounded half to even; an integer field keeps the low 32 bits. NaN, infinities and values
// beyond int64 raise, so the guarded write answers false.
int32_t RoundLow32(long double v) {
  // For example, 2.5 rounds to 2 and 3.5 rounds to 4. 4294967297 rounds to itself and keeps its
  // low 32 bits, giving 1.
  return static_cast<int32_t>(static_cast<uint32_t>(RoundHalfEven(v)));
}
// Used as a trigger test: 0.6 and 1.4 pass, while 0.5 (rounds to 0) and 1.5 (rounds to 2) fail.
bool RoundsToOne(long double v) { return RoundHalfEven(v) == 1; }

}  // namespace

void TCommMC::AfterCreate() {
  // The base's creation steps run first, then the presets. FValue2 is written directly under
  // DataLock, so unlike SetValue2 no notification goes out.
  TcommInstrument::AfterCreate();
  TableCount = 2;
  std::lock_guard<std::mutex> g(DataLock);
  FValue2 = 30.0L;
}

bool TCommMC::OpenDevice() {
  bool found = TcommInstrument::OpenDevice();
  DetectState = found ? dsFound : dsNotFound;
  return found;
}

void TCommMC::StoreAndNotify(long double TCommMC::*field, long double value) {
  {
    // Returning inside the locked block skips the notification when nothing changed.
    std::lock_guard<std::mutex> g(DataLock);
    if (this->*field == value) return;  // an unordered comparison counts as different
    this->*field = value;
  }
  // CallNotify runs after the block has released DataLock, and only when the value changed.
  CallNotify(ncPositionChanged);
}

void TCommMC::SetValue1(long double value) { StoreAndNotify(&TCommMC::FValue1, value); }
void TCommMC::SetValue2(long double value) { StoreAndNotify(&TCommMC::FValue2, value); }
void TCommMC::SetValue3(long double value) { StoreAndNotify(&TCommMC::FValue3, value); }

std::string TCommMC::GetDetectStatus() {
  switch (DetectState.load()) {
    case dsFinding: return "Finding...";
    case dsNotFound: return "Not Found";
    case dsFound: return "OK";
    default: return "";
  }
}

void TCommMC::SetTableA(int32_t, float) {}
void TCommMC::SetTableB(int32_t, float) {}

float TCommMC::GetTableA(int32_t index) {
  // The index must be below both TableCount and the array size of 3. With TableCount 2, index 2
  // answers NoValue even though the array has that element.
  if (index < 0 || index >= TableCount.load() || index >= 3) return static_cast<float>(NoValue);
  return TableA[index];
}

float TCommMC::GetTableB(int32_t index) {
  if (index < 0 || index >= TableCount.load() || index >= 3) return static_cast<float>(NoValue);
  return TableB[index];
}

void TCommMC::WriteRegister(int32_t, double) {}

long double TCommMC::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  if (zoneType != ztMonochromator || zoneIndex != 0) return NoValue;
  if (paramGroup == -1 || paramGroup == 0) {
    switch (valueKind) {
      case vkMin: return MinWavelength.load();
      case vkMax: return MaxWavelength.load();
      // vkSet reads the target wavelength (kind 1) and vkCurrent reads the current one (kind 0).
      case vkSet: return GetWavelength(1);
      case vkCurrent: return GetWavelength(0);
      case vkCalibrate: return 1.0L;       // calibrate is available
      case vkWriteRegister: return 1.0L;   // register write is available
      case vkParam1013: return Param1013.load();
      case vkRegIndex: return RegIndex.load();
      case vkValue2: return Value2();
      case vkParam2006: return Param2006.load();
      case vkParam2007: return Param2007.load();
      case vkTableCount: return TableCount.load();
      case vkRegValue: return RegValue.load();
      case vkParam2013: return Param2013.load();
      case vkParam2014: return Param2014.load();
      case vkParam2015: return Param2015.load();
      case vkParam2016: return Param2016.load();
      case vkStepScale: return StepScale.load();
      default: return NoValue;
    }
  }
  if (paramGroup == pgTable) {
    if (valueKind == vkTableB) return GetTableB(paramItem);
    if (valueKind == vkTableA) return GetTableA(paramItem);
    return NoValue;
  }
  // An action reports itself available (1) for items 0 through aiLast when asked for vkCurrent.
  // The action itself is started by writing vkSet.
  if (paramGroup == pgActions && valueKind == vkCurrent && paramItem >= 0 && paramItem <= aiLast)
    return 1.0L;
  return NoValue;
}

bool TCommMC::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind, long double value) {
  if (zoneType != ztMonochromator || zoneIndex != 0) return false;
  const long double v = value;
  if (paramGroup == -1 || paramGroup == 0) {
    switch (valueKind) {
      case vkMin:
        // !(v > 0) also rejects NaN, which fails every ordered comparison.
        if (!(v > 0)) return false;
        MinWavelength = static_cast<double>(v);
        return true;
      case vkMax:
        if (!(v > 0)) return false;
        MaxWavelength = static_cast<double>(v);
        return true;
      case vkSet:
        SetWavelength(1, v);
        return true;
      case vkRun:
        Run(static_cast<double>(v));
        return true;
      case vkCalibrate:
        // Calibrate starts only for a value that rounds to 1. The same trigger rule holds for
        // vkWriteRegister and vkSendConfig.
        if (!RoundsToOne(v)) return false;
        Calibrate();
        return true;
      case vkStop:
        // Stop needs exactly 0; NaN compares unequal and is refused.
        if (!(v == 0.0L)) return false;
        Stop();
        return true;
      case vkWriteRegister:
        if (!RoundsToOne(v)) return false;
        // The register write uses the index and value stored earlier. A caller therefore writes
        // vkRegIndex and vkRegValue first, then 1 to vkWriteRegister.
        WriteRegister(RegIndex.load(), RegValue.load());
        return true;
      case vkRegIndex:
        RegIndex = RoundLow32(v);
        return true;
      case vkRegValue:
        RegValue = static_cast<double>(v);
        return true;
      case vkParam2013:
      case vkParam2014:
      case vkParam2015: {
        if (!(v > 0)) return false;
        // One rounding serves all three kinds, and the conditional picks the field: 2.5 written to
        // vkParam2014 stores 2 in Param2014.
        int32_t r = RoundLow32(v);
        (valueKind == vkParam2013 ? Param2013 : valueKind == vkParam2014 ? Param2014 : Param2015) = r;
        return true;
      }
      case vkParam2016:
        if (!(v > 0)) return false;
        Param2016 = static_cast<double>(v);
        return true;
      case vkStepScale:
        StepScale = static_cast<double>(v);
        return true;
      case vkSendConfig:
        if (!RoundsToOne(v)) return false;
        SendConfiguration();
        return true;
      default:
        return false;
    }
  }
  if (paramGroup == pgTable) {
    if (valueKind == vkTableB) {
      SetTableB(paramItem, static_cast<float>(v));
      return true;
    }
    if (valueKind == vkTableA) {
      SetTableA(paramItem, static_cast<float>(v));
      return true;
    }
    return false;
  }
  // The written value is ignored: paramItem alone chooses the action, and item 0 or aiLast answers
  // false.
  if (paramGroup == pgActions && valueKind == vkSet) {
    switch (paramItem) {
      case aiStop: Stop(); return true;
      case aiReset: Reset(); return true;
      case aiCalibrate: Calibrate(); return true;
      default: return false;
    }
  }
  return false;
}

}  // namespace vt
