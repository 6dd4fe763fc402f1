// The step-motor monochromator with a diffraction grating: detection on a port, the current
// wavelength, moves, run, calibrate, stop and reset, the status text, and the grating dispersion
// model (logged for the sensor at each reported position, answered to dispersion queries).
//
// Threads: host threads run the zone operations, which only queue commands (Stop puts STOP at the
// front); Reset asks the worker to purge the port and send ESC. The worker sends one command at a
// time (Busy until any reply line), assembles and handles the replies. Texts sit behind DataLock.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "comm/anycommc2005.h"
#include "drivers/spectrometers/drovikmain/drovikproto.h"

namespace vt::drovikmain {

class TdrovikDrv : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "Drovik-847"; }
  const char* ClassName() const override { return "TdrovikDrv"; }
};

class TDrovik : public TCommMC {
 public:
  TDrovik();
  const char* ClassName() const override { return "TDrovik"; }

  bool OpenDevice() override;
  bool Update(uint8_t mode) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;
  bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   std::string& text) override;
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

  long double GetWavelength(int32_t kind) override;
  void SetWavelength(int32_t kind, long double value) override;
  void Run(double value) override;
  void Calibrate() override;
  void Stop() override;
  void Reset() override;
  void SendConfiguration() override;
  void WriteRegister(int32_t index, double value) override;

  // "BUSY" while a command is outstanding on a found device, else the detection status.
  std::string StatusText();

 private:
  bool SendCommand(const std::string& text);
  void HandleLine(const std::string& line);
  void Apply(const std::string& line, const TReplyAction& a);
  void LogDispersion(double x);
  void PositionNotify();
  std::string GetIdentity();

  std::atomic<double> CurrentWavelength{0};
  std::atomic<double> TargetWavelength{0};
  TStrCmdList CmdQueue;
  std::atomic<bool> Busy{false};
  std::atomic<bool> ResetPending{false};  // the worker purges the port and sends ESC
  std::string Identity;                   // behind DataLock
  std::string LastErrorText;              // behind DataLock
  std::atomic<uint64_t> NextPositionNotify{0};
  TLineAssembler Rx;                      // worker only
};

// Stores the driver and instrument classes of this unit in DriverClass and InstrumentClass.
void RegisterUnit();

}  // namespace vt::drovikmain
