// The wire protocol of the step-motor monochromator: commands end with CR LF; reply lines end when
// both CR and LF were seen. A reply line is the operation (two characters), the unit (two), a
// separator and a list of fields separated by ",". Plain code without threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "comm/crlfline.h"
#include "framework/strtools.h"

namespace vt::drovikmain {

// Commands.
inline constexpr const char* cmdRead = "AMRD";
inline constexpr const char* cmdStatus = "AMST";
inline constexpr const char* cmdCalibrate = "AMCL";
inline constexpr const char* cmdStop = "STOP";
inline constexpr const char* cmdIdentity = "IIRD";
inline constexpr uint8_t cmdEsc = 0x1B;
// "AMGO <target>", the target with two decimals.
std::string GoCommand(double target);
// "AMRU <amount>", the amount with four decimals.
std::string RunCommand(double amount);

using TLineAssembler = TCrLfLineAssembler;

// A reply line split into its parts.
struct TReply {
  std::string Op;    // characters 1-2
  std::string Unit;  // characters 3-4
  TStrLst Fields;    // from character 6, split at every ","
};
// False for a line shorter than 4 characters.
bool SplitReply(std::string_view line, TReply& reply);

// A strict number: the whole text is a real number with "." as decimal point.
bool StrictNumber(std::string_view s, double& value);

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
