// The spark generator unit: the driver "Source" and its instrument on a port. The generator has
// two channels (item 0 the high-voltage unit HV, item 1 the spark generator SG), each with five
// operating parameters and one integer parameter, and three pumps (VP, AR, MP). The instrument
// detects the generator, waits at creation until the first readings have come, reads the
// parameters back, uploads the host's set values 1500 ms after the last change while the
// instrument is idle and no update lock is held, and stops or resets the generator on request.
//
// Threads: the worker runs detection, Poll (sending, time-out, upload), the parser and the state
// changes. Host threads run the zone operations: they change the parameter values, the pump
// values and Extra under DataLock, and the update deadline and UploadPending as atomics; the
// actions write "STOP" and ESC to the port under its write lock, which every queued command
// holds for its whole line, so those bytes never land inside a command. Only the worker queues
// commands and takes them out, so it may rebuild or read the queue (one status query waiting, an
// upload's commands taking the places of an earlier one's that have not gone out). The creating
// host thread runs the settle wait of StartThread and reads the three start-up flags (atomics).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comm/ac2005.h"
#include "drivers/sources/sgmain/protocol.h"

namespace vt::sgmain {

class TSgDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "Source"; }
  const char* ClassName() const override { return "TSgDriver"; }
};

// One parameter of one channel.
struct TParam {
  double Max = 0;
  double Set = 0;
  double ReadBack = 0;
};

class TNardekSG : public TcommInstrument {
 public:
  TNardekSG();
  const char* ClassName() const override { return "TNardekSG"; }

  // The identity before an identity reply names the generator.
  static constexpr const char* UnknownIdentity = "MALVO (Unk)";
  static constexpr uint64_t UploadDelayMs = 1500;
  static constexpr uint64_t CommandTimeoutMs = 5000;
  static constexpr uint64_t SettleLimitMs = 10000;
  static constexpr uint32_t SettlePollMs = 100;
  static constexpr uint32_t DetectWaitMs = 2000;
  // Detection reads at most this many bytes, each read asking for at most DetectReadMax.
  static constexpr int32_t DetectBufferSize = 1004;
  static constexpr int32_t DetectReadMax = 1001;

  bool OpenDevice() override;
  void CloseDevice() override;
  bool StartThread() override;
  void ChangeState(int32_t newState) override;
  void LoadSettings() override;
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
  bool SetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t size, void* buffer) override;
  bool GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t* size, void* buffer) override;
  void OnThreadStart() override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;

  // Writes cmd and CR LF to the port (paced on a serial port); answers whether every byte went.
  bool SendCommand(const std::string& cmd);
  void QueueCommand(std::string_view cmd) { CmdQueue.Add(std::string(cmd)); }
  // Clamps the set values and queues the write and pump commands.
  void Upload();
  // Whether a command of this kind (device code and operation, "HVWR") waits in the queue
  // (worker only).
  bool Queued(std::string_view kind);
  // Writes "STOP" to the port and returns the state to NORMAL.
  bool Stop();
  // Writes ESC to the port (the reset action).
  void Reset();
  // Handles the line the assembler completed.
  void ParseReply(const std::string& line);

  // State for tests of the unit.
  int32_t GetLineCount() const { return LineCount.load(); }
  int32_t GetErrorCount() const { return ErrorCount.load(); }
  bool IsBusy() const { return Busy.load(); }
  bool IsUploadPending() const { return UploadPending.load(); }
  bool Settled() const { return HvSeen.load() && ValuesSeen.load() && StatusSeen.load(); }
  std::string GetIdentity();
  TParam GetParam(int slot, int item);
  int32_t GetExtra(int item);
  double GetPumpValue(int pump);
  int QueuedCommands() { return CmdQueue.Count(); }

 protected:
  // Schedules an upload UploadDelayMs from now (called under DataLock).
  void ScheduleUpload();
  void ChannelReply(int item, std::string_view op, const std::string& line);
  void IdentityReply(const std::string& line);

  std::atomic<int32_t> LineCount{0};
  std::atomic<int32_t> ErrorCount{0};
  std::string Identity;  // under DataLock
  std::atomic<bool> Busy{true};
  TLineAssembler Rx;         // ReplyLine: worker only
  std::string LastCommand;   // worker only
  std::atomic<uint64_t> SentAt{0};
  TStrCmdList CmdQueue;
  std::atomic<bool> UploadPending{false};
  std::atomic<bool> HvSeen{false};
  std::atomic<bool> ValuesSeen{false};
  std::atomic<bool> StatusSeen{false};
  std::atomic<bool> Param3012{false};
  // Under DataLock: [group slot][item].
  TParam Params[GroupCount][2];
  int32_t Extra[2] = {};
  bool PumpOn[3] = {false, true, false};
  double PumpValue[3] = {};
  // The maxima before the port search, which a refused candidate's identity reply must not change.
  double SearchMax[GroupCount] = {};
  TStrLst Fields;  // scratch space of the parser (worker only)
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::sgmain
