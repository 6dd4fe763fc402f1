// The older scanning-spectrometer layer: wavelength, table and scan fields and the operations a
// scanning device fills in. The abstract operations raise when reached without an override.
//
// Threads: the scan fields are shared between host threads (zone writes) and the worker (scan
// steps), so the 64-bit ones are atomic; Value1..Value3 sit behind ValueLock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "legacy/anycomm.h"

namespace vt::legacy {

class TScanInstrument : public TCOMMInstrument {
 public:
  const char* ClassName() const override { return "TScanInstrument"; }

  // NoValue for every address.
  long double GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;

  // Store when different and notify -1.
  virtual void SetValue1(long double value);
  virtual void SetValue2(long double value);
  // 0 the current wavelength, 1 the target.
  virtual long double GetWavelength(int32_t kind);
  // 0 take value as the current wavelength, 1 go to it.
  virtual void SetWavelength(int32_t kind, long double value);
  virtual void SetValue3(long double value);
  // "Finding...", "Not Found" or "OK" for DetectState 0, 1, 2.
  virtual std::string GetDetectStatus();
  virtual void SetTableA(int32_t index, float value) {}
  // The element below TableCount, else -1000.0.
  virtual float GetTableA(int32_t index);
  virtual void SetTableB(int32_t index, float value) {}
  virtual float GetTableB(int32_t index);
  // The current and target wavelengths differ by less than 0.0001.
  virtual bool IsAtTarget();
  virtual void LoadDeviceSettings();
  virtual void SaveDeviceData();
  virtual void GoReference();
  // Relative move.
  virtual void StepBy(double amount);
  virtual double WavelengthAt(double x);
  virtual double PositionOf(double w);
  virtual int32_t TableCount() { return 0; }

  long double Value1();
  long double Value2();
  long double Value3();

 protected:
  std::atomic<uint8_t> DetectState{0};
  float TableA[3] = {0, 0, 0};
  float TableB[3] = {0, 0, 0};
  int32_t UnwrittenValue = 0;  // nothing writes it
  std::atomic<double> MinWavelength{0};
  std::atomic<double> MaxWavelength{0};
  std::atomic<double> ScanStart{0};
  std::atomic<double> ScanEnd{0};
  std::atomic<double> ScanStep{0};
  std::atomic<double> ScanTarget{0};

 private:
  void SetValue(long double& field, long double value);
  std::mutex ValueLock;
  long double Value1_ = 0, Value2_ = 0, Value3_ = 0;
};

}  // namespace vt::legacy
