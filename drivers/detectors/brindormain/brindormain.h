// The four-channel digitizer: a device that streams frames of 18 records over a port and takes
// nothing (nothing is ever sent to it). Each complete frame becomes 18 deliveries of 1024 values
// (the samples' low 12 bits) with an info record on channel 8, whatever the host state. Its
// parameters are the shared detector zone table with the digitizer's own rows. Configuring a
// transport runs the setup module until its entry has been found once (setupmod.h).
//
// Threads. The worker runs OpenDevice, Poll, the frame parser, OnFrame (the deliveries) and the
// queued state changes; it alone touches the parser and the spectrum buffer. Host threads run the
// zone, ramp and channel calls and SetState. A stop on a host thread (StopRun, AbortRun, SetState
// POSTRUN) sets Running, Continuous and DeviceStatus and logs at once; the purge of the transport
// and the parser's resync are a request the worker carries out before its next read. Every field
// shared between them is atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/ac2005.h"
#include "drivers/detectors/brindormain/frame.h"
#include "drivers/detectors/zonetable/zonetable.h"

namespace vt::brindormain {

class TkelvexDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "KELVEX2"; }
  const char* ClassName() const override { return "TkelvexDriver"; }
};

constexpr int32_t SpectrumChannel = 8;
constexpr int32_t ChannelCount = 9;

// At most one line of a kind per second: the first at once, later ones with " (N more)" for the
// events that went unwritten since the last line.
class TLogThrottle {
 public:
  // Whether to write a line now; more receives the count to append (0: nothing).
  bool Due(uint64_t now, int64_t& more);

 private:
  bool Written_ = false;
  uint64_t Last_ = 0;
  int64_t Held_ = 0;
};

class TkelvexInstrument : public zonetable::TZoneInstrument<TcommInstrument>, private TFrameSink {
 public:
  TkelvexInstrument();
  const char* ClassName() const override { return "TkelvexInstrument"; }

  // --- instrument and port hooks
  void LoadSettings() override;
  bool OpenDevice() override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;
  void OnThreadStart() override;
  void ProcessByte(uint8_t b) override;
  void ProcessBytes(const uint8_t* data, int32_t count) override;
  void Poll() override;
  void ChangeState(int32_t newState) override;
  bool SetState(int32_t newState) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;

  // --- zone table hooks
  bool StartRun() override;
  bool StopRun() override;
  bool AbortRun() override { return StopRun(); }
  void ApplySettings() override;
  std::string StatusText() override;
  std::string NameText() override;
  bool GetRampHook(const zonetable::TZoneKey& k, int32_t index, int32_t* size,
                   void* data) override;

  void PrepareRun();
  float Progress();

  std::atomic<int32_t> Param3020{8};  // always holds bit 3
  std::atomic<uint8_t> DeviceStatus{0};
  std::atomic<const char*> DeviceName{""};

  // For tests and benchmarks of the unit.
  const TFrameParser& Parser() const { return Rx; }

 protected:
  // TFrameSink (worker)
  void OnFrame(const uint8_t* data, int32_t dataLength, int32_t extraLength) override;
  void OnDesync(const uint8_t* header) override;

  // The purge a stop asked for: the transport's pending input and the frame in progress go, and
  // the parser searches for the next magic.
  void CarryOutPurge();

  std::atomic<bool> PurgeRequest{false};
  std::atomic<uint64_t> NextBeat{0};
  std::atomic<uint64_t> RunStart{0};

  // --- worker
  TFrameParser Rx;
  std::vector<double> Spectrum;  // one buffer, made when the device opens
  TLogThrottle DesyncLog;
  TLogThrottle ShortLog;
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::brindormain
