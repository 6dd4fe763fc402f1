// The step-motor drive that positions a monochromator: its commands (unit "SM" with a motor
// number), its reply handling, the count of acknowledged operations awaiting their read-back,
// the configuration upload in motor steps and the register write. Detection, command pacing,
// stop, reset and the status text are the family's (stepmc.h).
//
// Threads: as the family's. MovePending counts acknowledged operations: the worker adds one per
// acknowledgement and takes one off per read-back; Reset (host thread) sets it to 0.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "drivers/spectrometers/smdmain/smdproto.h"
#include "drivers/spectrometers/stepmc/stepmc.h"

namespace vt::smdmain {

class TSorvex : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "SORVEX"; }
  const char* ClassName() const override { return "TSorvex"; }
};

class TSorvexIns : public stepmc::TStepMC {
 public:
  const char* ClassName() const override { return "TSorvexIns"; }

  // Refuses a configuration upload that cannot be written (see ConfigCommand) before anything
  // is logged or queued.
  bool SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                    int32_t valueKind, long double value) override;

  void OnThreadStart() override;
  // On a serial candidate DTR, then RTS, are raised first; a port without modem lines (a
  // pseudo-terminal) refuses the request, which is no error.
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;

  void SetWavelength(int32_t kind, long double value) override;
  void Run(double value) override;
  void Calibrate() override;
  void Reset() override;
  void SendConfiguration() override;
  void WriteRegister(int32_t index, double value) override;

 protected:
  const char* DetectWord() const override { return "Monochromator"; }
  void HandleReply(const std::string& line, const TReply& reply) override;

 private:
  void Apply(const TReplyAction& a);
  TDriveConfig Config() const;

  std::atomic<int32_t> Motor{0};
  std::atomic<int32_t> MovePending{0};  // acknowledged operations awaiting their read-back
};

// Stores the driver and instrument classes of this unit in DriverClass and InstrumentClass.
void RegisterUnit();

}  // namespace vt::smdmain
