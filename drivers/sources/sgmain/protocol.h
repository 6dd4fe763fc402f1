// The spark generator's wire protocol: the reply line assembler, the reply tests in their order,
// the fields of a reply and the command builders. Plain code without threads or logging; the
// instrument turns the results into values, log lines and notifications.
//
// Commands are a device code and an operation ("HVRD") and end with CR LF. A reply line ends at
// the first CR or LF; empty lines are skipped; every other byte, control bytes included, stays in
// the line. Characters 1-2 of a reply are its operation, 3-4 its unit (both case-sensitive); its
// fields are the text from character 5 on, split at every "," (so field 0 keeps the blank after
// the four letters). Numbers in commands use "." whatever the process locale.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/strtools.h"

namespace vt::sgmain {

// The longest reply line kept; the byte that would make a line one longer drops it.
constexpr size_t MaxLine = 1023;

enum class TByteResult {
  None,      // nothing complete yet
  Line,      // a non-empty line ended: Line() holds it
  Overflow,  // the line reached MaxLine + 1 bytes: dropped, and so is the rest up to its end
};

class TLineAssembler {
 public:
  TLineAssembler() { Buf.reserve(MaxLine); }
  TByteResult Feed(uint8_t b) {
    if (b == '\r' || b == '\n') {
      if (Dropping) {
        Dropping = false;
        return TByteResult::None;
      }
      if (Buf.empty()) return TByteResult::None;
      Taken.swap(Buf);
      Buf.clear();
      return TByteResult::Line;
    }
    if (Dropping) return TByteResult::None;
    if (Buf.size() < MaxLine) {
      Buf.push_back(static_cast<char>(b));
      return TByteResult::None;
    }
    Buf.clear();
    Dropping = true;
    return TByteResult::Overflow;
  }
  // The line after TByteResult::Line; valid until the next Feed.
  const std::string& Line() const { return Taken; }
  // The partial line (bytes received since the last line end).
  const std::string& Partial() const { return Buf; }
  // Drops the partial line and the rest of an overflowed one.
  void Reset() {
    Buf.clear();
    Dropping = false;
  }

 private:
  std::string Buf;
  std::string Taken;
  bool Dropping = false;  // the rest of an over-long line is being skipped
};

// What a reply line is, by the first test that matches it.
enum class TReplyKind {
  DeviceStop,  // characters 1-4 "STOP": the generator stopped
  Abort,       // operation "AB": the device aborted a command
  Ignored,     // unit "XG": recognised, nothing more
  Pump,        // unit "AR", "VP" or "MP": Index is the pump (0 VP, 1 AR, 2 MP)
  Channel,     // unit "HV" or "SG": Index is the item (0 HV, 1 SG)
  Identity,    // characters 1-4 "RDII"
  Unknown,     // none of the above: not recognised
};

struct TReply {
  TReplyKind Kind = TReplyKind::Unknown;
  int Index = 0;
  std::string_view Op;    // characters 1-2 (shorter for a shorter line)
  std::string_view Unit;  // characters 3-4 (shorter or empty for a shorter line)
};

TReply ClassifyReply(std::string_view line);

// The fields of a reply: the text from character 5 on split at every "," (a trailing "," adds
// no empty field); none for a line of four characters or fewer. Answers their number.
int32_t ReplyFields(std::string_view line, TStrLst& fields);

// Pumps by index and the two channels by item.
constexpr int PumpVP = 0, PumpAR = 1, PumpMP = 2;
constexpr const char* PumpCode[3] = {"VP", "AR", "MP"};
constexpr const char* ChannelCode[2] = {"HV", "SG"};

// The five parameter groups in the order of the write command, the identity's maxima (fields 1
// to 5) and the read-back (fields 0 to 4).
constexpr int GroupCount = 5;
constexpr int32_t GroupId[GroupCount] = {0x102, 0x103, 0x101, 0x100, 2};
// The slot of a parameter group number, -1 for none.
int GroupSlot(int32_t paramGroup);

// The highest value of the integer parameter on the wire.
constexpr int32_t ExtraLimit = 65535;

// A channel reply by operation.
enum class TChannelOp { Status, Values, Started, Other };
TChannelOp ChannelOperation(std::string_view op);

// A maximum from an identity field: only a whole integer in the integer syntax counts.
bool MaxField(std::string_view field, int32_t& value);
// Whether an identity reply's field 0 names the generator.
bool NamesGenerator(std::string_view field0);

// Command texts, without CR LF.
namespace cmd {
constexpr std::string_view Identify = "IIRD";
constexpr std::string_view Stop = "STOP";
constexpr std::string_view StatusSG = "SGST";
constexpr uint8_t Esc = 0x1B;
constexpr std::string_view LineEnd = "\r\n";
// The queries of the worker's start, in order.
constexpr std::string_view StartQueries[] = {"ARST", "ARRD", "VPST", "VPRD", "MPST",
                                             "MPRD", "HVRD", "SGRD", "SGST"};

// "<code>WR a,b,c,d,e,f": the five set values rounded half to even, then extra. Raises
// EConvertError for a value that cannot be rounded.
std::string ChannelWrite(std::string_view code, const double (&set)[GroupCount], int32_t extra);
// "<pump>CF Y|N,<value with two decimals>".
std::string PumpConfig(std::string_view pump, bool on, double value);
// "<pump>ST".
std::string PumpStatus(std::string_view pump);
}  // namespace cmd

}  // namespace vt::sgmain
