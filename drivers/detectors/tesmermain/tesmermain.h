// The multisensor line detector: twelve line sensors streaming their counts over a port. The
// device takes nothing but the abort byte ESC; the driver assembles the stream into frames, hands
// one spectrum per sensor and frame to the host on channel 8 (3693 values with an info record)
// and one pixel per virtual channel on channels 0 to 7. Its parameters are the shared detector
// zone table; its dispersion data live in the dispersion holder.
//
// Threads. The worker runs OpenDevice, Poll, the stream assembler, the hand-overs (OnFrame and the
// channel callbacks) and the queued state changes; it alone touches the frame rows, the spectrum
// buffer, the countdown and FrameIndex. Host threads run the zone, ramp and channel calls and
// SetState. StartRun, StopRun and AbortRun on a host thread set Running, Continuous and RunFlag at
// once and hand the rest (countdown, FrameIndex) to the worker as a request, carried out before
// its next read batch; a request replaces one the worker has not taken yet, since each sets both
// whole. The ESC of AbortRun goes out at once under the transport's write lock. The dispersion
// holder sits under DataLock; every other shared field is atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/ac2005.h"
#include "drivers/detectors/tesmermain/disphld.h"
#include "drivers/detectors/tesmermain/stream.h"
#include "drivers/detectors/zonetable/zonetable.h"

namespace vt::tesmermain {

class TDorvelDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "TESMER6K"; }
  const char* ClassName() const override { return "TDorvelDriver"; }
};

// Channel 8 carries the spectra; channels 0 to 7 the virtual channels.
constexpr int32_t SpectrumChannel = 8;
constexpr int32_t ChannelCount = 9;
constexpr uint8_t AbortByte = 0x1B;

class TtesmerIns : public zonetable::TZoneInstrument<TcommInstrument>, private TStreamSink {
 public:
  TtesmerIns();
  const char* ClassName() const override { return "TtesmerIns"; }

  // --- instrument and port hooks
  void LoadSettings() override;
  bool OpenDevice() override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;
  void ProcessByte(uint8_t b) override;
  // Whole reads go to the block parser at once.
  void ProcessBytes(const uint8_t* data, int32_t n) override { ProcessBlock(data, n); }
  void Poll() override;
  void ChangeState(int32_t newState) override;
  bool SetState(int32_t newState) override;
  void OnThreadStop() override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;
  float SetChannelFrequency(int32_t channel, float f) override;

  // The stream parser's block entry: any split of the same bytes gives the same result.
  void ProcessBlock(const uint8_t* data, int32_t n);

  // --- zone table hooks
  bool StartRun() override;
  bool StopRun() override;
  bool AbortRun() override;
  void ApplySettings() override {}  // the device takes no configuration
  void SetIntegrationMs(int32_t ms) override;
  std::string StatusText() override;
  std::string NameText() override;
  bool SetRampHook(const zonetable::TZoneKey& k, int32_t index, int32_t size,
                   const void* data) override;
  bool GetRampHook(const zonetable::TZoneKey& k, int32_t index, int32_t* size,
                   void* data) override;

  float Progress();
  // Writes the dispersion holder to "DispHolderD"; true once the settings file was written.
  bool SaveDispersion();

  // For tests of the unit (read while the worker does not run).
  const TStreamAssembler& Stream() const { return Rx; }
  int32_t GetFrameIndex() const { return FrameIndex; }
  // Run requests waiting for the worker (0 or 1).
  int32_t RunRequestsWaiting();
  TDispHolder DispersionCopy();
  bool FlipModeSet() const { return FlipMode; }

 protected:
  // TStreamSink (worker)
  void OnMark() override;
  void OnProbeWord(uint32_t word) override;
  void OnFrame() override;

  void AllocateFrame();
  void ConvertSensor(int32_t s);
  // Carries out the run request of host threads, if one waits.
  void ApplyRunRequests();
  void RequestRun(bool start, int32_t countdown);
  void LogDispersionLoad(int32_t size, const uint8_t* blob);

  // --- settings and flags
  std::atomic<bool> StopRequest{false};
  bool FlipMode = false;
  int32_t VideoMode = 0;
  std::atomic<bool> DispModified{false};
  TDispHolder DispHolder;  // DataLock
  std::atomic<int32_t> StatusWord{0};
  std::atomic<uint64_t> NextBeat{0};
  std::atomic<uint64_t> RunStart{0};

  // --- worker
  TStreamAssembler Rx;
  int32_t FrameIndex = 0;
  std::vector<double> Spectrum;  // buffer 0: the sensor being handed over

  // --- the run request of host threads (RequestLock; RequestsPending also read without it)
  struct TRunRequest {
    bool Start;
    int32_t Countdown;  // a start's countdown, as AllocateFrame computed it at the call
  };
  std::mutex RequestLock;
  TRunRequest Request{};
  std::atomic<bool> RequestsPending{false};
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine).
void RegisterUnit();

}  // namespace vt::tesmermain
