/*
 * Implements the digitizer instrument on top of the shared zone table and the frame parser.
 * Parameter reads and writes go through kRows, captions through kTexts, and the constructor hands
 * all of them to the base as kTable. On the worker, bytes go from ProcessBytes into Rx, and Rx
 * calls back OnFrame, which converts each record into the one Spectrum buffer and delivers it on
 * SpectrumChannel. A stop on any thread only sets flags and PurgeRequest. The worker then clears
 * the transport and resyncs Rx, from ProcessBytes or from Poll. Poll also applies due settings and
 * sends a periodic values-changed notification.
 */
#include "drivers/detectors/brindormain/brindormain.h"

#include <cmath>
#include <cstring>

#include "drivers/detectors/brindormain/setupmod.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::brindormain {

using namespace zonetable;

namespace {

// Sizes Spectrum in OpenDevice; OnFrame delivers nothing while the buffer holds fewer than
// RecordSamples values, so this must stay at least 1024.
constexpr int32_t kPixelsKept = 1024;
constexpr int32_t kSensorCount = 18;
// Poll sends ncValuesChanged at most once per this many milliseconds.
constexpr uint32_t kBeatMs = 3000;

using Z = TDetectorZones;
using K = const TZoneKey&;
using V = long double;

// The table is passed only to this class's constructor, so every zone handed to the rows here is a
// TkelvexInstrument.
TkelvexInstrument& Self(Z& z) { return static_cast<TkelvexInstrument&>(z); }

// Reads of (2, 0; 9, 2; kind): fixed values.
V IntegrationLimits(Z&, K k) {
  // Set and current both read 10 whatever IntegrationMs holds, so a write of 50 still reads back
  // as 10.
  switch (k.ValueKind) {
    case vkMin: return 0.0L;
    case vkMax: return 1000.0L;
    case vkSet:
    case vkCurrent: return 10.0L;
    case 6: return 32.0L;
    default: return NoValue;
  }
}

constexpr ResourceString svstop{u"Стоп"};
constexpr ResourceString svreset{u"Сброс"};
constexpr ResourceString svdelim{u"-"};
constexpr ResourceString svprops{u"Свойства"};
// Caption indexes this array by ParamItem, so the order must match action items 0 to 3.
constexpr const ResourceString* kCaptions[] = {&svstop, &svreset, &svdelim, &svprops};

// The digitizer's rows, in front of the shared table.
constexpr TZoneRow kRows[] = {
    // --- instrument-wide
    WriteRow(Instrument(Is(10)), [](Z& z, K, V v) { return z.ZoneFlag10 = v > 0, true; }),
    // --- other detector zones: accepted, no effect
    Accepted({Is(ztDetector), Not(0), Any, Any, Any}),
    // --- settings writes (items 0 and 1)
    WriteRow(Settings(In(0, 1), Is(18)), [](Z& z, K, V) { return z.ApplySettings(), true; }),
    WriteRow(Settings(In(0, 1), Is(21)), WriteRunSwitch),

    WriteRow(Settings(In(0, 1), Is(1004)),
             [](Z& z, K, V v) {
               // A negative value reports success but leaves Param1004 unchanged.
               if (v < 0) return true;  // accepted, not stored
               // When rounding yields no 32-bit value the write fails and nothing is stored.
               std::optional<int32_t> r = Rounded32(v);
               if (!r) return false;
               z.Param1004 = *r;
               return true;
             }),
    Accepted(Settings(In(0, 1), Is(3007))),
    Row(Settings(In(0, 1), Is(3020)),
        [](Z& z, K, V v) {
          std::optional<int32_t> r = Rounded32(v);
          if (!r) return false;
          // The OR keeps bit 3 set: writing 5 stores 13, and writing 0 stores 8.
          Self(z).Param3020 = *r | 8;
          return true;
        },
        [](Z& z, K) -> V { return Self(z).Param3020.load(); }),
    Row(Settings(In(0, 1), Is(3023)),
        [](Z& z, K, V v) {
          std::optional<int64_t> r = Rounded(v);
          // Only 0 to 3 are stored; 4 or -1 leaves NoiseMode unchanged, yet the write still
          // succeeds.
          if (r && *r >= 0 && *r <= 3) z.NoiseMode = static_cast<uint8_t>(*r);
          return true;  // any other value: accepted, not stored
        },
        [](Z& z, K) -> V { return z.NoiseMode.load(); }),
    // The integration time in milliseconds; its reads are fixed.
    Row(Settings(Is(2), Any),
        [](Z& z, K k, V v) {
          // Writes of min, max or current fail; only the set value is stored.
          if (k.ValueKind != vkSet) return false;
          std::optional<int32_t> ms = Rounded32(v);
          if (!ms) return false;
          z.IntegrationMs = *ms;
          return true;
        },
        &IntegrationLimits),
    // Item 1 reads like item 0.
    ReadRow(Settings(Is(1), Any),
            [](Z& z, K k) { return z.ZoneGet({k.ZoneType, k.ZoneIndex, k.ParamGroup, 0, k.ValueKind}); }),
    // --- actions: every key accepted; 0 stop, 1 reset; 2 and 3 (separator, properties) nothing
    WriteRow(Detector(Is(pgActions), Is(0), Is(vkSet)), [](Z& z, K, V) { return z.StopRun(), true; }),
    WriteRow(Detector(Is(pgActions), Is(1), Is(vkSet)), [](Z& z, K, V) { return z.AbortRun(), true; }),
    Accepted(Detector(Is(pgActions), Any, Any)),
    ReadRow(Detector(Is(pgActions), Any, Is(vkSet)),
            [](Z&, K k) { return AsValue(k.ParamItem >= 0 && k.ParamItem <= 3); }),
    ReadRow(Detector(Is(pgActions), Any, Is(vkCurrent)), [](Z&, K k) -> V {
      // Item 2 reads as 3 here; any item outside 0 to 3 gives NoValue.
      return k.ParamItem >= 0 && k.ParamItem <= 3 ? k.ParamItem + 1.0L : NoValue;
    }),
};

// ParamItem is used unchecked; the only kTexts row limits it to 0 to 3, the four captions.
bool Caption(Z&, K k, std::string& text) {
  text = ResStringUtf8(kCaptions[k.ParamItem]);
  return true;
}

constexpr TTextRow kTexts[] = {
    {Detector(Is(pgActions), In(0, 3), Any), &Caption},
};

constexpr TKeyPattern kReadable[] = {
    {Is(4), Any, Any, Any, Any},
    Settings(Any, Any),
};

// Combines the rows, the captions and the readable patterns with the ramp and apply specs given to
// the base constructor.
const TZoneTableSpec kTable{kRows, kTexts, kReadable, TRampSpec{In(0, 1), 1000.0, false},
                            TApplySpec{&ArmsOnEveryWrite, 3000, TUpdateRule::Deadline, 1000, false}};

}  // namespace

// Example: events at 0, 200, 500 and 1200 ms write at 0 with more 0, hold the next two, then write
// at 1200 with more 2.
bool TLogThrottle::Due(uint64_t now, int64_t& more) {
  more = 0;
  // Without Written_, a first event before tick 1000 would be held, because Last_ starts at 0.
  if (Written_ && now - Last_ < 1000) {
    ++Held_;
    return false;
  }
  more = Held_;
  Held_ = 0;
  Written_ = true;
  Last_ = now;
  return true;
}

TkelvexInstrument::TkelvexInstrument() : TZoneInstrument(kTable) {
  PixelsKept = kPixelsKept;
  SensorCount = kSensorCount;
}

// ---- settings and device

void TkelvexInstrument::LoadSettings() {
  // The base settings load first; then the object names 0 to 3 are read from keys Object1 to
  // Object4, with empty as the default.
  TcommInstrument::LoadSettings();
  for (int32_t i = 0; i < 4; ++i)
    SetObjectName(i, ReadConfigString(Format("Object%d", {i + 1}), ""));
}

bool TkelvexInstrument::OpenDevice() {
  // After the settings: the DriverFreq setting has no effect here.
  DefaultFrequency = 10.0f;
  DeviceName = "DORVEL2 (Unk)";
  MinWave = 100.0;
  MaxWave = 10000.0;
  // The fields above are set before the base open so it sees them; on failure Spectrum stays empty
  // and OnFrame delivers nothing.
  if (!TcommInstrument::OpenDevice()) return false;
  SetClientCount(ChannelCount);
  AcqMode = 1;
  Accumulations = 1;
  IntegrationMs = 10;
  Spectrum.assign(static_cast<size_t>(kPixelsKept), 0.0);
  // Channels 0 to 7 run at DefaultFrequency and the spectrum channel at 1.
  for (int32_t c = 0; c < SpectrumChannel; ++c) SetChannelFrequency(c, DefaultFrequency);
  SetChannelFrequency(SpectrumChannel, 1.0f);
  SetVirtualCount(1);
  // This is the same wave PrepareRun restores when channel 0 reads 0.
  SetVirtualChannel(0, 200.0);
  return true;
}

void TkelvexInstrument::ConfigureComm(TCommModule& target) {
  target.SetTimeout(100);
  std::vector<TSetupLine> lines;
  // RunSetup takes its own lock; the lines are written after it returns, so nothing is logged
  // under that lock.
  RunSetup(lines);  // its result is of no use here
  for (const TSetupLine& l : lines) DbgWrite(l.Text, l.Level);
}

bool TkelvexInstrument::SendDetect(std::unique_ptr<TCommModule>&) {
  SetDetectWait(200);  // nothing is sent
  return true;
}

bool TkelvexInstrument::CheckDetect(std::unique_ptr<TCommModule>& target) {
  // Nothing was sent, so detection succeeds whenever the transport is open, or always when
  // IgnoreDetect is set.
  return (target && target->IsOpen()) || IgnoreDetect;
}

// A full reset: blockwise framing, no part pending and the desync count cleared.
void TkelvexInstrument::ResetDetect() { Rx.Reset(); }

void TkelvexInstrument::OnThreadStart() {
  if (DebugLevel.load() >= 5) DbgWrite("Spectrum begin FRAME read", 4);
}

// Every channel gets the same answer: no name, kind 2 and range 0 to 2.
bool TkelvexInstrument::GetChannelInfo(int32_t, TChannelInfo* info) {
  if (!info) return false;
  info->Name = nullptr;
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  return true;
}

// ---- stream

void TkelvexInstrument::ProcessByte(uint8_t b) { ProcessBytes(&b, 1); }

void TkelvexInstrument::ProcessBytes(const uint8_t* data, int32_t count) {
  if (PurgeRequest.load(std::memory_order_relaxed)) {
    // Read before the worker saw the stop: pending input, purged with the rest.
    CarryOutPurge();
    return;
  }
  // A null pointer or a non-positive count is ignored.
  if (data && count > 0) Rx.Feed(data, static_cast<size_t>(count), *this);
}

void TkelvexInstrument::CarryOutPurge() {
  // The exchange lets each request run once, even though both ProcessBytes and Poll call this.
  if (!PurgeRequest.exchange(false)) return;
  if (Comm && Comm->IsOpen()) Comm->Purge();
  // Resync rather than Reset: the purge may cut a frame anywhere, so the parser looks for the
  // magic byte by byte.
  Rx.Resync();
}

void TkelvexInstrument::OnDesync(const uint8_t* header) {
  int64_t more;
  // A burst of desyncs yields one line per second, such as "... (3 more)".
  if (!DesyncLog.Due(GetTickMs(), more)) return;
  std::string line = "Desync error: " + HexDump(header, HeaderBytes, false);
  if (more > 0) line += Format(" (%d more)", {static_cast<long long>(more)});
  DbgWrite(line, 0);
}

void TkelvexInstrument::OnFrame(const uint8_t* data, int32_t dataLength, int32_t) {
  // Frames shorter than 37080 bytes are dropped; longer ones are taken, but only their first 18
  // records are read.
  if (dataLength < FullDataLength) {
    int64_t more;
    if (!ShortLog.Due(GetTickMs(), more)) return;
    std::string line = Format("Short frame dropped: data length %d", {dataLength});
    if (more > 0) line += Format(" (%d more)", {static_cast<long long>(more)});
    DbgWrite(line, 1);
    return;
  }
  if (Spectrum.size() < static_cast<size_t>(RecordSamples)) return;  // the device never opened
  TDoubleInfo info{};
  info.Size = sizeof(TDoubleInfo);
  info.Flags = DoubleInfoFlags;
  info.RunNo = 0;
  info.Sensor = 0;
  // The same buffer is refilled for every record, and each delivery carries its record index and
  // the tick at sending.
  for (int32_t r = 0; r < RecordCount; ++r) {
    // A stop of the worker ends the frame between records: each record goes whole or not at all.
    if (Terminated.load(std::memory_order_relaxed)) break;
    ConvertRecord(data, r, Spectrum.data());
    info.TimeMs = static_cast<uint32_t>(GetTickMs());
    info.Index = r;
    SendDoubleInfo(SpectrumChannel, Spectrum.data(), RecordSamples, 0, &info);
  }
}

// ---- runs

bool TkelvexInstrument::StartRun() {
  // OnFrame does not test Running; here it only affects Progress.
  Running = true;
  return true;
}

// Callable from host threads, so only atomics change here; the purge is requested only when a
// transport exists and is left to the worker.
bool TkelvexInstrument::StopRun() {
  Running = false;
  Continuous = false;
  DeviceStatus = 1;
  if (Comm) {
    DbgWrite("Stopping detector", 2);
    PurgeRequest = true;
    WakeReader();
  }
  return true;
}

void TkelvexInstrument::ApplySettings() {
  ApplyPending = false;
  // Zero or negative accumulations, such as -3, become 1.
  if (Accumulations.load() <= 0) Accumulations = 1;
}

void TkelvexInstrument::PrepareRun() {
  // Channel 0's wave is restored only when exactly one virtual channel exists and its wave is 0.
  if (VChanCount.load() == 1 && VirtualChannel(0).Wave == 0.0) SetVirtualChannel(0, 200.0);
  ZoneFlag18 = true;
}

// ---- worker step and states

void TkelvexInstrument::Poll() {
  // A stop requested since the last step is purged before the base step runs.
  if (Terminated) return;
  CarryOutPurge();
  const uint64_t now = GetTickMs();
  // Measured from the RunStart that ChangeState stamps on entering stStart; 0 in any other state.
  RunElapsedMs = GetState() == stStart ? static_cast<int64_t>(now - RunStart.load()) : 0;
  if (TakeDueApply()) ApplySettings();
  TcommInstrument::Poll();
  // Example: at now 5000 with NextBeat 0 the notification goes out and NextBeat becomes 8000; no
  // notification goes out while a frame part is pending.
  if (now > NextBeat.load() && Rx.PartCountShown.load(std::memory_order_relaxed) == 0) {
    CallNotify(ncValuesChanged);
    NextBeat = now + kBeatMs;
  }
}

bool TkelvexInstrument::SetState(int32_t newState) {
  // A move to POSTRUN stops at once on the calling thread, before the base handles the state.
  if (newState == stPostrun && newState != GetState()) StopRun();
  return TcommInstrument::SetState(newState);
}

void TkelvexInstrument::ChangeState(int32_t newState) {
  // Local handling runs only for a pending, different, non-negative state; the base ChangeState is
  // called in every case.
  if (HasPendingState() && newState != GetState() && newState >= 0) {
    switch (newState) {
      case stNormal:
        RunFlag = false;
        break;
      case stPrerun:
        PrepareRun();
        ApplySettings();
        break;
      case stStart:
        // Pending settings are applied before the run starts, and RunStart is stamped after
        // StartRun.
        if (ApplyPending) ApplySettings();
        StartRun();
        RunStart = GetTickMs();
        break;
      case stPostrun:
        RunFlag = false;
        StopRun();
        break;
      default:
        break;
    }
  }
  TcommInstrument::ChangeState(newState);
}

// ---- status, name, ramps

float TkelvexInstrument::Progress() {
  // No frame size is defined for this device to divide by: a pending part counts as 100 %.
  if (!Running || Rx.PartCountShown.load(std::memory_order_relaxed) <= 0) return -1.0f;
  // With no frame size to divide by, any pending part while running reads as 100.
  return 100.0f;
}

std::string TkelvexInstrument::StatusText() {
  if (Rx.PartCountShown.load(std::memory_order_relaxed) > 0)
    return Format("Data %.1f%%", {Progress()});
  // DeviceStatus 0 means the device was not found; any other value reads OK.
  return DeviceStatus.load() == 0 ? "Not found" : "OK";
}

std::string TkelvexInstrument::NameText() { return DeviceName.load(); }

bool TkelvexInstrument::GetRampHook(const TZoneKey& k, int32_t index, int32_t* size, void* data) {
  // (2, 0; 9, 2): 10.0 for every index from 0 to 10.
  if (!(k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
        k.ParamItem == 2))
    return false;
  // Needs room for one double (size at least 8) and an index from 0 to 10; size is set to the 8
  // bytes written.
  if (!data || !size || *size < 8 || index < 0 || index > 10) return false;
  const double v = 10.0;
  std::memcpy(data, &v, sizeof v);
  *size = 8;
  return true;
}

// Stores the class objects for the driver and the instrument under their class names.
void RegisterUnit() {
  DriverClass = DriverClassOf<TkelvexDriver>("TkelvexDriver");
  InstrumentClass = InstrumentClassOf<TkelvexInstrument>("TkelvexInstrument");
}

}  // namespace vt::brindormain
