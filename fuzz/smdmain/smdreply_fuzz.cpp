// Feeds arbitrary bytes to the step-motor drive's reply path: the line assembler, the reply split
// and the reply table (every completed line is checked against what it may ask), and the same
// bytes to an instrument's ProcessByte (no port, no worker), which stores and notifies.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "drivers/spectrometers/smdmain/smdmain.h"
#include "fuzz/common/crlflines.h"

using namespace vt::smdmain;

namespace {

void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}
void VT_STDCALL NoLog(void*, const char*) {}

class TFuzzSorvex : public TSorvexIns {
 public:
  TFuzzSorvex() {
    NotifyProc = NoNotify;
    LogProc = NoLog;
  }
};

bool Finite(const std::optional<double>& v) { return !v || std::isfinite(*v); }

void Check(const TReply& reply) {
  const TReplyAction a = InterpretReply(reply);
  const size_t n = reply.Fields.size();
  const bool sm = reply.Unit == "SM" && n >= 1;
  if (a.Abort != (reply.Op == "AB")) abort();
  if (a.Identity && (reply.Unit != "II" || *a.Identity != reply.Fields[0])) abort();
  if (a.AckMotor && !(sm && (reply.Op == "GO" || reply.Op == "RU" || reply.Op == "WR"))) abort();
  if (a.ReadBack && !(sm && (reply.Op == "RD" || reply.Op == "CL"))) abort();
  if (a.ValuesNotify && !(sm && reply.Op == "ST")) abort();
  if (a.ThrottledNotify && !(reply.Unit == "WL" && n >= 1)) abort();
  // Numbers are stored only when read whole: never NaN or infinite.
  if (!Finite(a.Wavelength) || !Finite(a.MinWavelength) || !Finite(a.MaxWavelength) ||
      !Finite(a.Param2016) || !Finite(a.Param2006) || !Finite(a.Param2007))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFuzzSorvex* ins = new TFuzzSorvex;  // state carries over between inputs, as on a link
  TLineAssembler rx;
  for (size_t i = 0; i < size; ++i) {
    ins->ProcessByte(data[i]);
    vtfuzz::FeedCrLf(rx, data[i], [](const std::string& line) {
      TReply reply;
      if (SplitReply(line, reply)) {
        Check(reply);
      } else if (line.size() >= 4) {
        abort();
      }
    });
  }
  if (!std::isfinite(static_cast<double>(ins->GetWavelength(0)))) abort();
  ins->Reset();  // the queue the acknowledgements filled is dropped
  return 0;
}
