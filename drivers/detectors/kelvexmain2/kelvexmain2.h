// The matrix (line-array) detector: a text protocol with binary frame blocks (protocol.h), one
// command in flight, exposure series whose frames reach the host on channel 8, reference frames,
// and its own rows on the detector zone table.
//
// Threads. The worker runs OpenDevice, Poll (queued state changes, the delayed configuration, the
// command gate), the byte path and the deliveries; it alone touches the line assembler, the frame
// store (made only here: a host-thread start leaves an allocation request that the worker carries
// out before it sends the next command) and FrameIndex. Host threads run the zone, ramp and
// channel calls and SetState; they queue commands through the locked CmdQueue and write STOP and
// ESC directly under the transport's write lock, so an urgent command never lands inside a queued
// line; the worker takes a line from the queue and writes it, and a start, a block request or a
// continuous run's next series is queued, under the same lock, so nothing queued before a STOP
// follows it (the run gate, at its fields). No host callback is made under that lock. Flags,
// counters and ticks shared between them are atomics; DeviceName sits under DataLock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/ac2005.h"
#include "comm/acmdlist.h"
#include "drivers/detectors/kelvexmain2/protocol.h"
#include "drivers/detectors/zonetable/zonetable.h"

namespace vt::kelvexmain2 {

class TkelvexDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "KELVEX2"; }
  const char* ClassName() const override { return "TkelvexDriver"; }
};

constexpr int32_t FrameChannel = 8;
constexpr int32_t ChannelCount = 9;
constexpr uint8_t AbortByte = 0x1B;
constexpr const char* UnknownDevice = "DORVEL2 (Unk)";
// A binary block that stalls this long while a command waits is given up.
constexpr uint64_t StalledBlockMs = 1000;
// An abort reply this soon after a reset is only logged.
constexpr uint64_t AbortQuietMs = 1000;

class TkelvexInstrument : public zonetable::TZoneInstrument<TcommInstrument>, private TRxSink {
 public:
  TkelvexInstrument();
  ~TkelvexInstrument() override;
  const char* ClassName() const override { return "TkelvexInstrument"; }

  // --- instrument and port hooks
  void LoadSettings() override;
  bool OpenDevice() override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;
  void ProcessByte(uint8_t b) override;
  void ProcessBytes(const uint8_t* data, int32_t count) override;
  void Poll() override;
  void ChangeState(int32_t newState) override;
  bool SetState(int32_t newState) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;

  // --- commands
  bool SendCommand(const std::string& cmd);
  void QueueCommand(const std::string& cmd);
  void SetChannelWord(uint8_t v);
  void SetOutputs(uint8_t v);

  // --- zone table hooks
  bool StartRun() override;
  bool StopRun() override;
  bool AbortRun() override;
  void ApplySettings() override;
  std::string StatusText() override;
  std::string NameText() override;
  bool GetRampHook(const zonetable::TZoneKey& k, int32_t index, int32_t* size,
                   void* data) override;

  float Progress();
  int32_t FramesPerRun() const;

  // --- values the zone rows read and write (host threads)
  // The matrix detector keeps these with its own types; the engine's namesakes stay unused.
  std::atomic<double> IntegrationMs{10.0};
  std::atomic<int32_t> Param3012{0};
  std::atomic<bool> Param3013{false};
  std::atomic<double> StartDelayMs{0}, Param1016{0}, Param1017{0}, FramePauseMs{0};
  std::atomic<int32_t> Param3020{0};
  std::atomic<double> Temperature{-1000.0};
  std::atomic<uint8_t> ChannelWord{0}, Outputs{0}, Inputs{0};
  std::atomic<uint8_t> ProtMode{255};
  int32_t VideoMode = 0;

  // Identity values (written by the worker).
  std::atomic<int32_t> Width{0}, Height{0}, BytesPerPoint{4}, BlockCount{3}, MaxSp{0};
  std::atomic<double> ElWidth{0}, DevMin{0}, DevMax{0};
  std::atomic<bool> HasModelG{false}, HasTempSensor{false};
  std::string GetDeviceName();

  // For tests of the unit.
  uint8_t GetCmdState() const { return CmdState.load(); }
  int32_t GetBlocksLeft() const { return BlocksLeft.load(); }
  int32_t GetFramesDone() const { return FramesDone.load(); }
  int32_t GetReplyCount() const { return ReplyCount.load(); }
  int32_t BinRemaining() const { return Rx.Remaining(); }
  int32_t QueuedCommands() { return CmdQueue.Count(); }
  const TFrameStore& Frames() const { return Store; }

 protected:
  // TRxSink (worker)
  void OnLine(std::string_view line) override;
  void OnOverflow() override;
  void OnBinary(const uint8_t* data, int32_t n) override;

  void SetProtMode(uint8_t p);
  // The channel table and the values every open starts with.
  void AcquisitionDefaults();
  void ParseReply(std::string_view line);
  void ParseIdentityReply(std::string_view params);
  void ExposureDone();
  void RequestBlocks();
  void BeginBlock(std::string_view params);
  void EndBlock();
  // The frame procedures; gen is the generation of the block handed over (a Stop or Reset made
  // meanwhile, by the host from its callback say, ends the handling after the hand-over).
  void Deliver(uint32_t gen);
  void SendBlocks32();
  void SendFrame16(uint32_t gen);
  void AllocateFrame();
  void SendQueued(uint64_t now);
  // Writes cmd + CR LF; CmdState 3 when every byte went out. The caller holds the write lock.
  bool WriteLine(const std::string& cmd);
  // StopRun's work: flags, the queue cleared, the generation ended, STOP written (after ESC when
  // escape is set).
  void StopDevice(bool escape);
  // Whether the device's output of generation gen is acted on: gen is the open generation and no
  // Stop or Reset came since (the run gate below).
  bool Live(uint32_t gen) const { return OpenGeneration == gen && Generation.load() == gen; }
  void SetDeviceName(const std::string& name);
  TConfig Snapshot() const;

  TStrCmdList CmdQueue;
  TKelvexRx Rx;
  TFrameStore Store;
  int32_t FrameIndex = 0;  // worker
  int32_t RequestedLeft = 0;  // worker: blocks of an every-frame request still to deliver
  std::vector<double> Values;  // worker: one 32-bit block as doubles

  std::atomic<uint8_t> CmdState{0};
  std::atomic<int32_t> ReplyCount{0};
  std::atomic<int32_t> BlocksLeft{0};
  std::atomic<int32_t> FramesDone{0};
  std::atomic<bool> AllocRequest{false};
  std::atomic<uint64_t> CmdTimer{0}, BeatTimer{0}, LastSendTick{0}, LastBinaryTick{0};
  std::atomic<int64_t> RunEnd{0};
  std::atomic<uint64_t> LastAbortTick{0};
  std::atomic<bool> Aborted{false};

  // The run gate: which exposure-done replies and blocks of the device belong to the current run.
  // Generation counts Stops and Resets; it changes only in StopDevice, in the one hold of the
  // transport's write lock that also ends the run's flags, clears the queue and writes STOP.
  // OpenGeneration is the generation whose device output the worker acts on.
  // Invariant: an exposure-done reply, a block's bytes and a block's end are acted on (stored,
  // counted, delivered, requested, re-armed, ending a series) only while Live: OpenGeneration
  // equals Generation (for a block: the OpenGeneration at its start). Anything else is a stopped
  // run's and is consumed without effect, whenever it arrives; a block's bytes keep the framing.
  // OpenGeneration moves up to Generation only at the new run's first block's mark: the first
  // exposure-done reply ("GOLD"/"TEST") parsed after the worker wrote a start ("LDGO"/"NDGO")
  // taken and written in that Generation (StartGeneration), and not among the bytes the transport
  // already held at that write (HeldBytes; a line begun in them is theirs). In request mode the
  // new run's blocks are asked for after that reply; in video mode they follow it. Every step
  // that queues, writes or ends something for a run after it let go of the write lock or called
  // the host (a taken line's write, a block request, a hand-over, a re-arm, a series' end) checks
  // Live under the lock or right before; StartRun takes the lock too, so a Stop either comes
  // after its "LDGO" and takes it back, or before it and the start stands.
  std::atomic<uint32_t> Generation{0};
  uint32_t OpenGeneration = 0;   // worker
  uint32_t StartGeneration = 0;  // worker
  bool StartPending = false;     // worker: a start was written in StartGeneration after a Stop
  int64_t HeldBytes = 0;         // worker: bytes the transport held when that start was written
  bool HeldLine = false;         // worker: a line begun in them is still being assembled
  bool LineHeld = false;         // worker: the line being parsed is one of them
  uint32_t BlockGeneration = 0;  // worker: OpenGeneration when the current block began
  std::string DeviceName;  // DataLock
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::kelvexmain2
