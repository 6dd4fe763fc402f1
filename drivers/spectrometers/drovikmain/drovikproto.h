// The wire protocol of the step-motor monochromator (unit "AM"): its commands, what each reply
// asks of the instrument, and the dispersion report. The line assembly and the reply split are
// the family's (stepmcproto.h). Plain code without threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/spectrometers/stepmc/stepmcproto.h"

namespace vt::drovikmain {

// Commands.
inline constexpr const char* cmdRead = "AMRD";
inline constexpr const char* cmdStatus = "AMST";
inline constexpr const char* cmdCalibrate = "AMCL";
using stepmc::cmdEsc;
using stepmc::cmdIdentity;
using stepmc::cmdStop;
// "AMGO <target>", the target with two decimals.
std::string GoCommand(double target);
// "AMRU <amount>", the amount with four decimals.
std::string RunCommand(double amount);

using stepmc::SplitReply;
using stepmc::StrictNumber;
using stepmc::TLineAssembler;
using stepmc::TReply;

// What a reply line asks of the instrument, in the order the instrument carries it out.
struct TReplyAction {
  bool Abort = false;            // keep the line as the last error, "Operation failed!", -666
  bool SetIdentity = false;      // Identity := Identity below
  std::string Identity;
  bool SetRegIndex = false;      // RegIndex := RegIndex below
  int32_t RegIndex = 0;
  bool SetWavelength = false;    // take Wavelength as the current wavelength
  double Wavelength = 0;
  bool SetStatus = false;        // StepScale, then StatusCount of Param2013, 2014, 2015, AuxParam
  double StepScale = 0;
  int32_t StatusCount = 0;
  int32_t Status[4] = {};
  bool QueueRead = false;        // queue "AMRD"
  bool PositionNotify = false;   // throttled -4
  bool ValuesNotify = false;     // -1
  bool ClearError = false;       // the last error text is cleared
};
TReplyAction InterpretReply(const TReply& reply);

// The lines that report the dispersion at a wavelength x nm: the console line and the four
// instrument log lines (the range seen by the sensor centred on x). Where the grating equation
// has no solution the lines say so instead of printing NaN.
struct TDispersionReport {
  std::string Console;
  std::vector<std::string> Lines;
};
TDispersionReport DispersionReport(double x);
// The grating dispersion at x nm, NoValue where the grating equation has no solution.
double DispersionOrNoValue(double x);

}  // namespace vt::drovikmain
