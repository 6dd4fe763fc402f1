// The reply line assembler of the text protocols whose lines end when both CR and LF were seen
// (scanning spectrometer controller, step-motor monochromators). Plain code without threads.
#pragma once
#include <cstdint>
#include <string_view>

namespace vt {

// Collects received bytes into reply lines. Bytes of 0x20 and above are kept; other control
// bytes are dropped. A line is complete once both a CR and an LF arrived after its first byte, in
// either order: a CR or LF inside a line does not split it, and CR/LF before any byte is ignored.
// A line that reaches Capacity bytes is dropped (overflow) and the CR/LF state is cleared. With
// DiscardAfterOverflow the rest of an overflowed line, up to its CR and LF, is dropped as well, so
// its tail does not come out as a line of its own.
class TCrLfLineAssembler {
 public:
  static constexpr int32_t Capacity = 1024;
  enum TResult { lrNone, lrLine, lrOverflow };

  explicit TCrLfLineAssembler(bool discardAfterOverflow = false)
      : DiscardAfterOverflow(discardAfterOverflow) {}

  TResult Feed(uint8_t b) {
    if (Discarding) {
      if (b == '\r') CRSeen = true;
      if (b == '\n') LFSeen = true;
      if (CRSeen && LFSeen) Reset();
      return lrNone;
    }
    if (b >= 0x20) {
      RxBuf[RxLen++] = static_cast<char>(b);
    } else if (RxLen > 0) {
      if (b == '\r') CRSeen = true;
      if (b == '\n') LFSeen = true;
    }
    if (CRSeen && LFSeen && RxLen > 0) {
      CRSeen = LFSeen = false;
      LineLen = RxLen;
      RxLen = 0;
      return lrLine;
    }
    if (RxLen >= Capacity) {
      Reset();
      Discarding = DiscardAfterOverflow;
      return lrOverflow;
    }
    return lrNone;
  }
  // The line just completed by Feed; valid until the next Feed.
  std::string_view Line() const { return {RxBuf, static_cast<size_t>(LineLen)}; }
  // Drops a partial line and the CR/LF state.
  void Reset() {
    RxLen = 0;
    CRSeen = LFSeen = false;
    Discarding = false;
  }
  int32_t Length() const { return RxLen; }

 private:
  char RxBuf[Capacity];
  int32_t RxLen = 0;
  int32_t LineLen = 0;
  bool CRSeen = false;
  bool LFSeen = false;
  bool DiscardAfterOverflow;
  bool Discarding = false;  // dropping the rest of an overflowed line
};

}  // namespace vt
