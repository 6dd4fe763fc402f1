#include "drivers/sources/sgmain/sgmain.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "comm/pacedline.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::sgmain {

namespace {

constexpr ResourceString svprops{u"Свойства"};
constexpr ResourceString svstop{u"Стоп"};
constexpr ResourceString svreset{u"Сброс"};
constexpr const ResourceString* kActionCaptions[3] = {&svprops, &svstop, &svreset};

// Zone value kinds of the instrument.
constexpr int32_t vkSet = 2, vkCurrent = 3, vkExtra = 14, vkParam3012 = 3012, vkReady = 3019;
// Parameter groups besides the five operating parameters.
constexpr int32_t pgParam3012 = 0, pgPumps = 1;

// Defaults of the five groups (in slot order): maximum and set value.
constexpr double kDefaultMax[GroupCount] = {1000.0, 10.0, 20.0, 10.0, 450.0};
constexpr double kDefaultSet[GroupCount] = {400.0, 2.0, 10.0, 2.0, 300.0};

// Every queued command, taken out in order. Only the worker puts commands into the queue and
// takes them out, so the caller puts back what it keeps and nothing goes out meanwhile.
std::vector<std::string> TakeAll(TStrCmdList& queue) {
  std::vector<std::string> out;
  for (std::string c = queue.Pop(); !c.empty(); c = queue.Pop()) out.push_back(std::move(c));
  return out;
}

// The device code and operation of a command: "HVWR" of "HVWR 400,2,10,2,300,0".
std::string_view CommandKind(std::string_view command) { return command.substr(0, 4); }

bool IsZone(int32_t zoneType, int32_t zoneIndex) { return zoneType == ztSource && zoneIndex == 0; }
bool IsChannelItem(int32_t item) { return item == 0 || item == 1; }
// The pump that parameter item of group 1 addresses: item 0 VP, item 1 AR.
int PumpOfItem(int32_t item) { return item == 0 ? PumpVP : item == 1 ? PumpAR : -1; }

}  // namespace

TNardekSG::TNardekSG() { WatchQueue(CmdQueue); }

// ---- settings and life cycle

void TNardekSG::LoadSettings() {
  TcommInstrument::LoadSettings();
  std::lock_guard<std::mutex> g(DataLock);
  for (int s = 0; s < GroupCount; ++s) {
    for (TParam& p : Params[s]) p = {kDefaultMax[s], kDefaultSet[s], 0.0};
    SearchMax[s] = kDefaultMax[s];
  }
  Extra[0] = Extra[1] = 0;
  PumpValue[PumpVP] = 0.0;
  PumpValue[PumpAR] = 5.0;
  PumpValue[PumpMP] = 0.0;
  PumpOn[PumpAR] = true;
}

bool TNardekSG::OpenDevice() {
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = UnknownIdentity;
    for (int s = 0; s < GroupCount; ++s) SearchMax[s] = Params[s][0].Max;
  }
  CmdQueue.Clear();
  return TcommInstrument::OpenDevice();
}

void TNardekSG::CloseDevice() {
  TcommInstrument::CloseDevice();
  CmdQueue.Clear();
}

bool TNardekSG::StartThread() {
  const bool started = TcommInstrument::StartThread();
  DbgWrite("[begin] waiting device settle", 0);
  // Creation returns once the start-up queries have been answered, after the limit, or as soon
  // as opening the device has failed (nothing will answer then).
  const uint64_t start = GetTickMs();
  while (GetTickMs() - start < SettleLimitMs) {
    SleepMs(SettlePollMs);
    if (Settled() || DeviceOpenFailed()) break;
  }
  DbgWrite("[end] waiting device settle", 0);
  return started;
}

void TNardekSG::OnThreadStart() {
  for (std::string_view q : cmd::StartQueries) QueueCommand(q);
}

void TNardekSG::ChangeState(int32_t newState) {
  if (HasPendingState() && newState != GetState() && newState > 0) {
    if (newState == stPrerun) {
      std::lock_guard<std::mutex> g(DataLock);
      UploadPending = false;  // for good: the values are not uploaded later either
    } else if (newState == stPostrun) {
      Stop();
      SetStateInternal(stNormal);
    }
  }
  TcommInstrument::ChangeState(newState);
}

// ---- port and detection

void TNardekSG::ConfigureComm(TCommModule& target) {
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, 115200);
    serial->SetParam(1, 0);  // no parity
    serial->SetParam(2, 8);
    serial->SetParam(3, 0);  // one stop bit
  }
  target.SetTimeout(100);
}

bool TNardekSG::SendDetect(std::unique_ptr<TCommModule>& target) {
  if (target) target->WriteStr(std::string(cmd::Identify) + std::string(cmd::LineEnd));
  SetDetectWait(DetectWaitMs);
  return true;
}

bool TNardekSG::CheckDetect(std::unique_ptr<TCommModule>& target) {
  if (!target) return false;
  uint8_t buf[DetectBufferSize];
  int32_t len = 0;
  while (len < DetectBufferSize) {
    const int32_t ask = std::min(DetectReadMax, DetectBufferSize - len);
    const int32_t r = target->Read(buf + len, ask);
    if (r <= 0 || r > ask) break;
    len += r;
  }
  for (int32_t i = 0; i < len; ++i) ProcessByte(buf[i]);
  const bool found = LineCount > 0 && LineCount > ErrorCount && GetIdentity() != UnknownIdentity;
  if (found || IgnoreDetect) return true;
  // A refused candidate may have answered an identity query with numbers: its maxima go with it.
  std::lock_guard<std::mutex> g(DataLock);
  for (int s = 0; s < GroupCount; ++s) Params[s][0].Max = Params[s][1].Max = SearchMax[s];
  return false;
}

void TNardekSG::ResetDetect() {
  LineCount = 0;
  ErrorCount = 0;
  {
    std::lock_guard<std::mutex> g(DataLock);
    Identity = UnknownIdentity;
  }
  Rx.Reset();
}

// ---- commands

bool TNardekSG::SendCommand(const std::string& command) {
  if (DebugLevel.load() >= 5) DbgWrite("Sending command: " + command, 5);
  LastCommand = command;
  TCommModule* port = Comm.get();
  if (!port) return false;
  const bool ok = WritePacedLine(*port, command + std::string(cmd::LineEnd));
  SentAt = GetTickMs();
  return ok;
}

bool TNardekSG::Stop() {
  DbgWrite("Stop called", 0);
  if (Comm) Comm->WriteStr(std::string(cmd::Stop) + std::string(cmd::LineEnd));
  SetStateInternal(stNormal);
  return true;
}

void TNardekSG::Reset() {
  if (!Comm) return;
  const uint8_t esc = cmd::Esc;
  Comm->Write(&esc, 1);
}

void TNardekSG::Poll() {
  if (Terminated) return;
  if (!Busy) {
    std::string next = CmdQueue.Pop();
    if (!next.empty()) {
      Busy = true;
      SendCommand(next);
    }
  }
  if (Busy && !LastCommand.empty() && GetTickMs() - SentAt.load() > CommandTimeoutMs) {
    DbgWrite("Command: " + LastCommand + " timed out", 0);
    DbgWrite("Giving up", 0);
    Busy = false;
  }
  const int32_t state = GetState();
  if ((state == stNormal || state == stPostrun) && UploadPending && UpdateLocks.load() == 0 &&
      GetTickMs() >= UpdateDeadline.load())
    Upload();
  TcommInstrument::Poll();
}

void TNardekSG::ScheduleUpload() {
  UpdateDeadline = GetTickMs() + UploadDelayMs;
  UploadPending = true;
}

void TNardekSG::Upload() {
  double set[2][GroupCount];
  int32_t extra[2];
  double pump[3];
  {
    std::lock_guard<std::mutex> g(DataLock);
    if (!UploadPending) return;
    UploadPending = false;
    for (int item = 0; item < 2; ++item) {
      for (int s = 0; s < GroupCount; ++s) {
        TParam& p = Params[s][item];
        if (p.Set > p.Max) p.Set = p.Max;
        if (p.Set < 0.0) p.Set = 0.0;  // also below a negative maximum
        set[item][s] = p.Set;
      }
      if (Extra[item] > ExtraLimit) Extra[item] = ExtraLimit;
      if (Extra[item] < 0) Extra[item] = 0;
      extra[item] = Extra[item];
    }
    for (int i = 0; i < 3; ++i) pump[i] = PumpValue[i];
  }
  std::vector<std::string> upload;
  for (int item = 0; item < 2; ++item)
    upload.push_back(cmd::ChannelWrite(ChannelCode[item], set[item], extra[item]));
  for (int p : {PumpAR, PumpVP}) {
    upload.push_back(cmd::PumpConfig(PumpCode[p], PumpOn[p], pump[p]));
    upload.push_back(cmd::PumpStatus(PumpCode[p]));
  }
  // Each command takes the place of the queued one of its kind (an earlier upload's that has not
  // gone out), so what waits keeps its turn and every kind leaves however often the host changes
  // values; only kinds not queued go to the end. The device gets the latest values, and the queue
  // holds each kind at most once.
  std::vector<std::string> queue = TakeAll(CmdQueue);
  for (const std::string& u : upload) {
    auto same = std::find_if(queue.begin(), queue.end(),
                             [&](const std::string& c) { return CommandKind(c) == CommandKind(u); });
    if (same != queue.end()) *same = u;
    else queue.push_back(u);
  }
  for (const std::string& c : queue) QueueCommand(c);
}

bool TNardekSG::Queued(std::string_view kind) {
  const std::vector<std::string> queue = TakeAll(CmdQueue);
  for (const std::string& c : queue) QueueCommand(c);
  return std::any_of(queue.begin(), queue.end(),
                     [&](const std::string& c) { return CommandKind(c) == kind; });
}

// ---- replies

void TNardekSG::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TByteResult::None:
      break;
    case TByteResult::Line:
      ParseReply(Rx.Line());
      break;
    case TByteResult::Overflow:
      DbgWrite("Response overflow", 1);
      break;
  }
}

void TNardekSG::ParseReply(const std::string& line) {
  const TReply r = ClassifyReply(line);
  switch (r.Kind) {
    case TReplyKind::DeviceStop: {
      SetStateInternal(stNormal);
      // One status query waiting is enough, however often the device repeats STOP.
      const std::vector<std::string> queued = TakeAll(CmdQueue);
      for (const std::string& c : queued) QueueCommand(c);
      if (std::find(queued.begin(), queued.end(), cmd::StatusSG) == queued.end())
        QueueCommand(cmd::StatusSG);
      break;
    }
    case TReplyKind::Abort:
      DbgWrite("Command aborted: " + line, 1);
      CallNotify(ncError);
      break;
    case TReplyKind::Ignored:
      break;
    case TReplyKind::Pump:
      if (ReplyFields(line, Fields) >= 2) {
        const double v = FloatOrZero(Fields[1]);
        // The host's value stays while it waits for the upload or in a queued config: a status
        // answered before that config went out tells the device's earlier value.
        const bool configQueued = Queued(std::string(PumpCode[r.Index]) + "CF");
        std::lock_guard<std::mutex> g(DataLock);
        if (!UploadPending && !configQueued) PumpValue[r.Index] = v;
      }
      break;
    case TReplyKind::Channel:
      ChannelReply(r.Index, r.Op, line);
      break;
    case TReplyKind::Identity:
      IdentityReply(line);
      break;
    case TReplyKind::Unknown:
      DbgWrite("Unknown response: " + line, 1);
      if (ErrorCount < INT32_MAX) ++ErrorCount;
      return;  // the outstanding command waits for its time-out
  }
  if (LineCount < INT32_MAX) ++LineCount;
  Busy = false;
}

void TNardekSG::ChannelReply(int item, std::string_view op, const std::string& line) {
  const int32_t n = ReplyFields(line, Fields);
  switch (ChannelOperation(op)) {
    case TChannelOp::Status:
      if (n >= 1) StatusSeen = true;
      break;
    case TChannelOp::Values: {
      {
        const bool writeQueued = Queued(std::string(ChannelCode[item]) + "WR");
        std::lock_guard<std::mutex> g(DataLock);
        // While an upload is pending, or its write of this channel waits in the queue, only the
        // read-back changes: the host's set values and Extra stay for the write.
        const bool keepSet = UploadPending.load() || writeQueued;
        for (int s = 0; s < GroupCount && s < n; ++s) {
          TParam& p = Params[s][item];
          p.ReadBack = FloatOrZero(Fields[s]);
          if (!keepSet) p.Set = p.ReadBack;
        }
        if (n > GroupCount && !keepSet) Extra[item] = IntOrZero(Fields[GroupCount]);
      }
      ValuesSeen = true;
      break;
    }
    case TChannelOp::Started:
      DbgWrite("Generator started", 4);
      break;
    case TChannelOp::Other:
      break;
  }
  if (item == 0) HvSeen = true;
}

void TNardekSG::IdentityReply(const std::string& line) {
  const int32_t n = ReplyFields(line, Fields);
  std::lock_guard<std::mutex> g(DataLock);
  if (n >= 1 && NamesGenerator(Fields[0])) Identity = Fields[0];
  for (int f = 1; f <= GroupCount && f < n; ++f) {
    int32_t m;
    if (!MaxField(Fields[f], m)) continue;  // not an integer: the maximum stays
    Params[f - 1][0].Max = Params[f - 1][1].Max = m;
  }
}

// ---- values for tests and the host

std::string TNardekSG::GetIdentity() {
  std::lock_guard<std::mutex> g(DataLock);
  return Identity;
}

TParam TNardekSG::GetParam(int slot, int item) {
  std::lock_guard<std::mutex> g(DataLock);
  return Params[slot][item];
}

int32_t TNardekSG::GetExtra(int item) {
  std::lock_guard<std::mutex> g(DataLock);
  return Extra[item];
}

double TNardekSG::GetPumpValue(int pump) {
  std::lock_guard<std::mutex> g(DataLock);
  return PumpValue[pump];
}

// ---- zones

bool TNardekSG::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                            int32_t paramItem, std::string& text) {
  if (!IsZone(zoneType, zoneIndex)) return false;
  if (paramGroup == pgMain || paramGroup == pgUnit) {
    text = Utf8Repair(GetIdentity());
    return true;
  }
  if (paramGroup == pgActions && paramItem >= 0 && paramItem <= 2) {
    text = ResStringUtf8(kActionCaptions[paramItem]);
    return true;
  }
  return false;
}

bool TNardekSG::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                             int32_t paramItem, int32_t valueKind, long double value) {
  if (!IsZone(zoneType, zoneIndex)) return false;
  if (paramGroup == pgActions) {
    // Actions act and answer False, so they schedule no upload.
    if (valueKind != vkSet) return false;
    if (paramItem == 1) Stop();
    if (paramItem == 2) Reset();
    return false;
  }
  const double v = static_cast<double>(value);
  if (!std::isfinite(v)) return false;  // nothing non-finite is stored or uploaded
  const int slot = GroupSlot(paramGroup);
  std::lock_guard<std::mutex> g(DataLock);
  if (paramGroup == pgParam3012 && paramItem == 0 && valueKind == vkParam3012) {
    Param3012 = v > 0;
  } else if (paramGroup == pgPumps && valueKind == vkSet && PumpOfItem(paramItem) >= 0) {
    PumpValue[PumpOfItem(paramItem)] = v;
  } else if (slot >= 0 && IsChannelItem(paramItem) && valueKind == vkSet) {
    Params[slot][paramItem].Set = v;
  } else if (paramGroup == 0x102 && IsChannelItem(paramItem) && valueKind == vkExtra) {
    const int64_t n = RoundHalfEven(value);
    if (n < INT32_MIN || n > INT32_MAX) return false;
    Extra[paramItem] = static_cast<int32_t>(n);
  } else {
    return false;
  }
  ScheduleUpload();
  return true;
}

long double TNardekSG::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t paramItem, int32_t valueKind) {
  if (!IsZone(zoneType, zoneIndex)) return NoValue;
  const bool setOrCurrent = valueKind == vkSet || valueKind == vkCurrent;
  if (paramGroup == pgMain && IsChannelItem(paramItem)) {
    if (valueKind == vkSet) return 1.0;
    if (valueKind == vkReady) return GetState();
    return NoValue;
  }
  if (paramGroup == pgParam3012) return valueKind == vkParam3012 ? (Param3012 ? 1.0 : 0.0) : NoValue;
  if (paramGroup == pgPumps) {
    const int pump = PumpOfItem(paramItem);
    return pump >= 0 && setOrCurrent ? GetPumpValue(pump) : NoValue;
  }
  if (paramGroup == pgActions)
    return paramItem >= 0 && paramItem <= 2 && setOrCurrent ? paramItem + 1.0 : NoValue;
  const int slot = GroupSlot(paramGroup);
  if (slot < 0 || !IsChannelItem(paramItem)) return NoValue;
  if (valueKind == vkExtra) return paramGroup == 0x102 ? GetExtra(paramItem) : NoValue;
  if (!setOrCurrent) return NoValue;
  const TParam p = GetParam(slot, paramItem);
  return valueKind == vkSet ? p.Set : p.ReadBack;
}

bool TNardekSG::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                   int32_t paramItem, int32_t valueKind) {
  return IsZone(zoneType, zoneIndex) &&
         GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TNardekSG::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t paramItem, int32_t valueKind) {
  return CheckReadZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind);
}

bool TNardekSG::SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {
  return false;
}

bool TNardekSG::GetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*, void*) {
  return false;
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TSgDriver>("TSgDriver");
  InstrumentClass = InstrumentClassOf<TNardekSG>("TNardekSG");
}

}  // namespace vt::sgmain
