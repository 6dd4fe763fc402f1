// Fuzzes the spark generator's line assembler and reply handling with arbitrary byte streams:
// lines stay within their cap and never hold a line end; the instrument's parser takes any
// stream, and the upload that follows puts only whole, in-range numbers on the wire.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drivers/sources/sgmain/sgmain.h"
#include "framework/proc.h"

using namespace vt;
using namespace vt::sgmain;

namespace {

class FuzzIns : public TNardekSG {
 public:
  FuzzIns() { LoadSettings(); }
  std::string Next() { return CmdQueue.Pop(); }
};

// "<code>WR a,b,c,d,e,f": six decimal integers, the parameters within [0, their maximum] (0 when
// the maximum is negative: 0 wins) and the last within [0, 65535].
void CheckWrite(FuzzIns& ins, int item, const std::string& cmd) {
  if (cmd.compare(0, 5, std::string(ChannelCode[item]) + "WR ") != 0) std::abort();
  TStrLst nums;
  if (SplitString(std::string_view(cmd).substr(5), ",", nums, 0) != 6) std::abort();
  for (int i = 0; i < 6; ++i) {
    int32_t v;
    if (nums[i].empty() || !TryIntSyntax(nums[i], v) || v < 0) std::abort();
    if (nums[i].find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (i < GroupCount && v > std::max(ins.GetParam(i, item).Max, 0.0) + 0.5) std::abort();
    if (i == GroupCount && v > ExtraLimit) std::abort();
  }
}

void CheckPump(const std::string& cmd) {
  if (cmd.size() < 8 || cmd.find_first_of("ni") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLineAssembler a;
  TStrLst fields;
  for (size_t i = 0; i < size; ++i) {
    if (a.Feed(data[i]) == TByteResult::Line) {
      const std::string& line = a.Line();
      if (line.empty() || line.size() > MaxLine || line.find_first_of("\r\n") != std::string::npos)
        std::abort();
      TReply r = ClassifyReply(line);
      if (r.Kind == TReplyKind::Pump && (r.Index < 0 || r.Index > 2)) std::abort();
      if (r.Kind == TReplyKind::Channel && (r.Index < 0 || r.Index > 1)) std::abort();
      ReplyFields(line, fields);
    }
    if (a.Partial().size() > MaxLine) std::abort();
  }

  FuzzIns ins;
  for (size_t i = 0; i < size; ++i) ins.ProcessByte(data[i]);
  if (ins.GetLineCount() < 0 || ins.GetErrorCount() < 0) std::abort();
  while (!ins.Next().empty()) {  // status queries the device's STOP lines queued
  }
  // Whatever the device said, the upload sends whole numbers in range.
  ins.SetZoneValue(ztSource, 0, 2, 0, 2, 1.0L);
  ins.Upload();
  CheckWrite(ins, 0, ins.Next());
  CheckWrite(ins, 1, ins.Next());
  CheckPump(ins.Next());
  if (ins.Next() != "ARST") std::abort();
  CheckPump(ins.Next());
  if (ins.Next() != "VPST") std::abort();
  return 0;
}
