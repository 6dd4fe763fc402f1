// The line protocol the two step-motor monochromator drivers share: commands end with CR LF;
// reply lines end when both CR and LF were seen. A reply line is the operation (two characters),
// the unit (two), a separator and a list of fields separated by ",". Plain code without threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/crlfline.h"
#include "framework/strtools.h"

namespace vt::stepmc {

// Commands every device of the family understands.
inline constexpr const char* cmdStop = "STOP";
inline constexpr const char* cmdIdentity = "IIRD";
inline constexpr uint8_t cmdEsc = 0x1B;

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

}  // namespace vt::stepmc
