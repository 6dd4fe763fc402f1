// Feeds arbitrary bytes to the photometer's reply parser with its completion (framing, the
// conversion of the collected bytes, wavelength and measurement fields), and the first bytes as
// a go-to target to its key encoding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "legacy/helmarostrin/protocol.h"

using namespace vt::legacy::helmarostrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TReplyParser p;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    const int32_t before = p.RxCount;
    const TFeed f = p.Feed(b);
    if (p.RxCount < 0 || p.RxCount > TReplyParser::BufSize) abort();
    if (IsTerminator(b)) {
      if (!p.TermSeen || p.RxCount != 0) abort();  // every terminator empties the buffer
      if (f == TFeed::Complete && before == 0) abort();
    } else if (f != TFeed::None || p.RxCount != std::min(before + 1, TReplyParser::BufSize)) {
      abort();
    }
    if (f != TFeed::Complete) continue;
    const TReply& r = p.Reply();
    if (r.Text.size() != static_cast<size_t>(before)) abort();
    switch (r.Kind) {
      case TReplyKind::Wavelength:
        if (!std::isfinite(r.Wavelength) || r.Wavelength < 0 || r.Fields.size() != 1) abort();
        break;
      case TReplyKind::Measurement:
        if (r.Fields.size() != 4 || r.Ref == 0) abort();
        if (r.Ref != int64_t{r.Raw[0]} - r.Raw[1] || r.Meas != int64_t{r.Raw[2]} - r.Raw[3]) abort();
        break;
      case TReplyKind::Dropped:
        if (r.LogLine.rfind("Reply dropped (", 0) != 0) abort();
        break;
      case TReplyKind::Special:
        if (r.LogLine.size() != 22) abort();  // "Special response: XXXX"
        break;
      case TReplyKind::Other:
        if (r.LogLine.rfind("Buffer cb=", 0) != 0) abort();
        break;
    }
  }
  if (size >= sizeof(long double)) {
    long double w;
    std::memcpy(&w, data, sizeof w);
    std::vector<uint8_t> cmd;
    if (GoToCommand(w, cmd)) {
      if (cmd.size() < 4 || cmd.size() > 21 || cmd[0] != 0x0E || cmd[1] != 0x05 || cmd.back() != 0x07)
        abort();
    }
  }
  return 0;
}
