/*
 * Splits reply lines into operation, unit and fields, and checks number text strictly.
 */
#include "drivers/spectrometers/stepmc/stepmcproto.h"

#include "framework/proc.h"

namespace vt::stepmc {

bool SplitReply(std::string_view line, TReply& reply) {
  if (line.size() < 4) return false;
  reply.Op.assign(line.substr(0, 2));
  reply.Unit.assign(line.substr(2, 2));
  // Index 4 is the separator and is skipped unchecked. For "SMRD 1,2.5" this gives Op "SM", Unit
  // "RD" and fields "1" and "2.5".
  SplitString(line.size() > 5 ? line.substr(5) : std::string_view(), ",", reply.Fields, 0);
  return true;
}

bool StrictNumber(std::string_view s, double& value) {
  if (s.empty() || s.front() == ' ' || s.front() == '\t') return false;
  if (s.find(',') != std::string_view::npos) return false;
  return TryFloatSyntax(s, value);
}

}  // namespace vt::stepmc
