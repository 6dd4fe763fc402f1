// The grating dispersion model of the step-motor monochromator (1800 lines per mm at a 28 degree
// angle, focal length 584.5 mm) and its cubic fit. The emulator takes its default coefficients
// from the same fit, so both plug-ins answer the same nm-per-mm values.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vt::grating {

// Cubic fit of the reciprocal linear dispersion, per mm of sensor, for a wavelength in nm:
// 1000000 * (((C3 * x + C2) * x + C1) * x + C0).
constexpr double C0 = 8.88455809969673e-07;
constexpr double C1 = 1.23680887935e-10;
constexpr double C2 = 3.38116239282518e-13;
constexpr double C3 = -6.82852259592953e-16;

// The same fit in nm per mm (the coefficients times 1000000), as the emulator keeps them.
constexpr double Disp0 = 0.888455809969673;
constexpr double Disp1 = 0.000123680887935;
constexpr double Disp2 = 3.38116239282518e-07;
constexpr double Disp3 = -6.82852259592953e-10;

// Width of the sensor whose spectral range the driver logs, in mm.
constexpr double SensorWidthMm = 29.184;

// Arcsine as atan2(y, sqrt((1 - y) * (1 + y))): NaN where |y| > 1.
inline double ArcSin(double y) { return std::atan2(y, std::sqrt((1.0 - y) * (1.0 + y))); }

// Reciprocal linear dispersion d(lambda)/dl in nm per mm at x nm from the grating equation;
// NaN where the equation has no solution (above about 981.05 nm).
inline double Dispersion(double x) {
  constexpr double kAngle = 0.488692190558412;     // 28 degrees in rad
  constexpr double kTwoCos = 1.76589518571785;     // 2 * cos 28 degrees
  constexpr double kGrooves = 1800.0;              // lines per mm
  constexpr double kGroovesFocal = 1052100.0;      // 1800 per mm * 584.5 mm
  double u = x * 1e-6;                             // wavelength in mm
  double alpha = ArcSin(kGrooves * u / kTwoCos);
  double beta = ArcSin(kGrooves * u - std::sin(alpha + kAngle));
  return std::cos(beta) / kGroovesFocal * 1000000.0;
}

// The cubic fit in nm per mm at x nm.
inline double DispersionPoly(double x) {
  return 1000000.0 * (((C3 * x + C2) * x + C1) * x + C0);
}

// Answers a dispersion query: the buffer holds three 64-bit floats, each a wavelength in nm (the
// host's buffer may be unaligned); every one greater than 0 is replaced by f of it, the others
// stay, the size is not changed. False for a null pointer or a buffer under 24 bytes.
template <class F>
bool AnswerDispersionQuery(const int32_t* size, void* buffer, F f) {
  if (!size || !buffer || *size < 24) return false;
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (int i = 0; i < 3; ++i) {
    double x;
    std::memcpy(&x, bytes + i * sizeof x, sizeof x);
    if (x > 0) {
      x = f(x);
      std::memcpy(bytes + i * sizeof x, &x, sizeof x);
    }
  }
  return true;
}

}  // namespace vt::grating
