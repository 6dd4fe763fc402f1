// The photometer's wire protocol: the keypad commands, the key codes of the digits and the reply
// parser with its completion. Plain code without threads or logging; the instrument turns the
// results into values, notifications, data and log lines.
//
// The driver imitates the device's keypad: every command is preceded by an attention byte C0
// that the device answers with one byte having bit 7 or bit 6 set. Replies are data bytes 00..3F
// ended by a terminator-class byte (bit 7 or 6 set): a low nibble 0 (not FF) completes the reply,
// any other such byte (and FF) throws the collected bytes away. In a reply 3A..3F stand for the
// digits A..F and 0A separates fields; each field arrives least significant digit first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::legacy::helmarostrin {

constexpr uint8_t Attention = 0xC0;
constexpr uint8_t Measure = 0x0F;
constexpr uint8_t StartByte = 0xC3;
constexpr uint8_t FastStartByte = 0xC2;
inline const std::vector<uint8_t> ReadWavelength{0x0E, 0x05};
inline const std::vector<uint8_t> StepDown{0x0E, 0x08};
inline const std::vector<uint8_t> StepUp{0x0E, 0x09};
inline const std::vector<uint8_t> Reference{0x0E, 0x04};

// Key codes of the digits 0..9.
constexpr uint8_t DigitKeys[10] = {0x0C, 0x08, 0x09, 0x0A, 0x00, 0x01, 0x02, 0x04, 0x05, 0x06};

// Go-to targets must round to fewer than 19 digits: 0E 05, 18 digit keys and 07 fill the
// 21 bytes of one queued command.
constexpr int64_t MaxGoToTarget = 999999999999999999LL;

// The go-to command for w rounded half to even: 0E 05, the digit keys (most significant first),
// 07. False (out untouched) when w is not finite, below 0, or rounds to 10^18 or more.
bool GoToCommand(long double w, std::vector<uint8_t>& out);

// The bytes in two-digit upper-case hex without separators ("Sending command: ..." lines).
std::string HexBytes(const uint8_t* data, size_t count);

// Is b a terminator-class byte (bit 7 or bit 6 set)?
constexpr bool IsTerminator(uint8_t b) { return (b & 0xC0) != 0; }

enum class TReplyKind {
  Special,      // no separator: LogLine is "Special response: XXXX"
  Wavelength,   // one separator: Wavelength and Fields[0] (the reversed, untrimmed text)
  Measurement,  // four separators: Raw, Ref, Meas, Fields[0..3] (reversed texts)
  Other,        // any other count: LogLine is "Buffer cb=..."
  Dropped,      // a wavelength or measurement without a value: LogLine is "Reply dropped (...)"
};

struct TReply {
  TReplyKind Kind = TReplyKind::Special;
  bool WasMeasurement = false;  // Dropped: the reply had the measurement's four separators
  std::string Text;             // the converted reply text (RxLine)
  std::string LogLine;
  double Wavelength = 0;
  std::vector<std::string> Fields;
  int32_t Raw[4] = {0, 0, 0, 0};
  int64_t Ref = 0;   // R0 - R1
  int64_t Meas = 0;  // R2 - R3
};

enum class TFeed {
  None,      // a data byte was collected (or dropped beyond 256)
  Discard,   // a discarding terminator: the collected bytes are gone
  Empty,     // a completing terminator with nothing collected
  Complete,  // a reply completed: Reply() holds it, the buffer is empty again
};

class TReplyParser {
 public:
  static constexpr int32_t BufSize = 256;

  // One received byte. Every terminator-class byte sets TermSeen.
  TFeed Feed(uint8_t b);
  // The reply completed by the last Feed (valid until the next completion).
  const TReply& Reply() const { return Reply_; }
  // Empties the buffer and clears TermSeen (before a command or a detection candidate).
  void Reset();

  int32_t RxCount = 0;
  uint8_t RxBuf[BufSize] = {};
  bool TermSeen = false;

 private:
  void Complete();
  TReply Reply_;
};

// Reads a completed reply's collected bytes (count 1..256) into r; exposed for tests and the
// fuzz target. The parser calls it on every completing terminator.
void DecodeReply(const uint8_t* data, int32_t count, TReply& r);

// A wavelength text: blanks trimmed at both ends, then digits with at most one ".", at least one
// digit. False for anything else.
bool ParseWavelength(const std::string& text, double& value);
// A measurement field: 1 to 8 hex digits, taken as a 32-bit two's complement.
bool ParseField(const std::string& text, int32_t& value);

}  // namespace vt::legacy::helmarostrin
