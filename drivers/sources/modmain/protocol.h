// The laser modulator controller's wire protocol: the reply line assembler, the reply decoder and
// the command texts. Plain code without threads or logging; the instrument turns the results into
// log lines, states and the ready value.
//
// Replies are lines of text. A TAB is stored as a blank; every other byte below 32 ends the line
// (so CR LF ends it once: the empty line after the CR is ignored); every byte from 32 on, 128 to
// 255 included, is kept. A line longer than 1023 bytes is dropped up to its end. A complete line
// is trimmed of blanks at both ends; a line of blanks still counts (as an empty reply).
//
// A reply's first four bytes are its word: the operation in bytes 1-2 and the unit in bytes 3-4
// ("STMD Y" is the modulator's status "Y", the answer to "MDST"). Its arguments follow from the
// sixth byte on; the fifth is not looked at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/strtools.h"

namespace vt::modmain {

// The longest line kept; one byte more drops the line.
constexpr size_t MaxLine = 1023;

// Commands (sent followed by CR LF).
inline constexpr std::string_view cmdIdentity = "IIRD";       // ask the identity
inline constexpr std::string_view cmdModStatus = "MDST";      // the modulator's state word
inline constexpr std::string_view cmdLaserStatus = "LSST";    // the laser's state text
inline constexpr std::string_view cmdStop = "STOP";           // reset: written at once
inline constexpr std::string_view cmdModConfig = "MDCF ";     // + "Y" (on) or "N" (off)
inline constexpr std::string_view cmdLaserConfig = "LSCF ";   // + "Y" (on) or "N" (off)
inline constexpr std::string_view LineEnd = "\r\n";

// "MDCF Y" / "MDCF N".
std::string ModulatorCommand(bool on);
// "LSCF Y" / "LSCF N".
std::string LaserCommand(bool on);

enum class TByteResult {
  None,      // nothing complete yet
  Line,      // a line ended: Line() holds it, trimmed (PacketCount counted)
  Overflow,  // the line grew beyond MaxLine and is dropped up to its end (ErrorCount counted)
};

class TLineAssembler {
 public:
  TByteResult Feed(uint8_t b);
  // The trimmed line after Line; valid until the next Feed.
  std::string_view Line() const { return Line_; }
  // Empties the line, ends a dropped line and clears the counters (before a detection candidate).
  void Reset();
  // Counts a reply that the decoder rejected.
  void CountError() { Count(ErrorCount); }

  int32_t PacketCount = 0;  // complete lines
  int32_t ErrorCount = 0;   // dropped lines and rejected replies
  std::string RxBuf;        // the line being assembled
  bool Dropping = false;    // an over-long line is being skipped up to its end

 private:
  // Counters stop at their maximum instead of wrapping.
  static void Count(int32_t& c) {
    if (c < INT32_MAX) ++c;
  }
  std::string Line_;
};

inline TByteResult TLineAssembler::Feed(uint8_t b) {
  if (b < 32 && b != 9) {
    Dropping = false;
    if (RxBuf.empty()) return TByteResult::None;
    Count(PacketCount);
    std::string_view s = RxBuf;
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos)
      Line_.clear();
    else
      Line_.assign(s.substr(first, s.find_last_not_of(' ') - first + 1));
    RxBuf.clear();
    return TByteResult::Line;
  }
  if (Dropping) return TByteResult::None;
  if (RxBuf.size() >= MaxLine) {
    RxBuf.clear();
    Dropping = true;
    Count(ErrorCount);
    return TByteResult::Overflow;
  }
  RxBuf.push_back(b == 9 ? ' ' : static_cast<char>(b));
  return TByteResult::None;
}

// The parts of a reply line by byte position; a shorter line gives what it has.
struct TReplyParts {
  std::string_view ReplyWord;  // bytes 1-4
  std::string_view ReplyOp;    // bytes 1-2
  std::string_view ReplyUnit;  // bytes 3-4
  std::string_view ReplyArgs;  // from byte 6 on
};
TReplyParts SplitReply(std::string_view line);

enum class TReplyKind {
  Identity,       // "RDII" with three or more fields: Text is the first
  ShortIdentity,  // "RDII" with fewer
  Stop,           // "STOP"
  ModState,       // "CFMD"/"STMD" with a field, "RDMD" with two: Text is the first field
  ModWritten,     // "WRMD" with a field
  ModBad,         // a modulator reply without the fields its operation needs
  ModUnknown,     // a modulator reply of another operation
  LaserConfig,    // "CFLS"
  LaserState,     // "STLS", "RDLS": Text is the whole argument text
  LaserUnknown,   // a laser reply of another operation
  Unknown,        // anything else
};

struct TReply {
  TReplyKind Kind = TReplyKind::Unknown;
  std::string_view Word;  // the reply word, for the "Unknown ..." log lines
  std::string_view Text;  // the state or identity; points into the line or the fields
  // The reply counts in ErrorCount: a short identity, a modulator reply without its fields or
  // whose number field is no decimal integer ("WRMD", "RDMD": an "RDMD" has taken its state
  // first), a reply for neither unit.
  bool Error = false;
};

// Decodes one trimmed reply line. fields is scratch space, reused between calls; Text may point
// into it.
TReply DecodeReply(std::string_view line, TStrLst& fields);

// The whole text an optional sign and decimal digits, within 32 bits.
bool IsDecimalInt(std::string_view s);

}  // namespace vt::modmain
