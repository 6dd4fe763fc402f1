// The monochromator emulator: a monochromator without hardware. It answers the host like a
// monochromator driver, moves an emulated grating (each move takes about one second and ends with
// a position notification), applies the host's state requests and answers dispersion queries from
// a cubic polynomial whose coefficients come from the settings.
//
// Threads: host threads start moves (zone writes) while the worker ends them; the motion group
// (positions, end time, flags) sits behind DataLock, never held across a notification.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "framework/ad2005.h"

namespace vt::stmain {

class TStubMCDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "Brackel"; }
  const char* ClassName() const override { return "TStubMCDriver"; }
};

class TStubMC : public TInstrument {
 public:
  TStubMC();
  const char* ClassName() const override { return "TStubMC"; }

  bool OpenDevice() override;
  void CloseDevice() override;
  int32_t Execute() override;
  void ChangeState(int32_t state) override;
  void LoadSettings() override;
  bool Update(uint8_t mode) override;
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

  // The cubic of the dispersion coefficients at x nm, in nm per mm.
  double DispersionPoly(double x) const;
  void GoTo(double x);
  void MoveBy(double d);
  void Center();
  // Ends a running move where the grating stands.
  void StopMove();

  // Status codes of the status text.
  static constexpr uint8_t scNotFound = 1, scOk = 2, scBusy = 3;

 private:
  // Starts a move to target (DataLock held).
  void StartMove(double target);
  std::string StatusText();

  std::string Identity;  // written by OpenDevice before the handle exists, then read only
  // Motion group, behind DataLock.
  double CurrentWavelength = 0;
  double TargetWavelength = 0;
  uint8_t StatusCode = 0;
  bool Moving = false;
  bool StopRequested = false;
  uint64_t MoveEnd = 0;

  // Device values the emulator has nothing behind: they read 0.
  double Param2004 = 0;
  int32_t TableCount = 0;
  float TableA[3] = {};
  float TableB[3] = {};
  int32_t Param1013 = 0;
  std::atomic<int32_t> RegIndex{0};
  std::atomic<double> MinWavelength{0};
  std::atomic<double> MaxWavelength{0};
  double Param2006 = 0;
  double Param2007 = 0;
  double Disp[4] = {};  // Disp[k] for x to the power k; settled before the worker starts
};

// Stores the driver and instrument classes of this unit in DriverClass and InstrumentClass.
void RegisterUnit();

}  // namespace vt::stmain
