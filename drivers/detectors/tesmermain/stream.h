// The multisensor detector's word stream, as plain code apart from the instrument.
//
// The device sends 4-byte words without end: byte 0 is not used, bytes 1 to 3 are a 24-bit
// big-endian count. The word 99 99 99 99 is a marker: it carries no count and takes no position.
// A frame is 12 sensor blocks of 4096 words, sensor 0 and pixel 0 first; of each block the first
// PixelsKept words are kept, the rest are read and dropped. Nothing re-aligns the stream: a lost
// byte shifts every later word, until the position is reset (before a detection candidate only).
//
// The assembler takes blocks of any size (a byte at a time gives the same result) and calls its
// sink for the rare events: a marker, the probe word at sensor 1 pixel 0, and a hand-over when the
// frame countdown reaches 0. It allocates only in Configure.
//
// Threads: one thread feeds it (the instrument's worker); CurPixelShown may be read by others.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::tesmermain {

class TStreamSink {
 public:
  virtual void OnMark() = 0;
  // The word at sensor 1, pixel 0, as a little-endian 32-bit value.
  virtual void OnProbeWord(uint32_t word) = 0;
  // A frame completed and the countdown reached 0. The rows hold the frame.
  virtual void OnFrame() = 0;

 protected:
  ~TStreamSink() = default;
};

class TStreamAssembler {
 public:
  static constexpr int32_t BlockWords = 4096;
  static constexpr uint32_t MarkerWord = 0x99999999u;

  // Rows of sensors x pixelsKept counts, zeroed; the position is reset.
  void Configure(int32_t sensors, int32_t pixelsKept);
  // WordPos, CurPixel and CurSensor := 0.
  void ResetPosition();
  void Feed(const uint8_t* data, size_t n, TStreamSink& sink);
  void Feed(uint8_t b, TStreamSink& sink) { Feed(&b, 1, sink); }

  int32_t Sensors() const { return Sensors_; }
  int32_t PixelsKept() const { return Pixels_; }
  // Counts of sensor s (PixelsKept of them), nullptr for a sensor without a row.
  const int32_t* Row(int32_t s) const;
  int32_t CurSensor() const { return CurSensor_; }
  int32_t CurPixel() const { return CurPixel_; }
  int32_t WordPos() const { return WordPos_; }

  // Complete frames still to come before the next hand-over; negative after a stop.
  int32_t FrameCountdown = 0;
  // CurPixel as of the end of the last Feed, for readers on other threads.
  std::atomic<int32_t> CurPixelShown{0};

 private:
  void Word(uint32_t le, TStreamSink& sink);

  int32_t Sensors_ = 0;
  int32_t Pixels_ = 0;
  std::vector<int32_t> Rows_;
  int32_t WordPos_ = 0;
  uint8_t WordBuf_[4] = {};
  int32_t CurPixel_ = 0;
  int32_t CurSensor_ = 0;
};

// Spectrum value j of a row: count j masked to 24 bits; flipped: count PixelsKept - 1 - j.
void ConvertRow(const int32_t* row, int32_t n, double* out, bool flipped);

}  // namespace vt::tesmermain
