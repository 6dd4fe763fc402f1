// The detector zone table engine and the shared rows.
#include "drivers/detectors/zonetable/zonetable.h"

#include <cmath>
#include <cstring>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::zonetable {

// ---- values

std::optional<int64_t> Rounded(long double v) {
  // RoundHalfEven raises beyond int64; the bound check keeps it from being reached.
  if (!std::isfinite(v) || !(std::fabs(v) < 9.2233720368547758e18L)) return std::nullopt;
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  return RoundHalfEven(v);
}

// A value that fits int64 but not int32 is refused: 3e9 rounds to 3000000000 and answers nothing.
std::optional<int32_t> Rounded32(long double v) {
  std::optional<int64_t> r = Rounded(v);
  if (!r || *r < INT32_MIN || *r > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*r);
}

// The rounded value is taken modulo 2^64 before masking, so -1 gives 255 and 257 gives 1.
std::optional<uint8_t> Low8(long double v) {
  std::optional<int64_t> r = Rounded(v);
  if (!r) return std::nullopt;
  return static_cast<uint8_t>(static_cast<uint64_t>(*r) & 0xFFu);
}

long double AsValue(bool b) { return b ? 1.0L : 0.0L; }

// Kinds 18 and 21 are left out because their own rows call ApplySettings directly (21 only when it
// starts a run).
bool ArmsOnSettings(const TZoneKey& k) {
  return k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
         (k.ParamItem == 0 || k.ParamItem == 1) && k.ValueKind != 18 && k.ValueKind != 21;
}

// With this rule every accepted write, whatever its key, restarts the apply delay.
bool ArmsOnEveryWrite(const TZoneKey&) { return true; }

// The switch goes by the rounded value: 0.5 rounds to 0 and clears the flags, while 1.5 rounds to
// 2 and starts.
bool WriteRunSwitch(TDetectorZones& z, const TZoneKey&, long double v) {
  std::optional<int64_t> r = Rounded(v);
  if (!r) return false;
  // RunFlag is set before StartRun, so the hook already sees the new flag.
  z.RunFlag = *r > 0;
  if (*r > 0) {
    z.Continuous = true;
    z.StartRun();
  } else {
    // Neither StopRun nor any other hook is called here; only the two flags change.
    z.Running = false;
    z.Continuous = false;
  }
  return true;
}

// ---- the shared rows

namespace {

// Stores the rounded value in a 32-bit field; refused when it does not fit.
bool Store32(std::atomic<int32_t>& field, long double v) {
  // On a refusal the field keeps its previous value.
  std::optional<int32_t> r = Rounded32(v);
  if (!r) return false;
  field = *r;
  return true;
}
// Values are wrapped, not refused: 300 stores 44.
bool StoreLow8(std::atomic<uint8_t>& field, long double v) {
  std::optional<uint8_t> r = Low8(v);
  if (!r) return false;
  field = *r;
  return true;
}
// MinWave and MaxWave are read at each call and both ends are accepted. The negated test also
// refuses NaN.
bool StoreInRange(TDetectorZones& z, std::atomic<double>& field, long double v) {
  if (!(z.MinWave.load() <= v && v <= z.MaxWave.load())) return false;
  field = static_cast<double>(v);
  return true;
}

// Group -1 or 0 of the detector zone, any item.
constexpr TKeyPattern RunKey(int32_t kind) { return Detector(In(-1, 0), Any, Is(kind)); }
// A write of group 9, items 0 and 1 alike; reads answer item 0 only.
constexpr TKeyPattern SetKey(int32_t kind) { return Settings(In(0, 1), Is(kind)); }
// Item 1 has no read row here, so an item-1 read finds no row and answers NoValue.
constexpr TKeyPattern GetKey(int32_t kind) { return Settings(Is(0), Is(kind)); }

using Z = TDetectorZones;
using K = const TZoneKey&;
using V = long double;

// Rows are searched in order after the driver's rows. A row whose op for the requested operation
// is Pass is skipped, so a read row never hides a later write row of the same key.
constexpr TZoneRow kSharedRows[] = {
    // --- instrument-wide values
    WriteRow(Instrument(Is(18)), [](Z& z, K, V v) { return z.ZoneFlag18 = v > 0, true; }),
    ReadRow(Instrument(Is(9)), [](Z&, K) -> V { return 1.0L; }),
    ReadRow(Instrument(Is(10)), [](Z& z, K) { return AsValue(z.ZoneFlag10); }),
    ReadRow(Instrument(Is(14)), [](Z& z, K) -> V { return z.RunElapsedMs.load(); }),
    ReadRow(Instrument(Is(18)), [](Z& z, K) { return AsValue(z.ZoneFlag18); }),

    // --- run state and mode check
    WriteRow(RunKey(8),
             [](Z& z, K, V v) {
               // The low byte is read as signed. 2 to 127 start a run, while 1, 0 and 128 to 255
               // take the else branch; 200 becomes -56 and stops. A start value while already
               // running also lands in the else branch and clears Running.
               std::optional<uint8_t> b = Low8(v);
               if (!b) return false;
               if (static_cast<int8_t>(*b) > 1 && !z.Running) {
                 z.Continuous = true;
                 z.AcqMode = 1;
                 z.StartRun();
               } else {
                 z.Running = false;  // no stop sequence is run
                 z.Continuous = false;
               }
               return true;
             }),
    WriteRow(RunKey(10),
             [](Z&, K, V v) {
               // Integers 0 to 2 are accepted with no effect: 2.4 rounds to 2 and is accepted, 2.6
               // rounds to 3 and is refused.
               std::optional<int64_t> r = Rounded(v);
               return r && *r >= 0 && *r <= 2;
             }),
    ReadRow(Detector(Is(pgMain), Any, Is(8)), [](Z& z, K) { return 1.0L + AsValue(z.Running); }),
    ReadRow(Detector(Is(pgMain), Any, Is(10)), [](Z&, K) -> V { return 0.0L; }),

    // --- settings writes
    WriteRow(SetKey(vkSet), [](Z& z, K, V v) { return StoreInRange(z, z.StartWave, v); }),
    WriteRow(SetKey(15), [](Z& z, K, V v) { return StoreInRange(z, z.EndWave, v); }),
    WriteRow(SetKey(4),
             [](Z& z, K, V v) {
               // The negated test refuses NaN, zero and negatives; the isfinite test refuses
               // +infinity.
               if (!(v > 0) || !std::isfinite(v)) return false;
               z.WaveStep = static_cast<double>(v);
               return true;
             }),
    WriteRow(SetKey(18),
             [](Z& z, K, V) {
               // The value is ignored: any write applies the settings and starts a run.
               z.ApplySettings();
               z.StartRun();
               return true;
             }),
    WriteRow(SetKey(21),
             [](Z& z, K, V v) {
               // Unlike RunKey(8) and WriteRunSwitch, the off branch here also calls the StopRun
               // hook after clearing the flags.
               std::optional<int64_t> r = Rounded(v);
               if (!r) return false;
               z.RunFlag = *r > 0;
               if (*r > 0) {
                 z.Continuous = true;
                 // NoiseMode is reset to 0 only while ZoneFlag18 is clear.
                 if (!z.ZoneFlag18) z.NoiseMode = 0;
                 z.ApplySettings();
                 z.StartRun();
               } else {
                 z.Running = false;
                 z.Continuous = false;
                 z.StopRun();
               }
               return true;
             }),
    WriteRow(SetKey(1001),
             [](Z& z, K, V v) {
               // Any int32, negatives included, reaches the hook; range checks are left to it.
               std::optional<int32_t> ms = Rounded32(v);
               if (!ms) return false;
               z.SetIntegrationMs(*ms);
               return true;
             }),
    WriteRow(SetKey(1004), [](Z& z, K, V v) { return v >= 0 && Store32(z.Param1004, v); }),
    WriteRow(SetKey(3000), [](Z& z, K, V v) { return StoreLow8(z.AcqMode, v); }),
    WriteRow(SetKey(3001), [](Z& z, K, V v) { return z.Continuous = v > 0, true; }),
    WriteRow(SetKey(3006), [](Z& z, K, V v) { return Store32(z.Accumulations, v); }),
    WriteRow(SetKey(3008), [](Z& z, K, V v) { return Store32(z.Param3008, v); }),
    WriteRow(SetKey(3009), [](Z& z, K, V v) { return Store32(z.Param3009, v); }),
    WriteRow(SetKey(3012), [](Z& z, K, V v) { return z.Param3012 = v > 0, true; }),
    WriteRow(SetKey(3013), [](Z& z, K, V v) { return Store32(z.Param3013, v); }),
    WriteRow(SetKey(3014), [](Z& z, K, V v) { return StoreLow8(z.Param3014, v); }),
    WriteRow(SetKey(3023),
             [](Z& z, K, V v) {
               // Only integers 0 to 3 are stored; 3.5 rounds to 4 and is refused.
               std::optional<int64_t> r = Rounded(v);
               if (!r || *r < 0 || *r > 3) return false;
               z.NoiseMode = static_cast<uint8_t>(*r);
               return true;
             }),
    // The integration time in seconds.
    WriteRow(Settings(Is(2), Is(vkSet)),
             [](Z& z, K, V v) {
               // The seconds are scaled before rounding, so 1.5 gives 1500 ms and 0.0025 gives
               // 2.5, which rounds to 2.
               std::optional<int32_t> ms = Rounded32(v * 1000.0L);
               if (!ms) return false;
               z.SetIntegrationMs(*ms);
               return true;
             }),

    // --- settings reads (item 0)
    ReadRow(GetKey(vkMin), [](Z& z, K) -> V { return z.MinWave.load(); }),
    ReadRow(GetKey(vkMax), [](Z& z, K) -> V { return z.MaxWave.load(); }),
    ReadRow(GetKey(vkSet), [](Z& z, K) -> V { return z.StartWave.load(); }),
    ReadRow(GetKey(vkCurrent), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(GetKey(4), [](Z& z, K) -> V { return z.WaveStep.load(); }),
    ReadRow(GetKey(6), [](Z& z, K) -> V { return z.VChanCount.load(); }),
    ReadRow(GetKey(10), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(GetKey(15), [](Z& z, K) -> V { return z.EndWave.load(); }),
    ReadRow(GetKey(16), [](Z&, K) -> V { return 8.0L; }),
    ReadRow(GetKey(18), [](Z&, K) -> V { return 1.0L; }),
    ReadRow(GetKey(21), [](Z& z, K) { return AsValue(z.RunFlag); }),
    ReadRow(GetKey(1001), [](Z& z, K) -> V { return z.IntegrationMs.load(); }),
    ReadRow(GetKey(1004), [](Z& z, K) -> V { return z.Param1004.load(); }),
    ReadRow(GetKey(1013), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(GetKey(3000), [](Z& z, K) -> V { return z.AcqMode.load(); }),
    ReadRow(GetKey(3001), [](Z& z, K) { return AsValue(z.Continuous); }),
    ReadRow(GetKey(3004), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(GetKey(3005), [](Z& z, K) -> V { return z.PixelsKept.load(); }),
    ReadRow(GetKey(3006), [](Z& z, K) -> V { return z.Accumulations.load(); }),
    ReadRow(GetKey(3008), [](Z& z, K) -> V { return z.Param3008.load(); }),
    ReadRow(GetKey(3009), [](Z& z, K) -> V { return z.Param3009.load(); }),
    ReadRow(GetKey(3012), [](Z& z, K) { return AsValue(z.Param3012); }),
    ReadRow(GetKey(3013), [](Z& z, K) -> V { return z.Param3013.load(); }),
    ReadRow(GetKey(3014), [](Z& z, K) -> V { return z.Param3014.load(); }),
    ReadRow(GetKey(3021), [](Z& z, K) -> V { return z.SensorCount.load(); }),
    ReadRow(Settings(Is(2), Is(vkMin)), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(Settings(Is(2), Is(vkMax)), [](Z&, K) -> V { return 100000.0L; }),
    ReadRow(Settings(Is(2), In(vkSet, vkCurrent)),
            [](Z& z, K) -> V { return z.IntegrationMs.load() / 1000.0L; }),

    // --- actions: 0 stop, 1 reset
    WriteRow(Detector(Is(pgActions), Is(0), Is(vkSet)), [](Z& z, K, V) { return z.StopRun(), true; }),
    WriteRow(Detector(Is(pgActions), Is(1), Is(vkSet)),
             [](Z& z, K, V) { return z.AbortRun(), true; }),
    ReadRow(Detector(Is(pgActions), Any, Is(vkSet)),
            [](Z&, K k) { return AsValue(k.ParamItem == 0 || k.ParamItem == 1); }),
    ReadRow(Detector(Is(pgActions), Is(0), Is(vkCurrent)), [](Z&, K) -> V { return 1.0L; }),
    ReadRow(Detector(Is(pgActions), Is(1), Is(vkCurrent)), [](Z&, K) -> V { return 2.0L; }),
};

// The text is stored even when it is empty, but an empty text answers false, so the host gets no
// text for it.
bool NonEmpty(std::string s, std::string& text) {
  text = std::move(s);
  return !text.empty();
}

// Texts match on zone, index, group and item only. The status row covers zone ztStatus, index 0.
constexpr TTextRow kSharedTexts[] = {
    {Detector(Is(pgMain), Any, Any),
     [](Z& z, K, std::string& text) { return text = z.NameText(), true; }},
    {Detector(Is(pgObjects), In(0, 3), Any),
     [](Z& z, K k, std::string& text) { return NonEmpty(z.ObjectName(k.ParamItem), text); }},
    {{Is(ztStatus), Is(0), Any, Any, Any},
     [](Z& z, K, std::string& text) { return NonEmpty(z.StatusText(), text); }},
};

}  // namespace

// The spans view static constexpr arrays, so they stay valid for the whole program.
std::span<const TZoneRow> SharedRows() { return kSharedRows; }
std::span<const TTextRow> SharedTexts() { return kSharedTexts; }

// ---- the engine

TDetectorZones::TDetectorZones(const TZoneTableSpec& spec)
    : Spec_(spec), Deadline(&OwnDeadline), Locks(&OwnLocks) {}

// With this form, ZoneUpdate, ArmApply and TakeDueApply work on the same deadline and lock counter
// that the instrument base's own update counting uses.
TDetectorZones::TDetectorZones(const TZoneTableSpec& spec, std::atomic<uint64_t>& updateDeadline,
                               std::atomic<int32_t>& updateLocks)
    : Spec_(spec), Deadline(&updateDeadline), Locks(&updateLocks) {}

// Driver rows come first and the first match wins. A Refuse row counts as a match, which is how a
// driver takes a shared key away.
const TZoneRow* TDetectorZones::FindRow(const TZoneKey& k, bool write) const {
  // The loop walks a braced list of the two spans.
  for (std::span<const TZoneRow> rows : {Spec_.Rows, SharedRows()})
    for (const TZoneRow& r : rows)
      if ((write ? r.WriteOp : r.ReadOp) != TOp::Pass && r.Key.Matches(k)) return &r;
  return nullptr;
}

bool TDetectorZones::ZoneSet(const TZoneKey& k, long double v) {
  const TZoneRow* r = FindRow(k, true);
  if (!r) return false;
  // A Refuse row answers false, an Accept row answers true with no effect, and a Call row leaves
  // the answer to its function.
  bool ok = r->WriteOp == TOp::Accept || (r->WriteOp == TOp::Call && r->Write(*this, k, v));
  // Only a successful write may arm the delayed apply, and only when the spec gives an arming
  // rule.
  if (ok && Spec_.Apply.Arms && Spec_.Apply.Arms(k)) ArmApply();
  return ok;
}

long double TDetectorZones::ZoneGet(const TZoneKey& k) {
  const TZoneRow* r = FindRow(k, false);
  // Only a Call row reads. A Refuse row, or no row at all, answers NoValue.
  if (!r || r->ReadOp != TOp::Call) return NoValue;
  return r->Read(*this, k);
}

// AlwaysReadable patterns answer true without calling any read function. Otherwise a real read is
// done, so the row function runs.
bool TDetectorZones::ZoneCheckRead(const TZoneKey& k) {
  for (const TKeyPattern& p : Spec_.AlwaysReadable)
    if (p.Matches(k)) return true;
  return ZoneGet(k) != NoValue;  // a NaN counts as a value
}

bool TDetectorZones::ZoneCheckWrite(const TZoneKey& k) {
  // Writability follows readability: a key with a write row but no read row reports not writable
  // unless it is always readable. vkCurrent is never writable.
  return k.ValueKind != vkCurrent && ZoneCheckRead(k);
}

bool TDetectorZones::ZoneText(const TZoneKey& key, std::string& text) {
  // The text is cleared first, so every false answer leaves it empty.
  text.clear();
  // The value kind is zeroed and each pattern's kind widened to Any, so a row matches whatever
  // kind it names.
  const TZoneKey k{key.ZoneType, key.ZoneIndex, key.ParamGroup, key.ParamItem, 0};
  for (std::span<const TTextRow> rows : {Spec_.Texts, SharedTexts()})
    for (const TTextRow& r : rows) {
      TKeyPattern p = r.Key;
      p.ValueKind = Any;
      if (!p.Matches(k)) continue;
      // The first matching row ends the search even without a function, which hides any shared
      // text behind it.
      if (!r.Text) return false;
      return r.Text(*this, k, text);
    }
  return false;
}

bool TDetectorZones::ZoneSetRamp(const TZoneKey& k, int32_t index, int32_t size,
                                 const void* data) {
  const TRampSpec& spec = Spec_.Ramp;
  // Other zones, groups or items go to the driver's hook untouched.
  if (!(k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
        spec.Items(k.ParamItem)))
    return SetRampHook(k, index, size, data);
  std::lock_guard<std::mutex> g(ZoneLock);
  // A non-negative index with data defines a channel. A negative index, or null data, is the
  // clearing form; for example, index 2 with null data sets the count to 2.
  if (index >= 0 && data) {
    // Fewer than 8 bytes cannot hold a double, and channels stop at index 7.
    if (size < 8 || index >= VirtualChannelCount) return false;
    double v;
    std::memcpy(&v, data, sizeof v);
    // The negated test also refuses NaN. Both 0 and MaxValue are accepted.
    if (!(v >= 0.0 && v <= spec.MaxValue)) return false;
    TVirtualChannel& c = Channels[index];
    c.Wave = v;
    if (spec.Named) {
      c.Sensor = 0;
      // The pixel is the rounded wave: 532.5 gives 532.
      c.Pixel = static_cast<int32_t>(RoundHalfEven(v));
      c.Name = Format("%g nm", {v});
    }
    // The count only grows, and only for a positive value. With count 2, writing 400 to index 5
    // gives count 6; writing 0 there leaves count 2.
    if (index >= VChanCount && v > 0) VChanCount = index + 1;
    return true;
  }
  // The clearing form: |Index| in 64 bits, so the most negative index is refused too.
  const int64_t n = index < 0 ? -static_cast<int64_t>(index) : index;
  // For example, index -3 sets the count to 3 and clears channels 3 to 7. Index -9 is refused, the
  // count stays, but channels from the old count on are still cleared.
  const bool accepted = n <= VirtualChannelCount;
  if (accepted) VChanCount = static_cast<int32_t>(n);
  ClearChannelsFrom(VChanCount);
  return accepted;
}

bool TDetectorZones::ZoneGetRamp(const TZoneKey& k, int32_t index, int32_t* size, void* data) {
  // Unlike the write side, reads answer items 0 and 1 whatever Spec_.Ramp.Items says.
  if (!(k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
        (k.ParamItem == 0 || k.ParamItem == 1)))
    return GetRampHook(k, index, size, data);
  // The caller must offer at least 8 bytes. On success *size is set to the bytes written.
  if (!data || !size || *size < 8) return false;
  double v;
  {
    std::lock_guard<std::mutex> g(ZoneLock);
    // Only channels below the current count can be read.
    if (index < 0 || index >= VChanCount) return false;
    v = Channels[index].Wave;
  }
  std::memcpy(data, &v, sizeof v);
  *size = 8;
  return true;
}

bool TDetectorZones::ZoneUpdate(uint8_t mode) {
  // Mode 1 pushes the deadline out. Mode 0 clears it only when the spec says so. Any other mode
  // changes nothing, and the answer is always true.
  if (mode == 1)
    *Deadline = GetTickMs() + Spec_.Apply.UpdateMode1Ms;
  else if (mode == 0 && Spec_.Apply.UpdateMode0Clears)
    *Deadline = 0;
  return true;
}

void TDetectorZones::ArmApply() {
  *Deadline = GetTickMs() + Spec_.Apply.DelayMs;  // the deadline before the flag
  // TakeDueApply loads the flag before the deadline. With these sequentially consistent atomics, a
  // worker that sees the flag also sees the new deadline.
  ApplyPending = true;
}

bool TDetectorZones::TakeDueApply() {
  // The comparison is strict: a deadline of 1000 is first due at tick 1001. Any held update lock
  // postpones the apply.
  if (!ApplyPending.load() || !(GetTickMs() > Deadline->load()) || Locks->load() != 0)
    return false;
  // The exchange makes sure only one caller gets true for one arming, even if two callers race.
  return ApplyPending.exchange(false);
}

// ---- virtual channels and object names

TDetectorZones::TVirtualChannel TDetectorZones::VirtualChannel(int32_t i) {
  std::lock_guard<std::mutex> g(ZoneLock);
  // An out-of-range index gives a default channel. The copy is taken under the lock.
  if (i < 0 || i >= VirtualChannelCount) return {};
  return Channels[i];
}

int32_t TDetectorZones::VirtualTargets(TChannelTarget (&out)[VirtualChannelCount]) {
  std::lock_guard<std::mutex> g(ZoneLock);
  // The count is clamped to 0..8 before indexing.
  int32_t n = VChanCount.load();
  if (n < 0) n = 0;
  if (n > VirtualChannelCount) n = VirtualChannelCount;
  for (int32_t i = 0; i < n; ++i) out[i] = {Channels[i].Sensor, Channels[i].Pixel};
  return n;
}

// The value has no range check. The channel count is left unchanged.
void TDetectorZones::SetVirtualChannel(int32_t i, double v) {
  if (i < 0 || i >= VirtualChannelCount) return;
  std::lock_guard<std::mutex> g(ZoneLock);
  TVirtualChannel& c = Channels[i];
  c.Wave = v;
  if (Spec_.Ramp.Named) {
    c.Sensor = 0;
    // A wave that is not finite or does not fit int32 gets pixel 0; for example, NaN or 1e12 both
    // give 0.
    c.Pixel = std::isfinite(v) ? static_cast<int32_t>(Rounded32(v).value_or(0)) : 0;
    c.Name = Format("%g nm", {v});
  }
}

void TDetectorZones::SetVirtualCount(int32_t n) {
  // For example, 12 becomes 8, and -1 becomes 0, which clears all channels.
  if (n < 0) n = 0;
  if (n > VirtualChannelCount) n = VirtualChannelCount;
  std::lock_guard<std::mutex> g(ZoneLock);
  VChanCount = n;
  ClearChannelsFrom(n);
}

void TDetectorZones::ClearChannelsFrom(int32_t n) {
  // The caller holds ZoneLock. A negative start clears from channel 0.
  for (int32_t i = n < 0 ? 0 : n; i < VirtualChannelCount; ++i) Channels[i] = TVirtualChannel{};
}

void TDetectorZones::SetObjectName(int32_t i, std::string name) {
  // There are four object slots; other indexes are ignored.
  if (i < 0 || i >= 4) return;
  std::lock_guard<std::mutex> g(ZoneLock);
  Objects[i] = std::move(name);
}

std::string TDetectorZones::ObjectName(int32_t i) {
  // Other indexes answer an empty name, which NonEmpty turns into no text.
  if (i < 0 || i >= 4) return {};
  std::lock_guard<std::mutex> g(ZoneLock);
  return Objects[i];
}

}  // namespace vt::zonetable
