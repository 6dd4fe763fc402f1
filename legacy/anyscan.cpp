/*
 * Shared parts of the scan layer. Value1..Value3 are read and written under ValueLock, and a real
 * change sends a values-changed notification. Table reads are bounds-checked. Wavelength and
 * position convert linearly, with the current wavelength as origin and Value2 as the step per unit
 * of position.
 */
#include "legacy/anyscan.h"

#include <cmath>

namespace vt::legacy {

long double TScanInstrument::GetZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t) {
  return NoValue;
}

void TScanInstrument::SetValue(long double& field, long double value) {
  {
    std::lock_guard<std::mutex> g(ValueLock);
    // Writing an unchanged value returns without a notification, so repeated identical readings
    // cost the host no callback.
    if (field == value) return;
    field = value;
  }
  CallNotify(ncValuesChanged);  // outside the lock: a host callback
}

void TScanInstrument::SetValue1(long double value) { SetValue(Value1_, value); }
void TScanInstrument::SetValue2(long double value) { SetValue(Value2_, value); }
void TScanInstrument::SetValue3(long double value) { SetValue(Value3_, value); }

long double TScanInstrument::Value1() {
  std::lock_guard<std::mutex> g(ValueLock);
  return Value1_;
}
long double TScanInstrument::Value2() {
  std::lock_guard<std::mutex> g(ValueLock);
  return Value2_;
}
long double TScanInstrument::Value3() {
  std::lock_guard<std::mutex> g(ValueLock);
  return Value3_;
}

long double TScanInstrument::GetWavelength(int32_t) { AbstractError(); }
void TScanInstrument::SetWavelength(int32_t, long double) { AbstractError(); }
void TScanInstrument::LoadDeviceSettings() { AbstractError(); }
void TScanInstrument::SaveDeviceData() { AbstractError(); }
void TScanInstrument::GoReference() { AbstractError(); }
void TScanInstrument::StepBy(double) { AbstractError(); }

std::string TScanInstrument::GetDetectStatus() {
  // Any DetectState other than 0, 1 or 2 gives the empty text.
  switch (DetectState.load()) {
    case 0: return "Finding...";
    case 1: return "Not Found";
    case 2: return "OK";
    default: return "";
  }
}

float TScanInstrument::GetTableA(int32_t index) {
  // The index must be below both TableCount and 3, the array size. With the base TableCount of 0,
  // every read gives -1000.0. With TableCount 5, index 3 still gives -1000.0.
  return index >= 0 && index < TableCount() && index < 3 ? TableA[index] : -1000.0f;
}

float TScanInstrument::GetTableB(int32_t index) {
  return index >= 0 && index < TableCount() && index < 3 ? TableB[index] : -1000.0f;
}

bool TScanInstrument::IsAtTarget() {
  // Both wavelengths come from GetWavelength, so a subclass has to override it first.
  return std::fabs(static_cast<double>(GetWavelength(0) - GetWavelength(1))) < 0.0001;
}

double TScanInstrument::WavelengthAt(double x) {
  // Example: current wavelength 500, Value2 0.5 and x 4 give 502. PositionOf(502) gives back 4.
  return static_cast<double>(GetWavelength(0)) + x * static_cast<double>(Value2());
}

double TScanInstrument::PositionOf(double w) {
  return (w - static_cast<double>(GetWavelength(0))) / static_cast<double>(Value2());
}

}  // namespace vt::legacy
