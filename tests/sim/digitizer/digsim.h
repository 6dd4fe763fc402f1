// The simulated four-channel digitizer: a frame stream on a loopback TCP port or a pseudo-terminal.
//
// The stream starts when the plug-in connects (TCP) or when the test calls Start(): frames of a
// 24-byte header (magic EF CD AB 89, DataLength, ExtraLength, filler elsewhere), 18 records of
// 2060 bytes, ExtraLength extra bytes and an 8-byte trailer. A record holds a start cell and 1024
// samples with the top 4 bits set whose low 12 bits come from the pattern (default: frame, record
// and sample mixed so a callback can tell all three); every field that is not interpreted holds
// filler. Frames go out at a set rate (default 10 per second) or at full speed; under flow control
// the simulator waits for the reader without hanging up. Faults: garbage in front of a frame, a
// frame of another shape (bad magic, announced and actual data lengths, extra bytes), a byte
// dropped at a stream offset, writes of a set size, a pause inside a frame, a hang-up after some
// frames. Everything the plug-in sends is recorded (it must send nothing).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sim/stream.h"

namespace vt::sim {

class DigitizerSim : public StreamDevice {
 public:
  static constexpr int Records = 18;
  static constexpr int Samples = 1024;
  static constexpr size_t RecordBytes = 2060;
  static constexpr uint32_t FullData = 18 * 2060;
  static constexpr size_t FrameBytes = 24 + FullData + 8;
  static constexpr uint8_t Filler = 0x5A;
  // The low 12 bits of sample i of record r in frame f.
  using Pattern = std::function<uint16_t(int64_t frame, int record, int sample)>;

  // How a frame is made: the lengths its header announces and the bytes that really follow.
  struct Shape {
    uint32_t dataLength = FullData;  // announced
    size_t dataBytes = FullData;     // sent (records cut short or followed by filler)
    uint16_t extraLength = 0;        // announced and sent
    bool badMagic = false;
  };

  static uint16_t DefaultValue(int64_t frame, int record, int sample) {
    return static_cast<uint16_t>((frame + 227 * record + 13 * sample) & 0xFFF);
  }
  // The frame (mod 4096) whose record r begins with value v0 under the default pattern.
  static int64_t FrameOf(int record, uint16_t v0) { return (v0 - 227 * record) & 0xFFF; }
  static uint16_t StartCell(int64_t frame, int record) {
    return static_cast<uint16_t>((frame * 7 + record * 3 + 5) & 0x3FF);  // never 0
  }
  static std::string Frame(int64_t frame, const Shape& shape, const Pattern& pattern = nullptr);
  static std::string Frame(int64_t frame) { return Frame(frame, Shape{}); }
  // Reproducible arbitrary bytes that never contain the magic (no EF byte).
  static std::string Garbage(size_t count, uint32_t seed = 1);

  explicit DigitizerSim(DevicePort::Link link);
  ~DigitizerSim();

  // --- set-up (any time; a frame is built when it goes out); rate (default 10 frames per
  // second), frame limit, write size, hang-up and start as StreamDevice
  void SetPattern(Pattern p);
  void SetShape(int64_t frame, Shape shape);
  void SetExtraLength(uint16_t n);       // for every frame without a shape of its own
  void AddGarbage(int64_t frame, std::string bytes);  // sent in front of that frame
  void DropByte(int64_t offset);                      // the byte at this stream offset is lost
  void PauseAt(int64_t frame, size_t byte, uint32_t ms);  // a pause in front of that frame byte

 private:
  // What goes out for frame f (garbage in front, drops applied); pauses are cut points.
  std::string BuildFrame(int64_t f, Pauses& pauses) override;

  Pattern pattern_;
  uint16_t extra_ = 0;
  std::map<int64_t, Shape> shapes_;
  std::map<int64_t, std::string> garbage_;
  std::set<int64_t> drops_;
  std::map<std::pair<int64_t, size_t>, uint32_t> pauses_;
  int64_t offset_ = 0;  // stream bytes produced so far (before drops)
};

}  // namespace vt::sim
