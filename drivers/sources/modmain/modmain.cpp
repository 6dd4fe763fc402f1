/*
 * Runs the modulator controller instrument. Host zone calls are sorted by Classify into lamp
 * power, delays, the ready value and action buttons. Accepted writes update atomics and push the
 * next status poll back, and actions add commands to CmdQueue. On each call the worker's Poll
 * writes a pending STOP first, queues the two status requests when due outside stStart, and writes
 * at most one queued command. Received bytes pass through the line assembler to ParseReply, which
 * stores the decoded state and recomputes Ready after every line.
 */
#include "drivers/sources/modmain/modmain.h"

#include <cmath>
#include <mutex>
#include <vector>

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::modmain {

namespace {

// The action captions.
constexpr ResourceString smodon{u"Старт модулятора"};
constexpr ResourceString smodoff{u"Стоп модулятора"};
constexpr ResourceString sdelim{u"-"};
constexpr ResourceString slaseron{u"Старт лазера"};
constexpr ResourceString slaseroff{u"Стоп лазера"};
constexpr ResourceString sreset{u"Сброс"};
// Indexed by TActionItem; both separators share the one dash caption.
constexpr const ResourceString* kCaptionSource[ActionCount] = {
    &smodon, &smodoff, &sdelim, &slaseron, &slaseroff, &sdelim, &sreset};

// The caption table as the host receives it: made by the unit's start-up, released at unload
// (a plain pointer: no static destructor may free it before the unload routine runs). Host
// calls read it only between the two.
std::vector<std::string>* g_captions = nullptr;

constexpr int32_t ztSourceZone = ztSource;  // the only zone: (1, 0)
// Kind 2 is the only kind that fires an action button.
constexpr int32_t vkSet = 2;
constexpr int32_t vkDelay = 14;
constexpr int32_t vkLampPower = 23;
constexpr int32_t vkReady = 3019;

// What an address (and value kind) names.
enum class TAddr {
  None,       // no such address
  LampPower,  // (1, 0; 4, any) kind 23
  Delay,      // (1, 0; 4, 0 or 1) kind 14
  ReadyFlag,  // (1, 0; 4, any) kind 3019
  UnitOther,  // (1, 0; 4, any) any other kind
  Action,     // (1, 0; 255, 0 to 6)
  NoAction,   // (1, 0; 255, 7 or more)
};

// True for the unit parameter group of the one zone whatever the item; the read and write checks
// and the identity text all rest on it.
bool IsUnit(int32_t zt, int32_t zi, int32_t pg) {
  return zt == ztSourceZone && zi == 0 && pg == pgUnit;
}

// Zone and index are checked first, so any other zone is None in every group. In the unit group
// the kind decides before the item: lamp power and ready ignore the item, a delay needs item 0 or
// 1, and kind 14 with item 2 falls to UnitOther. In the action group item 3 is Action, 9 is
// NoAction and a negative item is None.
TAddr Classify(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t vk) {
  if (zt != ztSourceZone || zi != 0) return TAddr::None;
  if (pg == pgUnit) {
    if (vk == vkLampPower) return TAddr::LampPower;
    if (vk == vkDelay && (pi == 0 || pi == 1)) return TAddr::Delay;
    if (vk == vkReady) return TAddr::ReadyFlag;
    return TAddr::UnitOther;
  }
  if (pg == pgActions && pi >= 0) return pi < ActionCount ? TAddr::Action : TAddr::NoAction;
  return TAddr::None;
}

}  // namespace

// Example: 2.5 rounds to 2 and 3.5 to 4. A rounding that itself raises becomes INT64_MAX, so it
// meets the same range error as 3e9; the value is checked in full before the caller stores
// anything.
int32_t DelayValue(long double value) {
  if (!std::isfinite(value)) throw EConvertError("Delay value is not finite");
  int64_t n;
  try {
    n = RoundHalfEven(value);
  } catch (const EConvertError&) {
    n = INT64_MAX;
  }
  if (n < INT32_MIN || n > INT32_MAX)
    throw EConvertError(Format("Delay value %g out of range", {value}));
  return static_cast<int32_t>(n);
}

// Empty before RegisterUnit, after FinalizeUnit and for items outside 0 to 6; the separators give
// their dash caption.
std::string ActionCaption(int32_t item) {
  if (!g_captions || item < 0 || static_cast<size_t>(item) >= g_captions->size()) return {};
  return (*g_captions)[static_cast<size_t>(item)];
}

TLaserModulator::TLaserModulator() { WatchQueue(CmdQueue); }

std::string TLaserModulator::GetIdentity() {
  std::lock_guard<std::mutex> g(DataLock);
  return Identity;
}

// ---- port and detection

void TLaserModulator::ConfigureComm(TCommModule& target) {
  // 8 data bits, no parity, one stop bit, DTR and RTS low: the serial port's defaults.
  if (auto* serial = dynamic_cast<TComm*>(&target)) serial->SetParam(0, 115200);
  // The timeout is set for every transport, serial or not.
  target.SetTimeout(100);
}

bool TLaserModulator::SendDetect(std::unique_ptr<TCommModule>& target) {
  if (!target) return false;
  // Writes to the detection candidate given here, not to Comm.
  if (!WriteLine(cmdIdentity, target.get())) return false;
  SetDetectWait(1000);
  return true;
}

bool TLaserModulator::CheckDetect(std::unique_ptr<TCommModule>& target) {
  if (!target) return false;
  uint8_t buf[DetectReadMax];
  int32_t cb = target->Read(buf, DetectReadMax);
  // Each byte takes the normal reply path, so an identity reply stores Identity just as in
  // service.
  for (int32_t i = 0; i < cb && i < DetectReadMax; ++i) ProcessByte(buf[i]);
  // Found needs more good lines than rejected ones and the identity text; IgnoreDetect accepts any
  // candidate.
  bool found = Rx.PacketCount > Rx.ErrorCount &&
               GetIdentity().find("Modulator Laser") != std::string::npos;
  return found || IgnoreDetect;
}

// Clears what an earlier candidate's replies left, so the next CheckDetect counts only its own
// lines.
void TLaserModulator::ResetDetect() {
  Rx.Reset();
  MdState.clear();
  LsState.clear();
  Ready = false;
  std::lock_guard<std::mutex> g(DataLock);
  Identity.clear();
}

// ---- worker

void TLaserModulator::OnThreadStart() { RequestStatus(); }

// The worker's last line on the port is STOP.
void TLaserModulator::OnThreadStop() { WriteLine(cmdStop); }

bool TLaserModulator::SetState(int32_t state) {
  // Preparing a run drops the ready value until a new status shows both units ready.
  if (state == stPrerun) Ready = false;
  return TcommInstrument::SetState(state);
}

void TLaserModulator::ChangeState(int32_t newState) {
  // Only a PRERUN the host asked for queues the modulator on; the base class then applies the
  // state.
  if (newState == stPrerun && HasPendingState()) SetModulator(true);  // a host request
  TcommInstrument::ChangeState(newState);
}

bool TLaserModulator::WriteLine(std::string_view cmd, TCommModule* target) {
  TCommModule* t = target ? target : Comm.get();
  if (!t) return false;
  std::string line(cmd);
  line += LineEnd;
  auto lock = t->LockWrite();
  // False when there is no transport or fewer bytes went than the line holds; nothing retries
  // here.
  return t->WriteStr(line) == static_cast<int32_t>(line.size());
}

void TLaserModulator::Poll() {
  // exchange reads and clears the flag in one step, so a reset asked during this poll is kept for
  // the next one, and STOP goes out before any queued command.
  if (StopPending.exchange(false)) WriteLine(cmdStop);
  const uint64_t now = GetTickMs();
  // No status is asked during stStart; StatusDue counts from now, so a late poll does not bunch
  // requests.
  if (!Terminated && GetState() != stStart && now > StatusDue.load()) {
    RequestStatus();
    StatusDue = now + StatusPeriodMs;
  }
  TcommInstrument::Poll();
  // When the base poll ends the worker, no queued command is written.
  if (Terminated) return;
  std::string cmd = CmdQueue.Pop();
  // One command per poll; an empty text means the queue is empty.
  if (cmd.empty()) return;
  if (DebugLevel.load() >= 5) DbgWrite("Send command " + cmd, 5);
  WriteLine(cmd);
}

// ---- commands

bool TLaserModulator::RequestStatus() {
  // Two lines in this order; each answer updates its own state.
  CmdQueue.Add(std::string(cmdModStatus));
  CmdQueue.Add(std::string(cmdLaserStatus));
  return true;
}

void TLaserModulator::SetModulator(bool on) { CmdQueue.Add(ModulatorCommand(on)); }

void TLaserModulator::SetLaser(bool on) { CmdQueue.Add(LaserCommand(on)); }

// Only a flag and a wake-up: the port stays with the worker.
void TLaserModulator::SendStop() {
  StopPending = true;
  WakeReader();
}

void TLaserModulator::DoAction(int32_t item) {
  switch (item) {
    case aiModulatorOn: SetModulator(true); break;
    case aiModulatorOff: SetModulator(false); break;
    case aiLaserOn: SetLaser(true); break;
    case aiLaserOff: SetLaser(false); break;
    case aiReset: SendStop(); break;
    default: break;  // separators
  }
}

// ---- replies

void TLaserModulator::ProcessByte(uint8_t b) {
  // Overflow only logs; the assembler has counted it and drops the rest of the line itself.
  switch (Rx.Feed(b)) {
    case TByteResult::None:
      break;
    case TByteResult::Line:
      ParseReply();
      break;
    case TByteResult::Overflow:
      DbgWrite("Buffer overflow", 1);
      break;
  }
}

void TLaserModulator::ParseReply() {
  const std::string_view line = Rx.Line();
  if (DebugLevel.load() >= 5) DbgWrite("Resp: " + Utf8Repair(line), 5);
  const TReply r = DecodeReply(line, Fields);
  // Rejected replies are counted but still handled below, so an RDMD with a bad number still
  // stores its state.
  if (r.Error) Rx.CountError();
  switch (r.Kind) {
    case TReplyKind::Identity: {
      std::lock_guard<std::mutex> g(DataLock);
      Identity.assign(r.Text);
      break;
    }
    case TReplyKind::Stop:
      DbgWrite("Stop accepted", 0);
      // The STOP answer puts the instrument back into the normal state.
      SetState(stNormal);
      break;
    case TReplyKind::ModState:
      MdState.assign(r.Text);
      break;
    case TReplyKind::ModUnknown:
      DbgWrite("Unknown modulator command: " + Utf8Repair(r.Word), 1);
      break;
    case TReplyKind::LaserConfig:
      DbgWrite("Laser config accepted", 0);
      break;
    case TReplyKind::LaserState:
      LsState.assign(r.Text);
      break;
    case TReplyKind::LaserUnknown:
      DbgWrite("Unknown laser command: " + Utf8Repair(r.Word), 1);
      break;
    case TReplyKind::Unknown:
      DbgWrite("Unknown command: " + Utf8Repair(r.Word), 1);
      break;
    case TReplyKind::ShortIdentity:
    case TReplyKind::ModWritten:
    case TReplyKind::ModBad:
      break;
  }
  // Recomputed after every line, unknown ones included; both states must be exactly "Y".
  Ready = MdState == "Y" && LsState == "Y";
}

// ---- zones

void TLaserModulator::UnitWritten() {
  // The stored states are stale after a change: Ready drops and comes back no sooner than the
  // status asked 3 s later.
  Ready = false;
  StatusDue = GetTickMs() + StatusPeriodMs;
}

bool TLaserModulator::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, std::string& text) {
  // Any item of the unit group gives the identity text.
  if (IsUnit(zoneType, zoneIndex, paramGroup)) {
    text = Utf8Repair(GetIdentity());
    return true;
  }
  // Kind 0 is passed since only the address decides whether it is an action.
  if (Classify(zoneType, zoneIndex, paramGroup, paramItem, 0) == TAddr::Action) {
    text = ActionCaption(paramItem);
    return true;
  }
  return false;
}

bool TLaserModulator::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                   int32_t paramItem, int32_t valueKind, long double value) {
  const TAddr a = Classify(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
  // Classified first, but nothing is written during stStart.
  if (GetState() == stStart) return false;
  switch (a) {
    case TAddr::LampPower:
      LampPower = static_cast<double>(value);
      UnitWritten();
      return true;
    case TAddr::Delay:
      // paramItem is 0 or 1 here, by Classify.
      Delays[paramItem] = DelayValue(value);  // refused (raises) before anything changes
      UnitWritten();
      return true;
    case TAddr::Action:
      // Other kinds on an action item are refused.
      if (valueKind != vkSet) return false;
      DoAction(paramItem);
      return true;
    default:
      return false;
  }
}

long double TLaserModulator::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                          int32_t paramItem, int32_t valueKind) {
  switch (Classify(zoneType, zoneIndex, paramGroup, paramItem, valueKind)) {
    case TAddr::LampPower:
      return LampPower.load();
    case TAddr::ReadyFlag:
      // With IgnoreDetect the value reads as ready whatever the states.
      return Ready.load() || IgnoreDetect ? 1.0L : 0.0L;
    case TAddr::Action:
      // Action items read 1 and items past the last read 0.
      return 1.0L;
    case TAddr::NoAction:
      return 0.0L;
    default:
      // Every other address answers NoValue, delay reads included.
      return NoValue;
  }
}

bool TLaserModulator::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                         int32_t, int32_t) {
  return IsUnit(zoneType, zoneIndex, paramGroup);
}

bool TLaserModulator::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                          int32_t, int32_t) {
  return IsUnit(zoneType, zoneIndex, paramGroup);
}

void RegisterUnit() {
  // Releases the table of any earlier registration before making a new one.
  FinalizeUnit();
  auto* table = new std::vector<std::string>;
  for (const ResourceString* s : kCaptionSource) table->push_back(ResStringUtf8(s));
  g_captions = table;
  DriverClass = DriverClassOf<TLaserDriver>("TLaserDriver");
  InstrumentClass = InstrumentClassOf<TLaserModulator>("TLaserModulator");
}

void FinalizeUnit() {
  // delete of a null pointer does nothing, so a second call only sets null again.
  delete g_captions;
  g_captions = nullptr;
}

}  // namespace vt::modmain
