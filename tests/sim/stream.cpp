/*
 * Runs a StreamDevice's frames on one thread. Run waits for a start condition, then paces frames
 * from a fixed start time. It asks the derived class for each frame and writes it through Emit,
 * piece by piece between pause points. Settings, stop_ and framesSent_ change under mu_ and are
 * announced on cv_, so the pacing wait, the pause holds and WaitFramesSent all wake as soon as a
 * stop comes.
 */
#include "sim/stream.h"

#include <chrono>

namespace vt::sim {

using Clock = std::chrono::steady_clock;

StreamDevice::StreamDevice(DevicePort::Link link, double framesPerSecond)
    : port_(link), rate_(framesPerSecond), startOnConnect_(link == DevicePort::Link::Tcp) {
  // With the stall limit off, a reader that stops reading holds the frame back without a hang-up.
  port_.peer().SetWriteStallMs(-1);
}

StreamDevice::~StreamDevice() { StopStream(); }

// The thread calls the virtual BuildFrame, so this must come after the derived object is fully
// built.
void StreamDevice::StartStream() { thread_ = std::thread([this] { Run(); }); }

void StreamDevice::StopStream() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Setting stop_ under mu_ means a waiter between its predicate check and its sleep cannot miss
    // the notify.
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  // The port closes only after the join, so the thread never writes to a closed port.
  port_.Close();
}

void StreamDevice::SetRate(double fps) {
  std::lock_guard<std::mutex> g(mu_);
  rate_ = fps;
}
void StreamDevice::SetFrameLimit(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  limit_ = frames;
}
void StreamDevice::SetWriteSize(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  writeSize_ = bytes;
}
void StreamDevice::HangUpAfter(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  hangUpAfter_ = frames;
}
void StreamDevice::SetStartOnConnect(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  startOnConnect_ = on;
  cv_.notify_all();
}
void StreamDevice::Start() {
  std::lock_guard<std::mutex> g(mu_);
  started_ = true;
  cv_.notify_all();
}

bool StreamDevice::WaitFramesSent(int64_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  // A stop also ends the wait, but the final check still reports false unless n frames went out: a
  // stop after 3 of 5 frames returns false.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return framesSent_.load() >= n || stop_.load(); }) &&
         framesSent_.load() >= n;
}

bool StreamDevice::Emit(const std::string& bytes) {
  // An empty piece, as from a pause at byte 0, sends nothing.
  if (bytes.empty()) return true;
  size_t piece;
  {
    std::lock_guard<std::mutex> g(mu_);
    piece = writeSize_;
  }
  if (piece > 0)
    peer().SendSplit(bytes, piece, 0);
  else
    peer().Send(bytes);
  // One frame in flight: wait until the reader took it, however long flow control holds it.
  while (!peer().WaitIdle(200))
    if (Stopping()) return false;
  return !Stopping();
}

void StreamDevice::Run() {
  {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      if (started_ || (startOnConnect_ && port_.peer().Connections() > 0)) break;
      // Connection changes do not signal cv_, so the start condition is rechecked every 5 ms.
      cv_.wait_for(g, std::chrono::milliseconds(5));
    }
    if (stop_) return;
  }
  // Due times count from t0 rather than from the previous frame, so delays do not add up: at 50
  // fps, frame 10 is due 0.2 s after t0.
  const Clock::time_point t0 = Clock::now();
  for (int64_t f = 0;; ++f) {
    double rate;
    int64_t limit, hangUp;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Settings are copied once per frame, so a change takes effect from the next frame.
      rate = rate_;
      limit = limit_;
      hangUp = hangUpAfter_;
    }
    // A limit of 3 sends frames 0, 1 and 2; a limit of 0 sends none.
    if (Stopping() || (limit >= 0 && f >= limit)) break;
    if (rate > 0) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(f) / rate));
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_until(g, due, [this] { return stop_.load(); });
      if (stop_) break;
    }
    Pauses pauses;
    const std::string bytes = BuildFrame(f, pauses);
    size_t from = 0;
    bool ok = true;
    // Pause positions must ascend. A 100-byte frame with the pause (40, 5) goes out as bytes 0 to
    // 39, a 5 ms hold, then bytes 40 to 99.
    for (const auto& [at, ms] : pauses) {
      ok = Emit(bytes.substr(from, at - from));
      if (!ok) break;
      std::unique_lock<std::mutex> g(mu_);
      // A stop ends the hold early, and the next Emit then returns false.
      cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
      from = at;
    }
    if (!ok || !Emit(bytes.substr(from))) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The count is set under mu_ and notified so that WaitFramesSent rechecks it.
      framesSent_ = f + 1;
      cv_.notify_all();
    }
    // HangUpAfter(2) hangs up right after the second frame, then waits up to 2 s for the peer to
    // go idle.
    if (hangUp >= 0 && f + 1 >= hangUp) {
      peer().HangUp();
      peer().WaitIdle(2000);
      break;
    }
    if (!peer().Connected()) break;  // the plug-in went away
  }
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

}  // namespace vt::sim
