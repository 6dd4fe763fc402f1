/*
 * Builds the text commands sent to the drive and turns each parsed reply into a TReplyAction whose
 * optional fields the instrument applies. Most commands address unit "SM" with motor 0; only the
 * read, status and go commands take a motor number. ConfigCommand converts the five
 * wavelength-type values to motor steps. InterpretReply fills only what a reply carries, so an
 * absent field leaves the stored value untouched.
 */
#include "drivers/spectrometers/smdmain/smdproto.h"

#include "framework/base.h"
#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::smdmain {

std::string ReadCommand(int32_t motor) { return Format("SMRD %d", {motor}); }
std::string StatusCommand(int32_t motor) { return Format("SMST %d", {motor}); }
std::string GoCommand(int32_t motor, double target) {
  return Format("SMGO %d,%f", {motor, target});
}
std::string RunCommand(double amount) { return Format("SMRU %d,%.4f", {0, amount}); }
std::string CalibrateCommand() { return Format("SMCL %d", {0}); }
std::string WriteRegisterCommand(int32_t index, double value) {
  return Format("SMWR %d,%d,%f", {0, index, value});
}

bool ConfigCommand(const TDriveConfig& c, std::string& out) {
  const double values[5] = {c.MinWavelength, c.MaxWavelength, c.Param2016, c.Param2006,
                            c.Param2007};
  // out is written only after all five conversions succeed, so a refused configuration leaves it
  // unchanged.
  long long steps[5];
  try {
    for (int i = 0; i < 5; ++i) steps[i] = RoundHalfEven(values[i] * c.StepScale);
  } catch (const EConvertError&) {
    return false;  // NaN, infinite or beyond 64 bits
  }
  out = Format("SMCF %d,%s,%d,%d,%d,%d,%d,%d,%d,%d",
               {0, "Y", c.Param2013, c.Param2014, c.Param2015, steps[0], steps[1], steps[2],
                steps[3], steps[4]});
  return true;
}

// ---- replies

TReplyAction InterpretReply(const TReply& reply) {
  TReplyAction a;
  const auto& f = reply.Fields;
  const size_t n = f.size();
  // A field read strictly: stored only when present and a whole number.
  auto strict = [&](size_t i, std::optional<double>& to) {
    double v;
    if (i < n && StrictNumber(f[i], v)) to = v;
  };
  // Every present field is stored after IntOrZero, so garbled text overwrites the old value.
  auto lenient = [&](size_t i, std::optional<int32_t>& to) {
    if (i < n) to = IntOrZero(f[i]);
  };
  // An abort is flagged for any unit and is applied alongside whatever else the reply carries.
  a.Abort = reply.Op == "AB";
  if (reply.Unit == "II") {
    if (n >= 1) a.Identity = f[0];
  } else if (reply.Unit == "WL" && n >= 1) {
    if (reply.Op == "RD") {
      // Field 0 is not read here; the wavelength is taken from field 1.
      strict(1, a.Wavelength);
      a.ThrottledNotify = true;
    } else if (reply.Op == "WR") {
      if (n >= 3) {
        a.RegIndex = IntOrZero(f[1]);
        strict(2, a.Wavelength);
      }
      a.ThrottledNotify = true;
    }
  } else if (reply.Unit == "SM" && n >= 1) {
    if (reply.Op == "RD" || reply.Op == "CL") {
      if (n >= 4) {
        a.RegIndex = IntOrZero(f[2]);
        strict(3, a.Wavelength);
        strict(4, a.MinWavelength);
        strict(5, a.MaxWavelength);
        strict(6, a.Param2006);
        strict(7, a.Param2007);
      }
      // Read and calibrate replies always count as a read-back, even with too few fields to read
      // values, so the pending count still drops.
      a.ReadBack = true;
    } else if (reply.Op == "GO" || reply.Op == "RU" || reply.Op == "WR") {
      // Field 0 gives the motor whose position is read next after the acknowledgement.
      a.AckMotor = IntOrZero(f[0]);
    } else if (reply.Op == "ST") {
      // Only the exact text "Y" counts as enabled.
      if (n >= 2) a.MotorEnabled = f[1] == "Y";
      lenient(2, a.Param2013);
      lenient(3, a.Param2014);
      lenient(4, a.Param2015);
      // The limits are read strictly: a garbled field keeps the old value rather than 0.
      strict(5, a.MinWavelength);
      strict(6, a.MaxWavelength);
      strict(7, a.Param2016);
      strict(8, a.Param2006);
      strict(9, a.Param2007);
      a.ValuesNotify = true;
    }
  }
  return a;
}

}  // namespace vt::smdmain
