// Life cycle, detection, the command queue, direct writes and the reply handlers of the scanning
// spectrometer controller.
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>

#include "comm/pacedline.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "framework/proc.h"
#include "framework/ticks.h"

namespace vt::pavoltmain {

namespace {
constexpr const char* kDriverName = "SCNR";
constexpr const char* kIdentityMark = "Scann";
}  // namespace

void RegisterUnit() {
  DriverClass = DriverClassOf<TScanDriver>("TScanDriver");
  InstrumentClass = InstrumentClassOf<TScanInst>("TScanInst");
}

// ---- creation, opening, closing

TScanInst::TScanInst() {
  Identity = kDriverName;
  WatchQueue(CmdQueue);
}

TScanInst::~TScanInst() {
  try {
    StopThread();  // normally done by the driver already; the worker must not outlive the queue
  } catch (...) {
  }
}

void TScanInst::LoadSettings() {
  TcommInstrument::LoadSettings();
  DeviceType = ReadConfigInteger("DeviceType", 0);
  KinMode = ReadConfigBool("KinMode", false);
  if (KinMode) Kinetic = true;
}

void TScanInst::OpenDefaults() {
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = kDriverName;
  }
  DefaultFrequency = 10.0f;
  for (TScanMono& m : Mono) {
    m.MinWavelength = 100.0;
    m.MaxWavelength = 10000.0;
    m.StepScale = 500.0;
  }
}

void TScanInst::AfterOpen() {
  SetClientCount(ChannelCount);
  PointTimeMs = 10;
  SetChannelFrequency(0, DefaultFrequency);
  SetChannelFrequency(1, DefaultFrequency);
  std::lock_guard<std::mutex> g(DataLock);
  RampCount = 1;
  Ramp[0] = 200.0;
}

bool TScanInst::OpenDevice() {
  OpenDefaults();
  bool opened = TcommInstrument::OpenDevice();
  if (opened) AfterOpen();
  return opened;
}

void TScanInst::OnThreadStart() {
  QueueCommand(cmd::MonoRead(1), -1);
  QueueCommand(cmd::MonoState(1), -1);
  QueueCommand(cmd::MonoRead(0), -1);
  QueueCommand(cmd::MonoState(0), -1);
  QueueCommand(std::string(cmd::HvRead), -1);
  QueueCommand(std::string(cmd::LampRead), -1);
}

void TScanInst::OnThreadStop() {
  if (Kinetic) SendCommand(std::string(cmd::Stop));
  SleepMs(100);
  SendCommand(std::string(cmd::HvOff));
}

// ---- detection

void TScanInst::ConfigureComm(TCommModule& target) { ConfigureTextPort(target, 115200); }

bool TScanInst::SendDetect(std::unique_ptr<TCommModule>& target) {
  SendDetectLine(*target, std::string(cmd::Identify) + std::string(cmd::LineEnd));
  return true;
}

bool TScanInst::CheckDetect(std::unique_ptr<TCommModule>& target) {
  uint8_t buf[512];
  int32_t r = target->Read(buf, sizeof buf);
  for (int32_t i = 0; i < r; ++i) ProcessByte(buf[i]);
  bool found = GetIdentity().find(kIdentityMark) != std::string::npos || IgnoreDetect;
  if (!found) {
    if (r > 0) DbgWriteFmt("Received data size: %d", {r}, 3);
    target.reset();
  }
  return found;
}

void TScanInst::ResetDetect() {
  Rx.Reset();
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = kDriverName;
  }
  ChannelMask = 0;
  CounterCount = 0;
  AdcCount = 0;
  SdCount = 0;
  // A line from a rejected candidate must not count as the accepted device's first line.
  Busy = true;
}

// ---- command flow

std::string TScanInst::GetLastCommand() {
  std::lock_guard<std::mutex> g(DataLock);
  return LastCommand;
}

std::string TScanInst::GetIdentity() {
  std::lock_guard<std::mutex> g(DataLock);
  return Identity;
}

bool TScanInst::SendCommand(const std::string& command) { return SendDirect(command, false); }

bool TScanInst::SendDirect(const std::string& command, bool escFirst) {
  if (DebugLevel.load() >= 5) DbgWrite("Sending command: " + command, 5);
  TCommModule* port = Comm.get();
  if (!port) {
    std::lock_guard<std::mutex> g(DataLock);
    LastCommand = command;
    return false;
  }
  // The whole line, and the change of the resend target, under the transport's write lock: a
  // command from another thread goes out before or after this one, never inside it.
  auto writeLock = port->LockWrite();
  if (escFirst) {
    const uint8_t esc = cmd::Esc;
    port->Write(&esc, 1);
  }
  return WriteLine(*port, command);
}

bool TScanInst::WriteLine(TCommModule& port, const std::string& command) {
  {
    std::lock_guard<std::mutex> g(DataLock);
    LastCommand = command;
  }
  StopHoldSince = 0;
  const bool ok = WritePacedLine(port, command + std::string(cmd::LineEnd));
  CmdTimeout = CommandTimeoutMs(command);
  CmdTimer = GetTickMs();
  return ok;
}

void TScanInst::QueueCommand(const std::string& command, int32_t pos) {
  if (pos == 0)
    CmdQueue.AddFirst(command);
  else
    CmdQueue.Add(command);
}

void TScanInst::ServiceQueue() {
  if (ResetsUnderWay.load() > 0) return;
  if (!Busy) {
    std::string next = CmdQueue.Pop();
    if (!next.empty()) {
      Busy = true;
      ResendCount = 0;
      SendCommand(next);
    }
    return;
  }
  // Decided under the write lock, so that a direct write from a host thread cannot change the
  // resend target between the check and the resend; logged outside it, as a host log callback
  // may wait for a thread that is about to write to the port.
  std::string last;
  uint64_t sentAt = 0;
  bool released = false;
  {
    std::unique_lock<std::recursive_mutex> writeLock;
    if (Comm) writeLock = Comm->LockWrite();
    last = GetLastCommand();
    const uint64_t now = GetTickMs();
    if (last.empty()) {
      // A STOP report ended a scan and holds the queue until the device's next line; a device
      // that stays silent releases it after StopHoldMs.
      const uint64_t since = StopHoldSince.load();
      if (since == 0 || static_cast<int64_t>(now - since) <= StopHoldMs) return;
      StopHoldSince = 0;
      Busy = false;
      released = true;
    } else {
      sentAt = CmdTimer.load();
      if (static_cast<int64_t>(now - sentAt) <= CmdTimeout.load()) return;
    }
  }
  if (released) {
    DbgWrite("No line after STOP, command queue released", 0);
    return;
  }
  DbgWrite("Command: " + last + " timed out", 0);
  if (ResendCount > 3) {
    DbgWrite("Giving up", 0);
    Busy = false;
    return;
  }
  ++ResendCount;
  DbgWrite("Resend", 0);
  if (DebugLevel.load() >= 5) DbgWrite("Sending command: " + last, 5);
  TCommModule* port = Comm.get();
  if (!port) {
    std::lock_guard<std::mutex> g(DataLock);
    LastCommand = last;
    return;
  }
  auto writeLock = port->LockWrite();
  // A direct write since the check is the outstanding command now, with its own time-out.
  if (CmdTimer.load() != sentAt || GetLastCommand() != last) return;
  WriteLine(*port, last);
}

void TScanInst::Poll() {
  if (Terminated) return;
  ServicePurge();
  ServiceQueue();
  TcommInstrument::Poll();
}

// ---- purge requests

void TScanInst::DoPurge() {
  if (Comm) Comm->Purge();
  Rx.Reset();
}

void TScanInst::ServicePurge() {
  int32_t expected = prRequested;
  if (!PurgeState.compare_exchange_strong(expected, prBusy)) return;
  DoPurge();
  {
    std::lock_guard<std::mutex> g(PurgeLock);
    PurgeState = prDone;
  }
  PurgeCv.notify_all();
}

// ---- receiving

void TScanInst::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TLineAssembler::lrLine:
      if (!Terminated) ParseReply(Rx.Line());
      break;
    case TLineAssembler::lrOverflow:
      DbgWrite("Response overflow", 1);
      break;
    default:
      break;
  }
}

void TScanInst::ParseReply(std::string_view line) {
  if (line.empty()) return;
  try {
    SplitReply(line, Reply);
  } catch (...) {
    DbgWrite("Exception parsing: " + std::string(line), 1);
    return;
  }
  Busy = false;  // every line releases the next queued command (some replies re-arm it)
  StopHoldSince = 0;
  try {
    switch (ClassifyReply(Reply)) {
      case TReplyKind::Abort:
        ParseAbort();
        break;
      case TReplyKind::Identity:
        ParseDeviceInfo();
        break;
      case TReplyKind::Pause:
        DbgWrite("Pause accepted", 0);
        break;
      case TReplyKind::ScanAccepted:
        DbgWrite("Scan accepted", 0);
        break;
      case TReplyKind::Kinetic:
        if (Reply.Op == "ST") DbgWrite("Kinetic accepted", 0);
        break;
      case TReplyKind::Stop:
        ParseStop();
        break;
      case TReplyKind::Data:
        ParseData();
        break;
      case TReplyKind::Mono:
        ParseMonoReply();
        break;
      case TReplyKind::SyncDetector:
      case TReplyKind::HighVoltage:
      case TReplyKind::Lamp:
      case TReplyKind::Modulator:
        ParseUnitReply();
        break;
      case TReplyKind::BadCommand:
        Busy = true;  // the command stays outstanding and is resent at its time-out
        DbgWrite("Bad command: " + Reply.Line, 1);
        break;
      case TReplyKind::Unparsed:
        DbgWrite("Unparsed resp: " + Reply.Line, 0);
        break;
    }
  } catch (...) {
    // A handler must not end the worker loop (that would run the close sequence).
    DbgWrite("Exception parsing: " + Reply.Line, 1);
  }
}

bool TScanInst::ValidMonoReply(int32_t n) {
  if (n == 0 || n == 1) return true;
  DbgWrite(Format("Monochromator %d does not exist, ignored: %s", {n, Reply.Line}), 1);
  return false;
}

void TScanInst::ParseAbort() {
  DbgWrite("Operation failed: " + Reply.Line, 2);
  if (Reply.Unit == "LS") {
    LampValue = 0.0;
    LampOn = false;
  } else if (Reply.Unit == "HV") {
    HvValue = 0.0;
    HvOn = false;
  } else {
    Busy = true;  // the aborted command stays outstanding and is resent at its time-out
  }
  {
    std::lock_guard<std::mutex> g(DataLock);
    LastErrorText = Reply.Line;
  }
  CallNotify(ncError);
}

void TScanInst::ParseDeviceInfo() {
  if (DebugLevel.load() >= 5) DbgWrite(Reply.Line, 5);
  int32_t n = SplitFields(Reply.Args, Fields);
  if (n < 2) {
    DbgWrite("Wrong ID", 0);
    return;
  }
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = Fields[0];
  }
  if (n >= 6) {
    CounterCount = IntOrZero(Fields[3]);
    AdcCount = IntOrZero(Fields[4]);
    SdCount = IntOrZero(Fields[5]);
    uint8_t bits = 0;
    if (CounterCount > 0) bits |= 0x03;
    if (AdcCount > 0) bits |= 0x0C;
    if (SdCount > 0) bits |= 0x30;
    ChannelMask.fetch_or(bits);  // bits are never cleared by a later identity
  }
}

void TScanInst::ParseMonoReply() {
  if (DebugLevel.load() >= 5) DbgWrite("SM response: " + Reply.Line, 5);
  int32_t count = SplitFields(Reply.Args, Fields);
  if (count == 0) return;
  const int32_t n = IntOrZero(Fields[0]);
  const std::string& op = Reply.Op;
  if (op == "RD" || op == "CL") {
    if (count < 4 || !ValidMonoReply(n)) return;
    TScanMono& m = Mono[n];
    m.RegIndex = IntOrZero(Fields[2]);
    double v;
    if (StrictFloat(Fields[3], v)) m.Position = v;
    if (m.Target.load() == 0.0) m.Target = m.Position.load();
    std::atomic<double>* const optional[] = {&m.MinWavelength, &m.MaxWavelength, &m.Param2006,
                                              &m.Param2007};
    for (int32_t i = 0; i < 4 && 4 + i < count; ++i)
      if (StrictFloat(Fields[4 + i], v)) *optional[i] = v;
    CallNotify(ncPositionChanged);
  } else if (op == "ST") {
    ParseMonoState();
  } else if (op == "GO" || op == "RU" || op == "WR") {
    if (ValidMonoReply(n)) QueueCommand(cmd::MonoRead(n), 0);
  }
}

void TScanInst::ParseMonoState() {
  if (Fields.size() < 12) {
    DbgWrite("Wrong monochromator state: " + Reply.Args, 1);
    return;
  }
  const int32_t n = IntOrZero(Fields[0]);
  if (!ValidMonoReply(n)) return;
  TScanMono& m = Mono[n];
  m.StepScale = FloatOrZero(Fields[2]);
  m.Param2013 = FloatOrZero(Fields[3]);
  m.Param2014 = FloatOrZero(Fields[4]);
  m.Param2015 = FloatOrZero(Fields[5]);
  if (m.StepScale.load() != 0.0) {
    m.MinWavelength = FloatOrZero(Fields[6]);
    m.MaxWavelength = FloatOrZero(Fields[7]);
    m.Param2016 = FloatOrZero(Fields[8]);
    m.Param2006 = FloatOrZero(Fields[9]);
    m.Param2007 = FloatOrZero(Fields[10]);
  }
  m.RegIndex = IntOrZero(Fields[11]);
  CallNotify(ncValuesChanged);
}

void TScanInst::ParseUnitReply() {
  const std::string& unit = Reply.Unit;
  const std::string& op = Reply.Op;
  const bool verbose = DebugLevel.load() >= 5;
  const int32_t count = SplitFields(Reply.Args, Fields);
  double v;
  if (unit == "SD") {
    if (verbose) DbgWrite("Synchrodet response: " + Reply.Line, 5);
    if ((op == "CF" || op == "RD") && count > 0 && StrictFloat(Fields[0], v)) SdConstant = v;
  } else if (unit == "HV" || unit == "LS") {
    const bool hv = unit == "HV";
    if (verbose) DbgWrite((hv ? "HV response: " : "LS response: ") + Reply.Line, 5);
    if (count > 0) {
      if (op == "CF") {
        (hv ? HvOn : LampOn) = Fields[0] == "Y";
      } else if ((op == "WR" || op == "RD") && StrictFloat(Fields[0], v)) {
        (hv ? HvValue : LampValue) = v;
      }
    }
    CallNotify(ncValuesChanged);
  } else if (unit == "MO") {
    if (verbose) DbgWrite("Modulator response: " + Reply.Line, 5);
    if (count > 0) {
      if (op == "ST")
        ModulatorOn = Fields[0] == "Y";
      else if (op == "CF")
        ModulatorConfig = IntOrZero(Fields[0]);
    }
  }
}

// ---- device operations

bool TScanInst::StopScan() { return StopScanDirect(false); }

bool TScanInst::StopScanDirect(bool escFirst) {
  {
    std::lock_guard<std::mutex> g(DataLock);
    LastErrorText.clear();
  }
  SendDirect(std::string(cmd::Stop), escFirst);
  if (ModulatorOn) QueueCommand(std::string(cmd::ModulatorOff), -1);
  ScanActive = false;
  return true;
}

void TScanInst::PurgeByWorker() {
  const bool onWorker =
      !ThreadRunning() || static_cast<int32_t>(syscall(SYS_gettid)) == ThreadId.load();
  if (onWorker) {
    DoPurge();
    return;
  }
  // The purge and the line-state reset belong to the worker, which owns the receive side; this
  // thread waits (bounded) until they are done. One request at a time: a second thread's request
  // would otherwise see the first one's state cleared and wait out both bounds.
  std::lock_guard<std::mutex> one(PurgeCallLock);
  bool unanswered = false;
  {
    std::unique_lock<std::mutex> g(PurgeLock);
    PurgeState = prRequested;
    WakeReader();
    auto done = [this] { return PurgeState.load() == prDone; };
    if (!PurgeCv.wait_for(g, std::chrono::milliseconds(PurgeWaitMs), done)) {
      int32_t expected = prRequested;
      if (PurgeState.compare_exchange_strong(expected, prNone))
        unanswered = true;
      else  // the worker is purging right now
        PurgeCv.wait_for(g, std::chrono::milliseconds(PurgeWaitMs), done);
    }
    PurgeState = prNone;
  }
  if (unanswered) DbgWrite("Port purge not done: the worker did not answer", 1);
}

bool TScanInst::ResetDevice() {
  {
    std::lock_guard<std::mutex> g(DataLock);
    LastErrorText.clear();
  }
  CmdQueue.Clear();
  const bool open = IsCommOpen();
  {
    ++ResetsUnderWay;
    struct Hold {
      std::atomic<int32_t>& n;
      ~Hold() { --n; }
    } hold{ResetsUnderWay};
    if (open) PurgeByWorker();
    // ESC and STOP go out in one hold of the write lock, so no paced command lands between them,
    // and right after the purge: ESC ends a line the purge cut short.
    StopScanDirect(open);
  }
  QueueCommand(std::string(cmd::Identify), -1);
  return true;
}

void TScanInst::MoveTo(int32_t n, double x) {
  TScanMono& m = Mono[n == 1 ? 1 : 0];
  if (std::fabs(x - m.Position.load()) > 0.00001) {
    m.Target = x;
    QueueCommand(cmd::MonoGo(n, x), -1);
  }
}

void TScanInst::Run(int32_t n, double d) { QueueCommand(cmd::MonoRun(n, d), -1); }

void TScanInst::Calibrate(int32_t n) {
  if (n == 0 || n == 1) QueueCommand(cmd::MonoCalibrate(n), -1);
}

void TScanInst::WriteRegister(int32_t n) {
  if (n != 0 && n != 1) return;
  const TScanMono& m = Mono[n];
  QueueCommand(cmd::MonoWriteRegister(n, m.RegIndex, m.RegValue), -1);
}

void TScanInst::SendConfiguration(int32_t n) {
  if (n != 0 && n != 1) return;
  const TScanMono& m = Mono[n];
  const TMonoConfig c{m.StepScale,     m.Param2013,     m.Param2014, m.Param2015,
                      m.MinWavelength, m.MaxWavelength, m.Param2016, m.Param2006,
                      m.Param2007,     m.RegIndex};
  std::string command = cmd::MonoConfig(n, c);  // raises for values that cannot be rounded
  DbgWrite("Sending device configuration", 0);
  QueueCommand(command, -1);
}

void TScanInst::SetHv(double v) {
  if (v != HvValue.load() && v <= 2000.0) {
    HvValue = v;
    QueueCommand(cmd::HvWrite(v), -1);
  }
}

void TScanInst::SetHvOn(bool on) {
  if (on != HvOn.load()) {
    HvOn = on;
    QueueCommand(cmd::HvSwitch(on), -1);
  }
}

void TScanInst::SetLamp(double v) {
  if (v > 0.0 && v <= 50.0) {
    LampSet = v;
    QueueCommand(cmd::LampWrite(v), -1);
  }
}

void TScanInst::SetLampOn(bool on) {
  if (on != LampOn.load()) {
    LampOnRequest = on;
    QueueCommand(cmd::LampSwitch(LampOnRequest), -1);
  }
}

}  // namespace vt::pavoltmain
