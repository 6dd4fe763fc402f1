/*
 * Base of the line-oriented simulated devices: the peer's raw and line callbacks feed a shared
 * command record under mu_, and each accepted line is turned into replies by the subclass's Answer
 * and sent through the peer. Hold, abort-next, reply delay and line end are set by tests and read
 * under the same lock when answering. cv_ wakes WaitCommand whenever the record grows.
 */
#include "sim/linedev.h"

#include <charconv>
#include <chrono>

namespace vt::sim {

LineDevice::LineDevice(Link link) : port_(link) {}

void LineDevice::Listen() {
  // Raw bytes are scanned only for ESC, one "<ESC>" per ESC byte; the lines themselves arrive
  // through OnLine.
  port_.peer().OnRaw([this](Peer&, std::string_view bytes) {
    int escs = 0;
    for (char c : bytes) escs += c == '\x1B';
    if (escs == 0) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int i = 0; i < escs; ++i) commands_.push_back("<ESC>");
    }
    cv_.notify_all();
  });
  port_.peer().OnLine([this](Peer&, const std::string& line) { OnLine(line); });
}

LineDevice::~LineDevice() { port_.Close(); }

std::string LineDevice::CommName() const { return port_.CommName(); }

void LineDevice::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}

void LineDevice::AbortNext(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  abortNext_ = line;
}

void LineDevice::SetReplyLineEnd(const std::string& end) {
  std::lock_guard<std::mutex> g(mu_);
  replyEnd_ = end;
}

void LineDevice::SetHold(bool hold) {
  std::deque<std::string> release;
  {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = hold;
    if (!hold) release.swap(held_);
  }
  // Released commands are answered outside the lock and in arrival order, since Handle takes mu_
  // itself.
  for (auto& cmd : release) Handle(cmd);
}

std::vector<std::string> LineDevice::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void LineDevice::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}

int LineDevice::CountCommand(const std::string& cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& c : commands_) n += c == cmd;
  return n;
}

bool LineDevice::WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (auto& c : commands_) n += c == cmd;
    return n >= count;
  });
}

void LineDevice::OnLine(const std::string& received) {
  // An ESC (recorded as it arrives) resets the link: what came before it on the line is dropped.
  std::string line = received;
  size_t esc = line.rfind('\x1B');
  // Keeps only the text after the last ESC: "AB\x1BCD" is recorded and answered as "CD"; a line
  // ending in ESC is dropped entirely.
  if (esc != std::string::npos) line.erase(0, esc + 1);
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(line);
    // A held line is still recorded and signalled, so WaitCommand sees it before it is answered.
    if (hold_) {
      held_.push_back(line);
      cv_.notify_all();
      return;
    }
  }
  cv_.notify_all();
  // Handle runs after the lock is released; it locks again to read the settings.
  Handle(line);
}

void LineDevice::Handle(const std::string& cmd) {
  std::vector<Out> out;
  uint32_t delay;
  std::string end;
  {
    std::lock_guard<std::mutex> g(mu_);
    delay = delay_;
    end = replyEnd_;
    if (!abortNext_.empty()) {
      // The abort line replaces the whole answer and Answer is not called, so the command never
      // reaches the device's state; it is one-shot.
      out.push_back({abortNext_, 0});
      abortNext_.clear();
    } else {
      out = Answer(cmd);
    }
  }
  for (auto& o : out)
    if (!o.line.empty()) port_.peer().Send(o.line + end, delay + o.delayMs);
}

bool SimNumber(const std::string& s, double& v) {
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  // Both checks are needed: "12x" parses 12 but leaves ptr short of the end and is rejected.
  return r.ec == std::errc() && r.ptr == end;
}

std::string SimFixed2(double v) {
  char buf[64];  // whatever the process locale: the devices write "."
  // std::to_chars ignores the locale, so 1.5 always becomes "1.50".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace vt::sim
