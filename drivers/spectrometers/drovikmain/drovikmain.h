// The step-motor monochromator with a diffraction grating: its commands (unit "AM"), its reply
// handling, the last abort line, and the grating dispersion model (logged for the sensor at each
// reported position, answered to dispersion queries). Detection, command pacing, stop, reset and
// the status text are the family's (stepmc.h).
//
// Threads: as the family's; LastErrorText sits behind DataLock.
#pragma once
#include <cstdint>
#include <string>

#include "drivers/spectrometers/drovikmain/drovikproto.h"
#include "drivers/spectrometers/stepmc/stepmc.h"

namespace vt::drovikmain {

class TdrovikDrv : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "Drovik-847"; }
  const char* ClassName() const override { return "TdrovikDrv"; }
};

class TDrovik : public stepmc::TStepMC {
 public:
  const char* ClassName() const override { return "TDrovik"; }

  bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   std::string& text) override;
  bool GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t* size, void* buffer) override;

  void OnThreadStart() override;

  void SetWavelength(int32_t kind, long double value) override;
  void Run(double value) override;
  void Calibrate() override;
  void SendConfiguration() override;
  void WriteRegister(int32_t index, double value) override;

 protected:
  // The device word with its blank: the driver name alone ("Drovik-847") never passes.
  const char* DetectWord() const override { return "Drovik "; }
  void HandleReply(const std::string& line, const TReply& reply) override;

 private:
  void Apply(const std::string& line, const TReplyAction& a);
  void LogDispersion(double x);

  std::string LastErrorText;  // behind DataLock
};

// Stores the driver and instrument classes of this unit in DriverClass and InstrumentClass.
void RegisterUnit();

}  // namespace vt::drovikmain
