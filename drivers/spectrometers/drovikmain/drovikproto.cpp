/*
 * Builds the monochromator's command lines, turns a split reply into the TReplyAction the
 * instrument applies, and writes the dispersion report. InterpretReply only reads the reply and
 * fills flags and values, keeping no state between calls.
 */
#include "drivers/spectrometers/drovikmain/drovikproto.h"

#include <cmath>

#include "drivers/spectrometers/drovikmain/grating.h"
#include "framework/base.h"
#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::drovikmain {

std::string GoCommand(double target) { return Format("AMGO %f", {target}); }
std::string RunCommand(double amount) { return Format("AMRU %.4f", {amount}); }

// ---- replies

TReplyAction InterpretReply(const TReply& reply) {
  TReplyAction a;
  const auto& f = reply.Fields;
  const size_t n = f.size();
  // An AB op of any unit sets Abort, but only AM replies decide ClearError.
  a.Abort = reply.Op == "AB";
  if (reply.Unit == "II") {
    if (n >= 1) {
      a.SetIdentity = true;
      a.Identity = f[0];
    }
  } else if (reply.Unit == "WL") {
    if (n >= 1 && (reply.Op == "RD" || reply.Op == "WR")) {
      if (reply.Op == "RD") {
        // A WL read needs a strict number in field 2; without one, SetWavelength stays false but
        // the position is still notified.
        a.SetWavelength = n >= 2 && StrictNumber(f[1], a.Wavelength);
      } else if (n >= 3) {
        a.SetRegIndex = true;
        a.RegIndex = IntOrZero(f[1]);
        a.SetWavelength = StrictNumber(f[2], a.Wavelength);
      }
      a.PositionNotify = true;
    }
  } else if (reply.Unit == "AM" && n >= 1) {
    if (reply.Op == "RD") {
      if (n >= 2 && StrictNumber(f[1], a.Wavelength)) {
        a.SetWavelength = true;
        a.ValuesNotify = true;
      }
    } else if (reply.Op == "GO" || reply.Op == "RU" || reply.Op == "WR") {
      // An acknowledged move, run or write queues a read, whose reply then reports the new
      // position.
      a.QueueRead = true;
    } else if (reply.Op == "ST") {
      a.SetStatus = true;
      a.StepScale = FloatOrZero(f[0]);
      // Field 1 is the step scale and fields 2 to 5 fill Status: a reply with 7 fields gives
      // StatusCount 4 and ignores the last two.
      for (size_t i = 1; i < n && i <= 4; ++i) a.Status[a.StatusCount++] = IntOrZero(f[i]);
      a.ValuesNotify = true;
    }
    // An abort keeps its line as the last error until a good reply comes.
    a.ClearError = !a.Abort;
  }
  return a;
}

// ---- dispersion report

// U+00CE U+00BB, the two characters these lines have always carried for the lambda.
#define VT_LAMBDA "\xC3\x8E\xC2\xBB"

double DispersionOrNoValue(double x) {
  double d = grating::Dispersion(x);
  // NaN from the grating equation becomes NoValue, the value a dispersion query gets back.
  return std::isfinite(d) ? d : static_cast<double>(NoValue);
}

TDispersionReport DispersionReport(double x) {
  TDispersionReport r;
  const double d1 = grating::Dispersion(x);
  const double d2 = grating::DispersionPoly(x);
  // The one check on d1 chooses both the dispersion line and the two closing lines, while the fit
  // line is always written, so Lines always holds four entries.
  const bool solved = std::isfinite(d1);
  r.Console = Format(VT_LAMBDA "=%g", {x});
  if (solved) {
    r.Lines.push_back(Format("At %.3f nm dispersion d" VT_LAMBDA "/dl(" VT_LAMBDA ")=%g ", {x, d1}));
  } else {
    r.Lines.push_back(Format("At %.3f nm dispersion d" VT_LAMBDA "/dl(" VT_LAMBDA
                             ") has no value: beyond the grating equation",
                             {x}));
  }
  r.Lines.push_back(
      Format("At %.3f nm dispersionPoly d" VT_LAMBDA "/dl(" VT_LAMBDA ")=%g ", {x, d2}));
  if (solved) {
    // Half the sensor width in nm: with d1 = 0.8 nm/mm, 29.184 * 0.5 * 0.8 = 11.6736, so at 500 nm
    // the range is 488.3264 -> 500 -> 511.6736.
    const double half = grating::SensorWidthMm * 0.5 * d1;
    r.Lines.push_back(Format("diff d1-d2=%g", {d1 - d2}));
    r.Lines.push_back(Format("Sensor is in range %g->%g->%g", {x - half, x, x + half}));
  } else {
    r.Lines.push_back("diff d1-d2 has no value");
    r.Lines.push_back(Format("Sensor range has no value at %g", {x}));
  }
  return r;
}

}  // namespace vt::drovikmain
