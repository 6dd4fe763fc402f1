// The laser modulator controller unit: the driver "VESPRAL" and its instrument on a port. The
// controller switches a modulator and a laser on and off. The host sees one source zone (1, 0)
// with a ready value and seven action buttons; the driver asks both units' states every 3 s
// outside a run and turns the modulator on when the host prepares a run (PRERUN).
//
// Threads: zone writes and SetState run on host threads. They set LampPower, Delays, Ready and
// StatusDue (atomics) and add to CmdQueue (locked, and watched: an added command wakes the
// worker). The reset action does not touch the port: it asks the woken worker to write "STOP"
// before anything else. Detection, Poll, the parser and the state changes run on the worker; the
// worker writes every line under the transport's write lock. Identity is read by host threads
// and sits behind DataLock; MdState and LsState belong to the worker.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comm/ac2005.h"
#include "drivers/sources/modmain/protocol.h"

namespace vt::modmain {

class TLaserDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "VESPRAL"; }
  const char* ClassName() const override { return "TLaserDriver"; }
};

// Action items of zone (1, 0), parameter group 255.
enum TActionItem : int32_t {
  aiModulatorOn = 0,
  aiModulatorOff = 1,
  aiSeparator1 = 2,
  aiLaserOn = 3,
  aiLaserOff = 4,
  aiSeparator2 = 5,
  aiReset = 6,
  ActionCount = 7,
};

class TLaserModulator : public TcommInstrument {
 public:
  TLaserModulator();
  const char* ClassName() const override { return "TLaserModulator"; }

  // The status poll period and how far an accepted unit write moves the next poll.
  static constexpr uint64_t StatusPeriodMs = 3000;
  // Detection: one read of at most this many bytes after the identity request.
  static constexpr int32_t DetectReadMax = 101;

  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;
  void OnThreadStart() override;
  void OnThreadStop() override;
  bool SetState(int32_t state) override;
  void ChangeState(int32_t newState) override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;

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

  // Queues "MDST" and "LSST"; true.
  bool RequestStatus();
  // Queues "MDCF Y" or "MDCF N".
  void SetModulator(bool on);
  // Queues "LSCF Y" or "LSCF N".
  void SetLaser(bool on);
  // "STOP" at once: the worker writes it before its next queued command.
  void SendStop();
  // Handles the line the assembler completed.
  void ParseReply();

  // Worker-side state, for tests of the unit (read them only while the worker is not running).
  int32_t PacketCount() const { return Rx.PacketCount; }
  int32_t ErrorCount() const { return Rx.ErrorCount; }
  const std::string& GetMdState() const { return MdState; }
  const std::string& GetLsState() const { return LsState; }
  std::string GetIdentity();
  bool IsReady() const { return Ready.load(); }
  int32_t GetDelay(int i) const { return Delays[i & 1].load(); }
  int QueuedCommands() { return CmdQueue.Count(); }

 protected:
  // Writes cmd and CR LF to target (Comm when null) under its write lock; whether every byte went.
  bool WriteLine(std::string_view cmd, TCommModule* target = nullptr);
  void DoAction(int32_t item);
  // An accepted write in the unit group: the ready value waits for the next status, 3 s away.
  void UnitWritten();

  TLineAssembler Rx;  // PacketCount, ErrorCount and RxBuf
  std::string Identity;  // first field of the last identity reply with three fields; DataLock
  TStrCmdList CmdQueue;
  std::string MdState;  // the modulator's state word from its last status
  std::string LsState;  // the laser's state text from its last status
  std::atomic<double> LampPower{0};
  std::atomic<int32_t> Delays[2] = {0, 0};
  std::atomic<bool> Ready{false};
  std::atomic<uint64_t> StatusDue{0};
  std::atomic<bool> StopPending{false};  // the reset action's "STOP", for the worker to write
  TStrLst Fields;  // scratch space of the reply decoder
};

// Delays are whole numbers: the host's value rounded half to even. Raises EConvertError when the
// value is not finite or does not round into 32 bits.
int32_t DelayValue(long double value);

// The caption of an action item (UTF-8), empty for other items or once the table is released.
std::string ActionCaption(int32_t item);

// Stores the unit's driver and instrument classes and makes the caption table (the plug-in's
// start-up routine); FinalizeUnit releases the table.
void RegisterUnit();
void FinalizeUnit();

}  // namespace vt::modmain
