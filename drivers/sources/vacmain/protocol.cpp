/*
 * Implements the vacuum controller's range conversion, configuration text and reply decoding.
 * RangeCount turns a kPa value into a count of 0.001 kPa. ConfigCommand puts two such counts into
 * the configuration text, Pb first. DecodeReply classifies a finished line by its first four
 * characters and splits the fields of status and reading replies into the caller's scratch list.
 */
#include "drivers/sources/vacmain/protocol.h"

#include <cmath>

#include "framework/base.h"
#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::vacmain {

int32_t RangeCount(long double kpa) {
  // The host's value is kept as a 64-bit float; the count is taken from that stored value.
  double stored = static_cast<double>(kpa);
  if (!std::isfinite(stored)) throw EConvertError("Range value is not finite");
  // Example: 10 kPa gives 10000; a value whose count lies beyond the 32-bit range raises.
  int64_t n = RoundHalfEven(static_cast<long double>(stored) * 1000.0L);
  if (n < INT32_MIN || n > INT32_MAX)
    throw EConvertError(Format("Range value %g kPa out of range", {stored}));
  return static_cast<int32_t>(n);
}

std::string ConfigCommand(double pa, double pb) {
  // Pb comes first: ConfigCommand(1.0, 10.0) gives "VCCF 10000,1000".
  return Format("VCCF %d,%d", {RangeCount(pb), RangeCount(pa)});
}

void TLineAssembler::Reset() {
  PacketCount = 0;
  ErrorCount = 0;
  RxBuf.clear();
  // Clearing CRSeen means an LF that comes first after the reset cannot end a line.
  CRSeen = false;
}

namespace {

constexpr bool Is(std::string_view line, std::string_view op) {
  // Only the first four characters count, so "STOPPED" matches "STOP"; a line shorter than four
  // matches nothing.
  return line.size() >= 4 && line.substr(0, 4) == op;
}

// The text from the sixth character on.
constexpr std::string_view Rest(std::string_view line) {
  // A line of five characters or fewer has no fields and gives an empty view.
  return line.size() > 5 ? line.substr(5) : std::string_view();
}

}  // namespace

TReply DecodeReply(std::string_view line, TStrLst& fields) {
  TReply r;
  // Text views line, so the reply must not outlive the line.
  r.Text = line;
  if (Is(line, "RDII")) {
    std::string_view id = Rest(line);
    if (id.size() >= 2 && id.substr(0, 2) == "HA") {
      r.Kind = TReplyKind::Identity;
      r.Text = id;
    } else {
      r.Kind = TReplyKind::WrongId;
    }
  } else if (Is(line, "STOP")) {
    r.Kind = TReplyKind::Stopped;
  } else if (Is(line, "CFVC")) {
    r.Kind = TReplyKind::RangeSet;
  } else if (Is(line, "STVC") || Is(line, "RDVC")) {
    std::string_view text = Rest(line);
    // A text with fewer than two comma-separated fields is rejected; fields after the second are
    // not read.
    if (SplitString(text, ",", fields, 0) < 2) {
      r.Kind = TReplyKind::WrongReadings;
      r.Text = text;
    } else {
      // Both prefixes already matched above, so the first letter alone tells STVC from RDVC.
      r.Kind = line[0] == 'S' ? TReplyKind::Status : TReplyKind::Reading;
      r.F0 = IntOrZero(fields[0]);
      r.F1 = IntOrZero(fields[1]);
    }
  } else {
    r.Kind = TReplyKind::Unknown;
  }
  return r;
}

}  // namespace vt::vacmain
