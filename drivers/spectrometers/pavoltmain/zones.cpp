// The zone table of the scanning spectrometer controller: light source (1, 0), detector and scan
// (2, 0), monochromators (6, 0) and (6, 1), status text (16384, 0); the ramps, the update locks
// and the event parameters. Each parameter group is a table of value kinds with a handler.
#include <cmath>
#include <cstring>
#include <limits>

#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "framework/proc.h"
#include "framework/ticks.h"

namespace vt::pavoltmain {

namespace {

// Captions of the unit's resource strings.
constexpr ResourceString sctr1{u"Счётчик 1"};
constexpr ResourceString sctr2{u"Счётчик 2"};
constexpr ResourceString sadc1{u"АЦП 1"};
constexpr ResourceString sadc2{u"АЦП 2"};
constexpr ResourceString ssd1{u"СД 1"};
constexpr ResourceString ssd2{u"СД 2"};
constexpr ResourceString sstop{u"Стоп"};
constexpr ResourceString sreset{u"Сброс"};
constexpr ResourceString sreper{u"Репер"};
constexpr ResourceString sprops{u"Свойства"};

// Indexed by channel number 0..5 and by action item. GetZoneInfo checks each index against
// ChannelCount, 3 or 4 before reading, so it stays inside these arrays.
const ResourceString* const kChannelNames[] = {&sctr1, &sctr2, &sadc1, &sadc2, &ssd1, &ssd2};
const ResourceString* const kDetectorActions[] = {&sstop, &sreset, &sreper};
const ResourceString* const kMonoActions[] = {&sprops, &sstop, &sreset, &sreper};

template <class F>
struct TRow {
  int32_t Kind;
  F Fn;
};
// Linear search in which the first row with a matching Kind wins. It returns a pointer to that
// row's function, or nullptr, which the callers turn into false or NoValue.
template <class F, size_t N>
const F* FindKind(const TRow<F> (&rows)[N], int32_t kind) {
  for (const TRow<F>& r : rows)
    if (r.Kind == kind) return &r.Fn;
  return nullptr;
}

// nearest(v) for a 32-bit field: values that do not fit are refused rather than wrapped.
int32_t Nearest32(long double v) {
  // Rounds halves to even before the range test. For example, 2147483647.5 rounds to 2147483648
  // and throws, so a setter using this function throws to the caller of SetZoneValue instead of
  // storing anything.
  int64_t r = RoundHalfEven(v);
  if (r < INT32_MIN || r > INT32_MAX)
    throw EConvertError(Format("%g does not fit a 32-bit value", {v}));
  return static_cast<int32_t>(r);
}
// The low byte of nearest(v).
uint8_t LowByte(long double v) { return static_cast<uint8_t>(RoundHalfEven(v) & 0xFF); }
// Booleans read back as exactly 1 or 0.
long double AsValue(bool b) { return b ? 1.0L : 0.0L; }

}  // namespace

// ---- zone texts

bool TScanInst::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                            int32_t paramItem, std::string& text) {
  // Cleared first, so every false return leaves text empty.
  text.clear();
  switch (zoneType) {
    case ztDetector:
      if (zoneIndex != 0) return false;
      if (paramGroup == pgMain) {
        text = GetIdentity();
        return true;
      }
      if (paramGroup == pgChannels && paramItem >= 0 && paramItem < ChannelCount) {
        text = ResStringUtf8(kChannelNames[paramItem]);
        return true;
      }
      if (paramGroup == pgActions && paramItem >= 0 && paramItem < 3) {
        text = ResStringUtf8(kDetectorActions[paramItem]);
        return true;
      }
      return false;
    case ztMonochromator:
      if (zoneIndex != 0 && zoneIndex != 1) return false;
      if (paramGroup == pgMain) {
        // The monochromator's main caption carries its zone index, 0 or 1.
        text = Format("Scan MC #%d", {zoneIndex});
        return true;
      }
      if (paramGroup == pgActions && paramItem >= 0 && paramItem < 4) {
        text = ResStringUtf8(kMonoActions[paramItem]);
        return true;
      }
      return false;
    case ztStatus:
      if (zoneIndex != 0) return false;
      // Reported as present only when the status text is non-empty.
      text = StatusText();
      return !text.empty();
    default:
      return false;
  }
}

// ---- writing

bool TScanInst::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                             int32_t paramItem, int32_t valueKind, long double v) {
  // Non-finite host values, and values beyond what the 64-bit fields hold, name no setting and
  // are never applied or sent.
  if (!(std::fabs(v) <= static_cast<long double>(std::numeric_limits<double>::max())))
    return false;
  // From here on v is finite and within double range, so the static_cast<double> calls below
  // cannot overflow to infinity.
  switch (zoneType) {
    case ztSource: {
      if (zoneIndex != 0 || paramGroup != pgUnit || paramItem != 0) return false;
      // LampSet is stored before SetLamp runs, so a read of vkSet returns the requested value
      // rather than the measured one.
      if (valueKind == vkSet) {
        LampSet = static_cast<double>(v);
        SetLamp(static_cast<double>(v));
        return true;
      }
      // Kind 8 is the on switch: a value above 0 asks for on, and 0 or a negative value asks for
      // off.
      if (valueKind == 8) {
        LampOnRequest = v > 0;
        SetLampOn(LampOnRequest);
        return true;
      }
      return false;
    }
    case ztDetector:
      return zoneIndex == 0 && SetDetectorZone(paramGroup, paramItem, valueKind, v);
    case ztMonochromator:
      return (zoneIndex == 0 || zoneIndex == 1) &&
             SetMonoZone(zoneIndex, paramGroup, paramItem, valueKind, v);
    default:
      return false;
  }
}

// Picks a row table by group and calls the row's function for the value kind. Each row returns
// whether it accepted v. Rows that use Nearest32 can throw instead, leaving earlier fields
// unchanged.
bool TScanInst::SetDetectorZone(int32_t group, int32_t item, int32_t kind, long double v) {
  using TSet = bool (*)(TScanInst&, long double);
  // Groups -1 and 0, any item: the run state.
  static const TRow<TSet> kRunRows[] = {
      {8,
       [](TScanInst& s, long double v) {
         // A rounded value above 1 starts a run when none is active: 1.5 and 2.5 both round to 2.
         // Any other case, including 2 while a run is active, only clears ScanActive.
         if (RoundHalfEven(v) > 1 && !s.ScanActive)
           s.StartScan();
         else
           s.ScanActive = false;  // no command is sent
         return true;
       }},
      {10,
       [](TScanInst&, long double v) {
         // Nothing is stored; only values that round to 0, 1 or 2 are accepted.
         int64_t r = RoundHalfEven(v);
         return r >= 0 && r <= 2;
       }},
  };
  // Group 9, item 0: the scan settings.
  static const TRow<TSet> kSettingsRows[] = {
      {vkSet, [](TScanInst& s, long double v) { return s.SetScanLimit(s.ScanStart, v); }},
      {15, [](TScanInst& s, long double v) { return s.SetScanLimit(s.ScanEnd, v); }},
      {4, [](TScanInst& s, long double v) { return s.SetScanStep(v); }},
      {21,
       [](TScanInst& s, long double v) {
         // Stopping clears ScanActive at once instead of waiting for the device's STOP report. A
         // start leaves RunFlag set even if StartScan refuses the range.
         if (RoundHalfEven(v) > 0) {
           s.RunFlag = true;
           s.StartScan();
         } else {
           s.RunFlag = false;
           s.StopScan();
           s.ScanActive = false;
         }
         return true;
       }},
      {1001, [](TScanInst& s, long double v) { return s.PointTimeMs = Nearest32(v), true; }},
      {1008, [](TScanInst& s, long double v) { return s.SetHvOn(v != 0), true; }},
      {1009, [](TScanInst& s, long double v) { return s.SetHv(static_cast<double>(v)), true; }},
      {3008, [](TScanInst& s, long double v) { return s.Param3008 = Nearest32(v), true; }},
      {3009, [](TScanInst& s, long double v) { return s.Param3009 = Nearest32(v), true; }},
      {3015, [](TScanInst& s, long double v) { return s.Kinetic = v > 0, true; }},
      {3016, [](TScanInst& s, long double v) { return s.ReturnToStart = v > 0, true; }},
      {3022,
       [](TScanInst& s, long double v) {
         // Only exactly 0 or 1 is taken. 0.5 is refused, not rounded, so ScanMonoRecord always
         // finds a valid record.
         if (v != 0.0L && v != 1.0L) return false;
         s.ScanMono = static_cast<int32_t>(v);
         return true;
       }},
  };
  // Group 10, any item: stored parameters and the point time.
  static const TRow<TSet> kGroup10Rows[] = {
      {1000, [](TScanInst& s, long double v) { return s.Param10_1000 = LowByte(v), true; }},
      {1001, [](TScanInst& s, long double v) { return s.PointTimeMs = Nearest32(v), true; }},
      {1002, [](TScanInst& s, long double v) { return s.Param10_1002 = Nearest32(v), true; }},
      {1003, [](TScanInst& s, long double v) { return s.Param10_1003 = Nearest32(v), true; }},
  };
  // Group 11, any item: stored parameters, the modulator set-up, the detector constant, the flag.
  static const TRow<TSet> kGroup11Rows[] = {
      {1000, [](TScanInst& s, long double v) { return s.Param11_1000 = LowByte(v), true; }},
      {1003, [](TScanInst& s, long double v) { return s.Param11_1003 = Nearest32(v), true; }},
      {1006, [](TScanInst& s, long double v) { return s.ModulatorConfig = Nearest32(v), true; }},
      {1007,
       [](TScanInst& s, long double v) {
         // Rounded to a whole number (2.5 gives 2) and stored as a double. It reaches the device
         // as "SDCF" only when the next run starts with SdCount above 0.
         return s.SdConstant = static_cast<double>(RoundHalfEven(v)), true;
       }},
      {1015, [](TScanInst& s, long double v) { return s.ScanFlag = v > 0, true; }},
  };

  // Groups -1, 0, 10 and 11 ignore the item. The settings group answers only item 0, and an
  // unknown group leaves set null.
  const TSet* set = nullptr;
  switch (group) {
    case -1:
    case 0:
      set = FindKind(kRunRows, kind);
      break;
    case pgSettings:
      if (item == 0) set = FindKind(kSettingsRows, kind);
      break;
    case 10:
      set = FindKind(kGroup10Rows, kind);
      break;
    case 11:
      set = FindKind(kGroup11Rows, kind);
      break;
    case pgActions:
      // Actions ignore v and run only for vkSet: item 0 stops the run, item 1 resets the device,
      // and anything else is refused.
      if (kind != vkSet) return false;
      if (item == 0) return StopScan();
      if (item == 1) return ResetDevice();
      return false;
    default:
      break;
  }
  // An unknown kind, or a group without a table, returns false.
  return set && (*set)(*this, v);
}

// Turns the host value into a wavelength (on DeviceType 1, v = 20000 gives 10000000/20000 = 500).
// It then checks the result against the limits of the monochromator that ScanMono selects now, and
// stores it under DataLock. NaN limits fail the comparison, so nothing is stored then.
bool TScanInst::SetScanLimit(double& field, long double v) {
  double x;
  if (!HostWavelength(v, x)) return false;
  const TScanMono& m = ScanMonoRecord();
  if (!(m.MinWavelength <= x && x <= m.MaxWavelength)) return false;
  std::lock_guard<std::mutex> g(DataLock);
  field = x;
  return true;
}

bool TScanInst::SetScanStep(long double v) {
  double x = static_cast<double>(v);
  // A step of 0 is refused before any conversion: in wavenumbers it would come back from the
  // round trip through the start as a rounding residue instead of 0.
  if (x == 0.0) return false;
  // Example with DeviceType 1 and ScanStart 500 (wavenumber 20000): v = 100 gives 20100, which is
  // about 497.51, so the step is about 2.49. With v = -100 the result is 502.51, again a step of
  // about 2.51. The stored step is therefore never negative here.
  if (DeviceType == 1) {
    // The wavelength step that a wavenumber step v makes at the start of the scan; without a
    // start there is nothing to measure it from.
    double start;
    {
      std::lock_guard<std::mutex> g(DataLock);
      start = ScanStart;
    }
    if (start == 0.0) return false;
    const double wavenumber = static_cast<double>(v) + ToDisplay(start);
    // For example, v = -20000 with a start of 500 sums to wavenumber 0, which has no wavelength.
    if (wavenumber == 0.0) return false;
    x = std::fabs(start - FromDisplay(wavenumber));
  }
  // Also catches a step that rounding or division turned into 0 or infinity.
  if (x == 0.0 || !std::isfinite(x)) return false;
  std::lock_guard<std::mutex> g(DataLock);
  ScanStep = x;
  return true;
}

// n is 0 or 1, since SetZoneValue has checked the zone index. Limits and run distances are stored
// as given, while vkSet converts the display value to a wavelength before the move.
bool TScanInst::SetMonoZone(int32_t n, int32_t group, int32_t item, int32_t kind,
                            long double v) {
  using TSet = bool (*)(TScanInst&, int32_t n, long double);
  static const TRow<TSet> kRows[] = {
      {vkMin, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].MinWavelength = static_cast<double>(v), true;
       }},
      {vkMax, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].MaxWavelength = static_cast<double>(v), true;
       }},
      {vkSet,
       [](TScanInst& s, int32_t n, long double v) {
         double x;
         if (!s.HostWavelength(v, x)) return false;
         s.MoveTo(n, x);
         return true;
       }},
      {10, [](TScanInst& s, int32_t n, long double v) {
         return s.Run(n, static_cast<double>(v)), true;
       }},
      {20,
       [](TScanInst& s, int32_t n, long double v) {
         // Calibration, like the register write and the configuration below, runs only for a value
         // that rounds to 1. Other values are refused and nothing is sent.
         if (RoundHalfEven(v) != 1) return false;
         s.Calibrate(n);
         return true;
       }},
      {21,
       [](TScanInst& s, int32_t, long double v) {
         // Only an exact 0 stops the run; any other value is accepted and does nothing.
         if (v == 0.0L) s.StopScan();
         return true;
       }},
      {24,
       [](TScanInst& s, int32_t n, long double v) {
         if (RoundHalfEven(v) != 1) return false;
         s.WriteRegister(n);
         return true;
       }},
      {2003, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].RegIndex = Nearest32(v), true;
       }},
      {2006, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2006 = static_cast<double>(v), true;
       }},
      {2007, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2007 = static_cast<double>(v), true;
       }},
      {2011, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].RegValue = static_cast<double>(v), true;
       }},
      {2013, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2013 = static_cast<double>(v), true;
       }},
      {2014, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2014 = static_cast<double>(v), true;
       }},
      {2015, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2015 = static_cast<double>(v), true;
       }},
      {2016, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].Param2016 = static_cast<double>(v), true;
       }},
      {2017, [](TScanInst& s, int32_t n, long double v) {
         return s.Mono[n].StepScale = static_cast<double>(v), true;
       }},
      {2900,
       [](TScanInst& s, int32_t n, long double v) {
         if (RoundHalfEven(v) != 1) return false;
         s.SendConfiguration(n);
         return true;
       }},
  };
  switch (group) {
    case 0: {
      const TSet* set = FindKind(kRows, kind);
      return set && (*set)(*this, n, v);
    }
    case pgTable:
      // Writes land only when the item is below both TableCount and 3, yet the write is still
      // reported as accepted when it is dropped. Kind 2010 is accepted without storing anything.
      if (kind == vkSet || kind == 2009) {
        TScanMono& m = Mono[n];
        if (item >= 0 && item < m.TableCount && item < 3) m.TableB[item] = static_cast<float>(v);
        return true;
      }
      return kind == 2010;
    case pgActions:
      if (kind != vkSet) return false;
      switch (item) {
        // Item 0 is accepted without any action; items 1 to 3 stop, reset and calibrate.
        case 0:
          return true;
        case 1:
          return StopScan();
        case 2:
          return ResetDevice();
        case 3:
          Calibrate(n);
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// ---- reading

long double TScanInst::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t paramItem, int32_t valueKind) {
  // Anything not served returns NoValue, which CheckReadZoneValue takes to mean unreadable.
  switch (zoneType) {
    case ztSource:
      if (zoneIndex != 0 || paramGroup != pgUnit || paramItem != 0) return NoValue;
      switch (valueKind) {
        case vkMin:
          return 0.0L;
        case vkMax:
          // The light source range is fixed at 0 to 50, whatever the device reports.
          return 50.0L;
        case vkSet:
          return LampSet.load();
        case vkCurrent:
          return LampValue.load();
        case 8:
          return AsValue(LampOn);
        default:
          return NoValue;
      }
    case ztDetector:
      return zoneIndex == 0 ? GetDetectorZone(paramGroup, paramItem, valueKind) : NoValue;
    case ztMonochromator:
      return zoneIndex == 0 || zoneIndex == 1
                 ? GetMonoZone(zoneIndex, paramGroup, paramItem, valueKind)
                 : NoValue;
    default:
      return NoValue;  // the status zone has its text only
  }
}

// Mirrors the write tables: settings reads convert wavelengths with ToDisplay, so on DeviceType 1
// a position of 0 reads as NoValue.
long double TScanInst::GetDetectorZone(int32_t group, int32_t item, int32_t kind) {
  using TGet = long double (*)(TScanInst&);
  // Group 9 rows belong to item 0, like the writes of the group.
  static const TRow<TGet> kSettingsRows[] = {
      {vkMin, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanMonoRecord().MinWavelength); }},
      {vkMax, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanMonoRecord().MaxWavelength); }},
      {vkSet, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanRange(&TScanInst::ScanStart)); }},
      {15, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanRange(&TScanInst::ScanEnd)); }},
      {vkCurrent, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanMonoRecord().Position); }},
      {4, [](TScanInst& s) -> long double { return s.ToDisplay(s.ScanRange(&TScanInst::ScanStep)); }},
      {6, [](TScanInst& s) -> long double {
         // Taken under DataLock because SetProgRamp changes RampCount under it from host threads.
         std::lock_guard<std::mutex> g(s.DataLock);
         return s.RampCount;
       }},
      {10, [](TScanInst&) -> long double { return 0.0L; }},
      {21, [](TScanInst& s) -> long double { return AsValue(s.RunFlag); }},
      {1001, [](TScanInst& s) -> long double { return s.PointTimeMs.load(); }},
      {1004, [](TScanInst&) -> long double { return 0.0L; }},
      {1008, [](TScanInst& s) -> long double { return AsValue(s.HvOn); }},
      {1009, [](TScanInst& s) -> long double { return s.HvValue.load(); }},
      {1010, [](TScanInst& s) -> long double { return s.ChannelMask.load(); }},
      {1013, [](TScanInst& s) -> long double { return s.ChannelMask.load(); }},
      {3008, [](TScanInst& s) -> long double { return s.Param3008.load(); }},
      {3009, [](TScanInst& s) -> long double { return s.Param3009.load(); }},
      {3015, [](TScanInst& s) -> long double { return AsValue(s.Kinetic); }},
      {3016, [](TScanInst& s) -> long double { return AsValue(s.ReturnToStart); }},
      {3022, [](TScanInst& s) -> long double { return s.ScanMono.load(); }},
  };
  static const TRow<TGet> kGroup10Rows[] = {
      {1000, [](TScanInst& s) -> long double { return s.Param10_1000.load(); }},
      {1001, [](TScanInst& s) -> long double { return s.PointTimeMs.load(); }},
      {1002, [](TScanInst& s) -> long double { return s.Param10_1002.load(); }},
      {1003, [](TScanInst& s) -> long double { return s.Param10_1003.load(); }},
  };
  static const TRow<TGet> kGroup11Rows[] = {
      {1000, [](TScanInst& s) -> long double { return s.Param11_1000.load(); }},
      {1003, [](TScanInst& s) -> long double { return s.Param11_1003.load(); }},
      {1006, [](TScanInst& s) -> long double { return s.ModulatorConfig.load(); }},
      {1007, [](TScanInst& s) -> long double { return s.SdConstant.load(); }},
      {1015, [](TScanInst& s) -> long double { return AsValue(s.ScanFlag); }},
  };

  const TGet* get = nullptr;
  switch (group) {
    case pgMain:
      // Reads 2 while a run is active and 1 otherwise, the same scale the kind 8 write uses to
      // start a run.
      if (kind == 8) return ScanActive ? 2.0L : 1.0L;
      if (kind == 10) return 0.0L;
      return NoValue;
    case 0:
      return kind == vkMax ? 100.0L : NoValue;
    case pgSettings:
      if (item == 0) get = FindKind(kSettingsRows, kind);
      break;
    case 10:
      get = FindKind(kGroup10Rows, kind);
      break;
    case 11:
      get = FindKind(kGroup11Rows, kind);
      break;
    case pgActions:
      // Constant action answers; only items 0 and 1 have a current value.
      if (kind == vkSet) return item == 1 || item == 2 ? 1.0L : 0.0L;
      if (kind == vkCurrent) return item == 0 ? 1.0L : item == 1 ? 2.0L : NoValue;
      return NoValue;
    default:
      break;
  }
  return get ? (*get)(*this) : NoValue;
}

// Group 0 reads: limits come back as stored wavelengths, while the target and position are
// converted for display. The command kinds read 1, which lets CheckWriteZoneValue report them
// writable.
long double TScanInst::GetMonoZone(int32_t n, int32_t group, int32_t item, int32_t kind) {
  using TGet = long double (*)(TScanInst&, TScanMono&);
  static const TRow<TGet> kRows[] = {
      {vkMin, [](TScanInst&, TScanMono& m) -> long double { return m.MinWavelength.load(); }},
      {vkMax, [](TScanInst&, TScanMono& m) -> long double { return m.MaxWavelength.load(); }},
      {vkSet, [](TScanInst& s, TScanMono& m) -> long double { return s.ToDisplay(m.Target); }},
      {vkCurrent, [](TScanInst& s, TScanMono& m) -> long double { return s.ToDisplay(m.Position); }},
      {10, [](TScanInst&, TScanMono&) -> long double { return 1.0L; }},
      {20, [](TScanInst&, TScanMono&) -> long double { return 1.0L; }},
      {21, [](TScanInst&, TScanMono&) -> long double { return 1.0L; }},
      {24, [](TScanInst&, TScanMono&) -> long double { return 1.0L; }},
      {2900, [](TScanInst&, TScanMono&) -> long double { return 1.0L; }},
      {1013, [](TScanInst&, TScanMono& m) -> long double { return m.Param1013.load(); }},
      {2004, [](TScanInst&, TScanMono& m) -> long double { return m.Value2004.load(); }},
      {2008, [](TScanInst&, TScanMono& m) -> long double { return m.TableCount.load(); }},
      {2003, [](TScanInst&, TScanMono& m) -> long double { return m.RegIndex.load(); }},
      {2006, [](TScanInst&, TScanMono& m) -> long double { return m.Param2006.load(); }},
      {2007, [](TScanInst&, TScanMono& m) -> long double { return m.Param2007.load(); }},
      {2011, [](TScanInst&, TScanMono& m) -> long double { return m.RegValue.load(); }},
      {2013, [](TScanInst&, TScanMono& m) -> long double { return m.Param2013.load(); }},
      {2014, [](TScanInst&, TScanMono& m) -> long double { return m.Param2014.load(); }},
      {2015, [](TScanInst&, TScanMono& m) -> long double { return m.Param2015.load(); }},
      {2016, [](TScanInst&, TScanMono& m) -> long double { return m.Param2016.load(); }},
      {2017, [](TScanInst&, TScanMono& m) -> long double { return m.StepScale.load(); }},
  };
  TScanMono& m = Mono[n];
  switch (group) {
    case 0: {
      const TGet* get = FindKind(kRows, kind);
      return get ? (*get)(*this, m) : NoValue;
    }
    case pgTable:
      // The same bounds as the write, so with TableCount 0 every table item reads NoValue.
      if (item < 0 || item >= m.TableCount || item >= 3) return NoValue;
      if (kind == vkSet || kind == 2009) return m.TableB[item].load();
      if (kind == 2010) return m.TableA[item].load();
      return NoValue;
    case pgActions:
      // Each of the four actions reads back as its item number plus 1.
      if ((kind == vkSet || kind == vkCurrent) && item >= 0 && item < 4) return item + 1.0L;
      return NoValue;
    default:
      return NoValue;
  }
}

// Reads one of ScanStart, ScanEnd or ScanStep through a member pointer under DataLock, so the row
// lambdas need no lock of their own.
double TScanInst::ScanRange(double TScanInst::*field) {
  std::lock_guard<std::mutex> g(DataLock);
  return this->*field;
}

bool TScanInst::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                   int32_t paramItem, int32_t valueKind) {
  // Zone type 4, and every item and kind of the detector's settings group, count as readable even
  // where GetZoneValue returns NoValue.
  if (zoneType == 4) return true;
  if (zoneType == ztDetector && zoneIndex == 0 && paramGroup == pgSettings) return true;
  // The probe really reads the value, so it may take DataLock, as some readers do.
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TScanInst::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t paramItem, int32_t valueKind) {
  // Current values are never writable. Otherwise a value is writable exactly when it is readable;
  // the setters themselves are not consulted.
  if (valueKind == vkCurrent) return false;
  return CheckReadZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
}

// ---- ramps

bool TScanInst::SetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                            int32_t paramItem, int32_t index, int32_t size, void* buffer) {
  // Has two modes. With index >= 0 and a buffer, one double is stored at index 0 or 1. Otherwise
  // the magnitude of index sets the point count, for example index -1 with no buffer gives 1
  // point.
  if (zoneType != ztDetector || zoneIndex != 0 || paramGroup != pgSettings ||
      (paramItem != 0 && paramItem != 1))
    return false;
  std::lock_guard<std::mutex> g(DataLock);
  if (index >= 0 && buffer) {
    // At least 8 bytes are needed, and memcpy reads the double without relying on the buffer's
    // alignment.
    if (size < 8 || index > 1) return false;
    double value;
    std::memcpy(&value, buffer, sizeof value);
    // Values outside 0 to 1000, and NaN, are refused. RampCount grows to index+1 only for a
    // positive value, so storing 0 past the end adds no point.
    if (!(value >= 0.0 && value <= 1000.0)) return false;
    Ramp[index] = value;
    if (index >= RampCount && value > 0) RampCount = index + 1;
    return true;
  }
  // Widened to 64 bits so negating INT32_MIN cannot overflow: 2147483648 is above 2 and is
  // refused.
  const int64_t count = index < 0 ? -static_cast<int64_t>(index) : index;
  const bool accepted = count <= 2;
  if (accepted) RampCount = static_cast<int32_t>(count);
  // Runs even when the count was refused, zeroing every entry from the current count up to index
  // 1.
  for (int32_t i = RampCount; i <= 1; ++i) Ramp[i] = 0.0;
  return accepted;
}

bool TScanInst::GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                            int32_t paramItem, int32_t index, int32_t* size, void* buffer) {
  // Items 0 and 1 read the stored points below RampCount, and item 2 reads a fixed 10 for indexes
  // 0 to 10. On success size is set to 8.
  if (zoneType != ztDetector || zoneIndex != 0 || paramGroup != pgSettings) return false;
  if (!buffer || !size || *size < 8) return false;
  double value;
  if (paramItem == 0 || paramItem == 1) {
    std::lock_guard<std::mutex> g(DataLock);
    if (index < 0 || index >= RampCount) return false;
    value = Ramp[index];
  } else if (paramItem == 2) {
    if (index < 0 || index > 10) return false;
    value = 10.0;
  } else {
    return false;
  }
  std::memcpy(buffer, &value, sizeof value);
  *size = 8;
  return true;
}

// ---- update locks and event parameters

bool TScanInst::Update(uint8_t mode) {
  std::lock_guard<std::mutex> g(DataLock);
  // Mode 1 nests one more update lock and sets the deadline to now plus 1000 ms. Mode 0 unwinds
  // one lock, never below 0, and at 0 sets the deadline to now. Any other mode changes nothing but
  // still returns true.
  if (mode == 1) {
    ++UpdateCount;
    UpdateDeadline = GetTickMs() + 1000;
  } else if (mode == 0) {
    if (UpdateCount > 0) --UpdateCount;
    if (UpdateCount == 0) UpdateDeadline = GetTickMs();
  }
  return true;
}

// No event parameters are offered: reads give -1000 and writes are refused.
int32_t TScanInst::GetEventParam(int32_t, int32_t) { return -1000; }
bool TScanInst::SetEventParam(int32_t, int32_t, int32_t) { return false; }

}  // namespace vt::pavoltmain
