#include "legacy/helmarostrin/helmarostrin.h"

#include <cmath>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::legacy::helmarostrin {

namespace {
// The whole nanometre a drive position counts as: rounded half up, so that every position is at
// exactly one whole nanometre (450.5 is at 451, not also at 450).
double WholeNanometre(double position) {
  const double below = std::floor(position);
  return position - below >= 0.5 ? below + 1 : below;
}
}  // namespace

THelmarOstrin::THelmarOstrin() = default;
THelmarOstrin::~THelmarOstrin() = default;

// ---- opening and closing

bool THelmarOstrin::OpenDevice() {
  LoadDeviceSettings();
  DefaultFrequency = FastMode ? 3.3333333f : 0.8333333f;
  SetClientCount(ChannelCount);
  MinWavelength = 325.0;
  MaxWavelength = 900.0;
  CurrentWavelength = 325.0;
  ScanStart = 325.0;
  ScanEnd = 900.0;
  ScanStep = 1.0;
  {
    std::lock_guard<std::mutex> g(CmdLock);
    CmdList = std::make_unique<TCmdList>();
  }
  if (!TCOMMInstrument::OpenDevice()) return false;
  // The fast start byte is chosen by FastMode, which is cleared once the device is open: C3 is
  // what goes out, and FastMode only chose the channels' default frequency.
  FastMode = false;
  Queue(ReadWavelength);
  return true;
}

void THelmarOstrin::CloseDevice() {
  TCOMMInstrument::CloseDevice();
  {
    std::lock_guard<std::mutex> g(CmdLock);
    CmdList.reset();
  }
  SaveDeviceData();
}

void THelmarOstrin::ConfigureComm(TCommModule& target) {
  // 2400 baud, 8 data bits, no parity, two stop bits; other transports get no set-up.
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->BaudRate = 2400;
    serial->ByteSize = 8;
    serial->Parity = 0;
    serial->StopBits = 2;
  }
}

// ---- detection

bool THelmarOstrin::SendDetect(std::unique_ptr<TCommModule>& target) {
  const uint8_t att = Attention;
  const bool attention = target->Write(&att, 1) == 1;
  SleepMs(200);
  SetDetectWait(1000);
  Parser.TermSeen = false;
  const bool read = target->Write(ReadWavelength.data(), 2) == 2;
  return attention && read;
}

bool THelmarOstrin::CheckDetect(std::unique_ptr<TCommModule>& target) {
  uint8_t buf[501];
  int32_t r = target->Read(buf, sizeof buf);
  if (r < 0 || r > static_cast<int32_t>(sizeof buf)) r = 0;
  for (int32_t i = 0; i < r; ++i) ProcessByte(buf[i]);
  // Any terminator-class byte (the attention answer counts) finds the device unless a
  // wavelength of 0 arrived.
  return IgnoreDetect || (Parser.TermSeen && CurrentWavelength.load() != 0);
}

void THelmarOstrin::ResetDetect() {
  Parser.Reset();
  CurrentWavelength = 325.0;
}

// ---- commands

bool THelmarOstrin::Queue(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(CmdLock);
  if (!CmdList) return false;
  return CmdList->Add(bytes.data(), static_cast<int32_t>(bytes.size())) != nullptr;
}

int32_t THelmarOstrin::QueuedCount() {
  std::lock_guard<std::mutex> g(CmdLock);
  return CmdList ? CmdList->Count() : 0;
}

bool THelmarOstrin::SendCommand(const uint8_t* data, int32_t count) {
  if (DebugLevel.load() >= 4)
    DbgLog("Sending command: " + HexBytes(data, static_cast<size_t>(count)));
  if (!Comm) return false;
  if (!dynamic_cast<TComm*>(Comm.get())) return Comm->Write(data, count) == count;
  // The keypad takes one byte per 50 ms; no other write may come between the bytes.
  auto lock = Comm->LockWrite();
  for (int32_t i = 0; i < count; ++i) {
    if (Comm->Write(data + i, 1) != 1) return false;
    if (Pause(BytePauseMs)) return false;  // closing: the rest of the command is abandoned
  }
  return true;
}

void THelmarOstrin::Poll() {
  TCmdList* list;
  {
    std::lock_guard<std::mutex> g(CmdLock);
    list = CmdList.get();  // freed only after the worker stopped
  }
  if (list && list->Count() > 0 &&
      (Parser.TermSeen || GetTickMs() - LastSend.load() > FallbackMs)) {
    const uint8_t att = Attention;
    Comm->Write(&att, 1);
    if (Pause(BytePauseMs)) return;
    uint8_t answer = 0;
    if (Comm->Read(&answer, 1) == 1 && IsTerminator(answer)) {
      Parser.TermSeen = false;
      LastSend = GetTickMs();
      if (auto* cmd = static_cast<TCommand*>(list->First())) SendCommand(cmd->Data, cmd->Len);
      list->Delete(0);  // whatever the send's success
    }
  }
  ApplyHostState();
  if (Scanning) AdvanceScan();
}

void THelmarOstrin::ApplyHostState() {
  int32_t s;
  if (!TakeRequestedState(s)) return;
  if (s == stStart) {
    if (!StartScan()) DbgLog("START without a scan");
    SetStateInternal(stStart);
  } else if (s == stPostrun) {
    StopScan();
    SetStateInternal(stNormal);
  }
  // Any other request is dropped.
}

// ---- replies

void THelmarOstrin::ProcessByte(uint8_t b) {
  if (Parser.Feed(b) != TFeed::Complete) return;
  const TReply& r = Parser.Reply();
  switch (r.Kind) {
    case TReplyKind::Wavelength:
      RxLine = r.Text;
      CurrentWavelength = r.Wavelength;
      CallNotify(ncPositionChanged);
      if (DebugLevel.load() > 0) DbgLog("WL: " + r.Fields[0]);
      break;
    case TReplyKind::Measurement:
      RxLine = r.Text;
      ProcessMeasurement(r);
      break;
    case TReplyKind::Dropped:
      DbgLog(r.LogLine);
      if (r.WasMeasurement) SkipPoint();
      break;
    case TReplyKind::Special:
    case TReplyKind::Other:
      DbgLog(r.LogLine);
      break;
  }
}

void THelmarOstrin::SkipPoint() {
  std::lock_guard<std::mutex> g(ScanLock);
  // A wavelength scan goes on with the next point; hold and list modes measure again.
  if (Mode == 0 && !HoldWavelength) ++PointIndex;
}

void THelmarOstrin::ProcessMeasurement(const TReply& r) {
  for (int k = 0; k < 4; ++k) Raw[k] = r.Raw[k];
  const double ratio = static_cast<double>(r.Meas) / static_cast<double>(r.Ref);
  const double w = CurrentWavelength.load();
  // One baseline slot per nanometre, whatever the scan step: the one the drive stands at.
  const double slot = WholeNanometre(w) - WholeNanometre(MinWavelength.load());
  if (!(slot >= 0 && slot < BaselinePoints)) {
    CallNotify(ncError);
    SkipPoint();
    return;
  }
  const int32_t index = static_cast<int32_t>(slot);
  if (IsChannelOpen(5)) {
    BaselineCaptured = true;
    Baseline_[index] = ratio;
  }
  const double base = Baseline_[index];
  const double t = base != 0 ? ratio / base : ratio;
  const double transmittance = 100.0 * t;
  const double density = t > 0 ? -std::log10(t) : -1.0;

  int32_t listCount, point;
  {
    std::lock_guard<std::mutex> g(ScanLock);
    listCount = WaveListCount;
    point = PointIndex;
    ++PointIndex;
  }
  auto send = [&](int32_t channel, double value, uint32_t flags) {
    const double rec[2] = {value, w};
    SendDouble(channel, rec, 1, flags);
  };
  if (listCount == 0) {
    send(0, transmittance, 0);
    send(1, density, 0);
    send(6, density, 0x80000000u);
    send(2, static_cast<double>(r.Ref), 0);
    send(3, static_cast<double>(r.Meas), 0);
    send(4, static_cast<double>(r.Raw[2]), 0);
    send(5, base, 0);
  } else {
    send(0, density, point == 0 ? 2u : 0u);
  }
  if (DebugLevel.load() >= 5)
    DbgLog(Format("v1=%s v2=%s v3=%s v4=%s", {r.Fields[0], r.Fields[1], r.Fields[2], r.Fields[3]}));
}

// ---- wavelength drive

long double THelmarOstrin::GetWavelength(int32_t kind) {
  switch (kind) {
    case 0: return CurrentWavelength.load();
    case 1: return TargetWavelength.load();
    default: return -1.0L;
  }
}

bool THelmarOstrin::GoTo(long double w) {
  std::vector<uint8_t> cmd;
  if (!GoToCommand(w, cmd)) return false;
  TargetWavelength = static_cast<double>(w);
  Queue(cmd);
  Queue(ReadWavelength);
  return true;
}

void THelmarOstrin::SetWavelength(int32_t kind, long double value) {
  if (kind == 0) {
    CurrentWavelength = static_cast<double>(value);
  } else if (kind == 1) {
    if (std::fabs(value - CurrentWavelength.load()) > 0.00001L) GoTo(value);
  }
}

void THelmarOstrin::StepBy(double amount) {
  const double a = std::fabs(amount);
  if (a > 1) {
    SetWavelength(1, CurrentWavelength.load() + amount);
  } else if (a == 1) {
    Queue(amount > 0 ? StepUp : StepDown);
    Queue(ReadWavelength);
  }
}

void THelmarOstrin::GoReference() { Queue(Reference); }

void THelmarOstrin::Reset() { DbgLog("Implement device reset here"); }

// ---- scans

int32_t THelmarOstrin::GetPointIndex() {
  std::lock_guard<std::mutex> g(ScanLock);
  return PointIndex;
}

bool THelmarOstrin::AnyChannelOpen() {
  for (int32_t c = 0; c < ChannelCount; ++c)
    if (IsChannelOpen(c)) return true;
  return false;
}

bool THelmarOstrin::StartScan() {
  std::string refused;
  {
    std::lock_guard<std::mutex> g(ScanLock);
    if (Scanning) return false;
    if (WaveListCount > 0) {
      Mode = 1;
      ListStart = WaveList[0];  // the zone's ScanStart stays as the host wrote it
    } else {
      Mode = 0;
    }
    const double start = Mode == 1 ? ListStart : ScanStart.load();
    const double end = ScanEnd.load();
    const double step = ScanStep.load();
    if (start == 0 || end == 0 || step == 0) return false;
    if (Mode == 0 && ((step > 0 && end < start) || (step < 0 && end > start))) {
      refused = Format("Scan refused: step %g does not lead from %g to %g", {step, start, end});
    } else {
      const double count = std::rint(std::fabs((start - end) / step));
      if (!(count >= 1 && count <= 2147483647.0)) return false;
      PointIndex = 0;
      PointCount = static_cast<int32_t>(count);
      Queue({FastMode ? FastStartByte : StartByte});
      SetWavelength(1, start);
      // Visible to the worker only now, with the start's commands queued.
      Scanning = true;
      SetStateInternal(stStart);  // without a notification
      return true;
    }
  }
  DbgLog(refused);
  return false;
}

void THelmarOstrin::StopScanLocked() {
  Scanning = false;
  SetStateInternal(stPostrun);
}

void THelmarOstrin::StopScan() {
  {
    std::lock_guard<std::mutex> g(ScanLock);
    StopScanLocked();
  }
  CallNotify(ncStateChanged);
}

void THelmarOstrin::AdvanceScan() {
  if (!Parser.TermSeen) return;
  std::string line;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> g(ScanLock);
    // Under ScanLock, which a scan start holds while it queues its commands.
    if (!Scanning || QueuedCount() != 0) return;
    const bool hold = HoldWavelength;
    if (Mode == 1 || hold) PointIndex = 0;
    const double cur = CurrentWavelength.load();
    const double step = ScanStep.load();
    const double start = Mode == 1 ? ListStart : ScanStart.load();
    const double target = hold ? cur : start + PointIndex * step;
    ScanTarget = target;
    if (Mode == 0 && PointIndex > PointCount) {
      StopScanLocked();
      stopped = true;
    } else if (hold) {
      // The point is measured where the drive stands: holding never moves it.
      if (AnyChannelOpen()) Queue({Measure});
    } else {
      // The drive moves in whole nanometres: a fractional target is reached at its rounding (the
      // go-to's, halves to even), and the drive is there when it stands at that whole nanometre
      // (its position rounded half up). Each position is at one whole nanometre only, so a drive
      // at 450.5 gives one record, at 451; a step of 1 changes it by one and never swings.
      const double whole = std::rint(target);
      const double at = WholeNanometre(cur);
      if (whole != at) {
        if (std::fabs(step) > 1) {
          if (!GoTo(target)) {
            StopScanLocked();
            stopped = true;
            line = Format("Scan stopped: no go-to for %g", {target});
          }
        } else {
          StepBy(whole > at ? 1.0 : -1.0);  // towards the target, whatever the step's sign
        }
        if (!stopped && DebugLevel.load() > 0)
          line = Format("NewWL=%.3f CurrWL=%.3f", {target, cur});
      } else if (AnyChannelOpen()) {
        Queue({Measure});
      }
    }
  }
  if (!line.empty()) DbgLog(line);
  if (stopped) CallNotify(ncStateChanged);
}

void RegisterUnit() {
  DriverClass = DriverClassOf<THelmarDriver>("THelmarDriver");
  InstrumentClass = InstrumentClassOf<THelmarOstrin>("THelmarOstrin");
}

}  // namespace vt::legacy::helmarostrin
