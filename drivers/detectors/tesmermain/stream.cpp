/*
 * Cuts a continuous byte stream into 4-byte words and files each word's 24-bit count into a
 * sensor-by-pixel table, handing completed frames to a sink. Feed carries a partial word across
 * calls in WordBuf_, so any split of the input gives the same sequence of Word calls. Word skips
 * markers, advances pixel and sensor, and at each frame end counts FrameCountdown down, calling
 * OnFrame when it reaches zero and re-arming it to 1. Configure has to come before feeding,
 * because it sizes the rows that Word writes into.
 */
#include "drivers/detectors/tesmermain/stream.h"

#include <bit>
#include <climits>
#include <cstring>

namespace vt::tesmermain {

static_assert(std::endian::native == std::endian::little, "words are read as little-endian values");

void TStreamAssembler::Configure(int32_t sensors, int32_t pixelsKept) {
  Sensors_ = sensors < 0 ? 0 : sensors;
  Pixels_ = pixelsKept < 0 ? 0 : pixelsKept;
  // Multiplying in size_t keeps sensors x pixels from overflowing int.
  Rows_.assign(static_cast<size_t>(Sensors_) * static_cast<size_t>(Pixels_), 0);
  ResetPosition();
}

void TStreamAssembler::ResetPosition() {
  WordPos_ = 0;
  CurPixel_ = 0;
  CurSensor_ = 0;
  CurPixelShown.store(0, std::memory_order_relaxed);
}

const int32_t* TStreamAssembler::Row(int32_t s) const {
  if (s < 0 || s >= Sensors_ || Pixels_ == 0) return nullptr;
  return Rows_.data() + static_cast<size_t>(s) * static_cast<size_t>(Pixels_);
}

inline void TStreamAssembler::Word(uint32_t le, TStreamSink& sink) {
  if (le == MarkerWord) {
    sink.OnMark();
    return;
  }
  if (CurSensor_ == 1 && CurPixel_ == 0) sink.OnProbeWord(le);
  if (CurSensor_ < Sensors_ && CurPixel_ < Pixels_) {
    // bytes 1 to 3, big-endian
    const uint32_t count = ((le >> 8) & 0xFFu) << 16 | ((le >> 16) & 0xFFu) << 8 | (le >> 24);
    Rows_[static_cast<size_t>(CurSensor_) * static_cast<size_t>(Pixels_) +
          static_cast<size_t>(CurPixel_)] = static_cast<int32_t>(count);
  }
  // Words past PixelsKept still advance the position, up to 4096 per block.
  if (++CurPixel_ < BlockWords) return;
  CurPixel_ = 0;
  if (++CurSensor_ < Sensors_) return;
  // The frame is complete. After a stop the countdown runs negative and nothing is handed over.
  if (FrameCountdown > INT_MIN) --FrameCountdown;
  if (FrameCountdown == 0) {
    sink.OnFrame();
    // Re-armed to 1, so after the first hand-over every further complete frame is handed over.
    FrameCountdown = 1;
  }
  CurSensor_ = 0;
}

void TStreamAssembler::Feed(const uint8_t* data, size_t n, TStreamSink& sink) {
  size_t i = 0;
  // The rest of a word begun in an earlier block.
  while (WordPos_ != 0 && i < n) {
    WordBuf_[WordPos_++] = data[i++];
    if (WordPos_ == 4) {
      WordPos_ = 0;
      uint32_t le;
      std::memcpy(&le, WordBuf_, 4);
      Word(le, sink);
    }
  }
  // Whole words straight from the block.
  for (; i + 4 <= n; i += 4) {
    uint32_t le;
    std::memcpy(&le, data + i, 4);
    Word(le, sink);
  }
  // The beginning of the next word.
  while (i < n) WordBuf_[WordPos_++] = data[i++];
  // Published once per Feed, not once per word.
  CurPixelShown.store(CurPixel_, std::memory_order_relaxed);
}

void ConvertRow(const int32_t* row, int32_t n, double* out, bool flipped) {
  if (flipped) {
    for (int32_t j = 0; j < n; ++j) out[j] = static_cast<double>(row[n - 1 - j] & 0xFFFFFF);
  } else {
    for (int32_t j = 0; j < n; ++j) out[j] = static_cast<double>(row[j] & 0xFFFFFF);
  }
}

}  // namespace vt::tesmermain
