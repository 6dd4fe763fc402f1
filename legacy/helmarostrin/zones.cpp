// The photometer's zone map: ZoneType 2 (the photometer and its scan) and ZoneType 6 (its
// wavelength drive), both at ZoneIndex 0; the texts, the wavelength list behind the ramp calls
// and the channel descriptions. All of it runs on host threads.
#include <cmath>
#include <cstring>
#include <iterator>

#include "framework/textfmt.h"
#include "legacy/helmarostrin/helmarostrin.h"

namespace vt::legacy::helmarostrin {

namespace {

// The table is indexed by channel number and has six names for seven channels.
const char* const kChannelNames[] = {"T,%", "D", "Опорн.", "Измер.", "Data[2]", "Корректор"};
const char* const kScanActions[] = {"Стоп", "Сброс", "Репер"};
const char* const kDriveActions[] = {"Свойства", "Стоп", "Сброс", "Репер"};

// N comes from the array itself, so an item past the table's end returns false and leaves text
// unchanged.
template <size_t N>
bool Pick(const char* const (&table)[N], int32_t item, std::string& text) {
  if (item < 0 || static_cast<size_t>(item) >= N) return false;
  text = table[item];
  return true;
}

}  // namespace

// The 9.2e18 limit lies below the int64 maximum, so the rounded value always fits. Halves go to
// even: 2.5 gives 2.
bool THelmarOstrin::Rounded(long double v, int64_t& r) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18L) return false;
  r = RoundHalfEven(v);
  return true;
}

bool THelmarOstrin::GetZoneInfo(int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                                std::string& text) {
  // Only zone index 0 exists in either zone type.
  if (zi != 0) return false;
  if (zt == ztDetector) {
    if (pg == pgMain || pg == pgSettings) {
      text = "OSTRIN";
      return true;
    }
    if (pg == pgChannels) return Pick(kChannelNames, pi, text);  // channel 6 has no name
    if (pg == pgActions) return Pick(kScanActions, pi, text);
    return false;
  }
  if (zt == ztMonochromator) {
    if (pg == pgMain) {
      text = "OSTRIN";
      return true;
    }
    if (pg == pgActions) return Pick(kDriveActions, pi, text);
  }
  return false;
}

long double THelmarOstrin::GetZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                                        int32_t kind) {
  // NoValue marks an address without a value, and CheckReadZoneValue relies on it.
  if (zi != 0) return NoValue;
  if (zt == ztDetector) {
    if (pg == pgMain || pg == 0) {
      if (kind == 8) {
        const int32_t s = GetState();
        // The state reads 2 while in prerun or start and 1 otherwise.
        return s == stPrerun || s == stStart ? 2 : 1;
      }
      if (kind == 10) return 0;
      return NoValue;
    }
    if (pg == pgSettings && pi == 0) {
      switch (kind) {
        case 0: return MinWavelength.load();
        case 1: return MaxWavelength.load();
        case 2: return ScanStart.load();
        case 3: return CurrentWavelength.load();
        case 4: return ScanStep.load();
        case 6: return 1.0;
        case 10: return 0.0;
        case 15: return ScanEnd.load();
        case 16: return 6.0;
        case 21: return Scanning ? 1 : 0;
        case 1010: return 63.0;
        case 3015: return HoldWavelength ? 1 : 0;
        default: return NoValue;
      }
    }
    if (pg == pgActions) {
      if (kind == vkSet) return pi == 1 || pi == 2 ? 1.0 : 0.0;
      if (kind == vkCurrent && pi == 0) return 1.0;
      if (kind == vkCurrent && pi == 1) return 2.0;
    }
    return NoValue;
  }
  if (zt == ztMonochromator) {
    if (pg == 0) {
      switch (kind) {
        case 0: return MinWavelength.load();
        case 1: return MaxWavelength.load();
        case 2: return TargetWavelength.load();
        case 3: return CurrentWavelength.load();
        case 10: case 20: case 2008: return 1.0;
        case 1013: case 2003: case 2004: return 0;
        default: return NoValue;
      }
    }
    if (pg == 1 && (kind == 2 || kind == 2009)) return 0.0;
    // Each drive action item returns its own index, 0..3.
    if (pg == pgActions && pi >= 0 && pi <= 3 && (kind == vkSet || kind == vkCurrent)) return pi;
  }
  return NoValue;
}

bool THelmarOstrin::CheckReadZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                                       int32_t kind) {
  // An address is readable when it has a value, when it is in zone type 4, or when it is any
  // detector settings item, even one such as item 1 that has no value.
  return GetZoneValue(zt, zi, pg, pi, kind) != NoValue || zt == 4 ||
         (zt == ztDetector && zi == 0 && pg == pgSettings);
}

bool THelmarOstrin::CheckWriteZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi,
                                        int32_t kind) {
  // Current values are read-only; everything else is writable exactly where it is readable.
  if (kind == vkCurrent) return false;
  return CheckReadZoneValue(zt, zi, pg, pi, kind);
}

bool THelmarOstrin::SetZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t kind,
                                 long double v) {
  int64_t r;
  if (zt == 4) return true;  // accepted, nothing stored
  if (zi != 0) return false;
  if (zt == ztDetector) {
    if (pg == pgMain || pg == 0) {
      if (kind == 8) return true;
      // Nothing is stored. A value of 2.4 rounds to 2 and is accepted, while 2.6 rounds to 3 and
      // is refused.
      if (kind == 10) return Rounded(v, r) && r >= 0 && r <= 2;
      return false;
    }
    if (pg == pgSettings) {
      // Settings items other than 0 are accepted without storing anything.
      if (pi != 0) return true;
      // A NaN fails both comparisons and so is out of range. Only start and end use this check.
      const bool inRange = v >= MinWavelength.load() && v <= MaxWavelength.load();
      switch (kind) {
        case 2:
          if (!inRange) return false;
          ScanStart = static_cast<double>(v);
          return true;
        case 15:
          if (!inRange) return false;
          ScanEnd = static_cast<double>(v);
          return true;
        case 4:
          // The step needs a magnitude of at least 1: -2 is accepted, -0.5 and NaN are refused.
          if (!(std::fabs(v) >= 1)) return false;
          ScanStep = static_cast<double>(v);
          return true;
        case 21:
          // Rounding is half to even: 0.5 gives 0 and stops the scan, 1.5 gives 2 and starts it.
          if (!Rounded(v, r)) return false;
          if (r > 0)
            StartScan();  // answers true whether a scan started or not
          else
            StopScan();
          return true;
        case 3015:
          HoldWavelength = v > 0;
          return true;
        default:
          return false;
      }
    }
    if (pg == pgActions && kind == vkSet) {
      if (pi == 0) StopScan();
      if (pi == 1) Reset();
      // "Репер" of this zone does nothing.
      return true;
    }
    return false;
  }
  if (zt == ztMonochromator) {
    if (pg == 0) {
      std::vector<uint8_t> cmd;
      switch (kind) {
        case 2:
          // The encoding is built only as a check and then discarded. SetWavelength queues nothing
          // when the target is within 0.00001 of the current position, yet this call still returns
          // true.
          if (!GoToCommand(v, cmd)) {
            DbgLog(Format("Go to %g refused: no key encoding", {v}));
            return false;
          }
          SetWavelength(1, v);  // no range check
          return true;
        case 10: {
          const long double target = CurrentWavelength.load() + v;
          // The encoding is checked only when |v| > 1, since only then does StepBy go to a target.
          // A step of exactly 1 queues one key step, and |v| < 1 queues nothing but still returns
          // true.
          if (std::fabs(v) > 1 && !GoToCommand(target, cmd)) {
            DbgLog(Format("Go to %g refused: no key encoding", {target}));
            return false;
          }
          StepBy(static_cast<double>(v));
          return true;
        }
        case 20:
          // Only a value that rounds to 1 goes to the reference: 1.4 is accepted, 0.5 rounds to 0
          // and is refused.
          if (!Rounded(v, r) || r != 1) return false;
          GoReference();
          return true;
        // These kinds are accepted and ignored.
        case 0: case 1: case 1013: case 2004: case 2008:
          return true;
        default:
          return false;  // 2003 and anything unlisted
      }
    }
    if (pg == pgActions && kind == vkSet && pi >= 0 && pi <= 3) {
      if (pi == 1) StopScan();
      if (pi == 2) Reset();
      if (pi == 3) GoReference();
      return true;  // item 0, "Свойства", does nothing
    }
  }
  return false;
}

// ---- wavelength list (ramp calls at (2, 0; 9, item 0 or 1))

namespace {
bool ListAddress(int32_t zt, int32_t zi, int32_t pg, int32_t pi) {
  return zt == ztDetector && zi == 0 && pg == pgSettings && (pi == 0 || pi == 1);
}
}  // namespace

bool THelmarOstrin::SetProgRamp(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t index,
                                int32_t size, void* buffer) {
  if (!ListAddress(zt, zi, pg, pi)) return false;
  std::lock_guard<std::mutex> g(ScanLock);
  // A buffer with an index of 0 or more writes one entry. size is the buffer's byte count and must
  // hold a double.
  if (buffer && index >= 0) {
    if (size < 8 || index > 7) return false;
    double v;
    std::memcpy(&v, buffer, sizeof v);
    if (!(v >= MinWavelength.load() && v <= MaxWavelength.load())) return false;
    WaveList[index] = v;
    // The count grows to cover the index. Writing index 5 into an empty list makes the count 6,
    // and entries 0..4 keep whatever they held.
    if (index >= WaveListCount && v > 0) WaveListCount = index + 1;
    return true;
  }
  // No data, or a negative index: the list's length becomes |Index| (at most 8).
  const int64_t n = index < 0 ? -int64_t{index} : int64_t{index};
  const bool ok = n <= 8;
  if (ok) WaveListCount = static_cast<int32_t>(n);
  // Entries past the count are cleared even when the length is refused; in that case clearing
  // starts at the old count.
  for (int32_t i = WaveListCount; i < 8; ++i) WaveList[i] = 0.0;
  return ok;
}

bool THelmarOstrin::GetProgRamp(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t index,
                                int32_t* size, void* buffer) {
  if (!ListAddress(zt, zi, pg, pi) || !size || !buffer) return false;
  std::lock_guard<std::mutex> g(ScanLock);
  // Only entries below the count can be read, and success reports 8 bytes.
  if (*size < 8 || index < 0 || index >= WaveListCount) return false;
  std::memcpy(buffer, &WaveList[index], sizeof(double));
  *size = 8;
  return true;
}

int32_t THelmarOstrin::GetWaveListCount() {
  std::lock_guard<std::mutex> g(ScanLock);
  return WaveListCount;
}

// ---- channel information

bool THelmarOstrin::GetChannelInfo(int32_t channel, TChannelInfo* info) {
  if (!info || channel < 0 || channel >= ChannelCount) return false;
  info->Name = nullptr;
  info->Kind = 1;
  info->Min = 0.0f;
  info->Max = 1.0f;
  double entry = 0;
  {
    std::lock_guard<std::mutex> g(ScanLock);
    // A channel takes its name from the list entry with the same index. For example, the list
    // {450, 500} names channel 0 "450 nm" and channel 1 "500 nm", and every other channel keeps a
    // null name.
    if (WaveListCount > 0 && channel < WaveListCount && WaveList[channel] > 0)
      entry = WaveList[channel];
  }
  if (entry > 0) {
    // The name lives in the channel's own buffer, rewritten only by a call for this channel.
    const std::string name = Format("%g nm", {entry});
    std::lock_guard<std::mutex> g(ChannelTextLock[channel]);
    char* buf = ChannelText[channel];
    // Longer names are cut to 31 characters so the terminator still fits.
    const size_t n = std::min(name.size(), sizeof ChannelText[channel] - 1);
    std::memcpy(buf, name.data(), n);
    buf[n] = '\0';
    info->Name = buf;
  }
  return true;
}

}  // namespace vt::legacy::helmarostrin
