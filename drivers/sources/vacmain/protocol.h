// The vacuum controller's wire protocol: the reply line assembler, the reply decoder and the
// command texts. Plain code without threads or logging; the instrument turns the results into
// log lines, values and data.
//
// Replies are lines of the bytes 32 to 128 ended by CR LF: a CR arms the line end, an LF after
// it ends the line, an LF without a CR before it is ignored. Every other byte is an error. A line
// longer than 160 characters is dropped. The first four characters select the reply; its fields
// follow from the sixth character on, separated by commas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/strtools.h"

namespace vt::vacmain {

constexpr size_t MaxLine = 160;

// Commands (sent followed by CR LF).
inline constexpr std::string_view cmdIdentity = "IIRD";  // ask the identity
inline constexpr std::string_view cmdStatus = "VCST";    // ask the range values
inline constexpr std::string_view cmdRead = "VCRD";      // start the readings
inline constexpr std::string_view cmdStop = "STOP";      // stop

// A range value (kPa) in the device's unit of 0.001 kPa, rounded half to even. Raises
// EConvertError when the value is not finite or the count does not fit 32 bits.
int32_t RangeCount(long double kpa);
// "VCCF <Pb>,<Pa>" with both values in units of 0.001 kPa (RangeCount).
std::string ConfigCommand(double pa, double pb);

enum class TByteResult {
  None,      // nothing complete yet
  Line,      // a line ended: Taken() holds it (PacketCount counted)
  Overflow,  // the line grew beyond MaxLine: Taken() holds the dropped text
  BadChar,   // a byte outside the line alphabet (ErrorCount counted)
};

class TLineAssembler {
 public:
  TByteResult Feed(uint8_t b);
  // The line after Line, the dropped text after Overflow; valid until the next Feed.
  const std::string& Taken() const { return Taken_; }
  // Empties the line, clears the CR flag and the counters (before a detection candidate).
  void Reset();
  // Counts a reply that the decoder rejected.
  void CountError() { Count(ErrorCount); }

  int32_t PacketCount = 0;  // complete lines
  int32_t ErrorCount = 0;   // bytes outside the alphabet and rejected replies
  std::string RxBuf;        // the line being assembled
  bool CRSeen = false;      // a CR arrived since the last line end

 private:
  // Counters stop at their maximum instead of wrapping.
  static void Count(int32_t& c) {
    if (c < INT32_MAX) ++c;
  }
  std::string Taken_;
};

inline TByteResult TLineAssembler::Feed(uint8_t b) {
  if (b == 13) {
    CRSeen = true;
    return TByteResult::None;
  }
  if (b == 10) {
    if (!CRSeen) return TByteResult::None;
    Count(PacketCount);
    CRSeen = false;
    Taken_.assign(RxBuf);
    RxBuf.clear();
    return TByteResult::Line;
  }
  if (b >= 32 && b <= 128) {
    RxBuf.push_back(static_cast<char>(b));
    if (RxBuf.size() <= MaxLine) return TByteResult::None;
    Taken_.assign(RxBuf);
    RxBuf.clear();
    CRSeen = false;  // an overflow also ends a pending line end
    return TByteResult::Overflow;
  }
  Count(ErrorCount);
  return TByteResult::BadChar;
}

enum class TReplyKind {
  Identity,       // "RDII" with an identity beginning "HA": Text
  WrongId,        // "RDII" with any other text
  Stopped,        // "STOP"
  RangeSet,       // "CFVC": Text is the whole line
  Status,         // "STVC": F0 = Pb, F1 = Pa in 0.001 kPa
  Reading,        // "RDVC": F0 = code, F1 = the reading
  WrongReadings,  // "STVC" or "RDVC" with fewer than two fields: Text is the field text
  Unknown,        // anything else: Text is the whole line
};

struct TReply {
  TReplyKind Kind = TReplyKind::Unknown;
  std::string_view Text;  // points into the decoded line
  int32_t F0 = 0;
  int32_t F1 = 0;
};

// Decodes one reply line. fields is scratch space, reused between calls.
TReply DecodeReply(std::string_view line, TStrLst& fields);

}  // namespace vt::vacmain
