// Types of the host boundary: callbacks, records, zone vocabulary and notification codes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base.h"

namespace vt {

using TLogProc = void(VT_STDCALL*)(void* context, const char* message);
using TNotify = void(VT_STDCALL*)(void* context, int32_t event, int32_t handle);

// The record SendDoubleInfo hands to a channel's callback. The host reads it by fixed offsets, so
// field order and widths are part of the contract.
struct TDoubleInfo {
  int32_t Size;   // 40
  uint32_t Flags; // $60000000, or $60000001 for 16-bit frame samples
  int32_t RunNo;
  uint32_t TimeMs;
  int32_t Index;
  int32_t Sensor;
  int32_t DataBytes;
  int32_t DataLines;
  int32_t DataPoints;
  int32_t SampleBytes;
};
// Ten 4-byte fields give 40 bytes, with Sensor at 20 (the sixth field) and SampleBytes at 36.
// Inserting or widening a field fails the build instead of shifting what the host reads.
static_assert(sizeof(TDoubleInfo) == 40 && offsetof(TDoubleInfo, Sensor) == 20 &&
              offsetof(TDoubleInfo, SampleBytes) == 36);
constexpr uint32_t DoubleInfoFlags = 0x60000000u;
constexpr uint32_t DoubleInfoFlags16 = 0x60000001u;

using TDoubleInfoCallback = void(VT_STDCALL*)(void* context, const void* data, int32_t count,
                                              uint32_t flags, const TDoubleInfo* info);
using TDoubleCallback = void(VT_STDCALL*)(void* context, const void* data, int32_t count,
                                          uint32_t flags);

// Filled by GetChannelInfo for the host. On 32-bit x86 its layout is pinned below.
struct TChannelInfo {
  const char* Name;
  int32_t Kind;
  float Min;
  float Max;
};

// One channel of an instrument. The callback is stored untyped; the sender knows its kind.
struct TClient {
  void* Callback;
  void* Reserved;
  void* Context;
  float Frequency;
  uint32_t LastCount;
};

#if defined(__i386__)
// On 32-bit x86 pointers take 4 bytes, so TChannelInfo is 16 bytes and TClient 20. These checks
// keep the records identical to what the host expects.
static_assert(sizeof(TChannelInfo) == 16 && offsetof(TChannelInfo, Kind) == 4 &&
              offsetof(TChannelInfo, Min) == 8 && offsetof(TChannelInfo, Max) == 12);
static_assert(sizeof(TClient) == 20 && offsetof(TClient, Context) == 8 &&
              offsetof(TClient, Frequency) == 12 && offsetof(TClient, LastCount) == 16);
// The zone value calls pass long double across the host boundary, so its 12-byte size and 4-byte
// alignment are checked as well.
static_assert(sizeof(long double) == 12 && alignof(long double) == 4);
#endif

// Minimal COM-style interfaces.
struct TGUID {
  uint32_t D1;
  uint16_t D2, D3;
  uint8_t D4[8];
  // The defaulted comparison checks all four members, D4 element by element, so two identifiers
  // are equal only when all 16 bytes match.
  bool operator==(const TGUID&) const = default;
};
constexpr int32_t S_OK_ = 0;
// The standard COM result meaning the requested interface is not supported.
constexpr int32_t E_NOINTERFACE_ = static_cast<int32_t>(0x80004002u);
constexpr TGUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr TGUID IID_ICluster{0x1FB1F3EF, 0xE662, 0x47C0, {0x9F, 0x28, 0x92, 0x52, 0xFA, 0xEB, 0xAD, 0x08}};

struct IUnknown {
  virtual int32_t VT_STDCALL QueryInterface(const TGUID& iid, void** obj) = 0;
  virtual int32_t VT_STDCALL _AddRef() = 0;
  virtual int32_t VT_STDCALL _Release() = 0;

 protected:
  // The protected, non-virtual destructor keeps an interface pointer from being deleted directly.
  ~IUnknown() = default;
};
struct ICluster : IUnknown {
 protected:
  ~ICluster() = default;
};

enum TDeviceState : int32_t {
  // The states are numbered from 0 in declaration order, so dsShowMisc is 11 and dsLast, 12,
  // equals the number of states before it.
  dsUnknown, dsIdle, dsNormal, dsPrerun, dsPreparing, dsRun, dsStarted, dsStarting,
  dsPostrun, dsCooling, dsPause, dsCont, dsShowMisc, dsLast
};

// Zone types and parameter groups used across drivers.
constexpr int32_t ztInstrument = -1, ztSource = 1, ztDetector = 2, ztMonochromator = 6,
                  ztStatus = 16384;
constexpr int32_t pgMain = -1, pgTable = 1, pgUnit = 4, pgChannels = 6, pgObjects = 7,
                  pgSettings = 9, pgDispersionA = 12, pgDispersionB = 13, pgLastError = 253,
                  pgActions = 255;
// Value kinds.
constexpr int32_t vkMin = 0, vkMax = 1, vkSet = 2, vkCurrent = 3;

// Notification codes.
constexpr int16_t ncValuesChanged = -1, ncRunStarted = -2, ncStateChanged = -3,
                  ncPositionChanged = -4, ncError = -666;

// Instrument states.
constexpr int32_t stNormal = 0, stPrerun = 1, stStart = 2, stPostrun = 3, stCooling = 4;

}  // namespace vt
