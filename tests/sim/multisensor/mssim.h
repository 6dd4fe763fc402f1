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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class MultisensorSim {
 public:
  static constexpr int Sensors = 12;
  static constexpr int BlockWords = 4096;
  static constexpr size_t FrameBytes = size_t{Sensors} * BlockWords * 4;
  static constexpr uint8_t Filler = 0xA5;
  using Pattern = std::function<uint32_t(int64_t frame, int sensor, int pixel)>;

  explicit MultisensorSim(DevicePort::Link link);
  ~MultisensorSim();
  MultisensorSim(const MultisensorSim&) = delete;
  MultisensorSim& operator=(const MultisensorSim&) = delete;

  std::string CommName() const { return port_.CommName(); }
  Peer& peer() const { return port_.peer(); }

  // --- set-up (before the stream starts)
  void SetPattern(Pattern p);
  void SetRate(double framesPerSecond);  // 0: full speed
  void SetFrameLimit(int64_t frames);    // the stream ends after this many frames; -1: never
  void SetWriteSize(size_t bytes);       // each write carries at most this many bytes
  void AddMarker(int64_t frame, int word);              // a marker in front of that word
  void DropByte(int64_t offset);                        // the byte at this stream offset is lost
  void AddByte(int64_t offset, uint8_t b);              // an extra byte in front of that offset
  void PauseAt(int64_t frame, int word, uint32_t ms);   // a pause in front of that word
  void HangUpAfter(int64_t frames);                     // closes the connection after them
  // Whether the stream starts on connect (the TCP default); a pty waits for Start().
  void SetStartOnConnect(bool on);
  void Start();

  // --- observation
  int64_t FramesSent() const { return framesSent_.load(); }
  bool WaitFramesSent(int64_t n, uint32_t timeoutMs) const;
  std::string Received() const { return peer().ReceivedBytes(); }
  // The count of a word as the default pattern makes it.
  static uint32_t DefaultCount(int64_t frame, int sensor, int pixel) {
    return static_cast<uint32_t>((frame % 256) << 16 | sensor << 12 | pixel);
  }

 private:
  void Run();
  // Frame f as it goes out, with markers, dropped and added bytes applied; pauses are cut points.
  std::string BuildFrame(int64_t f, std::vector<std::pair<size_t, uint32_t>>& pauses);
  bool Emit(const std::string& bytes);  // queued to the peer, waiting until it is written
  bool Stopping() const { return stop_.load(); }

  mutable DevicePort port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Pattern pattern_;
  double rate_ = 100.0;
  int64_t limit_ = -1;
  size_t writeSize_ = 0;
  std::map<int64_t, std::set<int>> markers_;
  std::set<int64_t> drops_;
  std::multimap<int64_t, uint8_t> adds_;
  std::map<std::pair<int64_t, int>, uint32_t> pauses_;
  int64_t hangUpAfter_ = -1;
  bool startOnConnect_;
  bool started_ = false;
  int64_t offset_ = 0;  // stream bytes produced so far (before drops and adds)
  std::atomic<int64_t> framesSent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vt::sim
