/*
 * Generates the multisensor byte stream one frame at a time for the StreamDevice base. BuildFrame
 * lays out every sensor's words, puts markers in front of chosen words and notes pause points. It
 * then applies byte drops and additions by stream offset. offset_ carries the position across
 * frames, so faults are placed in the stream as a whole.
 */
#include "sim/multisensor/mssim.h"

namespace vt::sim {

// The stream is started in the constructor and stopped in the destructor.
MultisensorSim::MultisensorSim(DevicePort::Link link) : StreamDevice(link, 100.0) { StartStream(); }

MultisensorSim::~MultisensorSim() { StopStream(); }

void MultisensorSim::SetPattern(Pattern p) {
  std::lock_guard<std::mutex> g(Lock());
  pattern_ = std::move(p);
}
void MultisensorSim::AddMarker(int64_t frame, int word) {
  std::lock_guard<std::mutex> g(Lock());
  markers_[frame].insert(word);
}
void MultisensorSim::DropByte(int64_t offset) {
  std::lock_guard<std::mutex> g(Lock());
  drops_.insert(offset);
}
void MultisensorSim::AddByte(int64_t offset, uint8_t b) {
  std::lock_guard<std::mutex> g(Lock());
  adds_.emplace(offset, b);
}
void MultisensorSim::PauseAt(int64_t frame, int word, uint32_t ms) {
  std::lock_guard<std::mutex> g(Lock());
  pauses_[{frame, word}] = ms;
}

// Takes Lock() for the whole build, so set-up calls wait until the current frame is built.
std::string MultisensorSim::BuildFrame(int64_t f, Pauses& pauses) {
  std::lock_guard<std::mutex> g(Lock());
  const std::set<int>* marks = nullptr;
  if (auto it = markers_.find(f); it != markers_.end()) marks = &it->second;
  std::string words;
  words.reserve(FrameBytes + 64);
  Pauses cuts;  // positions in words
  for (int sensor = 0; sensor < Sensors; ++sensor)
    for (int pixel = 0; pixel < BlockWords; ++pixel) {
      const int w = sensor * BlockWords + pixel;
      // A pause point is the index in words where the paused word (or its marker) begins.
      if (auto it = pauses_.find({f, w}); it != pauses_.end()) cuts.push_back({words.size(), it->second});
      // A marker is four 0x99 bytes in front of the word and counts toward offset_.
      if (marks && marks->count(w)) words.append(4, '\x99');
      const uint32_t c = pattern_ ? pattern_(f, sensor, pixel) : DefaultCount(f, sensor, pixel);
      // For example, frame 300, sensor 2, pixel 5 under the default pattern is (44 << 16 | 2 << 12
      // | 5), which gives the bytes A5 2C 20 05.
      const char word[4] = {static_cast<char>(Filler), static_cast<char>(c >> 16),
                            static_cast<char>(c >> 8), static_cast<char>(c)};
      words.append(word, 4);
    }
  // Drops and additions at stream offsets.
  const int64_t begin = offset_, end = offset_ + static_cast<int64_t>(words.size());
  // Without markers each frame advances offset_ by FrameBytes (196608), so frame 1 starts at
  // offset 196608.
  offset_ = end;
  if (drops_.empty() && adds_.empty()) {
    pauses = std::move(cuts);
    return words;
  }
  std::string out;
  out.reserve(words.size() + 16);
  size_t cut = 0;
  for (int64_t off = begin; off < end; ++off) {
    const size_t i = static_cast<size_t>(off - begin);
    while (cut < cuts.size() && cuts[cut].first == i) pauses.push_back({out.size(), cuts[cut++].second});
    // Added bytes go in front of the byte at that offset, even when that byte is dropped. An
    // addition at the offset where this frame ends goes out with the next frame.
    for (auto [a, e] = adds_.equal_range(off); a != e; ++a) out += static_cast<char>(a->second);
    if (!drops_.count(off)) out += words[i];
  }
  return out;
}

}  // namespace vt::sim
