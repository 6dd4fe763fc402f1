/*
 * Shared base of the step-motor monochromator drivers: it opens with preset limits, sets up the
 * port, detects a device by sending the identity command and looking for the device word in the
 * stored identity, and runs the worker that sends queued commands one at a time. A command is
 * outstanding from a complete write until any reply line arrives. Each line is assembled byte by
 * byte, split and handed to the derived HandleReply. Host threads only queue commands: Stop jumps
 * the queue, and Reset empties it and sets ResetPending, which Poll applies before sending
 * anything else.
 */
#include "drivers/spectrometers/stepmc/stepmc.h"

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::stepmc {

namespace {

constexpr ResourceString sprops{u"Свойства"};
constexpr ResourceString sstop{u"Стоп"};
constexpr ResourceString sreset{u"Сброс"};
constexpr ResourceString sreper{u"Репер"};
// Indexed by action item in GetZoneInfo, so the order of the four captions is the order of items
// 0..3.
constexpr const ResourceString* kCaptions[] = {&sprops, &sstop, &sreset, &sreper};

constexpr uint32_t kThrottleMs = 1000;
// Bytes taken by the single Read that each CheckDetect call makes.
constexpr int32_t kDetectReadMax = 512;

// Only monochromator zone 0 belongs to these devices.
bool IsMono(int32_t zoneType, int32_t zoneIndex) {
  return zoneType == ztMonochromator && zoneIndex == 0;
}

}  // namespace

TStepMC::TStepMC() { WatchQueue(CmdQueue); }

std::string TStepMC::GetIdentity() {
  std::lock_guard<std::mutex> g(DataLock);
  return Identity;
}

void TStepMC::SetIdentity(const std::string& id) {
  std::lock_guard<std::mutex> g(DataLock);
  Identity = id;
}

// ---- opening and detection

bool TStepMC::OpenDevice() {
  // The presets are in place before the comm base opens or searches the port, so detection and the
  // derived reply handling start from them.
  SetIdentity(Driver ? Driver->DriverName() : std::string());
  MinWavelength = 100.0;
  MaxWavelength = 10000.0;
  StepScale = 500.0;
  return TCommMC::OpenDevice();
}

void TStepMC::ConfigureComm(TCommModule& target) {
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, 115200);  // rate
    serial->SetParam(1, 0);       // no parity
    serial->SetParam(3, 0);       // one stop bit
  }
  target.SetTimeout(100);
}

void TStepMC::ResetDetect() {
  // A new detection attempt starts with an empty assembler, no outstanding command, and the
  // identity back at the driver name, so an identity from an earlier attempt cannot satisfy
  // CheckDetect.
  Rx.Reset();
  Busy = false;
  SetIdentity(Driver ? Driver->DriverName() : std::string());
}

bool TStepMC::SendDetect(std::unique_ptr<TCommModule>& target) {
  target->Purge();
  // A serial port waits 1000 for the identity reply; other transports wait 2000.
  SetDetectWait(dynamic_cast<TComm*>(target.get()) ? 1000 : 2000);
  auto lock = target->LockWrite();
  target->WriteStr(std::string(cmdIdentity) + "\r\n");
  return true;
}

bool TStepMC::CheckDetect(std::unique_ptr<TCommModule>& target) {
  uint8_t buf[kDetectReadMax];
  int32_t r = target->Read(buf, kDetectReadMax);
  // Bytes go through the same ProcessByte as the worker, so the result depends on what the derived
  // HandleReply stores through SetIdentity.
  for (int32_t i = 0; i < r && !Terminated; ++i) ProcessByte(buf[i]);
  // The driver name the identity holds before a reply never contains the device word.
  return GetIdentity().find(DetectWord()) != std::string::npos || IgnoreDetect;
}

// ---- worker: sending and receiving

void TStepMC::Poll() {
  // Host state requests are queued but never applied: nothing in these devices reacts to them.
  if (ResetPending.exchange(false)) {
    // The reset runs here on the worker, and exchange(false) applies several Reset calls made
    // before this pass only once. Busy is cleared last, so the next queued command can go out in
    // this same pass.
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
  // An empty string from Pop means the queue is empty, so an empty command can never be sent.
  if (cmd.empty()) return;
  // A failed write leaves Busy false; the command has already been popped, so it is dropped and
  // the next pass takes the next one.
  if (SendCommand(cmd)) Busy = true;
}

bool TStepMC::SendCommand(const std::string& text) {
  DbgWrite("Sending command: " + text, 5);
  Comm->LastError();  // the pending error is asked for and not used
  const std::string line = text + "\r\n";
  int32_t written;
  {
    auto lock = Comm->LockWrite();
    written = Comm->WriteStr(line);
  }
  // A partial write counts as not sent.
  if (written == static_cast<int32_t>(line.size())) return true;
  DbgWriteFmt("Command not sent: %s (%d of %d bytes written)",
              {text, written, static_cast<int>(line.size())}, 1);
  return false;
}

void TStepMC::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TLineAssembler::lrLine:
      // Empty lines are ignored and do not release Busy.
      if (!Terminated && !Rx.Line().empty()) HandleLine(std::string(Rx.Line()));
      break;
    case TLineAssembler::lrOverflow:
      DbgWrite("Response overflow", 1);
      break;
    default:
      break;
  }
}

void TStepMC::HandleLine(const std::string& line) {
  if (DebugLevel.load() >= 5) DbgWrite("Got response: " + Utf8Repair(line), 5);
  Busy = false;  // every line releases the next command
  TReply reply;
  // A line shorter than four characters still releases Busy but is only logged, so HandleReply
  // sees only lines it can split.
  if (!SplitReply(line, reply)) {
    DbgWriteFmt("bad response: %s", {Utf8Repair(line)}, 1);
    return;
  }
  HandleReply(line, reply);
}

void TStepMC::ThrottledNotify(int16_t event) {
  uint64_t now = GetTickMs();
  // With NextPositionNotify 0, a call at tick 5000 notifies and sets 6000. A call at 5500 is
  // skipped, and so is one at exactly 6000 because the test is strict. A call at 6001 notifies
  // again.
  if (now > NextPositionNotify.load()) {
    NextPositionNotify = now + kThrottleMs;
    CallNotify(event);
  }
}

// ---- the operations of the zone map

long double TStepMC::GetWavelength(int32_t kind) {
  switch (kind) {
    case 0: return CurrentWavelength.load();
    case 1: return TargetWavelength.load();
    default: return -1.0L;
  }
}

void TStepMC::Stop() {
  // Busy is cleared so the next Poll sends STOP at once rather than waiting for the reply to the
  // outstanding command.
  Busy = false;
  CmdQueue.AddFirst(cmdStop);  // ahead of queued moves
}

void TStepMC::Reset() {
  // The worker purges the port, forgets the partial reply and sends ESC under the write lock.
  CmdQueue.Clear();
  Busy = false;
  ResetPending = true;
  WakeReader();
}

bool TStepMC::Update(uint8_t) { return true; }

// ---- zones

std::string TStepMC::StatusText() {
  // "BUSY" is shown only once the device is found; during detection the detection status shows.
  if (DetectState.load() == dsFound && Busy.load()) return "BUSY";
  return GetDetectStatus();
}

bool TStepMC::GetChannelInfo(int32_t, TChannelInfo* info) {
  if (!info) return false;
  // Every channel is described the same way, whatever its number.
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  return true;
}

bool TStepMC::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, std::string& text) {
  if (zoneType == ztStatus && zoneIndex == 0) {
    text = StatusText();
    return true;
  }
  if (!IsMono(zoneType, zoneIndex)) return false;
  if (paramGroup == -1) {
    text = GetIdentity();
    return true;
  }
  // Items 0..3 match the four entries of kCaptions, so the index stays in range.
  if (paramGroup == pgActions && paramItem >= 0 && paramItem <= 3) {
    text = ResStringUtf8(kCaptions[paramItem]);
    return true;
  }
  return false;
}

bool TStepMC::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                 int32_t paramItem, int32_t valueKind) {
  // Every value request on the monochromator zone counts as readable; other zones count as
  // readable only where GetZoneValue gives something other than NoValue.
  if (IsMono(zoneType, zoneIndex)) return true;
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TStepMC::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  // The current value is read-only; any other write is allowed where a read is.
  if (valueKind == vkCurrent) return false;
  return CheckReadZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
}

bool TStepMC::SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {
  return false;
}

bool TStepMC::GetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*, void*) {
  return false;
}

}  // namespace vt::stepmc
