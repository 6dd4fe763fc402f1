/*
 * Runs the multisensor detector as a comm instrument. The worker feeds raw blocks through
 * ProcessBlock into the stream assembler, whose callbacks land here, and OnFrame converts each
 * sensor's row into Spectrum and sends it along with any virtual-channel pixels. Start and stop
 * requests are not applied at once: RequestRun stores them under RequestLock, and ApplyRunRequests
 * hands them to the assembler on the worker, before the next block or at the end of Poll. The
 * dispersion holder is loaded from and saved to a settings blob and set and read by ramps, always
 * under DataLock.
 */
#include "drivers/detectors/tesmermain/tesmermain.h"

#include <cmath>
#include <cstring>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::tesmermain {

using namespace zonetable;

namespace {

// 3693 of each sensor's 4096 words are kept.
constexpr int32_t kPixelsKept = 3693;
constexpr int32_t kSensorCount = 12;
constexpr int32_t kStatusWord = 16384;
// SetChannelFrequency clamps every channel frequency to this.
constexpr float kMaxFrequency = 200.0f;

// The multisensor detector answers with the shared table as it stands.
const TZoneTableSpec kTable{
    {}, {}, {}, TRampSpec{Is(1), 30000.0, true},
    TApplySpec{&ArmsOnSettings, 1000, TUpdateRule::Deadline, 2000, true}};

bool IsDispersionGroup(const TZoneKey& k) {
  return k.ZoneType == ztDetector && k.ZoneIndex == 0 &&
         (k.ParamGroup == pgDispersionA || k.ParamGroup == pgDispersionB);
}

}  // namespace

TtesmerIns::TtesmerIns() : TZoneInstrument(kTable) {}

// ---- settings

void TtesmerIns::LoadSettings() {
  MinWave = 100.0;
  MaxWave = 10000.0;
  TcommInstrument::LoadSettings();
  FlipMode = ReadConfigBool("FlipMode", false);
  VideoMode = ReadConfigInteger("VideoMode", 0);
  for (int32_t i = 0; i < 4; ++i)
    SetObjectName(i, ReadConfigString(Format("Object%d", {i + 1}), ""));
  MinWave = static_cast<double>(ReadConfigFloat("MinWave", 100.0L));
  MaxWave = static_cast<double>(ReadConfigFloat("MaxWave", 10000.0L));

  // size passes the buffer's capacity in and is checked as the stored length when the call
  // returns.
  std::vector<uint8_t> blob(TDispHolder::BlobLimit);
  int32_t size = TDispHolder::BlobLimit;
  bool read = false;
  try {
    read = ReadConfigBinary("DispHolderD", size, blob.data());
  } catch (...) {
    read = false;  // a stored value that cannot be read counts as absent
  }
  // The returned size is checked against the buffer again before the blob is parsed.
  if (read && size >= 0 && size <= TDispHolder::BlobLimit) LogDispersionLoad(size, blob.data());
}

void TtesmerIns::LogDispersionLoad(int32_t size, const uint8_t* blob) {
  DbgWriteFmt("Dispersion data read (%d)", {size}, 0);
  // Results are gathered under DataLock and logged after it is released.
  bool loaded, empty = false, valid = false;
  int32_t count = 0;
  {
    std::lock_guard<std::mutex> g(DataLock);
    loaded = DispHolder.Load(size, blob);
    if (loaded) {
      count = DispHolder.Count();
      empty = DispHolder.IsEmpty();
      valid = DispHolder.IsValid();
    }
  }
  if (!loaded) return;
  DbgWriteFmt("Dispersion data parsed for %d sensors", {count}, 0);
  // Empty is reported before invalid and at a lower level; valid data logs nothing further.
  if (empty)
    DbgWrite("Dispersion data is EMPTY", 0);
  else if (!valid)
    DbgWrite("Dispersion data is INVALID", 1);
}

bool TtesmerIns::SaveDispersion() {
  std::vector<uint8_t> blob(TDispHolder::BlobLimit);
  int32_t size = TDispHolder::BlobLimit;
  bool fits;
  int64_t need;
  {
    std::lock_guard<std::mutex> g(DataLock);
    // need is kept apart from Save so the failure message can report the size required.
    need = 4 + 48 * static_cast<int64_t>(DispHolder.Count());
    fits = DispHolder.Save(size, blob.data());
  }
  bool written = false;
  if (fits) {
    try {
      // The store is opened, written and closed by this call, so its answer says whether the
      // settings file was written (no instrument section or a write error: false).
      written = WriteConfigBinary("DispHolderD", size, blob.data());
    } catch (...) {
      written = false;
    }
  }
  if (written)
    DbgWriteFmt("Dispersion data saved (%d)", {size}, 0);
  else
    DbgWriteFmt("Dispersion data not saved (%d)", {static_cast<long long>(need)}, 1);
  return written;
}

TDispHolder TtesmerIns::DispersionCopy() {
  // Copies under the lock, so the caller reads the records without holding DataLock.
  std::lock_guard<std::mutex> g(DataLock);
  TDispHolder copy;
  copy.Assign(DispHolder);
  return copy;
}

// ---- device open and detection

bool TtesmerIns::OpenDevice() {
  // AllocateFrame reads SensorCount, PixelsKept and the run settings, so these are set first.
  DefaultFrequency = 100.0f;
  Accumulations = 1;
  PixelsKept = kPixelsKept;
  SensorCount = kSensorCount;
  StatusWord = kStatusWord;
  AllocateFrame();
  Spectrum.assign(static_cast<size_t>(kPixelsKept), 0.0);
  if (!TcommInstrument::OpenDevice()) return false;
  SetClientCount(ChannelCount);
  AcqMode = 1;
  Accumulations = 1;
  IntegrationMs = 10;
  // Each channel gets the default frequency, which through SetChannelFrequency also sets
  // IntegrationMs to 1000 / 100 = 10.
  for (int32_t c = 0; c < ChannelCount; ++c) SetChannelFrequency(c, DefaultFrequency);
  return true;
}

void TtesmerIns::ConfigureComm(TCommModule& target) { target.SetTimeout(100); }

bool TtesmerIns::SendDetect(std::unique_ptr<TCommModule>&) {
  // Detection sends nothing. It only sets a wait of 1000, after which CheckDetect accepts any open
  // port.
  SetDetectWait(1000);  // nothing is sent
  return true;
}

bool TtesmerIns::CheckDetect(std::unique_ptr<TCommModule>& target) {
  // IgnoreDetect passes detection even without an open port.
  return (target && target->IsOpen()) || IgnoreDetect;
}

// Restarts the word alignment at a detection attempt, since the stream has no way to realign
// itself.
void TtesmerIns::ResetDetect() { Rx.ResetPosition(); }

// ---- frames

void TtesmerIns::AllocateFrame() {
  // Rows of PixelsKept counts are made once, on the worker; a start only sets the countdown.
  if (Rx.Sensors() != SensorCount.load() || Rx.PixelsKept() != PixelsKept.load())
    Rx.Configure(SensorCount, PixelsKept);
  // In mode 8 the first frame is handed over; otherwise the first hand-over comes after
  // Accumulations frames. A countdown of 0 or less never hands over.
  Rx.FrameCountdown = AcqMode.load() == 8 ? 1 : Accumulations.load();
}

void TtesmerIns::ProcessByte(uint8_t b) { ProcessBlock(&b, 1); }

void TtesmerIns::ProcessBlock(const uint8_t* data, int32_t n) {
  // Pending start or stop requests are applied before the bytes, so they take effect at a block
  // boundary.
  if (RequestsPending.load(std::memory_order_relaxed)) ApplyRunRequests();
  // *this is the sink: OnMark, OnProbeWord and OnFrame are called from inside Feed.
  if (data && n > 0) Rx.Feed(data, static_cast<size_t>(n), *this);
}

void TtesmerIns::OnMark() { DbgWrite("mark", 0); }

void TtesmerIns::OnProbeWord(uint32_t word) {
  // CurSensor and CurPixel still read 1 and 0 here, since Word calls the sink before it advances.
  DbgWriteFmt("w[%d][%d]=%.08x", {Rx.CurSensor(), Rx.CurPixel(), word}, 0);
}

void TtesmerIns::ConvertSensor(int32_t s) {
  // Only buffer 0 is ever sent, so one buffer serves every count; a count below 1 converts into
  // it too, so a hand-over always carries the frame's counts.
  const int32_t sensors = Rx.Sensors();
  // With FlipMode the sensor order is reversed too: of 12 sensors, sensor 0 takes row 11, and
  // ConvertRow reverses the pixels.
  const int32_t* row = Rx.Row(FlipMode ? sensors - 1 - s : s);
  const int32_t n = Rx.PixelsKept();
  // A missing row, or a spectrum buffer shorter than the row, converts nothing.
  if (!row || static_cast<size_t>(n) > Spectrum.size()) return;
  ConvertRow(row, n, Spectrum.data(), FlipMode);
}

void TtesmerIns::OnFrame() {
  // Accumulations below 1 hand nothing over outside mode 8, from the frame it is written at.
  if (AcqMode.load() != 8 && Accumulations.load() < 1) return;
  TDoubleInfo info{};
  info.Size = sizeof(TDoubleInfo);
  info.Flags = DoubleInfoFlags;
  info.RunNo = 0;
  info.TimeMs = static_cast<uint32_t>(GetTickMs());
  // In continuous mode FrameIndex is reset on each frame, so every frame is sent with index 0.
  if (Continuous) FrameIndex = 0;
  TChannelTarget targets[VirtualChannelCount];
  // Virtual targets pick single pixels from their sensor's spectrum. Pixel 0 and pixels at or
  // beyond PixelsKept are not sent.
  const int32_t virtuals = VirtualTargets(targets);
  const int32_t values = Rx.PixelsKept();
  for (int32_t s = 0; s < Rx.Sensors(); ++s) {
    ConvertSensor(s);
    info.Sensor = s;
    info.Index = VideoMode > 0 ? FrameIndex : 0;
    // Spectrum is reused for every sensor, so each one is sent before the next ConvertSensor
    // overwrites it.
    SendDoubleInfo(SpectrumChannel, Spectrum.data(), values, 0, &info);
    for (int32_t v = 0; v < virtuals; ++v) {
      const TChannelTarget& t = targets[v];
      if (t.Sensor == s && t.Pixel > 0 && t.Pixel < values)
        SendDoubleInfo(v, &Spectrum[static_cast<size_t>(t.Pixel)], 1, 0, nullptr);
    }
  }
  ++FrameIndex;
}

// ---- runs

void TtesmerIns::RequestRun(bool start, int32_t countdown) {
  std::lock_guard<std::mutex> g(RequestLock);
  // Only the latest request is kept: a stop made before the worker applies an earlier start
  // replaces it.
  Request = {start, countdown};
  RequestsPending = true;
}

int32_t TtesmerIns::RunRequestsWaiting() {
  std::lock_guard<std::mutex> g(RequestLock);
  return RequestsPending.load() ? 1 : 0;
}

bool TtesmerIns::StartRun() {
  // Uses the same countdown rule as AllocateFrame.
  RequestRun(true, AcqMode.load() == 8 ? 1 : Accumulations.load());
  // Running is set at once, although the assembler gets the countdown only on the worker.
  Running = true;
  return true;
}

bool TtesmerIns::StopRun() {
  Running = false;
  Continuous = false;
  RequestRun(false, 0);
  if (Comm) DbgWrite("Stopping detector", 2);
  return true;  // nothing is sent to the device
}

bool TtesmerIns::AbortRun() {
  if (Comm) {
    // The abort byte goes out under the port's write lock, before StopRun clears the run flags.
    auto hold = Comm->LockWrite();
    if (Comm->IsOpen()) Comm->Write(&AbortByte, 1);
  }
  return StopRun();
}

void TtesmerIns::ApplyRunRequests() {
  // The unlocked check keeps the no-request case off the mutex. It is repeated under the lock
  // because another call may have taken the request in between.
  if (!RequestsPending.load()) return;
  TRunRequest r;
  {
    std::lock_guard<std::mutex> g(RequestLock);
    if (!RequestsPending.load()) return;
    r = Request;
    RequestsPending = false;
  }
  FrameIndex = 0;
  // A stop sets the countdown to 0, so the next complete frame takes it to -1. From then on it
  // only counts down and never hands over.
  Rx.FrameCountdown = r.Start ? r.Countdown : 0;
}

// ---- worker step and states

void TtesmerIns::Poll() {
  if (Terminated) return;
  const uint64_t now = GetTickMs();
  // The elapsed time is measured only in stStart. The tick difference is taken unsigned and then
  // converted.
  RunElapsedMs = GetState() == stStart ? static_cast<int64_t>(now - RunStart.load()) : 0;
  // exchange reads and clears the flag in one step, so a stop flagged by SetState runs once.
  if (StopRequest.exchange(false)) StopRun();
  if (TakeDueApply()) ApplySettings();
  // While StatusWord is 0, a values-changed notification goes out at most once every 3000 ms.
  if (StatusWord.load() == 0 && now > NextBeat.load()) {
    CallNotify(ncValuesChanged);
    NextBeat = now + 3000;
  }
  TcommInstrument::Poll();
  // Requests made during the base Poll are applied before this step ends.
  ApplyRunRequests();
}

bool TtesmerIns::SetState(int32_t newState) {
  // Entering stPostrun only flags the stop; StopRun then runs in the next Poll.
  if (newState == stPostrun && newState != GetState()) {
    DbgWrite(std::string(ClassName()) + Format(".SetState(%d)", {newState}), 0);
    StopRequest = true;
  }
  return TcommInstrument::SetState(newState);
}

void TtesmerIns::ChangeState(int32_t newState) {
  const int32_t current = GetState();
  if (HasPendingState())
    DbgWrite(std::string(ClassName()) + Format(".ChangeState(%d->%d)", {current, newState}), 0);
  if (newState != current && newState >= 0) {
    switch (newState) {
      case stNormal:
        RunFlag = false;
        break;
      case stPrerun:
        ApplySettings();
        break;
      case stStart:
        // Settings still pending are applied before the run request, so the run uses them.
        if (ApplyPending) ApplySettings();
        StartRun();
        // Poll measures RunElapsedMs from this tick.
        RunStart = GetTickMs();
        break;
      case stPostrun:
        DbgWrite("PostRun set", 0);
        RunFlag = false;
        StopRun();
        break;
      default:
        break;
    }
  }
  TcommInstrument::ChangeState(newState);
}

void TtesmerIns::OnThreadStop() {
  // The stop is requested and applied at once, since no later Poll will apply it.
  StopRun();
  ApplyRunRequests();
  TcommInstrument::OnThreadStop();
  bool save;
  {
    std::lock_guard<std::mutex> g(DataLock);
    // Saves only when a ramp changed the holder and some A record is non-zero.
    save = DispModified && !DispHolder.IsEmpty();
  }
  if (save) SaveDispersion();
}

// ---- channels, integration time, status

bool TtesmerIns::GetChannelInfo(int32_t, TChannelInfo* info) {
  if (!info) return false;
  info->Name = nullptr;
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  return true;
}

float TtesmerIns::SetChannelFrequency(int32_t channel, float f) {
  if (!(f > 0)) f = DefaultFrequency;  // also a NaN
  if (f > kMaxFrequency) f = kMaxFrequency;
  const float stored = TcommInstrument::SetChannelFrequency(channel, f);
  // The integration time follows the clamped frequency: 200 Hz gives 5 ms and 100 Hz gives 10.
  // When Rounded32 gives no value, 10 is used.
  IntegrationMs = Rounded32(1000.0L / f).value_or(10);
  return stored;
}

void TtesmerIns::SetIntegrationMs(int32_t ms) {
  // A time of 0 or less falls back to 10 ms. Every client channel is then set to 1000 / ms, for
  // example 50 Hz for 20 ms, through the base method so that IntegrationMs is not recomputed.
  if (ms <= 0) ms = 10;
  IntegrationMs = ms;
  const int32_t n = ClientCount();
  for (int32_t c = 0; c < n; ++c)
    TcommInstrument::SetChannelFrequency(c, 1000.0f / static_cast<float>(ms));
}

float TtesmerIns::Progress() {
  if (!Running) return -1.0f;
  const int64_t n = AcqMode.load() == 8 ? 1 : Accumulations.load();
  // The total is pixels x accumulations x 4, in 64 bits, and progress is CurPixelShown against it.
  // With 3693 pixels, 1 accumulation and CurPixel 1847 this gives 1847 / 14772, about 12.5 %.
  const int64_t whole = static_cast<int64_t>(PixelsKept.load()) * n * 4;
  if (whole == 0) return 100.0f;
  return static_cast<float>(static_cast<double>(Rx.CurPixelShown.load()) /
                            static_cast<double>(whole) * 100.0);
}

std::string TtesmerIns::StatusText() {
  // The progress text appears only while StatusWord is positive.
  if (StatusWord.load() > 0) return Format("Data %.1f%%", {Progress()});
  return "OK";
}

std::string TtesmerIns::NameText() { return Driver ? Driver->DriverName() : std::string(); }

// ---- ramps beyond the virtual channels: the integration time and the dispersion records

bool TtesmerIns::SetRampHook(const TZoneKey& k, int32_t index, int32_t size, const void* data) {
  if (!IsDispersionGroup(k)) return false;
  // With data and an index of 0 or more, one record of the addressed table is set, both tables
  // growing to hold it. A buffer smaller than 24 bytes is refused.
  if (data && index >= 0) {
    if (size < static_cast<int32_t>(sizeof(TDispCoeff))) return false;
    TDispCoeff r;
    std::memcpy(&r, data, sizeof r);
    bool ok;
    {
      std::lock_guard<std::mutex> g(DataLock);
      ok = k.ParamGroup == pgDispersionA ? DispHolder.SetA(index, r) : DispHolder.SetB(index, r);
    }
    // DispModified marks the holder for saving when the thread stops.
    if (ok) DispModified = true;
    return ok;
  }
  // No data or a negative index: the record count, |Index| in 64 bits.
  const int64_t n = index < 0 ? -static_cast<int64_t>(index) : index;
  std::lock_guard<std::mutex> g(DataLock);
  // For example, index -5 resizes both tables to 5 records, and SetCount refuses more than 170.
  return DispHolder.SetCount(n);
}

bool TtesmerIns::GetRampHook(const TZoneKey& k, int32_t index, int32_t* size, void* data) {
  if (!data || !size) return false;
  if (k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
      k.ParamItem == 2) {
    // Settings item 2 returns the integration time in seconds as one 8-byte double: 10 ms gives
    // 0.01.
    if (*size < 8 || index != 0) return false;
    const double seconds = IntegrationMs.load() / 1000.0;
    std::memcpy(data, &seconds, sizeof seconds);
    *size = 8;
    return true;
  }
  // A dispersion read copies one 24-byte record. An index at or past Count fails, while a negative
  // index gets a zero record from GetA or GetB.
  if (!IsDispersionGroup(k) || *size < static_cast<int32_t>(sizeof(TDispCoeff))) return false;
  TDispCoeff r;
  {
    std::lock_guard<std::mutex> g(DataLock);
    if (index >= DispHolder.Count()) return false;
    r = k.ParamGroup == pgDispersionA ? DispHolder.GetA(index) : DispHolder.GetB(index);
  }
  std::memcpy(data, &r, sizeof r);
  return true;  // Size stays as it is
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TDorvelDriver>("TDorvelDriver");
  InstrumentClass = InstrumentClassOf<TtesmerIns>("TtesmerIns");
}

}  // namespace vt::tesmermain
