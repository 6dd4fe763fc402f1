// Feeds arbitrary bytes to the step-motor monochromator's reply path: the line assembler, the
// reply split and the interpretation of every completed line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/spectrometers/drovikmain/drovikproto.h"
#include "fuzz/common/crlflines.h"

using namespace vt::drovikmain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLineAssembler rx;
  for (size_t i = 0; i < size; ++i) {
    vtfuzz::FeedCrLf(rx, data[i], [](const std::string& line) {
      TReply reply;
      if (SplitReply(line, reply)) {
        TReplyAction a = InterpretReply(reply);
        if (a.StatusCount < 0 || a.StatusCount > 4) abort();
        if (a.Abort && a.ClearError) abort();
        if (a.SetWavelength) DispersionReport(a.Wavelength);
      } else if (line.size() >= 4) {
        abort();
      }
    });
  }
  return 0;
}
