// The scanning spectrometer controller: one box on a port that moves two monochromators, runs
// wavelength scans and kinetic series, switches a detector high voltage (HV) and a light source
// (LS), holds the constant of its synchronous detectors (SD), drives a modulator (MO) and streams
// up to six data channels as DATA lines.
//
// Threads. The worker runs OpenDevice, detection, Poll (the command queue), ProcessByte and the
// reply handlers, and the queued state changes. Host threads run the zone, ramp, channel and
// update operations; they queue commands through CmdQueue and write "STOP" and ESC directly. Every
// line written to the port (queued, resent or direct) goes out under the transport's write lock,
// so commands never interleave on the line; LastCommand changes under that lock too, so the
// resend target is always the last command on the wire. Nothing calls the host (log, notify,
// data) while the write lock or the purge lock is held. A purge asked for by a host thread is
// carried out by the worker together with a reset of its line assembler. Texts (Identity,
// LastCommand, LastErrorText), the scan range and the ramp sit behind DataLock; every other field
// shared across threads is atomic. DataLock is never held across a host callback or a port write.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm/ac2005.h"
#include "drivers/spectrometers/pavoltmain/protocol.h"

namespace vt::pavoltmain {

class TScanDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "SCNR"; }
  const char* ClassName() const override { return "TScanDriver"; }
};

// One monochromator. Fields shared between the host and the worker, one atomic each.
struct TScanMono {
  std::atomic<double> Position{0};
  std::atomic<double> Target{0};
  std::atomic<double> Value2004{0};  // never set
  std::atomic<double> RegValue{0};
  std::atomic<int32_t> TableCount{0};  // never set: the tables hold no element
  std::atomic<float> TableA[3]{};
  std::atomic<float> TableB[3]{};
  std::atomic<int32_t> Param1013{0};  // never set
  std::atomic<int32_t> RegIndex{0};
  std::atomic<double> StepScale{0};
  std::atomic<double> MinWavelength{0};
  std::atomic<double> MaxWavelength{0};
  std::atomic<double> Param2006{0};
  std::atomic<double> Param2007{0};
  std::atomic<double> Param2016{0};
  std::atomic<double> Param2013{0};
  std::atomic<double> Param2014{0};
  std::atomic<double> Param2015{0};
};

// Host state requests that pause and continue a run (dsPause, dsCont).
constexpr int32_t stPause = dsPause;
constexpr int32_t stContinue = dsCont;

constexpr int32_t ChannelCount = 6;
constexpr double KineticEnd = 1e9;
constexpr uint32_t DataFlags = 0x80000000u;
// How long the queue waits for the device's next line after a STOP report that ended a scan.
constexpr int64_t StopHoldMs = 5000;
// How long a host-thread reset waits for the worker to purge the port.
constexpr uint32_t PurgeWaitMs = 1000;

class TScanInst : public TcommInstrument {
 public:
  TScanInst();
  ~TScanInst() override;
  const char* ClassName() const override { return "TScanInst"; }

  // --- instrument and comm hooks
  bool OpenDevice() override;
  void ChangeState(int32_t newState) override;
  void LoadSettings() override;
  bool SetState(int32_t newState) override;
  bool Update(uint8_t mode) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;
  float SetChannelFrequency(int32_t channel, float f) override;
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
  int32_t GetEventParam(int32_t a, int32_t b) override;
  bool SetEventParam(int32_t a, int32_t b, int32_t c) override;
  void OnThreadStart() override;
  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void OnThreadStop() override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;

  // --- command flow
  // Writes Cmd + CR LF now (paced one byte per millisecond on a serial port); Cmd becomes the
  // last command with a fresh time-out. True when the whole line was written.
  bool SendCommand(const std::string& cmd);
  // Pos 0 puts Cmd at the front of the queue; any other Pos appends it.
  void QueueCommand(const std::string& cmd, int32_t pos);
  // One step of the command queue: send the next command, or watch the outstanding one's time-out.
  void ServiceQueue();
  // Handles one reply line.
  void ParseReply(std::string_view line);

  // --- device operations
  bool ResetDevice();
  bool StopScan();
  void MoveTo(int32_t n, double x);
  void Run(int32_t n, double d);
  void Calibrate(int32_t n);
  void WriteRegister(int32_t n);
  void SendConfiguration(int32_t n);
  void SetHv(double v);
  void SetHvOn(bool on);
  void SetLamp(double v);
  void SetLampOn(bool on);

  // --- runs, data and display
  bool StartScan();
  double ToDisplay(double x) const;
  double FromDisplay(double x) const;
  float Progress();
  std::string StatusText();

 protected:
  // Defaults set before the port is opened, and the set-up after a successful open.
  void OpenDefaults();
  void AfterOpen();
  // Reply handlers (worker).
  void ParseDeviceInfo();
  void ParseMonoReply();
  void ParseMonoState();
  void ParseUnitReply();
  void ParseAbort();
  void ParseData();
  void ParseStop();
  // The purge a host thread asked for, done by the worker.
  void ServicePurge();
  void DoPurge();
  // Has the worker purge the port and reset its line state; done at once on the worker itself.
  void PurgeByWorker();
  // SendCommand, with ESC written first in the same hold of the write lock when escFirst is set.
  bool SendDirect(const std::string& cmd, bool escFirst);
  // Writes Cmd + CR LF and makes Cmd the outstanding command with a fresh time-out. The caller
  // holds the transport's write lock, so nothing here calls the host.
  bool WriteLine(TCommModule& port, const std::string& cmd);
  // StopScan, with ESC in front of "STOP" when escFirst is set (a reset).
  bool StopScanDirect(bool escFirst);
  // A monochromator number from a reply: true for 0 and 1; anything else is logged and ignored.
  bool ValidMonoReply(int32_t n);
  // A host wavelength value turned into a wavelength; false for values that name none.
  bool HostWavelength(long double v, double& x) const;
  void ReturnToStartMove(int32_t n);
  std::string GetLastCommand();
  std::string GetIdentity();
  TScanMono& ScanMonoRecord() { return Mono[ScanMono.load() == 1 ? 1 : 0]; }

  // zone tables (zones.cpp)
  bool SetDetectorZone(int32_t group, int32_t item, int32_t kind, long double v);
  bool SetMonoZone(int32_t n, int32_t group, int32_t item, int32_t kind, long double v);
  long double GetDetectorZone(int32_t group, int32_t item, int32_t kind);
  long double GetMonoZone(int32_t n, int32_t group, int32_t item, int32_t kind);
  bool SetScanLimit(double& field, long double v);
  bool SetScanStep(long double v);
  double ScanRange(double TScanInst::*field);

  // --- command flow
  std::atomic<bool> Busy{true};  // nothing is sent before the device's first line
  std::atomic<int64_t> CmdTimeout{ShortTimeoutMs};
  std::atomic<uint64_t> CmdTimer{0};
  std::atomic<int32_t> ResendCount{0};
  std::atomic<uint64_t> StopHoldSince{0};  // a STOP report holds the queue since then; 0: none
  TStrCmdList CmdQueue;
  std::string Identity;       // DataLock
  std::string LastCommand;    // DataLock
  std::string LastErrorText;  // DataLock

  // --- receiving (worker)
  TLineAssembler Rx;
  TReply Reply;
  TStrLst Fields;

  // --- purge requests from host threads
  enum : int32_t { prNone, prRequested, prBusy, prDone };
  std::atomic<int32_t> PurgeState{prNone};
  std::mutex PurgeLock;
  std::mutex PurgeCallLock;  // one host-thread purge request at a time
  // Resets between their purge and their ESC STOP: the worker sends nothing from its queue then,
  // as a line after the purge would be joined to a line the purge cut short.
  std::atomic<int32_t> ResetsUnderWay{0};
  std::condition_variable PurgeCv;

  // --- runs
  int32_t Values[ChannelCount]{};  // worker
  double ScanStart = 0, ScanEnd = 0, ScanStep = 0;  // DataLock: the host's scan range
  double RunStart = 0, RunStep = 0;                 // DataLock: the range of the current run
  std::atomic<int32_t> PointIndex{0};
  std::atomic<int32_t> PointCount{0};
  std::atomic<bool> ReturnToStart{false};
  std::atomic<bool> Kinetic{false};
  std::atomic<bool> RunKinetic{false};  // the current or last run was a kinetic series
  std::atomic<bool> KinMode{false};
  std::atomic<int32_t> ScanMono{0};
  std::atomic<bool> ScanFlag{false};
  std::atomic<uint64_t> NextPositionNotify{0};
  std::atomic<int32_t> PointTimeMs{0};
  std::atomic<bool> ScanActive{false};
  std::atomic<bool> RunFlag{false};
  std::atomic<bool> ShortDataLogged{false};

  // --- stored host parameters
  std::atomic<uint8_t> Param11_1000{0};
  std::atomic<uint8_t> Param10_1000{0};
  std::atomic<int32_t> Param10_1002{0};
  std::atomic<int32_t> Param10_1003{0};
  std::atomic<int32_t> Param11_1003{0};
  std::atomic<int32_t> ModulatorConfig{0};
  std::atomic<int32_t> Param3008{0};
  std::atomic<int32_t> Param3009{0};

  // --- units
  std::atomic<double> SdConstant{0};
  std::atomic<bool> HvOn{false};
  std::atomic<double> HvValue{0};
  std::atomic<bool> LampOn{false};
  std::atomic<bool> LampOnRequest{false};
  std::atomic<double> LampValue{0};
  std::atomic<double> LampSet{0};
  std::atomic<bool> ModulatorOn{false};
  TScanMono Mono[2];
  std::atomic<int32_t> DeviceType{0};
  std::atomic<uint8_t> ChannelMask{0};
  std::atomic<int32_t> CounterCount{0};
  std::atomic<int32_t> AdcCount{0};
  std::atomic<int32_t> SdCount{0};

  // --- host bookkeeping
  int32_t UpdateCount = 0;  // DataLock
  double Ramp[2]{};         // DataLock
  int32_t RampCount = 0;    // DataLock
};

// Stores the unit's driver and instrument classes (the plug-in's start-up routine calls it).
void RegisterUnit();

}  // namespace vt::pavoltmain
