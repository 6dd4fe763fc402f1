// The LVDS detector board (an optical multichannel analyser) on the access layer LVDS_un. A run
// configures the board, starts it, and on each data-ready signal reads frames into a ring, finds
// the block that begins with a marked frame, splits every frame of the block into two spectra and
// hands them to the host on channel 8 until the requested number of spectra is reached; then it
// stops or, in repeat mode, pauses and starts the board again. Its parameters are the detector
// zone table with the differences listed in corvmain.cpp.
//
// Threads. DataReady, ReadBatch and ProcessFrame run on the access layer's wait thread; Execute
// and ChangeState on the worker; zone writes, actions, StartRun and StopRun also on host threads.
// The run state (ring, indexes, counters, the noise block) sits behind RunLock, the one mutex of
// a run, which is never held across a host call: the log lines made under it (the board layer's
// too) are written once it is released, and DataReady releases it around the spectra, StopRun
// and the repeat pause; flags read without it are atomics. A StartRun or StopRun bumps
// RunSerial, so a DataReady that finds it changed after a host call ends at once. The spectra
// are touched only by the wait thread (and by the open before the callback can reach this
// instrument). ActiveInstrument, the instrument that receives the board's data, is guarded by
// the unit's ActiveLock, which is not held while DataReady runs: a DataReady holds its
// instrument except while it is away in a host call, and a close waits only while it holds it.
// So a host may stop, read or close the instrument from inside any callback, on any thread;
// once an instrument is no longer active, no DataReady runs on it or touches it again.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "drivers/detectors/zonetable/zonetable.h"

namespace vt::corvmain {

class TLines;

class TlvdsDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "LVDS"; }
  const char* ClassName() const override { return "TlvdsDriver"; }
};

constexpr int32_t SpectrumChannel = 8;
constexpr int32_t ChannelCount = 9;
constexpr int32_t SpectrumLength = 32768;
// Frames one read asks for at most.
constexpr int32_t BatchFrames = 15;

class TlvdsInstrument : public zonetable::TZoneInstrument<TInstrument> {
 public:
  TlvdsInstrument();
  ~TlvdsInstrument() override;
  const char* ClassName() const override { return "TlvdsInstrument"; }

  bool OpenDevice() override;
  void CloseDevice() override;
  int32_t Execute() override;
  void ChangeState(int32_t state) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;

  // --- zone table hooks
  bool StartRun() override;
  bool StopRun() override;
  bool AbortRun() override { return ResetAction(); }
  std::string StatusText() override;
  std::string NameText() override;
  bool GetRampHook(const zonetable::TZoneKey& k, int32_t index, int32_t* size,
                   void* data) override;

  bool ResetAction();
  // The wait thread, once per data-ready signal.
  void DataReady();

  // The LVDS names of the table's shared values.
  std::atomic<int32_t>& IntTime = IntegrationMs;
  std::atomic<bool>& Repeat = Continuous;
  std::atomic<int32_t>& WaitMs = Param3009;
  std::atomic<int32_t>& ExtTrigger = Param3013;
  std::atomic<int32_t>& NumSp = Accumulations;

  // Read by the zone rows.
  std::atomic<int32_t> NPix{0};
  std::atomic<int32_t> Lines{0};
  std::atomic<int32_t> SensorMode{0};
  std::atomic<uint8_t> DeviceStatus{0};
  std::atomic<bool> GainFlag{false}, StatusRead{false};
  std::atomic<double> PixSize{0};

  // For tests of the unit.
  int32_t GetCurrScan();
  int32_t GetBlockFrames();
  size_t RingBytes();

 protected:
  // Under RunLock; their log lines go to lines.
  void ReadBatch(TLines& lines);
  void ProcessFrame(TLines& lines);
  void ClearBlock();

  std::atomic<bool> Opened{false};
  int32_t FrameStride = 0;
  std::string DeviceName;

  // --- run state (RunLock)
  std::mutex RunLock;
  std::condition_variable PauseEvent;  // ends the repeat pause at once
  uint32_t RunSerial = 0;
  bool Closing = false;
  int32_t CurrScan = 0;
  bool MarkSeen = false;
  int32_t nbuf = 0, ikadr = 0, nsize = 0;
  int32_t BlockFrames = 0;
  int32_t MarkRetries = 0;
  std::vector<uint32_t> Ring;
  size_t RingSize = 0;  // bytes
  std::vector<uint32_t> NoiseBuf;
  bool ClearSpectra = false;

  // --- wait thread only
  std::vector<double> Spectra[2];

  std::atomic<uint64_t> NextBeat{0};
  std::atomic<uint64_t> RunStart{0};
  // Every channel name handed to the host, kept while the instrument lives (DataLock).
  std::set<std::string> VChanNames;
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine), and the
// unit's finalisation: no instrument is active afterwards.
void RegisterUnit();
void FinalizeUnit();

}  // namespace vt::corvmain
