// The scanning photometer on the older framework: driver "OSTRIN" and instrument THelmarOstrin.
// The instrument speaks the keypad protocol (protocol.h) with one command on its way at a time,
// measures transmittance and optical density against a stored baseline, runs wavelength scans
// point by point, keeps the baseline file and answers the zone map.
//
// Threads: host threads call the zone, ramp and channel operations (they queue commands, start
// and stop scans); the worker runs Poll, the parser, the measurement and the scan steps. The scan
// and wavelength-list fields change under ScanLock, which is never held across a host callback;
// commands pass through the queue's own lock. The parser and the baseline table belong to the
// worker (and to the opening and closing host thread while no worker runs).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/acmdlist.h"
#include "legacy/anyscan.h"
#include "legacy/helmarostrin/protocol.h"

namespace vt::legacy::helmarostrin {

constexpr int32_t BaselinePoints = 577;
constexpr int32_t BaselineBytes = BaselinePoints * 8;
constexpr int32_t ChannelCount = 7;

class THelmarDriver : public TDriver {
 public:
  std::string DriverName() const override { return "OSTRIN"; }
  const char* ClassName() const override { return "THelmarDriver"; }
};

class THelmarOstrin : public TScanInstrument {
 public:
  THelmarOstrin();
  ~THelmarOstrin() override;
  const char* ClassName() const override { return "THelmarOstrin"; }

  // Device.
  bool OpenDevice() override;
  void CloseDevice() override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;

  // Wavelength drive and scans.
  long double GetWavelength(int32_t kind) override;
  void SetWavelength(int32_t kind, long double value) override;
  bool IsAtTarget() override { return true; }
  void LoadDeviceSettings() override;
  void SaveDeviceData() override;
  void GoReference() override;
  void StepBy(double amount) override;
  int32_t TableCount() override { return 0; }
  bool StartScan();
  void StopScan();
  void Reset();

  // Zones and channels.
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
  bool SetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t size, void* buffer) override;
  bool GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t* size, void* buffer) override;

  // Sends one command: "Sending command: ..." at DebugLevel 4; a serial port gets one byte per
  // write and 50 ms after each, other transports one write. True when every byte went out.
  bool SendCommand(const uint8_t* data, int32_t count);
  // Queues one command; false when there is no queue (device closed) or it was refused.
  bool Queue(const std::vector<uint8_t>& bytes);
  // Queues go to w and a read; false (nothing queued, target unchanged) when w has no encoding.
  bool GoTo(long double w);
  int32_t QueuedCount();

  // Test views.
  double Baseline(int32_t index) const { return Baseline_[index]; }
  const std::string& BaselineFilePath() const { return BaselineFile; }
  bool IsScanning() const { return Scanning.load(); }
  int32_t GetPointIndex();
  int32_t GetWaveListCount();

  // The pause after each serial byte and the attention answer's wait.
  static constexpr uint32_t BytePauseMs = 50;
  // A command goes out without a terminator after this long.
  static constexpr uint64_t FallbackMs = 5000;

 protected:
  // The measurement of a completed reply (worker).
  void ProcessMeasurement(const TReply& r);
  // Counts a measurement that delivered nothing as a done point of a wavelength scan.
  void SkipPoint();
  void AdvanceScan();
  // Stops under ScanLock; the caller notifies -3 after releasing it.
  void StopScanLocked();
  bool AnyChannelOpen();
  void ApplyHostState();
  bool ReadBaseline(const std::string& path);
  void WriteBaseline();
  // The rounded value for the writes that round; false when it has none.
  static bool Rounded(long double v, int64_t& r);

  std::atomic<bool> Scanning{false};
  TReplyParser Parser;  // RxCount, RxBuf and TermSeen: the reply being received (worker)
  std::string RxLine;
  std::atomic<uint64_t> LastSend{0};
  std::mutex CmdLock;  // the queue's life (created at opening, freed at closing)
  std::unique_ptr<TCmdList> CmdList;
  int32_t Raw[4] = {0, 0, 0, 0};
  bool BaselineCaptured = false;
  double Baseline_[BaselinePoints] = {};
  std::atomic<bool> FastMode{false};
  int32_t Mode = 0;
  std::atomic<bool> HoldWavelength{false};
  int32_t PointIndex = 0;
  int32_t PointCount = 0;
  std::atomic<double> CurrentWavelength{0};
  std::atomic<double> TargetWavelength{0};
  int32_t WaveListCount = 0;
  double WaveList[8] = {};
  double ListStart = 0;  // the start of a list scan (WaveList[0] when it began)
  char ChannelText[8][32] = {};
  std::mutex ChannelTextLock[8];
  std::string BaselineFile;

  std::mutex ScanLock;  // Mode, PointIndex, PointCount, the list, ListStart, scan starts and stops
};

// The unit's class registration (the plug-in's start-up routine calls it last).
void RegisterUnit();

}  // namespace vt::legacy::helmarostrin
