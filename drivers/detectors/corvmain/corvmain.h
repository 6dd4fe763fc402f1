// The LVDS detector board (an optical multichannel analyser) on the access layer LVDS_un. A run
// configures the board, starts it, and on each data-ready signal reads frames into a ring, finds
// the block that begins with a marked frame, splits every frame of the block into two spectra and
// hands them to the host on channel 8 until the requested number of spectra is reached; then it
// stops or, in repeat mode, pauses and starts the board again. Its parameters are the detector
// zone table with the differences listed in corvmain.cpp.
//
// Threads. DataReady, ReadBatch and ProcessFrame run on the access layer's wait thread; Execute
// and ChangeState on the worker; zone writes, actions, StartRun and StopRun also on host threads.
// The board belongs to the unit's ActiveInstrument (the last one opened); the unit's BoardLock
// orders every write to the board and every change of its owner (an open's board sequence, a
// close's, the board accesses of a run), and an instrument whose close has begun writes nothing
// to the board, so a closed instrument never reaches a board a newer one opened. The run state
// (ring, indexes, counters, the noise block) sits behind RunLock, taken after BoardLock. No host
// call is made under either: the log lines made under them (the board layer's too) are written
// once they are released, and DataReady releases them around the spectra, StopRun and the
// repeat pause; flags read without them are atomics. A StartRun or StopRun bumps RunSerial, so a
// DataReady that finds it changed after a host call ends at once. The spectra are touched only by
// the wait thread (and by the open before the callback can reach this instrument).
//
// Lifetime (framework/hostcalls.h). The wait thread holds the instrument for the whole of a
// DataReady, host calls included, so a close on any thread frees nothing under it and a close
// from inside one of its callbacks answers at once; DataReady ends after the host call in which
// the close began. When that hold is the last, the device is closed on the wait thread.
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
  // A close has begun: also ends the repeat pause.
  void RequestStop() override;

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
  // Under RunLock: neither closing nor closed, so it may still write to the board.
  bool UsesBoard();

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
