/*
 * Assembles the digitizer's byte stream into frames and decodes their headers and records. Feed
 * runs a state machine over header, data, extra and trailer, and Take copies each part into the
 * one buffer. HeaderDone accepts or drops each 24-byte header candidate. After enough consecutive
 * drops, or after Resync, Search scans byte by byte for the magic. The sink gets each complete
 * frame and each dropped header, and PartCountShown publishes progress.
 */
#include "drivers/detectors/brindormain/frame.h"

#include <cstring>

namespace vt::brindormain {

// Bytes EF CD AB 89 read as 0x89ABCDEF, which is FrameMagic.
THeader ReadHeader(const uint8_t* h) {
  THeader r;
  r.Magic = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 |
            static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 24;
  r.DataLength = static_cast<uint32_t>(h[8]) | static_cast<uint32_t>(h[9]) << 8 |
                 static_cast<uint32_t>(h[10]) << 16 | static_cast<uint32_t>(h[11]) << 24;
  r.ExtraLength = static_cast<uint16_t>(h[20] | h[21] << 8);
  return r;
}

bool HeaderValid(const THeader& h) {
  // The sum is formed in 64 bits so a huge DataLength cannot wrap. DataLength 37080 with no extra
  // gives 37112, which is accepted; DataLength 65505 gives 65537, which is rejected.
  const int64_t whole = int64_t{HeaderBytes} + h.DataLength + h.ExtraLength + TrailerBytes;
  return h.Magic == FrameMagic && h.DataLength > 0 && whole <= RxBufSize;
}

void ConvertRecord(const uint8_t* data, int32_t r, double* out) {
  // Record 1's samples start at 2060 + 8 = 2068. The bytes 34 F2 give 0xF234, masked to 0x234 =
  // 564.
  const uint8_t* s = data + static_cast<size_t>(r) * RecordBytes + RecordSampleOffset;
  for (int32_t i = 0; i < RecordSamples; ++i)
    out[i] = static_cast<double>((s[2 * i] | s[2 * i + 1] << 8) & 0xFFF);
}

uint16_t StartCell(const uint8_t* data, int32_t r) {
  const uint8_t* s = data + static_cast<size_t>(r) * RecordBytes + RecordStartCellOffset;
  return static_cast<uint16_t>(s[0] | s[1] << 8);
}

void TFrameParser::Reset() {
  State_ = stIdle;
  Searching_ = false;
  Window_ = 0;
  WindowFill_ = 0;
  RxLen_ = 0;
  PartCount_ = 0;
  DataLength_ = 0;
  ExtraLength_ = 0;
  DesyncBytes_ = 0;
  PartCountShown.store(0, std::memory_order_relaxed);
}

void TFrameParser::Resync() {
  State_ = stIdle;
  RxLen_ = 0;
  PartCount_ = 0;
  Searching_ = true;
  Window_ = 0;
  WindowFill_ = 0;
  PartCountShown.store(0, std::memory_order_relaxed);
}

size_t TFrameParser::Take(const uint8_t* data, size_t n, int32_t partLength) {
  // A header that passed HeaderValid keeps the whole frame inside RxBuf_.
  size_t m = static_cast<size_t>(partLength - PartCount_);
  if (m > n) m = n;
  std::memcpy(RxBuf_ + RxLen_, data, m);
  RxLen_ += static_cast<int32_t>(m);
  PartCount_ += static_cast<int32_t>(m);
  return m;
}

void TFrameParser::HeaderDone(TFrameSink& sink) {
  PartCount_ = 0;
  const THeader h = ReadHeader(RxBuf_);
  if (HeaderValid(h)) {
    DataLength_ = static_cast<int32_t>(h.DataLength);
    ExtraLength_ = h.ExtraLength;
    DesyncBytes_ = 0;
    State_ = stData;
    return;
  }
  sink.OnDesync(RxBuf_);
  RxLen_ = 0;
  State_ = stIdle;
  // Each dropped candidate adds 24 bytes, so 2731 consecutive drops (65544 bytes) switch to
  // searching.
  DesyncBytes_ += HeaderBytes;
  if (DesyncBytes_ >= SearchAfterDesyncBytes) Resync();
}

void TFrameParser::Search(const uint8_t*& data, size_t& n) {
  size_t i = 0;
  uint32_t w = Window_;
  int32_t fill = WindowFill_;
  for (; i < n; ++i) {
    // The newest byte enters the top, so after EF CD AB 89 the window equals FrameMagic.
    w = w >> 8 | static_cast<uint32_t>(data[i]) << 24;
    if (fill < 4) ++fill;
    if (fill == 4 && w == FrameMagic) {
      // This consumes the magic's last byte. The magic is written into the buffer so ReadHeader
      // finds it at offset 0.
      ++i;
      Searching_ = false;
      fill = 0;
      RxBuf_[0] = 0xEF;
      RxBuf_[1] = 0xCD;
      RxBuf_[2] = 0xAB;
      RxBuf_[3] = 0x89;
      RxLen_ = 4;
      PartCount_ = 4;
      State_ = stHeader;
      break;
    }
  }
  Window_ = w;
  WindowFill_ = fill;
  data += i;
  // Returns the unscanned rest to Feed; without a match n becomes 0.
  n -= i;
}

void TFrameParser::Feed(const uint8_t* data, size_t n, TFrameSink& sink) {
  while (n > 0) {
    if (Searching_) {
      Search(data, n);
      continue;
    }
    size_t t;
    switch (State_) {
      case stIdle:
        State_ = stHeader;  // the next byte is the first of a header
        [[fallthrough]];
      case stHeader:
        t = Take(data, n, HeaderBytes);
        data += t;
        n -= t;
        // HeaderDone may start a search, which the next loop pass picks up.
        if (PartCount_ == HeaderBytes) HeaderDone(sink);
        break;
      case stData:
        t = Take(data, n, DataLength_);
        data += t;
        n -= t;
        if (PartCount_ == DataLength_) {
          PartCount_ = 0;
          // A frame with no extra part goes straight to the trailer.
          State_ = ExtraLength_ > 0 ? stExtra : stTrailer;
        }
        break;
      case stExtra:
        t = Take(data, n, ExtraLength_);
        data += t;
        n -= t;
        if (PartCount_ == ExtraLength_) {
          PartCount_ = 0;
          State_ = stTrailer;
        }
        break;
      case stTrailer:
        t = Take(data, n, TrailerBytes);
        data += t;
        n -= t;
        if (PartCount_ == TrailerBytes) {
          PartCount_ = 0;
          State_ = stIdle;
          // Data and extra follow the header contiguously; RxLen_ is cleared only after the sink
          // returns, so the buffer stays intact during the call.
          sink.OnFrame(RxBuf_ + HeaderBytes, DataLength_, ExtraLength_);
          RxLen_ = 0;
        }
        break;
    }
  }
  // Published once per Feed, so other threads see the count only as of the end of a call.
  PartCountShown.store(PartCount_, std::memory_order_relaxed);
}

}  // namespace vt::brindormain
