/*
 * Runs the vacuum controller's instrument. Detection asks the identity and accepts the port when
 * there are more complete lines than errors and the identity starts with "HASPRIN". Worker code
 * queues its commands, and Poll sends at most one per step, only once more than CommandGapMs have
 * passed since the last send. A host write of Pa or Pb stores the value and arms a deadline; once
 * that passes, Poll queues STOP, the configuration and, during a run, a restart of the readings.
 * Status replies update Range, readings become channel 0 data, and other replies are only logged.
 */
#include "drivers/sources/vacmain/vacmain.h"

#include <mutex>

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::vacmain {

namespace {

// The zones of the instrument.
enum class TZone { None, Info, Range };

// A row matches when type, group and item are equal and the index equals ZoneIndex or ZoneIndex is
// AnyIndex; Info is the text GetZoneInfo returns, null for zones without text.
struct TZoneRow {
  int32_t ZoneType;
  int32_t ZoneIndex;  // -2: any
  int32_t ParamGroup;
  int32_t ParamItem;
  TZone Zone;
  const char* Info;
};

constexpr int32_t AnyIndex = -2;

// Channel rows give each channel's name and unit as "name,unit"; detector 0 and monochromator 0
// both reach the same Pa/Pb values through their table zone.
constexpr TZoneRow kZones[] = {
    {ztInstrument, AnyIndex, pgChannels, 0, TZone::Info, "Pa,kPa"},
    {ztInstrument, AnyIndex, pgChannels, 1, TZone::Info, "Pb,kPa"},
    {ztDetector, 0, pgTable, 0, TZone::Range, nullptr},
    {ztMonochromator, 0, pgTable, 0, TZone::Range, nullptr},
};

// Returns the first matching row or null; null makes every zone method refuse or report NoValue.
const TZoneRow* FindZone(int32_t zt, int32_t zi, int32_t pg, int32_t pi) {
  for (const TZoneRow& r : kZones)
    if (r.ZoneType == zt && (r.ZoneIndex == AnyIndex || r.ZoneIndex == zi) &&
        r.ParamGroup == pg && r.ParamItem == pi)
      return &r;
  return nullptr;
}

bool IsRange(int32_t zt, int32_t zi, int32_t pg, int32_t pi) {
  const TZoneRow* r = FindZone(zt, zi, pg, pi);
  return r && r->Zone == TZone::Range;
}

// Range elements that the host may read: value kinds 0 to 4.
constexpr int32_t RangeSize = 5;
// Range elements that the host may write: 0 = Pa, 1 = Pb.
constexpr int32_t RangeWritable = 2;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

TvacIns::TvacIns() { WatchQueue(CmdQueue); }

// ---- port and detection

void TvacIns::ConfigureComm(TCommModule& target) {
  // Only a serial module gets line settings; any other module only gets the read timeout.
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, 115200);
    serial->SetParam(1, 0);  // no parity
    serial->SetParam(3, 0);  // one stop bit
    serial->SetParam(2, 8);
    serial->SetParam(6, 1);  // DTR raised
    serial->SetParam(8, 1);  // RTS raised
  }
  target.SetTimeout(100);
}

bool TvacIns::SendDetect(std::unique_ptr<TCommModule>& target) {
  SetDetectWait(1000);
  // A null target falls back to Comm inside SendCommand.
  SendCommand(cmdIdentity, target.get());
  return true;
}

bool TvacIns::CheckDetect(std::unique_ptr<TCommModule>& target) {
  if (!target) return false;
  uint8_t buf[1001];
  // One Read collects what has arrived; each byte goes through ProcessByte, so an identity reply
  // reaches ParseReply and sets Identity.
  int32_t cb = target->Read(buf, sizeof buf);
  for (int32_t i = 0; i < cb; ++i) ProcessByte(buf[i]);
  DbgWriteFmt("Detection results cb=%d cpkt=%d cerr=%d", {cb, Rx.PacketCount, Rx.ErrorCount},
              4);
  // Example: one line "RDII HASPRIN-01" gives 1 packet, 0 errors and Identity "HASPRIN-01", so the
  // port is accepted; an unknown line in its place counts as both a packet and an error and fails.
  bool found = Rx.PacketCount > 0 && Rx.PacketCount > Rx.ErrorCount &&
               StartsWith(Identity, "HASPRIN");
  return found || IgnoreDetect;
}

void TvacIns::ResetDetect() {
  Rx.Reset();
  // Clearing Identity with the counts keeps a previous candidate's identity from passing this one.
  Identity.clear();
}

// ---- life cycle

bool TvacIns::OpenDevice() {
  CmdQueue.Clear();
  DefaultFrequency = 10.0f;  // the driver's own rate: the DriverFreq setting has no effect
  SetClientCount(2);
  {
    std::lock_guard<std::mutex> g(DataLock);
    // Defaults, kept until the status reply asked for in OnThreadStart overwrites them.
    Range[0] = 0.0;
    Range[1] = 10.0;
  }
  return TcommInstrument::OpenDevice();
}

void TvacIns::CloseDevice() {
  TcommInstrument::CloseDevice();
  // The base close has already ended the worker, so this drops commands that no Poll can send any
  // more.
  CmdQueue.Clear();
}

// The first queued command asks the range values, so Range follows the device once the status
// reply arrives.
void TvacIns::OnThreadStart() { QueueCommand(cmdStatus); }

// Sent at once, bypassing the queue and its gap.
void TvacIns::OnThreadStop() { SendCommand(cmdStop); }

void TvacIns::ChangeState(int32_t newState) {
  // Only state changes the host asked for queue commands: entering prerun starts the readings,
  // entering postrun stops them; other changes go straight to the base.
  if (HasPendingState()) {  // a host request is being applied
    if (newState == stPrerun)
      QueueCommand(cmdRead);
    else if (newState == stPostrun)
      QueueCommand(cmdStop);
  }
  TcommInstrument::ChangeState(newState);
}

bool TvacIns::GetChannelInfo(int32_t channel, TChannelInfo* info) {
  if (!info || channel < 0 || channel > 3) return false;
  info->Name = nullptr;
  info->Kind = 1;
  info->Min = 0.0f;
  info->Max = 1.0f;
  return true;
}

// ---- commands

void TvacIns::SendCommand(std::string_view cmd, TCommModule* target) {
  if (DebugLevel.load() >= 5) DbgWrite("Send: " + std::string(cmd), 5);
  TCommModule* t = target ? target : Comm.get();
  if (t) {
    std::string line(cmd);
    line += "\r\n";
    t->WriteStr(line);
  }
  // Recorded even when no module is present, so the gap is measured from every attempt.
  LastSendTime = GetTickMs();
}

void TvacIns::QueueCommand(std::string_view cmd) { CmdQueue.Add(std::string(cmd)); }

void TvacIns::SendConfig() {
  double pa, pb;
  {
    std::lock_guard<std::mutex> g(DataLock);
    // Both values are copied under one lock, so a host write cannot land between the two reads.
    pa = Range[0];
    pb = Range[1];
  }
  // Every stored range already passed RangeCount, since SetZoneValue checks the same double it
  // stores, so this does not raise.
  std::string config = ConfigCommand(pa, pb);
  // Queue order is send order: STOP, then the configuration, then the read command during a run,
  // each more than CommandGapMs after the one before.
  QueueCommand(cmdStop);
  QueueCommand(config);
  // "STOP" ends a run's readings: restart them when the configuration goes out during a run.
  int32_t state = GetState();
  if (state == stPrerun || state == stStart) QueueCommand(cmdRead);
}

void TvacIns::Poll() {
  uint64_t now = GetTickMs();
  // Each host write pushes ConfigDue forward, so the configuration goes out once, with the latest
  // values, after writes pause. Example: writes at ticks 1000 and 1150 give one configuration
  // after tick 1350.
  if (ConfigPending.load() && now > ConfigDue.load()) {
    ConfigPending = false;
    SendConfig();
  }
  now = GetTickMs();
  uint64_t last = LastSendTime.load();
  // now > last keeps the unsigned subtraction from wrapping; a command sent at tick 5000 lets the
  // next go at 5201 or later.
  if (now > last && now - last > CommandGapMs) {
    CmdQueue.Pop(CurrentCommand);
    // An empty CurrentCommand is not sent, so LastSendTime and the gap stay unchanged.
    if (!CurrentCommand.empty()) SendCommand(CurrentCommand);
  }
  TcommInstrument::Poll();
}

// ---- replies

void TvacIns::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TByteResult::None:
      break;
    case TByteResult::Line:
      ParseReply();
      break;
    case TByteResult::Overflow:
      // An overflow is only logged; the dropped text counts as neither a packet nor an error.
      DbgWrite("Buffer overflow: " + Utf8Repair(Rx.Taken()), 1);
      break;
    case TByteResult::BadChar:
      DbgWriteFmt("unknown char=%.02x", {static_cast<unsigned>(b)}, 0);
      break;
  }
}

void TvacIns::ParseReply() {
  const std::string& line = Rx.Taken();
  if (DebugLevel.load() >= 6) DbgWrite("got: " + Utf8Repair(line), 5);
  // Taken() stays valid until the next Feed, so the decoded reply is used within this call only.
  TReply r = DecodeReply(line, Fields);
  switch (r.Kind) {
    case TReplyKind::Identity:
      Identity.assign(r.Text);
      DbgWrite(Utf8Repair(r.Text), 0);
      break;
    case TReplyKind::WrongId:
      DbgWrite("Wrong device ID", 0);
      break;
    case TReplyKind::Stopped:
      DbgWrite("HASPRIN stopped", 0);
      break;
    case TReplyKind::RangeSet:
      DbgWrite("Range set: " + Utf8Repair(line), 0);
      break;
    case TReplyKind::Status: {
      std::lock_guard<std::mutex> g(DataLock);
      // Pb comes first: "STVC 10000,1500" sets Pb to 10 and Pa to 1.5 kPa.
      Range[1] = r.F0 / 1000.0;
      Range[0] = r.F1 / 1000.0;
    }
      CallNotify(ncValuesChanged);
      break;
    case TReplyKind::Reading: {
      // One record of value and abscissa: the host's callback reads both.
      const double record[2] = {static_cast<double>(r.F1), 0.0};
      SendDouble(0, record, 1, GetState() == stStart ? 2u : 0u);
      break;
    }
    case TReplyKind::WrongReadings:
      DbgWrite("Wrong readings: " + Utf8Repair(r.Text), 0);
      // Rejected replies count as errors, which weighs against the port during detection.
      Rx.CountError();
      break;
    case TReplyKind::Unknown:
      DbgWrite("Error! Unknown buffer : " + Utf8Repair(line), 1);
      Rx.CountError();
      break;
  }
}

// ---- zones

bool TvacIns::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, std::string& text) {
  const TZoneRow* r = FindZone(zoneType, zoneIndex, paramGroup, paramItem);
  // Only channel rows carry Info; range zones and unmatched zones give false.
  if (!r || !r->Info) return false;
  text = r->Info;
  return true;
}

bool TvacIns::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind, long double value) {
  // A refused write changes nothing and arms no configuration.
  if (!IsRange(zoneType, zoneIndex, paramGroup, paramItem) || valueKind < 0 ||
      valueKind >= RangeWritable)
    return false;
  RangeCount(value);  // refuses (raises) a value the configuration command cannot carry
  {
    std::lock_guard<std::mutex> g(DataLock);
    Range[valueKind] = static_cast<double>(value);
  }
  // The deadline is stored before the flag, so Poll never sees the flag with an old deadline.
  ConfigDue = GetTickMs() + ConfigDelayMs;  // the deadline before the flag
  ConfigPending = true;
  return true;
}

long double TvacIns::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  // Kinds 2 to 4 are readable and read as 0.0, not NoValue.
  if (!IsRange(zoneType, zoneIndex, paramGroup, paramItem) || valueKind < 0 ||
      valueKind >= RangeSize)
    return NoValue;
  std::lock_guard<std::mutex> g(DataLock);
  return Range[valueKind];
}

bool TvacIns::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                 int32_t paramItem, int32_t valueKind) {
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TvacIns::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind) {
  // Uses the same test as reading: any kind 0 to 4 of a range zone passes.
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TvacDriver>("TvacDriver");
  InstrumentClass = InstrumentClassOf<TvacIns>("TvacIns");
}

}  // namespace vt::vacmain
