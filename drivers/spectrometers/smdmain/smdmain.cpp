#include "drivers/spectrometers/smdmain/smdmain.h"

#include <cmath>

#include "framework/textfmt.h"

namespace vt::smdmain {

namespace {
constexpr int32_t vkSendConfig = 2900;
}  // namespace

// ---- worker: start, detection, replies

void TSorvexIns::OnThreadStart() {
  Motor = 0;
  CmdQueue.Add(ReadCommand(Motor));
  CmdQueue.Add(StatusCommand(Motor));
}

bool TSorvexIns::SendDetect(std::unique_ptr<TCommModule>& target) {
  if (auto* serial = dynamic_cast<TComm*>(target.get())) {
    serial->SetModemLine(5);  // DTR up
    serial->SetModemLine(3);  // RTS up
  }
  return TStepMC::SendDetect(target);
}

void TSorvexIns::HandleReply(const std::string&, const TReply& reply) {
  Apply(InterpretReply(reply));
}

void TSorvexIns::Apply(const TReplyAction& a) {
  if (a.Abort) {
    DbgWrite("Operation failed!", 0);
    CallNotify(ncError);
  }
  if (a.Identity) SetIdentity(*a.Identity);
  if (a.RegIndex) RegIndex = *a.RegIndex;
  if (a.Wavelength) CurrentWavelength = *a.Wavelength;
  if (a.MotorEnabled) MotorEnabled = *a.MotorEnabled;
  if (a.Param2013) Param2013 = *a.Param2013;
  if (a.Param2014) Param2014 = *a.Param2014;
  if (a.Param2015) Param2015 = *a.Param2015;
  if (a.MinWavelength) MinWavelength = *a.MinWavelength;
  if (a.MaxWavelength) MaxWavelength = *a.MaxWavelength;
  if (a.Param2016) Param2016 = *a.Param2016;
  if (a.Param2006) Param2006 = *a.Param2006;
  if (a.Param2007) Param2007 = *a.Param2007;
  if (a.AckMotor) {
    ++MovePending;
    CmdQueue.Add(ReadCommand(*a.AckMotor));
  }
  if (a.ReadBack) {
    // One read-back ends one acknowledged operation; with none outstanding it is silent.
    int32_t n = MovePending.load();
    while (n > 0 && !MovePending.compare_exchange_weak(n, n - 1)) {
    }
    if (n > 0) CallNotify(ncPositionChanged);
  }
  if (a.ThrottledNotify) ThrottledNotify(ncValuesChanged);
  if (a.ValuesNotify) CallNotify(ncValuesChanged);
}

// ---- the operations of the zone map

TDriveConfig TSorvexIns::Config() const {
  TDriveConfig c;
  c.Param2013 = Param2013;
  c.Param2014 = Param2014;
  c.Param2015 = Param2015;
  c.MinWavelength = MinWavelength;
  c.MaxWavelength = MaxWavelength;
  c.Param2016 = Param2016;
  c.Param2006 = Param2006;
  c.Param2007 = Param2007;
  c.StepScale = StepScale;
  return c;
}

bool TSorvexIns::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                              int32_t paramItem, int32_t valueKind, long double value) {
  if (zoneType == ztMonochromator && zoneIndex == 0 && (paramGroup == -1 || paramGroup == 0) &&
      valueKind == vkSendConfig) {
    std::string cmd;
    if (!ConfigCommand(Config(), cmd)) return false;  // nothing logged, nothing queued
  }
  return TStepMC::SetZoneValue(zoneType, zoneIndex, paramGroup, paramItem, valueKind, value);
}

void TSorvexIns::SetWavelength(int32_t kind, long double value) {
  if (kind != 1) return;  // a reported wavelength is stored by the reply handling itself
  const double x = static_cast<double>(value);
  // An infinite target has no text the drive could read.
  if (std::isinf(x)) throw EConvertError(Format("No wavelength to go to: %g", {value}));
  if (std::fabs(x - CurrentWavelength.load()) > 0.00001) {
    TargetWavelength = x;
    CmdQueue.Add(GoCommand(Motor, x));
  }
}

void TSorvexIns::Run(double value) {
  if (value == 0) return;
  if (!std::isfinite(value)) throw EConvertError(Format("No amount to run: %g", {value}));
  CmdQueue.Add(RunCommand(value));
}

void TSorvexIns::Calibrate() { CmdQueue.Add(CalibrateCommand()); }

void TSorvexIns::Reset() {
  MovePending = 0;  // the operations acknowledged so far will not be read back
  TStepMC::Reset();
}

void TSorvexIns::SendConfiguration() {
  std::string cmd;
  // SetZoneValue has refused what cannot be written; a step value the host changed since then
  // is refused here.
  if (!ConfigCommand(Config(), cmd))
    throw EConvertError(Format("Configuration not sent: a value times the step scale %g has no "
                               "64-bit step count",
                               {StepScale.load()}));
  DbgWrite("Sending device configuration", 0);
  CmdQueue.Add(cmd);
}

void TSorvexIns::WriteRegister(int32_t index, double value) {
  if (!std::isfinite(value))
    throw EConvertError(Format("No value to write to register %d: %g", {index, value}));
  RegIndex = index;
  CmdQueue.Add(WriteRegisterCommand(index, value));
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TSorvex>("TSorvex");
  InstrumentClass = InstrumentClassOf<TSorvexIns>("TSorvexIns");
}

}  // namespace vt::smdmain
