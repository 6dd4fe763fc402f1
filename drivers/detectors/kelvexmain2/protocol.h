// The matrix detector's wire protocol as plain code without threads: the reply-line assembler
// with its binary bypass, the reply words, the identity reply, the command lines and the frame
// store that binary blocks are written into. The instrument (kelvexmain2.h) drives it.
//
// The byte stream is text lines ending in CR and LF (both, either order) until a block-start
// reply announces a binary block; its bytes bypass the line assembler and go to the sink until
// the announced count has arrived.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/crlfline.h"
#include "framework/strtools.h"

namespace vt::kelvexmain2 {

// ---- the byte path

class TRxSink {
 public:
  virtual ~TRxSink() = default;
  // A complete reply line (printable bytes only, at least one).
  virtual void OnLine(std::string_view line) = 0;
  // A line reached 1024 bytes and was dropped (the rest of it up to its CR and LF goes too).
  virtual void OnOverflow() = 0;
  // Bytes of the binary block in progress, in order; n >= 1.
  virtual void OnBinary(const uint8_t* data, int32_t n) = 0;
};

class TKelvexRx {
 public:
  // Hands the bytes to the sink: lines, overflows and binary runs. The sink may call
  // BeginBinary from OnLine; the bytes after that line are then binary. Any split of the same
  // bytes gives the same calls (binary runs may be cut differently).
  void Feed(const uint8_t* data, int32_t n, TRxSink& sink);
  // The next count bytes are binary (count <= 0: none).
  void BeginBinary(int32_t count) { BinRemaining.store(count > 0 ? count : 0); }
  // Gives up the binary block in progress.
  void AbandonBinary() { BinRemaining.store(0); }
  // Drops a partial line, the CR/LF state and any binary block in progress.
  void Reset();
  int32_t Remaining() const { return BinRemaining.load(std::memory_order_relaxed); }
  int32_t LineLength() const { return Lines.Length(); }

 private:
  TCrLfLineAssembler Lines{true};
  // Bytes of the binary block still expected; read by other threads for the status text.
  std::atomic<int32_t> BinRemaining{0};
};

// ---- replies

struct TReply {
  std::string_view Op, Dev, Params;  // characters 1-2, 3-4 and 6 to the end
};
// Splits a line of at least 4 characters.
TReply SplitReply(std::string_view line);

enum class TReplyKind {
  Identity,      // RD II
  ExposureDone,  // GO LD, TE ST
  Ignored,       // RD MD, RD LD and every reply without a meaning here
  ConfigOk,      // CF LD
  Aborted,       // AB LD
  BlockEnd,      // EN YR, EN SR
  BlockStart,    // SB YR, SB SR
  Outputs,       // any OL
  Inputs,        // any IL
  Temperature,   // any TS
};
TReplyKind ClassifyReply(const TReply& r);

// Splits reply parameters at "," as the framework's splitter does: empty parts inside the text
// are kept, a trailing comma gives no empty last part, and the empty text gives no part at all.
int32_t SplitFields(std::string_view params, TStrLst& fields);
// A whole decimal integer ([-]digits) in int64; false for anything else.
bool StrictDecimal(std::string_view s, int64_t& v);

// An input-line reply "bit,value": the new input bits.
uint8_t ApplyInputs(uint8_t inputs, std::string_view params);

// ---- identity

// Frames larger than this (Width x Height x BytesPerPoint) are refused.
constexpr int64_t MaxFrameBytes = int64_t{64} << 20;

struct TIdentity {
  std::string DeviceName;
  int32_t Width = 0, Height = 0, BytesPerPoint = 4, BlockCount = 3;
  double ElWidth = 0;
  int32_t MaxSp = 0;
  bool HasModelG = false, HasTempSensor = false;
  double DevMin = 0, DevMax = 0;
};

// Applies an identity reply's parameters to id. protMode 255 lets field 3 choose the points'
// size; a 16-bit result sets setProtMode1 (the caller switches to 16-bit frames). A size, count
// or point size out of range keeps the old value and adds the line
// "Identity value out of range: <name>=<value>" to refused.
void ParseIdentity(std::string_view params, uint8_t protMode, TIdentity& id, bool& setProtMode1,
                   std::vector<std::string>& refused);
// The "Device ... found" line.
std::string DeviceFoundLine(const TIdentity& id, uint8_t protMode, int32_t videoMode);

// ---- commands

struct TConfig {
  double StartDelayMs = 0, Param1016 = 0, FramePauseMs = 0, IntegrationMs = 10, Param1017 = 0;
  int32_t Accumulations = 1, Param3012 = 0, Param1004 = 0;
  bool Param3013 = false;
  uint8_t NoiseMode = 0, AcqMode = 1;
};
// "LDCF ..." (Accumulations as given: the caller bounds it first).
std::string ConfigLine(const TConfig& c);
// "PGWR ...".
std::string PulseLine(const TConfig& c);
// "SRSB 0,n-1" for 16-bit frames (protMode 1), else "YRSB 0,n-1".
std::string BlockRequestLine(uint8_t protMode, int32_t n);
// Whether v can be sent: finite and, rounded, within int64.
bool Sendable(long double v);
// The tick a series started at sentAt should end (saturating in int64).
int64_t RunEndEstimate(uint64_t sentAt, const TConfig& c);

// ---- frames

// The frame buffer and the reference frames, written by binary bytes. Made and used by one
// thread only.
class TFrameStore {
 public:
  // FrameBuf := bytes (0: none); with reference, BlockCount reference frames of that size.
  void Allocate(int64_t bytes, bool reference, int32_t blockCount);
  // A new block begins at position 0.
  void BeginBlock() { BinPos = 0; }
  // Stores n block bytes (also into reference frame refIndex when record is set and it exists);
  // answers how many times the position wrapped at the frame size (completed frames). Without a
  // frame buffer the bytes are counted and dropped.
  int32_t Store(const uint8_t* data, int32_t n, bool record, int32_t refIndex);

  bool HasFrame() const { return !FrameBuf.empty(); }
  int32_t FrameBytes() const { return static_cast<int32_t>(FrameBuf.size()); }
  const uint8_t* Frame() const { return FrameBuf.data(); }
  uint8_t* Frame() { return FrameBuf.data(); }
  // Reference frame i, or null when there is none of the frame's size.
  const uint8_t* Reference(int32_t i) const;
  int32_t ReferenceCount() const { return static_cast<int32_t>(RefFrames.size()); }
  int64_t Position() const { return BinPos; }

 private:
  std::vector<uint8_t> FrameBuf;
  std::vector<std::vector<uint8_t>> RefFrames;
  int64_t BinPos = 0;
};

// Subtracts the reference: every sample becomes |sample - reference sample| (16-bit, count).
void SubtractReference(uint8_t* frame, const uint8_t* reference, int32_t samples);
// The little-endian signed 32-bit values from p as doubles.
void Convert32(const uint8_t* p, int32_t count, double* out);

}  // namespace vt::kelvexmain2
