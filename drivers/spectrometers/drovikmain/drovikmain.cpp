#include "drivers/spectrometers/drovikmain/drovikmain.h"

#include <cmath>

#include "drivers/spectrometers/drovikmain/grating.h"
#include "framework/strutils.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::drovikmain {

namespace {

constexpr ResourceString sprops{u"Свойства"};
constexpr ResourceString sstop{u"Стоп"};
constexpr ResourceString sreset{u"Сброс"};
constexpr ResourceString sreper{u"Репер"};
constexpr const ResourceString* kCaptions[] = {&sprops, &sstop, &sreset, &sreper};

constexpr uint32_t kPositionNotifyMs = 1000;
constexpr int32_t kDetectReadMax = 512;

bool IsMono(int32_t zoneType, int32_t zoneIndex) {
  return zoneType == ztMonochromator && zoneIndex == 0;
}

}  // namespace

TDrovik::TDrovik() { WatchQueue(CmdQueue); }

std::string TDrovik::GetIdentity() {
  std::lock_guard<std::mutex> g(DataLock);
  return Identity;
}

// ---- opening and detection

bool TDrovik::OpenDevice() {
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = Driver ? Driver->DriverName() : std::string();
  }
  MinWavelength = 100.0;
  MaxWavelength = 10000.0;
  StepScale = 500.0;
  return TCommMC::OpenDevice();
}

void TDrovik::ConfigureComm(TCommModule& target) {
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, 115200);  // rate
    serial->SetParam(1, 0);       // no parity
    serial->SetParam(3, 0);       // one stop bit
  }
  target.SetTimeout(100);
}

void TDrovik::ResetDetect() {
  Rx.Reset();
  Busy = false;
  std::lock_guard<std::mutex> g(DataLock);
  Identity = Driver ? Driver->DriverName() : std::string();
}

bool TDrovik::SendDetect(std::unique_ptr<TCommModule>& target) {
  target->Purge();
  SetDetectWait(dynamic_cast<TComm*>(target.get()) ? 1000 : 2000);
  auto lock = target->LockWrite();
  target->WriteStr(std::string(cmdIdentity) + "\r\n");
  return true;
}

bool TDrovik::CheckDetect(std::unique_ptr<TCommModule>& target) {
  uint8_t buf[kDetectReadMax];
  int32_t r = target->Read(buf, kDetectReadMax);
  for (int32_t i = 0; i < r && !Terminated; ++i) ProcessByte(buf[i]);
  // The device word with its blank: the driver name alone ("Drovik-847") never passes.
  return GetIdentity().find("Drovik ") != std::string::npos || IgnoreDetect;
}

// ---- worker: sending and receiving

void TDrovik::OnThreadStart() {
  CmdQueue.Add(cmdRead);
  CmdQueue.Add(cmdStatus);
}

void TDrovik::Poll() {
  // Host state requests are queued but never applied: nothing in this device reacts to them.
  if (ResetPending.exchange(false)) {
    Comm->Purge();
    Rx.Reset();
    {
      auto lock = Comm->LockWrite();
      Comm->Write(&cmdEsc, 1);
    }
    Busy = false;
  }
  if (Busy) return;
  std::string cmd = CmdQueue.Pop();
  if (cmd.empty()) return;
  if (SendCommand(cmd)) Busy = true;
}

bool TDrovik::SendCommand(const std::string& text) {
  DbgWrite("Sending command: " + text, 5);
  Comm->LastError();  // the pending error is asked for and not used
  const std::string line = text + "\r\n";
  int32_t written;
  {
    auto lock = Comm->LockWrite();
    written = Comm->WriteStr(line);
  }
  if (written == static_cast<int32_t>(line.size())) return true;
  DbgWriteFmt("Command not sent: %s (%d of %d bytes written)",
              {text, written, static_cast<int>(line.size())}, 1);
  return false;
}

void TDrovik::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TLineAssembler::lrLine:
      if (!Terminated && !Rx.Line().empty()) HandleLine(std::string(Rx.Line()));
      break;
    case TLineAssembler::lrOverflow:
      DbgWrite("Response overflow", 1);
      break;
    default:
      break;
  }
}

void TDrovik::HandleLine(const std::string& line) {
  if (DebugLevel.load() >= 5) DbgWrite("Got response: " + Utf8Repair(line), 5);
  Busy = false;  // every line releases the next command
  TReply reply;
  if (!SplitReply(line, reply)) {
    DbgWriteFmt("bad response: %s", {Utf8Repair(line)}, 1);
    return;
  }
  Apply(line, InterpretReply(reply));
}

void TDrovik::Apply(const std::string& line, const TReplyAction& a) {
  if (a.Abort) {
    {
      std::lock_guard<std::mutex> g(DataLock);
      LastErrorText = line;
    }
    DbgWrite("Operation failed!", 0);
    CallNotify(ncError);
  }
  if (a.SetIdentity) {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = a.Identity;
  }
  if (a.SetRegIndex) RegIndex = a.RegIndex;
  if (a.SetWavelength) SetWavelength(0, a.Wavelength);
  if (a.SetStatus) {
    StepScale = a.StepScale;
    std::atomic<int32_t>* fields[4] = {&Param2013, &Param2014, &Param2015, &AuxParam};
    for (int32_t i = 0; i < a.StatusCount; ++i) *fields[i] = a.Status[i];
  }
  if (a.QueueRead) CmdQueue.Add(cmdRead);
  if (a.PositionNotify) PositionNotify();
  if (a.ValuesNotify) CallNotify(ncValuesChanged);
  if (a.ClearError) {
    std::lock_guard<std::mutex> g(DataLock);
    LastErrorText.clear();
  }
}

void TDrovik::PositionNotify() {
  // At most one position notification per second for the wavelength-register replies.
  uint64_t now = GetTickMs();
  if (now > NextPositionNotify.load()) {
    NextPositionNotify = now + kPositionNotifyMs;
    CallNotify(ncPositionChanged);
  }
}

void TDrovik::LogDispersion(double x) {
  TDispersionReport r = DispersionReport(x);
  WriteMsg(r.Console, 0, MsgKindMessage);
  for (const auto& l : r.Lines) DbgWrite(l, 0);
}

// ---- the operations of the zone map

long double TDrovik::GetWavelength(int32_t kind) {
  switch (kind) {
    case 0: return CurrentWavelength.load();
    case 1: return TargetWavelength.load();
    default: return -1.0L;
  }
}

void TDrovik::SetWavelength(int32_t kind, long double value) {
  const double x = static_cast<double>(value);
  if (kind == 1) {
    // An infinite target has no text the device could read.
    if (std::isinf(x)) throw EConvertError(Format("No wavelength to go to: %g", {value}));
    if (std::fabs(x - CurrentWavelength.load()) > 0.00001) {
      TargetWavelength = x;
      CmdQueue.Add(GoCommand(x));
    }
  } else if (kind == 0) {
    CurrentWavelength = x;
    LogDispersion(x);
  }
}

void TDrovik::Run(double value) {
  if (value == 0) return;
  if (!std::isfinite(value)) throw EConvertError(Format("No amount to run: %g", {value}));
  CmdQueue.Add(RunCommand(value));
}

void TDrovik::Calibrate() { CmdQueue.Add(cmdCalibrate); }

void TDrovik::Stop() {
  Busy = false;
  CmdQueue.AddFirst(cmdStop);  // ahead of queued moves
}

void TDrovik::Reset() {
  // The worker purges the port, forgets the partial reply and sends ESC under the write lock.
  CmdQueue.Clear();
  Busy = false;
  ResetPending = true;
  WakeReader();
}

// This device has no configuration or register command: a configuration send is only logged,
// a register write only keeps the index.
void TDrovik::SendConfiguration() { DbgWrite("Sending device configuration", 0); }

void TDrovik::WriteRegister(int32_t index, double) { RegIndex = index; }

bool TDrovik::Update(uint8_t) { return true; }

// ---- zones

std::string TDrovik::StatusText() {
  if (DetectState.load() == dsFound && Busy.load()) return "BUSY";
  return GetDetectStatus();
}

bool TDrovik::GetChannelInfo(int32_t, TChannelInfo* info) {
  if (!info) return false;
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  return true;
}

bool TDrovik::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, std::string& text) {
  if (zoneType == ztStatus && zoneIndex == 0) {
    text = StatusText();
    return true;
  }
  if (!IsMono(zoneType, zoneIndex)) return false;
  switch (paramGroup) {
    case -1: {
      std::lock_guard<std::mutex> g(DataLock);
      text = Identity;
      return true;
    }
    case pgLastError: {
      std::lock_guard<std::mutex> g(DataLock);
      text = LastErrorText;
      return true;
    }
    case pgActions:
      if (paramItem < 0 || paramItem > 3) return false;
      text = ResStringUtf8(kCaptions[paramItem]);
      return true;
    default:
      return false;
  }
}

bool TDrovik::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                 int32_t paramItem, int32_t valueKind) {
  if (IsMono(zoneType, zoneIndex)) return true;
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TDrovik::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  if (valueKind == vkCurrent) return false;
  return CheckReadZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
}

bool TDrovik::SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {
  return false;
}

bool TDrovik::GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t index, int32_t* size, void* buffer) {
  if (!IsMono(zoneType, zoneIndex) || paramGroup != pgDispersionA || paramItem != 0 || index != 0)
    return false;
  return grating::AnswerDispersionQuery(size, buffer, DispersionOrNoValue);
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TdrovikDrv>("TdrovikDrv");
  InstrumentClass = InstrumentClassOf<TDrovik>("TDrovik");
}

}  // namespace vt::drovikmain
