// The instrument base of the monochromator drivers on a port: the motor and wavelength values of
// zone 6 (monochromator), index 0, two small tables, the detection status text and the operations
// through which the zone map reaches the device driver (go to a wavelength, run, calibrate, stop,
// reset, send the configuration, write a register). The device driver supplies the protocol.
//
// Threads: the zone operations, and the driver operations they call, run on host threads while
// the worker parses replies into the same fields. The numeric fields are atomics; the three free
// 80-bit values sit behind DataLock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm/ac2005.h"

namespace vt {

class TCommMC : public TcommInstrument {
 public:
  const char* ClassName() const override { return "TCommMC"; }

  // Opens the port as the comm base does and records the outcome in DetectState.
  bool OpenDevice() override;
  bool SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                    int32_t valueKind, long double value) override;
  long double GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;

  // Store the value and notify -4 when it differs from the stored one (NaN always differs).
  // Value1 and Value3 are free values for a device driver: no zone reads them, and the drivers
  // on this base leave all three setters unused.
  virtual void SetValue1(long double value);
  virtual void SetValue2(long double value);
  // Kind 0: the current wavelength, 1: the target wavelength.
  virtual long double GetWavelength(int32_t kind) = 0;
  // Kind 0: take a wavelength the device reported as current; 1: go to the wavelength.
  virtual void SetWavelength(int32_t kind, long double value) = 0;
  virtual void SetValue3(long double value);
  // "Finding...", "Not Found" or "OK" for DetectState 0, 1, 2; empty otherwise.
  virtual std::string GetDetectStatus();
  // The tables store nothing; reads give the element below TableCount, else NoValue.
  virtual void SetTableA(int32_t index, float value);
  virtual float GetTableA(int32_t index);
  virtual void SetTableB(int32_t index, float value);
  virtual float GetTableB(int32_t index);
  // The device's run command with a signed amount.
  virtual void Run(double value) = 0;
  // The device's reference (calibration) move.
  virtual void Calibrate() = 0;
  virtual void Stop() = 0;
  // Resets the device link.
  virtual void Reset() = 0;
  // Uploads the motor configuration.
  virtual void SendConfiguration() = 0;
  virtual void WriteRegister(int32_t index, double value);

  long double Value1() {
    std::lock_guard<std::mutex> g(DataLock);
    return FValue1;
  }
  long double Value2() {
    std::lock_guard<std::mutex> g(DataLock);
    return FValue2;
  }
  long double Value3() {
    std::lock_guard<std::mutex> g(DataLock);
    return FValue3;
  }

  // Detection states.
  static constexpr uint8_t dsFinding = 0, dsNotFound = 1, dsFound = 2;

 protected:
  // The presets that follow the creation steps: TableCount 2, Value2 30.0.
  void AfterCreate() override;

  std::atomic<uint8_t> DetectState{dsFinding};
  std::atomic<int32_t> TableCount{0};
  float TableA[3] = {};
  float TableB[3] = {};
  std::atomic<int32_t> Param1013{0};
  std::atomic<int32_t> RegIndex{0};
  std::atomic<double> RegValue{0};
  std::atomic<double> MinWavelength{0};
  std::atomic<double> MaxWavelength{0};
  std::atomic<double> Param2006{0};
  std::atomic<double> Param2007{0};
  std::atomic<bool> MotorEnabled{false};
  std::atomic<double> StepScale{0};
  std::atomic<int32_t> Param2013{0};
  std::atomic<int32_t> Param2014{0};
  std::atomic<int32_t> Param2015{0};
  std::atomic<int32_t> AuxParam{0};
  std::atomic<double> Param2016{0};

 private:
  void StoreAndNotify(long double TCommMC::*field, long double value);

  long double FValue1 = 0;  // behind DataLock
  long double FValue2 = 0;
  long double FValue3 = 0;
};

}  // namespace vt
