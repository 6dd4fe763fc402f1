// Fuzzes the spectrometer monitor's reply receiver with arbitrary byte streams: every completed
// reply is framed as the receiver promises, its texts are built within its bytes, and the
// counters agree with what was seen. The same stream then goes through the instrument's parser at
// the most detailed log level (every text built), cut into read-sized pieces.
#include <cstdint>
#include <cstdlib>

#include "drivers/sources/tesmermain/tesmermain.h"
#include "framework/proc.h"
#include "fuzz/common/splits.h"

using namespace vt::tesmermon;

namespace {

void VT_STDCALL Discard(void*, const char*) {}

// The instrument with its log going nowhere; Feed hands one read to the parser.
class FuzzMon : public TtesmerMon {
 public:
  FuzzMon() {
    InstrumentNo = 1;
    LogProc = &Discard;
    DebugLevel = 6;
  }
  void Feed(const uint8_t* p, int32_t n) { ProcessBytes(p, n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vtfuzz::Stream s = vtfuzz::StreamOf(data, size);
  TReplyReceiver rx;
  int32_t packets = 0, overflows = 0;
  for (size_t i = 0; i < s.size; ++i) {
    const int32_t before = rx.RxLen;
    switch (rx.Feed(s.data[i])) {
      case TRxEvent::None:
        if (rx.RxLen != before + 1 || rx.RxLen > MaxReply) std::abort();
        break;
      case TRxEvent::Desync:
        if (before != 0 || s.data[i] == ReplyStart) std::abort();
        break;
      case TRxEvent::Overflow:
        ++overflows;
        if (before != MaxReply || rx.RxLen != 0) std::abort();
        break;
      case TRxEvent::Packet: {
        ++packets;
        const int32_t len = rx.RxLen;
        if (len < 4 || len > MaxReply || rx.RxBuf[0] != ReplyStart || rx.RxBuf[2] != len ||
            rx.RxBuf[len - 1] != PacketEnd || (rx.RxBuf[1] != 1 && rx.RxBuf[1] != 2))
          std::abort();
        const std::string text = Block60Text(rx.RxBuf, len);
        const int32_t items = len < 11 ? 0 : (len - 7) / 4;
        if (text.empty() != (items == 0)) std::abort();
        if (vt::HexDump(rx.RxBuf, len, false).size() != static_cast<size_t>(3 * len)) std::abort();
        rx.EndPacket();
        for (uint8_t b : rx.RxBuf)
          if (b != 0) std::abort();
        break;
      }
    }
  }
  if (rx.PacketCount != packets || rx.ErrorCount != overflows) std::abort();

  FuzzMon mon;
  vtfuzz::ForEachPiece(s, [&](const uint8_t* p, int32_t n) { mon.Feed(p, n); });
  if (mon.PacketCount() != packets || mon.ErrorCount() != overflows || mon.RxLen() != rx.RxLen)
    std::abort();
  return 0;
}
