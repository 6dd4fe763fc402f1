// The detector zone table: the zones, parameter groups and value kinds that the four detector
// drivers answer the host with, built once as an engine over key patterns and rows.
//
// A key is (ZoneType, ZoneIndex; ParamGroup, ParamItem; ValueKind). A row is a key pattern with
// what a write does (refuse, accept without effect, or call a check-and-effect function) and what a
// read answers (NoValue or a function). A row may give only a write or only a read: for the other
// operation it passes, and the search goes on. The shared rows (SharedRows(), SharedTexts()) are
// the common table; the multisensor detector uses them as they stand.
//
// How a driver states its differences:
//   1. List its own rows in a constexpr array and point TZoneTableSpec::Rows at it. They are
//      searched in front of the shared rows and the first row that matches a key wins, so a row
//      replaces the shared row of the same key (write, read or both), adds a key, or takes one
//      away (Refused(...) / ReadsNoValue(...)). A row function gets the engine (cast it to the
//      driver's class to reach its own fields) and the key.
//   2. Likewise its own texts (TZoneTableSpec::Texts) in front of SharedTexts(), its always-
//      readable patterns (CheckReadZoneValue is true for them whatever they read), the ramp rule of
//      its virtual channels (items, largest value, whether channels get names and pixels) and the
//      delayed apply (which accepted writes arm it, the delay, the drvUpdate rule).
//   3. Derive the instrument from TZoneInstrument<TcommInstrument> (or <TInstrument>): it forwards
//      the host's zone, ramp, update and event calls to the engine. Override the hooks the rows call:
//      StartRun, StopRun, AbortRun, ApplySettings, SetIntegrationMs, StatusText, NameText, and
//      SetRampHook / GetRampHook for ramp groups other than the virtual channels. The worker step
//      calls TakeDueApply() and runs ApplySettings when it answers true.
//
// Values: one helper set turns host values into fields (Rounded, Rounded32, Low8): a value that is
// not finite or does not fit is refused, never wrapped; "low 8 bits" keeps the low bits of the
// rounded value.
//
// Threads: every zone call runs on a host thread. The shared values are atomics; the virtual
// channels and the object names sit behind the engine's own lock, held briefly and never across a
// hook. The worker reads the channels once per frame through VirtualTargets().
#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "framework/ad2005.h"

namespace vt::zonetable {

struct TZoneKey {
  int32_t ZoneType, ZoneIndex, ParamGroup, ParamItem, ValueKind;
};

// One field of a key pattern: a closed range of values, or everything outside it.
struct TMatch {
  int32_t Lo, Hi;
  bool Outside;
  constexpr bool operator()(int32_t v) const { return (v >= Lo && v <= Hi) != Outside; }
};
constexpr TMatch Any{INT32_MIN, INT32_MAX, false};
constexpr TMatch Is(int32_t v) { return {v, v, false}; }
constexpr TMatch In(int32_t lo, int32_t hi) { return {lo, hi, false}; }
constexpr TMatch Not(int32_t v) { return {v, v, true}; }

struct TKeyPattern {
  TMatch ZoneType = Any, ZoneIndex = Any, ParamGroup = Any, ParamItem = Any, ValueKind = Any;
  constexpr bool Matches(const TZoneKey& k) const {
    return ZoneType(k.ZoneType) && ZoneIndex(k.ZoneIndex) && ParamGroup(k.ParamGroup) &&
           ParamItem(k.ParamItem) && ValueKind(k.ValueKind);
  }
};
// The detector's own zone (2, 0) with a group, an item and a value kind.
constexpr TKeyPattern Detector(TMatch group, TMatch item, TMatch kind) {
  return {Is(ztDetector), Is(0), group, item, kind};
}
// Settings of the detector: (2, 0; 9, item; kind).
constexpr TKeyPattern Settings(TMatch item, TMatch kind) {
  return Detector(Is(pgSettings), item, kind);
}
// Instrument-wide values: (-1, *; *, *; kind).
constexpr TKeyPattern Instrument(TMatch kind) { return {Is(ztInstrument), Any, Any, Any, kind}; }

class TDetectorZones;
using TWriteFn = bool (*)(TDetectorZones& z, const TZoneKey& k, long double v);
using TReadFn = long double (*)(TDetectorZones& z, const TZoneKey& k);
using TTextFn = bool (*)(TDetectorZones& z, const TZoneKey& k, std::string& text);

// Pass: the row says nothing about this operation. Refuse: a write answers false, a read NoValue.
// Accept: a write answers true and does nothing. Call: the row's function answers.
enum class TOp : uint8_t { Pass, Refuse, Accept, Call };

struct TZoneRow {
  TKeyPattern Key;
  TOp WriteOp = TOp::Pass;
  TWriteFn Write = nullptr;
  TOp ReadOp = TOp::Pass;
  TReadFn Read = nullptr;
};
constexpr TZoneRow WriteRow(TKeyPattern k, TWriteFn f) { return {k, TOp::Call, f}; }
constexpr TZoneRow ReadRow(TKeyPattern k, TReadFn f) {
  return {k, TOp::Pass, nullptr, TOp::Call, f};
}
constexpr TZoneRow Row(TKeyPattern k, TWriteFn w, TReadFn r) {
  return {k, TOp::Call, w, TOp::Call, r};
}
constexpr TZoneRow Refused(TKeyPattern k) { return {k, TOp::Refuse}; }
constexpr TZoneRow Accepted(TKeyPattern k) { return {k, TOp::Accept}; }
constexpr TZoneRow ReadsNoValue(TKeyPattern k) { return {k, TOp::Pass, nullptr, TOp::Refuse}; }

// A text row matches zone, index, group and item (its ValueKind is ignored). A null Text gives no
// text (false).
struct TTextRow {
  TKeyPattern Key;
  TTextFn Text = nullptr;
};

// The virtual channels set through SetProgRamp (2, 0; 9, item).
struct TRampSpec {
  TMatch Items = Is(1);      // the items whose ramp writes define channels
  double MaxValue = 30000.0;  // values 0 to MaxValue are accepted
  bool Named = true;          // a channel gets the name "%g nm", sensor 0 and pixel = rounded value
};

// drvUpdate: Base leaves it to the instrument base (lock counting); Deadline moves the deadline
// of the delayed apply and always answers true.
enum class TUpdateRule : uint8_t { Base, Deadline };

struct TApplySpec {
  bool (*Arms)(const TZoneKey& k) = nullptr;  // which accepted writes arm it; null: none
  uint32_t DelayMs = 1000;
  TUpdateRule Update = TUpdateRule::Base;
  uint32_t UpdateMode1Ms = 0;      // Deadline: mode 1 sets the deadline to now + this
  bool UpdateMode0Clears = false;  // Deadline: mode 0 sets the deadline to 0 (apply at once)
};

struct TZoneTableSpec {
  std::span<const TZoneRow> Rows;  // the driver's own rows, searched before SharedRows()
  std::span<const TTextRow> Texts;  // likewise before SharedTexts()
  std::span<const TKeyPattern> AlwaysReadable;
  TRampSpec Ramp;
  TApplySpec Apply;
};

// The shared rows and texts.
std::span<const TZoneRow> SharedRows();
std::span<const TTextRow> SharedTexts();
// Arming rules: accepted writes of (2, 0; 9, 0 or 1; k) except k = 18 and 21, or every accepted
// write.
bool ArmsOnSettings(const TZoneKey& k);
bool ArmsOnEveryWrite(const TZoneKey& k);

// The value helpers. Nothing is answered for a value that is not finite or beyond int64.
std::optional<int64_t> Rounded(long double v);       // nearest integer, halves to even
std::optional<int32_t> Rounded32(long double v);     // and it fits 32 bits
std::optional<uint8_t> Low8(long double v);          // the low 8 bits of the rounded value
long double AsValue(bool b);                         // 0 or 1

class TDetectorZones;
// The run switch of the device tables (21): above 0 starts a continuous run, otherwise clears the
// run flags; nothing is sent to the device. A value that is no integer is refused.
bool WriteRunSwitch(TDetectorZones& z, const TZoneKey& k, long double v);

constexpr int32_t VirtualChannelCount = 8;

class TDetectorZones {
 public:
  // The engine keeps its own update deadline and lock count.
  explicit TDetectorZones(const TZoneTableSpec& spec);
  // The engine uses the instrument's update deadline and lock count.
  TDetectorZones(const TZoneTableSpec& spec, std::atomic<uint64_t>& updateDeadline,
                 std::atomic<int32_t>& updateLocks);
  virtual ~TDetectorZones() = default;
  TDetectorZones(const TDetectorZones&) = delete;
  TDetectorZones& operator=(const TDetectorZones&) = delete;

  const TZoneTableSpec& Spec() const { return Spec_; }

  // --- the host's operations
  bool ZoneSet(const TZoneKey& k, long double v);
  long double ZoneGet(const TZoneKey& k);
  bool ZoneCheckRead(const TZoneKey& k);
  bool ZoneCheckWrite(const TZoneKey& k);
  bool ZoneText(const TZoneKey& k, std::string& text);  // k.ValueKind is not looked at
  bool ZoneSetRamp(const TZoneKey& k, int32_t index, int32_t size, const void* data);
  bool ZoneGetRamp(const TZoneKey& k, int32_t index, int32_t* size, void* data);
  bool ZoneUpdate(uint8_t mode);  // the Deadline rule

  // --- delayed apply
  // Sets the deadline to now + the delay, then ApplyPending.
  void ArmApply();
  // The worker step: true (once) when an apply is pending, the tick is past the deadline and no
  // update lock is held; ApplyPending is then cleared.
  bool TakeDueApply();
  uint64_t ApplyDeadline() const { return Deadline->load(); }

  // --- hooks
  virtual bool StartRun() = 0;
  virtual bool StopRun() = 0;
  virtual bool AbortRun() { return StopRun(); }
  virtual void ApplySettings() {}
  virtual void SetIntegrationMs(int32_t ms) { IntegrationMs = ms; }
  virtual std::string StatusText() = 0;
  virtual std::string NameText() = 0;  // the text of (2, 0; -1, *)
  virtual bool SetRampHook(const TZoneKey& k, int32_t index, int32_t size, const void* data) {
    return false;
  }
  virtual bool GetRampHook(const TZoneKey& k, int32_t index, int32_t* size, void* data) {
    return false;
  }

  // --- virtual channels and object names
  struct TVirtualChannel {
    double Wave = 0;
    std::string Name;
    int32_t Sensor = 0;
    int32_t Pixel = 0;
  };
  struct TChannelTarget {
    int32_t Sensor, Pixel;
  };
  TVirtualChannel VirtualChannel(int32_t i);
  // The sensor and pixel of channels 0 to VChanCount - 1; answers the count.
  int32_t VirtualTargets(TChannelTarget (&out)[VirtualChannelCount]);
  // Defines channel i (0 to 7) from value v as a ramp write does, without the checks.
  void SetVirtualChannel(int32_t i, double v);
  // Sets the count (0 to 8) and clears the channels from it to 7.
  void SetVirtualCount(int32_t n);
  void SetObjectName(int32_t i, std::string name);
  std::string ObjectName(int32_t i);

  // --- the shared values
  std::atomic<double> MinWave{0}, MaxWave{0}, StartWave{0}, EndWave{0}, WaveStep{0};
  std::atomic<int32_t> IntegrationMs{0};
  std::atomic<uint8_t> AcqMode{0};
  std::atomic<bool> Continuous{false};
  std::atomic<bool> Running{false};
  std::atomic<bool> RunFlag{false};
  std::atomic<int32_t> Accumulations{0};
  std::atomic<uint8_t> NoiseMode{0};
  std::atomic<int32_t> Param1004{0}, Param3008{0}, Param3009{0}, Param3013{0};
  std::atomic<bool> Param3012{false};
  std::atomic<uint8_t> Param3014{0};
  std::atomic<bool> ZoneFlag10{false}, ZoneFlag18{false};
  std::atomic<bool> ApplyPending{false};
  std::atomic<int64_t> RunElapsedMs{0};
  std::atomic<int32_t> PixelsKept{0}, SensorCount{0};
  std::atomic<int32_t> VChanCount{0};

 private:
  const TZoneRow* FindRow(const TZoneKey& k, bool write) const;
  void ClearChannelsFrom(int32_t n);  // under ZoneLock

  const TZoneTableSpec& Spec_;
  std::atomic<uint64_t> OwnDeadline{0};
  std::atomic<int32_t> OwnLocks{0};
  std::atomic<uint64_t>* Deadline;
  std::atomic<int32_t>* Locks;
  std::mutex ZoneLock;  // Channels and Objects
  TVirtualChannel Channels[VirtualChannelCount];
  std::string Objects[4];
};

// An instrument answering the host with the engine: Base is TInstrument or TcommInstrument.
template <class Base>
class TZoneInstrument : public Base, public TDetectorZones {
 public:
  explicit TZoneInstrument(const TZoneTableSpec& spec)
      : TDetectorZones(spec, this->UpdateDeadline, this->UpdateLocks) {}

  using TDetectorZones::Running;  // the table's run flag, not the worker's

  bool GetZoneInfo(int32_t zt, int32_t zi, int32_t pg, int32_t pi, std::string& text) override {
    return ZoneText({zt, zi, pg, pi, 0}, text);
  }
  bool SetZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk,
                    long double v) override {
    return ZoneSet({zt, zi, pg, pi, vk}, v);
  }
  long double GetZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk) override {
    return ZoneGet({zt, zi, pg, pi, vk});
  }
  bool CheckReadZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk) override {
    return ZoneCheckRead({zt, zi, pg, pi, vk});
  }
  bool CheckWriteZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk) override {
    return ZoneCheckWrite({zt, zi, pg, pi, vk});
  }
  bool SetProgRamp(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t index, int32_t size,
                   void* buffer) override {
    return ZoneSetRamp({zt, zi, pg, pi, 0}, index, size, buffer);
  }
  bool GetProgRamp(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t index, int32_t* size,
                   void* buffer) override {
    return ZoneGetRamp({zt, zi, pg, pi, 0}, index, size, buffer);
  }
  bool Update(uint8_t mode) override {
    return Spec().Apply.Update == TUpdateRule::Base ? Base::Update(mode) : ZoneUpdate(mode);
  }
  int32_t GetEventParam(int32_t, int32_t) override { return -1000; }
  bool SetEventParam(int32_t, int32_t, int32_t) override { return false; }
};

}  // namespace vt::zonetable
