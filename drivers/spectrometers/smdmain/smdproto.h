// The wire protocol of the step-motor drive (unit "SM" with a motor number): its commands, the
// configuration upload in motor steps, and what each reply asks of the instrument. The line
// assembly and the reply split are the family's (stepmcproto.h). Plain code without threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "drivers/spectrometers/stepmc/stepmcproto.h"

namespace vt::smdmain {

using stepmc::cmdEsc;
using stepmc::cmdIdentity;
using stepmc::cmdStop;
using stepmc::SplitReply;
using stepmc::StrictNumber;
using stepmc::TLineAssembler;
using stepmc::TReply;

// Commands. Reals use "." and, for a plain %f, two decimals.
std::string ReadCommand(int32_t motor);                  // "SMRD <motor>"
std::string StatusCommand(int32_t motor);                // "SMST <motor>"
std::string GoCommand(int32_t motor, double target);     // "SMGO <motor>,<target>"
std::string RunCommand(double amount);                   // "SMRU 0,<amount, four decimals>"
std::string CalibrateCommand();                          // "SMCL 0"
std::string WriteRegisterCommand(int32_t index, double value);  // "SMWR 0,<index>,<value>"

// What the configuration upload carries: three settings as they are, then five values that go
// to the drive in motor steps (times StepScale).
struct TDriveConfig {
  int32_t Param2013 = 0, Param2014 = 0, Param2015 = 0;
  double MinWavelength = 0, MaxWavelength = 0, Param2016 = 0, Param2006 = 0, Param2007 = 0;
  double StepScale = 0;
};
// "SMCF 0,Y,<2013>,<2014>,<2015>,<min>,<max>,<2016>,<2006>,<2007>", the last five each the value
// times StepScale rounded half to even into a 64-bit integer. False (out untouched) when a
// product is NaN, infinite or beyond the 64-bit range: such a command would not say what the
// host set.
bool ConfigCommand(const TDriveConfig& c, std::string& out);

// What a reply line asks of the instrument, in the order the instrument carries it out.
struct TReplyAction {
  bool Abort = false;                    // "Operation failed!", -666
  std::optional<std::string> Identity;   // the identity reply's first field
  std::optional<int32_t> RegIndex;
  std::optional<double> Wavelength;      // the current wavelength, stored as it comes
  std::optional<double> MinWavelength, MaxWavelength, Param2016, Param2006, Param2007;
  std::optional<bool> MotorEnabled;
  std::optional<int32_t> Param2013, Param2014, Param2015;
  std::optional<int32_t> AckMotor;       // an acknowledged operation: queue its read-back
  bool ReadBack = false;                 // a read-back: ends one acknowledged operation (-4)
  bool ThrottledNotify = false;          // -1 at most once per second (wavelength register)
  bool ValuesNotify = false;             // -1 (status)
};
TReplyAction InterpretReply(const TReply& reply);

}  // namespace vt::smdmain
