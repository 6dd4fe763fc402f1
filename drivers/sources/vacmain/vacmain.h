// The vacuum controller unit: the driver "HASPRIN-01" and its instrument on a port. The host
// sets two range values Pa and Pb (kPa), which go to the controller as a configuration command
// once they have been left alone for 200 ms; during a run the controller's readings arrive on
// channel 0.
//
// Threads: zone writes run on host threads and only set Range (under DataLock), ConfigDue and
// ConfigPending (atomics). The command queue has its own lock. Everything else (detection, Poll,
// the parser, the state changes) runs on the worker thread; the closing thread runs CloseDevice
// after the worker has ended.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comm/ac2005.h"
#include "drivers/sources/vacmain/protocol.h"

namespace vt::vacmain {

class TvacDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "HASPRIN-01"; }
  const char* ClassName() const override { return "TvacDriver"; }
};

class TvacIns : public TcommInstrument {
 public:
  TvacIns();
  const char* ClassName() const override { return "TvacIns"; }

  // The milliseconds the driver keeps between two commands and the range-write debounce.
  static constexpr uint64_t CommandGapMs = 200;
  static constexpr uint64_t ConfigDelayMs = 200;

  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;
  bool OpenDevice() override;
  void CloseDevice() override;
  void OnThreadStart() override;
  void OnThreadStop() override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void ChangeState(int32_t newState) override;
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

  // Writes cmd and CR LF to target (Comm when null) at once.
  void SendCommand(std::string_view cmd, TCommModule* target = nullptr);
  void QueueCommand(std::string_view cmd);
  // Queues "STOP" and the configuration with the current range values.
  void SendConfig();
  // Handles the line the assembler completed.
  void ParseReply();

  // Worker-side state, for tests of the unit (read them only while the worker is not running).
  int32_t PacketCount() const { return Rx.PacketCount; }
  int32_t ErrorCount() const { return Rx.ErrorCount; }
  const std::string& GetIdentity() const { return Identity; }
  int QueuedCommands() { return CmdQueue.Count(); }

 protected:
  TLineAssembler Rx;  // PacketCount, ErrorCount, RxBuf and CRSeen
  std::atomic<bool> ConfigPending{false};
  std::atomic<uint64_t> ConfigDue{0};
  std::atomic<uint64_t> LastSendTime{0};
  std::string Identity;        // the identity of the last valid RDII reply
  std::string CurrentCommand;   // the command last taken from the queue
  TStrCmdList CmdQueue;
  double Range[5] = {};  // 0 = Pa, 1 = Pb (kPa); 2 to 4 are never written. Under DataLock.
  TStrLst Fields;        // scratch space of the reply decoder
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::vacmain
