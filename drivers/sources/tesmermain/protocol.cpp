/*
 * Implements the exclusive-or check, the receiver's clearing and the text of block-$60 replies.
 * EndPacket zeroes RxBuf as well as RxLen, and Reset also clears both counters.
 */
#include "drivers/sources/tesmermain/protocol.h"

#include <cstring>

#include "framework/strtools.h"
#include "framework/textfmt.h"

namespace vt::tesmermon {

uint8_t XorOf(const uint8_t* data, int32_t count) {
  uint8_t x = 0;
  for (int32_t i = 0; i < count; ++i) x ^= data[i];
  return x;
}

void TReplyReceiver::EndPacket() {
  RxLen = 0;
  std::memset(RxBuf, 0, sizeof RxBuf);
}

void TReplyReceiver::Reset() {
  EndPacket();
  PacketCount = 0;
  ErrorCount = 0;
}

std::string Block60Text(const uint8_t* packet, int32_t len) {
  std::string text;
  const int32_t items = (len - 7) / 4;  // signed: lengths below 11 give no item
  for (int32_t i = 0; i < items; ++i) {
    // For len 15, items is 2 and the values take bytes 5 to 12, ending before the check and end
    // bytes.
    const uint8_t* p = packet + 5 + 4 * i;
    uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    int32_t v;
    // Copies the bits into a signed value, so bytes FF FF FF FF print as -1.
    std::memcpy(&v, &u, sizeof v);
    AppendSep(text, Format("#%.02d: %.08d", {i, v}), ",");
  }
  return text;
}

}  // namespace vt::tesmermon
