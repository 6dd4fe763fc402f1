// Feeds arbitrary bytes to the step-motor monochromator's reply path: the line assembler, the
// reply split and the interpretation of every completed line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/spectrometers/drovikmain/drovikproto.h"

using namespace vt::drovikmain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLineAssembler rx;
  for (size_t i = 0; i < size; ++i) {
    switch (rx.Feed(data[i])) {
      case TLineAssembler::lrLine: {
        const std::string line(rx.Line());
        if (line.empty() || line.size() >= TLineAssembler::Capacity) abort();
        for (unsigned char c : line)
          if (c < 0x20) abort();  // control bytes never reach a line
        TReply reply;
        if (SplitReply(line, reply)) {
          TReplyAction a = InterpretReply(reply);
          if (a.StatusCount < 0 || a.StatusCount > 4) abort();
          if (a.Abort && a.ClearError) abort();
          if (a.SetWavelength) DispersionReport(a.Wavelength);
        } else if (line.size() >= 4) {
          abort();
        }
        break;
      }
      case TLineAssembler::lrOverflow:
        if (rx.Length() != 0) abort();
        break;
      default:
        if (rx.Length() < 0 || rx.Length() >= TLineAssembler::Capacity) abort();
        break;
    }
  }
  return 0;
}
