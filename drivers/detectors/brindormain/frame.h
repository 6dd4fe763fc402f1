// The digitizer's frame stream, as plain code apart from the instrument.
//
// A frame is a 24-byte header, DataLength data bytes, ExtraLength extra bytes and an 8-byte
// trailer (little-endian). The header holds the magic EF CD AB 89 at offset 0, DataLength (32-bit)
// at offset 8 and ExtraLength (16-bit) at offset 20; nothing else of it is read. The data part is
// 18 records of 2060 bytes: a start cell (16-bit) at record offset 4, then 1024 16-bit samples at
// offset 8 whose low 12 bits are the value.
//
// Framing is blockwise: a header candidate is the next 24 bytes after a frame or after a desync.
// A candidate without the magic, with DataLength 0 or with a frame that would not fit the 65536-
// byte buffer is a desync: its 24 bytes are dropped. After 65536 bytes of consecutive desyncs (or
// when asked, after a purge) the parser searches byte by byte for the magic and frames from there,
// so a lost byte costs a few frames, not the stream; while it searches no part counts as pending.
//
// The assembler takes blocks of any size (a byte at a time gives the same result) and calls its
// sink for each complete frame and each desync. It never allocates.
//
// Threads: one thread feeds it (the instrument's worker); PartCountShown may be read by others.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vt::brindormain {

constexpr uint32_t FrameMagic = 0x89ABCDEFu;
constexpr int32_t HeaderBytes = 24;
constexpr int32_t TrailerBytes = 8;
constexpr int32_t RxBufSize = 65536;
constexpr int32_t RecordCount = 18;
constexpr int32_t RecordBytes = 2060;
constexpr int32_t RecordSamples = 1024;
constexpr int32_t RecordSampleOffset = 8;
constexpr int32_t RecordStartCellOffset = 4;
constexpr int32_t FullDataLength = RecordCount * RecordBytes;  // 37080
// Consecutive desync bytes after which the parser searches byte by byte.
constexpr int64_t SearchAfterDesyncBytes = 65536;

class TFrameSink {
 public:
  // A complete frame: its data part (dataLength bytes, at most RxBufSize - 32) and extra length.
  virtual void OnFrame(const uint8_t* data, int32_t dataLength, int32_t extraLength) = 0;
  // A header candidate that was dropped (24 bytes).
  virtual void OnDesync(const uint8_t* header) = 0;

 protected:
  ~TFrameSink() = default;
};

class TFrameParser {
 public:
  enum TState : uint8_t { stIdle, stHeader, stData, stExtra, stTrailer };

  // Back to the start: no bytes held, no part pending, blockwise framing.
  void Reset();
  // Drops the frame in progress and searches byte by byte for the next magic.
  void Resync();
  void Feed(const uint8_t* data, size_t n, TFrameSink& sink);
  void Feed(uint8_t b, TFrameSink& sink) { Feed(&b, 1, sink); }

  TState StreamState() const { return State_; }
  int32_t RxLen() const { return RxLen_; }
  int32_t PartCount() const { return PartCount_; }
  bool Searching() const { return Searching_; }
  // PartCount as of the end of the last Feed, for readers on other threads.
  std::atomic<int32_t> PartCountShown{0};

 private:
  // Takes up to the rest of the current part from data; answers the bytes taken.
  size_t Take(const uint8_t* data, size_t n, int32_t partLength);
  void HeaderDone(TFrameSink& sink);
  void Search(const uint8_t*& data, size_t& n);

  TState State_ = stIdle;
  bool Searching_ = false;
  uint32_t Window_ = 0;     // the last four bytes seen while searching
  int32_t WindowFill_ = 0;  // how many of them are valid
  int32_t RxLen_ = 0;
  int32_t PartCount_ = 0;
  int32_t DataLength_ = 0;
  int32_t ExtraLength_ = 0;
  int64_t DesyncBytes_ = 0;  // consecutive bytes dropped as desyncs
  uint8_t RxBuf_[RxBufSize];
};

// A header's fields, read little-endian.
struct THeader {
  uint32_t Magic;
  uint32_t DataLength;
  uint16_t ExtraLength;
};
THeader ReadHeader(const uint8_t* h);
// Whether a header starts a frame the parser can hold (magic, DataLength > 0, fits the buffer).
bool HeaderValid(const THeader& h);

// Record r of a data part (at least FullDataLength bytes): its samples' low 12 bits as doubles.
void ConvertRecord(const uint8_t* data, int32_t r, double* out);
uint16_t StartCell(const uint8_t* data, int32_t r);

}  // namespace vt::brindormain
