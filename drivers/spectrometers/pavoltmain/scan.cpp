// Runs of the scanning spectrometer controller: starting a scan or a kinetic series, the host's
// run control through state requests, DATA lines to the six channels, the STOP report, the
// wavelength/wavenumber conversion, the progress and the status text.
#include <algorithm>
#include <climits>
#include <cmath>

#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "framework/proc.h"
#include "framework/ticks.h"

namespace vt::pavoltmain {

namespace {

struct TChannelRow {
  int32_t Kind;
  float Min, Max;
};
const TChannelRow kChannels[ChannelCount] = {
    {2, 0.0f, 2.0f},    {2, 0.0f, 2.0f},    {100, -2.0f, 2.0f},
    {100, -2.0f, 2.0f}, {100, -2.0f, 2.0f}, {100, -2.0f, 2.0f},
};

}  // namespace

// ---- display conversion

double TScanInst::ToDisplay(double x) const {
  if (DeviceType.load() != 1) return x;
  return x == 0.0 ? static_cast<double>(NoValue) : 10000000.0 / x;
}

double TScanInst::FromDisplay(double x) const {
  return DeviceType.load() == 1 ? 10000000.0 / x : x;
}

bool TScanInst::HostWavelength(long double v, double& x) const {
  // A wavenumber of 0 names no wavelength, and non-finite host values name nothing at all.
  if (!std::isfinite(v)) return false;
  if (DeviceType.load() == 1 && v == 0) return false;
  x = FromDisplay(static_cast<double>(v));
  return std::isfinite(x);
}

// ---- starting and stopping runs

bool TScanInst::StartScan() {
  double start, end, step;
  const char* failure = nullptr;
  {
    std::lock_guard<std::mutex> g(DataLock);
    if (KinMode) {
      // A kinetic series keeps its own range; the host's scan range stays as it was.
      start = 0.0;
      end = KineticEnd;
      step = 1.0;
    } else {
      start = ScanStart;
      end = ScanEnd;
      step = ScanStep;
      if (start == 0.0 || end == 0.0 || step == 0.0) failure = "Empty scanning range";
    }
    if (!failure) {
      // A point count beyond 32 bits cannot be counted: such a range fails like an empty one.
      const double points = std::fabs((start - end) / step);
      if (!(points <= static_cast<double>(INT32_MAX))) failure = "Too many scanning points";
    }
    if (failure) {
      LastErrorText = failure;
    } else {
      RunStart = start;
      RunStep = step;
    }
  }
  if (failure) {
    // The caller's state change goes ahead; the host learns of the failure from -666.
    DbgWrite(Format("Run not started: %s", {failure}), 1);
    CallNotify(ncError);
    return false;
  }
  PointIndex = 0;
  PointCount = static_cast<int32_t>(RoundHalfEven(std::fabs((start - end) / step)));
  RunKinetic = Kinetic.load();
  ShortDataLogged = false;
  const bool flag = ScanFlag;
  if (SdCount > 0) QueueCommand(cmd::SdConstant(SdConstant), -1);
  if (Kinetic)
    QueueCommand(cmd::Kinetic(PointTimeMs, flag), -1);
  else
    QueueCommand(cmd::Scan(ScanMono, start, end, std::fabs(step), PointTimeMs, flag), -1);
  ScanActive = true;
  return true;
}

bool TScanInst::SetState(int32_t newState) {
  if (newState != GetState() && newState == stPostrun && ScanActive) StopScan();
  return TcommInstrument::SetState(newState);
}

void TScanInst::ChangeState(int32_t newState) {
  if (HasPendingState() && newState != GetState() && newState >= 0) {
    switch (newState) {
      case stNormal:
        RunFlag = false;
        break;
      case stPrerun:
        if (KinMode) StartScan();
        break;
      case stStart:
        StartScan();
        break;
      case stPostrun:
        RunFlag = false;
        if (ScanActive) StopScan();
        break;
      case stPause:
        SendCommand(std::string(cmd::Pause));
        return;  // the state stays as it was, and nobody is notified
      case stContinue:
        SendCommand(std::string(cmd::Continue));
        return;
      default:
        break;
    }
  }
  TcommInstrument::ChangeState(newState);
}

// ---- DATA lines and the STOP report

void TScanInst::ParseData() {
  if (DebugLevel.load() >= 5)
    DbgWrite(Format("step=%d ", {PointIndex.load()}) + Reply.Line, 5);
  const int32_t count = SplitFields(Reply.Args, Fields);
  int32_t index = PointIndex + 1;
  if (Kinetic && index > PointCount) index = 0;
  PointIndex = index;

  TScanMono& mono = ScanMonoRecord();
  double pos;
  if (count > 0 && StrictFloat(Fields[0], pos)) {
    mono.Position = pos;
    const uint64_t now = GetTickMs();
    if (now > NextPositionNotify.load()) {
      CallNotify(ncPositionChanged);
      NextPositionNotify = now + 2000;
    }
  }

  int32_t raw[ChannelCount] = {};
  const int32_t rawCount = count > 1 ? std::min(count - 1, ChannelCount) : 0;
  for (int32_t i = 0; i < rawCount; ++i) raw[i] = IntOrZero(Fields[i + 1]);

  // Two values per kind present, in the order counters, ADC inputs, synchronous detectors; the
  // channel numbers stay fixed. Values the line does not carry are delivered as 0.
  const uint8_t mask = ChannelMask;
  int32_t k = 0;
  for (int32_t pair = 0; pair < ChannelCount; pair += 2) {
    if ((mask & (3u << pair)) == 0) continue;
    Values[pair] = raw[k];
    Values[pair + 1] = raw[k + 1];
    k += 2;
  }
  if (k > rawCount && !ShortDataLogged.exchange(true))
    DbgWrite(Format("DATA line with %d of %d values, the missing ones are sent as 0: %s",
                    {rawCount, k, Reply.Line}),
             1);

  double abscissa;
  if (Kinetic) {
    double start, step;
    {
      std::lock_guard<std::mutex> g(DataLock);
      start = RunStart;
      step = RunStep;
    }
    abscissa = ToDisplay(PointIndex * step + start);
  } else {
    abscissa = ToDisplay(mono.Position);
  }
  const uint32_t flags = KinMode ? 0u : DataFlags;
  for (int32_t ch = 0; ch < ChannelCount; ++ch) {
    if ((mask & (1u << ch)) == 0) continue;
    const double record[2] = {static_cast<double>(Values[ch]), abscissa};
    try {
      SendDouble(ch, record, 1, flags);
    } catch (...) {
      // one channel's failure does not stop the others
    }
  }
}

void TScanInst::ParseStop() {
  DbgWrite("STOP received", 0);
  ScanActive = false;
  ModulatorOn = false;
  {
    std::lock_guard<std::mutex> g(DataLock);
    if (LastCommand.find("SCAN") != std::string::npos) {
      // The scan that the last command started is over: wait for the device's next line
      // (released after StopHoldMs when none comes).
      LastCommand.clear();
      Busy = true;
      StopHoldSince = std::max<uint64_t>(GetTickMs(), 1);  // 0 means no hold
    }
  }
  const int32_t count = SplitFields(Reply.Args, Fields);
  if (count == 0) return;
  const int32_t n = IntOrZero(Fields[0]);
  const bool valid = ValidMonoReply(n);
  double pos;
  if (valid && count >= 3 && StrictFloat(Fields[2], pos)) {
    Mono[n].Position = pos;
    CallNotify(ncPositionChanged);
  }
  CallNotify(ncStateChanged);
  SetStateInternal(stPostrun);
  if (ReturnToStart && valid) ReturnToStartMove(n);
}

void TScanInst::ReturnToStartMove(int32_t n) {
  // The target is a wavelength already (no display conversion). A kinetic series has no start
  // to return to, and a target outside the monochromator's limits is not sent.
  if (RunKinetic || Kinetic) return;
  double target;
  {
    std::lock_guard<std::mutex> g(DataLock);
    target = ScanStart;
  }
  const TScanMono& m = Mono[n];
  if (!std::isfinite(target) || target < m.MinWavelength || target > m.MaxWavelength) {
    DbgWrite(Format("Return to start skipped: %g is outside %g..%g",
                    {target, m.MinWavelength.load(), m.MaxWavelength.load()}),
             2);
    return;
  }
  MoveTo(n, target);
}

// ---- channels

bool TScanInst::GetChannelInfo(int32_t channel, TChannelInfo* info) {
  if (!info || channel < 0 || channel >= ChannelCount) return false;
  info->Name = nullptr;
  info->Kind = kChannels[channel].Kind;
  info->Min = kChannels[channel].Min;
  info->Max = kChannels[channel].Max;
  return true;
}

float TScanInst::SetChannelFrequency(int32_t channel, float f) {
  float result = TcommInstrument::SetChannelFrequency(channel, f);
  if (f > 0) {
    const double ms = 1000.0 / f;
    if (ms <= static_cast<double>(INT32_MAX)) PointTimeMs = static_cast<int32_t>(RoundHalfEven(ms));
  }
  return result;
}

// ---- progress and status

float TScanInst::Progress() {
  const int32_t index = PointIndex;
  const int32_t count = PointCount;
  // A scan whose start equals its end has no points to measure progress against.
  if (!ScanActive || index <= 0 || count == 0) return -1.0f;
  return static_cast<float>(static_cast<double>(index) / count * 100.0);
}

std::string TScanInst::StatusText() {
  {
    std::lock_guard<std::mutex> g(DataLock);
    if (!LastErrorText.empty()) return "Error: " + LastErrorText;
  }
  if (ScanActive) return Kinetic ? std::string("SIM") : Format("Scan %.1f%%", {Progress()});
  return "OK";
}

}  // namespace vt::pavoltmain
