/*
 * Implements the generator's reply classification, field splitting, group lookup and command
 * texts. ClassifyReply runs its tests in a fixed order, so "STOP" and an "AB" operation win before
 * the unit is looked up in the pump and channel tables through Code, and the identity test comes
 * only after those. The command builders return text without the line end, which the sender
 * appends.
 */
#include "drivers/sources/sgmain/protocol.h"

#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::sgmain {

namespace {

// Linear search of the first count codes: "SG" in ChannelCode gives 1, and an unmatched or empty
// unit gives -1.
int Code(std::string_view unit, const char* const* codes, int count) {
  for (int i = 0; i < count; ++i)
    if (unit == codes[i]) return i;
  return -1;
}

}  // namespace

TReply ClassifyReply(std::string_view line) {
  TReply r;
  r.Op = line.substr(0, 2);
  // substr clamps, so a three-character line "ABX" gives Unit "X".
  r.Unit = line.size() > 2 ? line.substr(2, 2) : std::string_view();
  if (line.substr(0, 4) == "STOP") {
    r.Kind = TReplyKind::DeviceStop;
  } else if (r.Op == "AB") {
    r.Kind = TReplyKind::Abort;
  } else if (r.Unit == "XG") {
    r.Kind = TReplyKind::Ignored;
  } else if ((r.Index = Code(r.Unit, PumpCode, 3)) >= 0) {
    r.Kind = TReplyKind::Pump;
  } else if ((r.Index = Code(r.Unit, ChannelCode, 2)) >= 0) {
    r.Kind = TReplyKind::Channel;
  } else if (line.substr(0, 4) == "RDII") {
    r.Kind = TReplyKind::Identity;
    r.Index = 0;
  } else {
    // Failed table lookups leave Index at -1, so the last two kinds reset it to 0.
    r.Kind = TReplyKind::Unknown;
    r.Index = 0;
  }
  return r;
}

int32_t ReplyFields(std::string_view line, TStrLst& fields) {
  if (line.size() <= 4) {
    fields.clear();
    return 0;
  }
  return SplitString(line.substr(4), ",", fields, 0);
}

int GroupSlot(int32_t paramGroup) {
  for (int i = 0; i < GroupCount; ++i)
    if (GroupId[i] == paramGroup) return i;
  return -1;
}

TChannelOp ChannelOperation(std::string_view op) {
  if (op == "ST") return TChannelOp::Status;
  if (op == "RD" || op == "WR") return TChannelOp::Values;
  if (op == "GO") return TChannelOp::Started;
  return TChannelOp::Other;
}

bool MaxField(std::string_view field, int32_t& value) { return TryIntSyntax(field, value); }

bool NamesGenerator(std::string_view field0) {
  return field0.find("Spark Source") != std::string_view::npos;
}

namespace cmd {

std::string ChannelWrite(std::string_view code, const double (&set)[GroupCount], int32_t extra) {
  return Format("%sWR %d,%d,%d,%d,%d,%d",
                {code, set[0], set[1], set[2], set[3], set[4], static_cast<int>(extra)});
}

std::string PumpConfig(std::string_view pump, bool on, double value) {
  return Format("%sCF %s,%.2f", {pump, on ? "Y" : "N", value});
}

std::string PumpStatus(std::string_view pump) { return std::string(pump) + "ST"; }

}  // namespace cmd

}  // namespace vt::sgmain
