/*
 * Carries out the monochromator's side of the family driver: each parsed reply becomes a
 * TReplyAction through InterpretReply, and Apply carries it out on the shared fields, the command
 * queue and the notifications. Host calls to move, run or calibrate only queue command lines for
 * the worker. The current wavelength changes only when a reply reports it, and each report also
 * logs the dispersion report. Zone queries for the last error and the dispersion are answered
 * here; all others go to TStepMC.
 */
#include "drivers/spectrometers/drovikmain/drovikmain.h"

#include <cmath>

#include "drivers/spectrometers/drovikmain/grating.h"
#include "framework/strutils.h"
#include "framework/textfmt.h"

namespace vt::drovikmain {

// ---- worker: replies

void TDrovik::OnThreadStart() {
  // The first read and status requests are queued when the worker starts, so the position and
  // status fields fill without any host call.
  CmdQueue.Add(cmdRead);
  CmdQueue.Add(cmdStatus);
}

void TDrovik::HandleReply(const std::string& line, const TReply& reply) {
  Apply(line, InterpretReply(reply));
}

void TDrovik::Apply(const std::string& line, const TReplyAction& a) {
  // Steps run in TReplyAction's field order, so an abort line is stored and notified before the
  // other fields of the same reply are applied.
  if (a.Abort) {
    {
      std::lock_guard<std::mutex> g(DataLock);
      LastErrorText = line;
    }
    DbgWrite("Operation failed!", 0);
    CallNotify(ncError);
  }
  if (a.SetIdentity) SetIdentity(a.Identity);
  if (a.SetRegIndex) RegIndex = a.RegIndex;
  if (a.SetWavelength) SetWavelength(0, a.Wavelength);
  if (a.SetStatus) {
    StepScale = a.StepScale;
    // StatusCount is at most 4, since InterpretReply fills Status only from fields 1 to 4, so the
    // loop stays inside this table; a shorter reply leaves the later parameters unchanged.
    std::atomic<int32_t>* fields[4] = {&Param2013, &Param2014, &Param2015, &AuxParam};
    for (int32_t i = 0; i < a.StatusCount; ++i) *fields[i] = a.Status[i];
  }
  if (a.QueueRead) CmdQueue.Add(cmdRead);
  if (a.PositionNotify) ThrottledNotify(ncPositionChanged);
  if (a.ValuesNotify) CallNotify(ncValuesChanged);
  if (a.ClearError) {
    std::lock_guard<std::mutex> g(DataLock);
    LastErrorText.clear();
  }
}

void TDrovik::LogDispersion(double x) {
  TDispersionReport r = DispersionReport(x);
  WriteMsg(r.Console, 0, MsgKindMessage);
  for (const auto& l : r.Lines) DbgWrite(l, 0);
}

// ---- the operations of the zone map

void TDrovik::SetWavelength(int32_t kind, long double value) {
  const double x = static_cast<double>(value);
  // Kind 1 asks for a move and kind 0 records a reported position; any other kind does nothing.
  if (kind == 1) {
    // An infinite target has no text the device could read.
    if (std::isinf(x)) throw EConvertError(Format("No wavelength to go to: %g", {value}));
    // A target within 0.00001 of the current wavelength queues nothing: at 500, a request for
    // 500.000004 is dropped.
    if (std::fabs(x - CurrentWavelength.load()) > 0.00001) {
      TargetWavelength = x;
      CmdQueue.Add(GoCommand(x));
    }
  } else if (kind == 0) {
    CurrentWavelength = x;
    LogDispersion(x);
  }
}

void TDrovik::Run(double value) {
  // A zero amount sends nothing, and NaN or an infinity raises before anything is queued.
  if (value == 0) return;
  if (!std::isfinite(value)) throw EConvertError(Format("No amount to run: %g", {value}));
  CmdQueue.Add(RunCommand(value));
}

void TDrovik::Calibrate() { CmdQueue.Add(cmdCalibrate); }

// This device has no configuration or register command: a configuration send is only logged,
// a register write only keeps the index.
void TDrovik::SendConfiguration() { DbgWrite("Sending device configuration", 0); }

void TDrovik::WriteRegister(int32_t index, double) { RegIndex = index; }

// ---- zones

bool TDrovik::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, std::string& text) {
  if (zoneType == ztMonochromator && zoneIndex == 0 && paramGroup == pgLastError) {
    std::lock_guard<std::mutex> g(DataLock);
    text = LastErrorText;
    return true;
  }
  return TStepMC::GetZoneInfo(zoneType, zoneIndex, paramGroup, paramItem, text);
}

bool TDrovik::GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t index, int32_t* size, void* buffer) {
  // Only item 0 of the dispersion group of monochromator zone 0 at index 0 is answered;
  // AnswerDispersionQuery then returns false for a null pointer or a buffer under 24 bytes.
  if (zoneType != ztMonochromator || zoneIndex != 0 || paramGroup != pgDispersionA ||
      paramItem != 0 || index != 0)
    return false;
  return grating::AnswerDispersionQuery(size, buffer, DispersionOrNoValue);
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TdrovikDrv>("TdrovikDrv");
  InstrumentClass = InstrumentClassOf<TDrovik>("TDrovik");
}

}  // namespace vt::drovikmain
