// The spectrometer monitor unit: the driver "TESMER-Mon" and its instrument on a port. The unit
// (pump, generator, heater) speaks a binary packet protocol; the driver detects it, polls its
// blocks $11 and $60 in turn with a keep-alive before a block-$60 poll at most every 3000 ms, logs
// what it reports, and offers five actions. No reply becomes a value, a channel call or a
// notification; the four channels it declares never receive data.
//
// Threads: zone writes run on host threads; an action only logs its line and appends its packet to
// CmdList (the queue's own lock). Everything else (detection, Poll, the receiver, the keep-alive
// timer, the state changes) runs on the worker thread. Adding to CmdList does not wake the
// worker: a queued packet goes out at the worker's next regular step, in place of that step's
// poll. CmdList lives as long as the instrument, so a packet still queued at close is freed once
// and never sent.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "comm/ac2005.h"
#include "drivers/sources/tesmermain/protocol.h"
#include "drivers/sources/tesmermain/tesmertyps.h"

namespace vt::tesmermon {

class TtesmerDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "TESMER-Mon"; }
  const char* ClassName() const override { return "TtesmerDriver"; }
};

class TtesmerMon : public TcommInstrument {
 public:
  TtesmerMon();
  const char* ClassName() const override { return "TtesmerMon"; }

  // The earliest gap between two keep-alive packets.
  static constexpr uint64_t KeepAliveMs = 3000;

  bool OpenDevice() override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;
  bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   std::string& text) override;
  bool SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                    int32_t valueKind, long double value) override;
  long double GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;
  bool CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t valueKind) override;
  bool CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;

  // Writes the packet (its byte 2 bytes) to target, or to Comm when target is null, in one write.
  void SendPacket(const uint8_t* packet, TCommModule* target = nullptr);
  // Logs the reply's block at level 5.
  void ProcessPacket(const uint8_t* packet, int32_t len);
  // Action 0..4: logs its line and queues its packet; any other index answers false.
  bool DoAction(int32_t index);
  // Adds the packet with its own byte 2 as length to CmdList.
  void QueuePacket(const uint8_t* packet);

  // Worker-side state, for tests of the unit (read it only while the worker is not running).
  int32_t RxLen() const { return Rx.RxLen; }
  int32_t PacketCount() const { return Rx.PacketCount; }
  int32_t ErrorCount() const { return Rx.ErrorCount; }
  int32_t GetPollIndex() const { return PollIndex; }
  int32_t QueuedPackets() { return CmdList.Count(); }

 protected:
  TReplyReceiver Rx;           // RxLen, PacketCount, ErrorCount and RxBuf
  uint64_t NextKeepAlive = 0;  // the tick after which the next keep-alive may go out
  TCmdList CmdList;            // queued action packets (TtesmerCmd)
  int32_t PollIndex = 0;       // the poll that goes out next: 0 block $11, 1 block $60
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::tesmermon
