// The spectrometer monitor's packet protocol: the requests the driver sends, the reply receiver
// and the texts of the replies. Plain code without threads or logging; the instrument turns the
// results into log lines.
//
// A packet is start byte, a kind byte, its total length (start and end byte included), a block
// code, data bytes, a check byte and the end byte "$". Requests start with 0xA5 (the keep-alive
// with 0x55 0xAA), replies with 0x5A. The check byte makes the exclusive-or of every byte of the
// packet zero. A reply is complete by its framing alone: start byte, kind 1 or 2, the length byte
// equal to the bytes received and "$" last; its check byte is not tested.
#pragma once
#include <cstdint>
#include <string>

namespace vt::tesmermon {

constexpr uint8_t ReplyStart = 0x5A;
constexpr uint8_t PacketEnd = 0x24;  // "$"
// The most bytes a reply may have; one byte more overflows the receiver.
constexpr int32_t MaxReply = 249;
constexpr int32_t RxBufSize = 254;

// Requests, each complete with its check byte and end byte; byte 2 is the length.
inline constexpr uint8_t pkProbe1[] = {0xA5, 0x00, 0x06, 0x00, 0x87, 0x24};
inline constexpr uint8_t pkProbe2[] = {0xA5, 0x01, 0x06, 0x00, 0x86, 0x24};
inline constexpr uint8_t pkPoll11[] = {0xA5, 0x01, 0x08, 0x11, 0x00, 0x00, 0x99, 0x24};
inline constexpr uint8_t pkPoll60[] = {0xA5, 0x02, 0x08, 0x60, 0x00, 0x0B, 0xE0, 0x24};
inline constexpr uint8_t pkKeepAlive[] = {0x55, 0xAA, 0x05, 0xDE, 0x24};

// The host's actions: pump control, generator off and on, heating off and on. Heating off has
// the same bytes as generator off.
constexpr int32_t ActionCount = 5;
inline constexpr uint8_t pkActions[ActionCount][8] = {
    {0xA5, 0x01, 0x07, 0x90, 0x00, 0x17, 0x24},
    {0xA5, 0x01, 0x08, 0x11, 0x00, 0x03, 0x9A, 0x24},
    {0xA5, 0x01, 0x08, 0x11, 0x10, 0x03, 0x8A, 0x24},
    {0xA5, 0x01, 0x08, 0x11, 0x00, 0x03, 0x9A, 0x24},
    {0xA5, 0x01, 0x08, 0x11, 0xC8, 0x03, 0x52, 0x24},
};

// The length a packet states (its byte 2).
inline int32_t PacketLength(const uint8_t* packet) { return packet[2]; }
// The exclusive-or of the first count bytes of data.
uint8_t XorOf(const uint8_t* data, int32_t count);

enum class TRxEvent {
  None,      // the byte was stored; no reply is complete yet
  Desync,    // a byte outside a reply was dropped
  Overflow,  // the reply grew beyond MaxReply: the byte was dropped and the reply discarded
  Packet,    // a reply is complete: RxBuf holds RxLen bytes until EndPacket
};

// Assembles replies byte by byte.
class TReplyReceiver {
 public:
  TRxEvent Feed(uint8_t b);
  // Clears the finished reply from RxBuf; called after a Packet event has been handled.
  void EndPacket();
  // Empties RxBuf and clears the counters (before a detection candidate is judged).
  void Reset();

  int32_t RxLen = 0;        // bytes of the reply being received
  int32_t PacketCount = 0;  // complete replies
  int32_t ErrorCount = 0;   // overflows
  uint8_t RxBuf[RxBufSize] = {};

 private:
  // Counters stop at their maximum instead of wrapping.
  static void Count(int32_t& c) {
    if (c < INT32_MAX) ++c;
  }
};

inline TRxEvent TReplyReceiver::Feed(uint8_t b) {
  if (RxLen == 0 && b != ReplyStart) return TRxEvent::Desync;
  if (RxLen >= MaxReply) {
    RxLen = 0;  // what was stored stays in RxBuf until it is overwritten
    Count(ErrorCount);
    return TRxEvent::Overflow;
  }
  RxBuf[RxLen++] = b;
  if (RxLen > 3 && (RxBuf[1] == 1 || RxBuf[1] == 2) && RxBuf[2] == RxLen && b == PacketEnd) {
    Count(PacketCount);
    return TRxEvent::Packet;
  }
  return TRxEvent::None;
}

// The reply kinds the driver tells apart, by the block code in byte 3.
constexpr uint8_t blkStatus = 0x11;
constexpr uint8_t blkValues = 0x60;

// The 32-bit values of a block-$60 reply of len bytes: "#00: -00000001,#01: 00000042".
// (len - 7) div 4 values from byte 5 on, least significant byte first; nothing is read at or
// beyond len, so a short reply gives the empty text.
std::string Block60Text(const uint8_t* packet, int32_t len);

}  // namespace vt::tesmermon
