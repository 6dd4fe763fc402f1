/*
 * Builds the simulated digitizer's frames byte by byte and applies the test's faults as each frame
 * goes out. The static Frame lays out the header, records, extra bytes and trailer from a Shape
 * and a pattern. The setters store faults keyed by frame number or stream offset under the base's
 * Lock(). BuildFrame, the override the stream base calls for a frame, reads them under that same
 * lock, puts garbage in front, turns pause positions into cut points and removes dropped bytes.
 */
#include "sim/digitizer/digsim.h"

#include <algorithm>

namespace vt::sim {

namespace {
// Little-endian: 0x1234 becomes the bytes 34 12.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
}  // namespace

std::string DigitizerSim::Frame(int64_t f, const Shape& shape, const Pattern& pattern) {
  std::string header(24, static_cast<char>(Filler));
  // Written little-endian, the good magic gives the bytes EF CD AB 89; the bad one begins with EE
  // instead.
  Put32(header, 0, shape.badMagic ? 0x89ABCDEEu : 0x89ABCDEFu);
  Put32(header, 8, shape.dataLength);
  Put16(header, 20, shape.extraLength);
  // Sized for all 18 records even when dataBytes is short, so the loop below never writes past the
  // end; the resize afterwards either cuts the records or keeps filler after them.
  std::string data(std::max<size_t>(shape.dataBytes, FullData), static_cast<char>(Filler));
  for (int r = 0; r < Records; ++r) {
    const size_t at = static_cast<size_t>(r) * RecordBytes;
    Put16(data, at + 4, StartCell(f, r));
    for (int i = 0; i < Samples; ++i) {
      // Default for frame 3, record 1, sample 2: (3 + 227 + 26) & 0xFFF = 256, stored as 0xF100,
      // because the top four bits are always set.
      const uint16_t v = pattern ? pattern(f, r, i) : DefaultValue(f, r, i);
      Put16(data, at + 8 + 2 * static_cast<size_t>(i), static_cast<uint16_t>(0xF000 | (v & 0xFFF)));
    }
  }
  data.resize(shape.dataBytes);
  return header + data + std::string(shape.extraLength, static_cast<char>(Filler)) +
         std::string(8, static_cast<char>(Filler));
}

std::string DigitizerSim::Garbage(size_t count, uint32_t seed) {
  std::string g(count, '\0');
  uint32_t s = seed * 2654435761u + 12345u;
  for (char& c : g) {
    s = s * 1664525u + 1013904223u;
    uint8_t b = static_cast<uint8_t>(s >> 24);
    // 0xEF is the magic's first byte, so garbage never contains a frame start.
    if (b == 0xEF) b = 0xEE;
    c = static_cast<char>(b);
  }
  return g;
}

DigitizerSim::DigitizerSim(DevicePort::Link link) : StreamDevice(link, 10.0) { StartStream(); }

DigitizerSim::~DigitizerSim() { StopStream(); }

void DigitizerSim::SetPattern(Pattern p) {
  std::lock_guard<std::mutex> g(Lock());
  pattern_ = std::move(p);
}
void DigitizerSim::SetShape(int64_t frame, Shape shape) {
  std::lock_guard<std::mutex> g(Lock());
  shapes_[frame] = shape;
}
void DigitizerSim::SetExtraLength(uint16_t n) {
  std::lock_guard<std::mutex> g(Lock());
  extra_ = n;
}
void DigitizerSim::AddGarbage(int64_t frame, std::string bytes) {
  std::lock_guard<std::mutex> g(Lock());
  garbage_[frame] += bytes;
}
void DigitizerSim::DropByte(int64_t offset) {
  std::lock_guard<std::mutex> g(Lock());
  drops_.insert(offset);
}
void DigitizerSim::PauseAt(int64_t frame, size_t byte, uint32_t ms) {
  std::lock_guard<std::mutex> g(Lock());
  pauses_[{frame, byte}] = ms;
}

std::string DigitizerSim::BuildFrame(int64_t f, Pauses& pauses) {
  std::lock_guard<std::mutex> g(Lock());
  Shape shape;
  shape.extraLength = extra_;
  // A frame's own shape replaces the default wholly, its extraLength included, so SetExtraLength
  // has no effect on that frame.
  if (auto it = shapes_.find(f); it != shapes_.end()) shape = it->second;
  std::string front;
  if (auto it = garbage_.find(f); it != garbage_.end()) front = it->second;
  const std::string bytes = front + Frame(f, shape, pattern_);
  Pauses cuts;
  // Pauses of frame f in byte order; their positions count from the frame's first byte, so they
  // are shifted past the garbage, and any at or beyond the frame's end are ignored.
  for (auto it = pauses_.lower_bound({f, 0}); it != pauses_.end() && it->first.first == f; ++it)
    if (it->first.second < bytes.size() - front.size())
      cuts.push_back({front.size() + it->first.second, it->second});
  const int64_t begin = offset_;
  // Counted before drops, so a DropByte offset names a byte of the undamaged stream and, because
  // offsets only grow, matches at most once.
  offset_ += static_cast<int64_t>(bytes.size());
  if (drops_.empty()) {
    pauses = std::move(cuts);
    return bytes;
  }
  std::string out;
  out.reserve(bytes.size());
  size_t cut = 0;
  // Cut points move to positions in the shortened output: with the byte at begin + 2 dropped and
  // no garbage, a pause before frame byte 5 lands at output position 4.
  for (size_t i = 0; i < bytes.size(); ++i) {
    while (cut < cuts.size() && cuts[cut].first == i) pauses.push_back({out.size(), cuts[cut++].second});
    if (!drops_.count(begin + static_cast<int64_t>(i))) out += bytes[i];
  }
  return out;
}

}  // namespace vt::sim
