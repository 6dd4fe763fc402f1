// The base of the simulated devices that stream frames without end (the multisensor detector, the
// digitizer): a pseudo-terminal or a loopback TCP port, and a thread that sends frame after frame.
//
// The stream starts when the plug-in connects (the TCP default) or when the test calls Start().
// Frames go out at a set rate or at full speed; each is built by the device (BuildFrame) when it
// is due, may be cut into writes of a set size and held at pause points, and waits for the reader
// under flow control without hanging up (the plug-in reads nothing during its detection wait).
// After a set number of frames the stream ends, or the connection is closed (a hang-up).
// Everything the plug-in sends is recorded by the peer.
//
// A device derives from it, keeps its own frame state behind Lock(), starts the thread at the end
// of its constructor (StartStream) and stops it first thing in its destructor (StopStream).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class StreamDevice {
 public:
  // (byte position in the frame as sent, milliseconds): the frame is held there that long.
  using Pauses = std::vector<std::pair<size_t, uint32_t>>;

  virtual ~StreamDevice();
  StreamDevice(const StreamDevice&) = delete;
  StreamDevice& operator=(const StreamDevice&) = delete;

  std::string CommName() const { return port_.CommName(); }
  Peer& peer() const { return port_.peer(); }

  void SetRate(double framesPerSecond);  // 0: full speed
  void SetFrameLimit(int64_t frames);    // the stream ends after this many frames; -1: never
  void SetWriteSize(size_t bytes);       // each write carries at most this many bytes
  void HangUpAfter(int64_t frames);      // closes the connection after them
  // Whether the stream starts on connect (the TCP default); a pty waits for Start().
  void SetStartOnConnect(bool on);
  void Start();

  int64_t FramesSent() const { return framesSent_.load(); }
  bool WaitFramesSent(int64_t n, uint32_t timeoutMs) const;
  std::string Received() const { return peer().ReceivedBytes(); }

 protected:
  StreamDevice(DevicePort::Link link, double framesPerSecond);
  // Frame f as it goes out, with its pause points; called on the stream thread without Lock().
  virtual std::string BuildFrame(int64_t f, Pauses& pauses) = 0;
  void StartStream();
  void StopStream();  // joins the thread and closes the port; safe to call twice
  std::mutex& Lock() const { return mu_; }

 private:
  void Run();
  bool Emit(const std::string& bytes);  // queued to the peer, waiting until it is written
  bool Stopping() const { return stop_.load(); }

  mutable DevicePort port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  double rate_;
  int64_t limit_ = -1;
  size_t writeSize_ = 0;
  int64_t hangUpAfter_ = -1;
  bool startOnConnect_;
  bool started_ = false;
  std::atomic<int64_t> framesSent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vt::sim
