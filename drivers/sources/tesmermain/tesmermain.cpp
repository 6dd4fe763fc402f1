/*
 * Runs the monitor unit's instrument on the worker. Detection sends two probe packets and judges
 * the port by the packet and error counts that Rx builds from the replies. Poll sends one queued
 * action packet if there is one. Otherwise it alternates the block $11 and block $60 polls, with a
 * keep-alive before a $60 poll once its gap has passed. Each complete reply is only logged by its
 * block byte. Host zone calls are matched against kZones, which maps a zone, group and item to a
 * channel name, the unit text, one of five actions or a fixed limit; writing an action zone queues
 * that action's packet.
 */
#include "drivers/sources/tesmermain/tesmermain.h"

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::tesmermon {

namespace {

// Captions of the actions.
constexpr ResourceString spumpctl{u"Pump control"};
constexpr ResourceString sgenoff{u"Generator OFF"};
constexpr ResourceString sgenon{u"Generator ON"};
constexpr ResourceString sheatoff{u"Heating OFF"};
constexpr ResourceString sheaton{u"Heating ON"};
// Indexed by action number, in the order DoAction and pkActions use: 0 pump, 1 and 2 generator off
// and on, 3 and 4 heating off and on. GetZoneInfo reads it with the item of an Action row.
constexpr const ResourceString* kCaptions[ActionCount] = {&spumpctl, &sgenoff, &sgenon,
                                                          &sheatoff, &sheaton};

// The zones of the instrument.
enum class TZone { None, ChannelName, Unit, Action, Limit };

constexpr int32_t AnyValue = -2;  // a row's index or item that matches every value
constexpr int32_t pgLimit = 258;  // parameter group $102, item 0: a fixed limit

// One row of the zone table: a call matches when type and group are equal, the index equals
// ZoneIndex or ZoneIndex is AnyValue, and the item lies in FirstItem..LastItem or FirstItem is
// AnyValue.
struct TZoneRow {
  int32_t ZoneType;
  int32_t ZoneIndex;
  int32_t ParamGroup;
  int32_t FirstItem, LastItem;  // AnyValue: every item
  TZone Zone;
};

// Example: zone type ztSource, index 0, group pgActions, item 3 matches the third row and names
// the Heating OFF action; item ActionCount matches no row.
constexpr TZoneRow kZones[] = {
    {ztInstrument, AnyValue, pgChannels, AnyValue, AnyValue, TZone::ChannelName},
    {ztSource, 0, pgUnit, AnyValue, AnyValue, TZone::Unit},
    {ztSource, 0, pgActions, 0, ActionCount - 1, TZone::Action},
    {ztSource, 0, pgLimit, 0, 0, TZone::Limit},
};

TZone FindZone(int32_t zt, int32_t zi, int32_t pg, int32_t pi) {
  // Returns the first matching row's zone; a call that no row matches yields None, which every
  // zone method treats as unsupported.
  for (const TZoneRow& r : kZones)
    if (r.ZoneType == zt && (r.ZoneIndex == AnyValue || r.ZoneIndex == zi) &&
        r.ParamGroup == pg &&
        (r.FirstItem == AnyValue || (pi >= r.FirstItem && pi <= r.LastItem)))
      return r.Zone;
  return TZone::None;
}

// Reported by GetZoneValue for the Limit zone as both its maximum and its current value.
constexpr long double LimitValue = 2000.0L;

}  // namespace

// CmdList builds each record through TtesmerCmd::Create, so QueuePacket hands it only raw bytes
// and a length.
TtesmerMon::TtesmerMon() : CmdList(&TtesmerCmd::Create) {}

// ---- port and detection

void TtesmerMon::ConfigureComm(TCommModule& target) {
  // Only a serial module gets line settings; any other module keeps its own and only gets the read
  // timeout.
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, 38400);
    serial->SetParam(1, 0);  // no parity
    serial->SetParam(3, 0);  // one stop bit
    serial->SetParam(2, 8);
  }
  target.SetTimeout(100);
}

bool TtesmerMon::SendDetect(std::unique_ptr<TCommModule>& target) {
  // Without a module there is nothing to probe, and false reports that detection did not start.
  if (!target) return false;
  // CheckDetect listens until this many milliseconds have passed since its own start.
  SetDetectWait(1000);
  // Both probes go straight to the candidate module, not to Comm, one after the other with no
  // pause.
  SendPacket(pkProbe1, target.get());
  SendPacket(pkProbe2, target.get());
  return true;
}

bool TtesmerMon::CheckDetect(std::unique_ptr<TCommModule>& target) {
  if (!target) return false;
  const uint64_t start = GetTickMs();
  const uint64_t wait = DetectWait.load();
  uint8_t buf[256];
  // Stops at the deadline or when the worker is told to stop; every byte read goes into Rx, whose
  // counts add up over the whole loop.
  while (!Terminated && GetTickMs() - start < wait) {
    const uint64_t before = GetTickMs();
    int32_t r = target->Read(buf, sizeof buf);
    if (r > 0) {
      // The clamp keeps the count within buf even if Read reports more than it was given.
      ProcessBytes(buf, r < static_cast<int32_t>(sizeof buf) ? r : sizeof buf);
    } else if (r < 0 && IsClosingError(target->LastError())) {
      break;  // the port is gone: nothing more can arrive
    } else if (GetTickMs() == before) {
      SleepMs(10);  // a read that answered at once with nothing must not make the wait spin
    }
  }
  DbgWriteFmt("Detection results cbuf=%d cpkt=%d cerr=%d",
              {Rx.RxLen, Rx.PacketCount, Rx.ErrorCount}, 4);
  // Example: 3 packets with 1 error passes, 2 packets with 2 errors fails; with IgnoreDetect set
  // the candidate is accepted whatever arrived.
  return (Rx.PacketCount > 0 && Rx.ErrorCount < Rx.PacketCount) || IgnoreDetect;
}

// Runs between candidates, since the verdict rests only on Rx's counts.
void TtesmerMon::ResetDetect() { Rx.Reset(); }

// ---- life cycle

bool TtesmerMon::OpenDevice() {
  DefaultFrequency = 10.0f;  // after the settings: DriverFreq has no effect here
  SetClientCount(4);
  return TcommInstrument::OpenDevice();
}

bool TtesmerMon::GetChannelInfo(int32_t channel, TChannelInfo* info) {
  // Channels 0 to 3 all get the same kind, a 0..1 range and no name; a null info or any other
  // channel yields false.
  if (!info || channel < 0 || channel > 3) return false;
  info->Name = nullptr;
  info->Kind = 1;
  info->Min = 0.0f;
  info->Max = 1.0f;
  return true;
}

// ---- packets

void TtesmerMon::SendPacket(const uint8_t* packet, TCommModule* target) {
  // The length comes from the packet itself; the hex dump is built only at debug level 5 or above.
  const int32_t len = PacketLength(packet);
  if (DebugLevel.load() >= 5) DbgWrite("Send: " + HexDump(packet, len, false), 5);
  // Detection passes the candidate module; every other caller leaves target null and writes to
  // Comm, and nothing is sent while Comm is absent.
  TCommModule* t = target ? target : Comm.get();
  if (t) t->Write(packet, len);
}

// Create copies the bytes into a new record, so the queued record no longer refers to the caller's
// packet.
void TtesmerMon::QueuePacket(const uint8_t* packet) { CmdList.Add(packet, PacketLength(packet)); }

void TtesmerMon::Poll() {
  // A queued action takes the whole step: no poll or keep-alive goes out, PollIndex does not
  // advance and the base Poll does not run.
  if (TBasicCommand* c = CmdList.First()) {
    // An action's step sends only the action.
    SendPacket(static_cast<TtesmerCmd*>(c)->Packet);
    // Removing index 0 drops the record just sent, so each queued packet goes out once, in queue
    // order.
    CmdList.Delete(0);
    return;
  }
  // NextKeepAlive starts at 0, so the first $60 poll after opening is preceded by a keep-alive.
  if (PollIndex == 1 && GetTickMs() > NextKeepAlive) {
    SendPacket(pkKeepAlive);
    // Example: a keep-alive at tick 10000 sets 13000, so the next one goes with the first $60 poll
    // after tick 13000.
    NextKeepAlive = GetTickMs() + KeepAliveMs;
  }
  SendPacket(PollIndex == 0 ? pkPoll11 : pkPoll60);
  // Steps without queued packets send $11, $60, $11, and so on.
  PollIndex = PollIndex == 0 ? 1 : 0;
  TcommInstrument::Poll();
}

bool TtesmerMon::DoAction(int32_t index) {
  switch (index) {
    case 0:
      DbgWrite("Pump control?", 0);
      break;
    case 1:
    case 2:
      DbgWriteFmt("Generator OFF/ON %d", {index - 1}, 0);
      break;
    case 3:
    case 4:
      DbgWriteFmt("Heating OFF/ON %d", {index - 3}, 0);
      break;
    // Any index outside 0..4 queues nothing.
    default:
      return false;
  }
  // The packet goes out at a later worker Poll, not here.
  QueuePacket(pkActions[index]);
  return true;
}

// ---- replies

void TtesmerMon::ProcessByte(uint8_t b) {
  switch (Rx.Feed(b)) {
    case TRxEvent::None:
      break;
    case TRxEvent::Desync:
      DbgWriteFmt("Desync error %02x", {static_cast<unsigned>(b)}, 1);
      break;
    case TRxEvent::Overflow:
      DbgWrite("Buffer overflow", 1);
      break;
    case TRxEvent::Packet:
      // ProcessPacket reads the packet from RxBuf, so it runs before EndPacket.
      ProcessPacket(Rx.RxBuf, Rx.RxLen);
      Rx.EndPacket();
      break;
  }
}

void TtesmerMon::ProcessPacket(const uint8_t* packet, int32_t len) {
  if (DebugLevel.load() < 5) return;  // every text of a reply is a level-5 line
  // Byte 3 is the block number; block $60 is turned into text by Block60Text, every other block is
  // dumped as hex.
  switch (packet[3]) {
    case blkStatus:
      DbgWrite("blk11: " + HexDump(packet, len, false), 5);
      break;
    case blkValues:
      DbgWrite("blk60: " + Block60Text(packet, len), 5);
      break;
    default:
      DbgWrite("Unknown: " + HexDump(packet, len, false), 5);
      break;
  }
}

// ---- zones

bool TtesmerMon::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                             int32_t paramItem, std::string& text) {
  // Limit and None give false, so the Limit zone has no text; an Action item is within
  // 0..ActionCount-1 by its row, which keeps kCaptions in bounds.
  switch (FindZone(zoneType, zoneIndex, paramGroup, paramItem)) {
    case TZone::ChannelName:
      text = "?";
      return true;
    case TZone::Unit:
      text = "TESMER-Mon";
      return true;
    case TZone::Action:
      text = ResStringUtf8(kCaptions[paramItem]);
      return true;
    default:
      return false;
  }
}

bool TtesmerMon::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                              int32_t paramItem, int32_t /*valueKind*/, long double /*value*/) {
  // An action runs whatever value kind and value the host writes.
  if (FindZone(zoneType, zoneIndex, paramGroup, paramItem) != TZone::Action) return false;
  // The answer is DoAction's, false for an item it does not handle.
  return DoAction(paramItem);
}

long double TtesmerMon::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                     int32_t paramItem, int32_t valueKind) {
  switch (FindZone(zoneType, zoneIndex, paramGroup, paramItem)) {
    case TZone::Action:
      return 1.0L;  // the action exists
    case TZone::Limit:
      // Example: for the Limit zone, vkMax and vkCurrent read 2000; any other value kind reads
      // NoValue and so fails both Check methods.
      return valueKind == vkMax || valueKind == vkCurrent ? LimitValue : NoValue;
    default:
      return NoValue;
  }
}

bool TtesmerMon::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t paramItem, int32_t valueKind) {
  // Readable exactly where GetZoneValue has a value.
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

bool TtesmerMon::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                     int32_t paramItem, int32_t valueKind) {
  // Uses the same test as reading: every Action item and the Limit's maximum and current value
  // pass.
  return GetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind) != NoValue;
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TtesmerDriver>("TtesmerDriver");
  // The names given match ClassName of each class.
  InstrumentClass = InstrumentClassOf<TtesmerMon>("TtesmerMon");
}

}  // namespace vt::tesmermon
