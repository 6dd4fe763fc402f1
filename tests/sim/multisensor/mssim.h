// The simulated multisensor detector: a word stream on a loopback TCP port or a pseudo-terminal.
//
// The stream starts at its first byte when the plug-in connects (TCP) or when the test calls
// Start(): frames of 12 sensor blocks of 4096 words, each word a non-zero filler byte and a 24-bit
// big-endian count from the pattern (default (frame mod 256) << 16 | sensor << 12 | pixel), with
// markers where asked, at a set rate (default 100 frames per second) or at full speed. Under flow
// control it waits for the reader without hanging up (the plug-in reads nothing during its
// detection wait). Faults: a byte dropped or added at a stream offset, writes of a set size, a
// pause inside a frame, a hang-up after some frames. Everything the plug-in sends is recorded.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim/stream.h"

namespace vt::sim {

class MultisensorSim : public StreamDevice {
 public:
  static constexpr int Sensors = 12;
  static constexpr int BlockWords = 4096;
  static constexpr size_t FrameBytes = size_t{Sensors} * BlockWords * 4;
  static constexpr uint8_t Filler = 0xA5;
  using Pattern = std::function<uint32_t(int64_t frame, int sensor, int pixel)>;

  explicit MultisensorSim(DevicePort::Link link);
  ~MultisensorSim();

  // --- set-up (before the stream starts); rate (default 100 frames per second), frame limit,
  // write size, hang-up and start as StreamDevice
  void SetPattern(Pattern p);
  void AddMarker(int64_t frame, int word);              // a marker in front of that word
  void DropByte(int64_t offset);                        // the byte at this stream offset is lost
  void AddByte(int64_t offset, uint8_t b);              // an extra byte in front of that offset
  void PauseAt(int64_t frame, int word, uint32_t ms);   // a pause in front of that word

  // The count of a word as the default pattern makes it.
  static uint32_t DefaultCount(int64_t frame, int sensor, int pixel) {
    return static_cast<uint32_t>((frame % 256) << 16 | sensor << 12 | pixel);
  }

 private:
  // Frame f as it goes out, with markers, dropped and added bytes applied; pauses are cut points.
  std::string BuildFrame(int64_t f, Pauses& pauses) override;

  Pattern pattern_;
  std::map<int64_t, std::set<int>> markers_;
  std::set<int64_t> drops_;
  std::multimap<int64_t, uint8_t> adds_;
  std::map<std::pair<int64_t, int>, uint32_t> pauses_;
  int64_t offset_ = 0;  // stream bytes produced so far (before drops and adds)
};

}  // namespace vt::sim
