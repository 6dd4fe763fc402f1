#include "sim/drovik/drovsim.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace vt::sim {

namespace {

bool ParseNumber(const std::string& s, double& v) {
  const char* end = s.data() + s.size();
  auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

DrovSim::DrovSim(Link link) : port_(link) {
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

DrovSim::~DrovSim() { port_.Close(); }  // stops the I/O thread before the script's state goes

std::string DrovSim::CommName() const { return port_.CommName(); }

void DrovSim::SetIdentity(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = id;
}

void DrovSim::SetPosition(double nm) {
  std::lock_guard<std::mutex> g(mu_);
  position_ = nm;
}

void DrovSim::SetStatusFields(const std::string& fields) {
  std::lock_guard<std::mutex> g(mu_);
  status_ = fields;
}

void DrovSim::SetReportMoves(bool on, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(mu_);
  reportMoves_ = on;
  reportDelay_ = delayMs;
}

void DrovSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}

void DrovSim::AbortNext(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  abortNext_ = line;
}

void DrovSim::SetHold(bool hold) {
  std::deque<std::string> release;
  {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = hold;
    if (!hold) release.swap(held_);
  }
  for (auto& cmd : release) Handle(cmd);
}

std::vector<std::string> DrovSim::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}

void DrovSim::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}

int DrovSim::CountCommand(const std::string& cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& c : commands_) n += c == cmd;
  return n;
}

bool DrovSim::WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (auto& c : commands_) n += c == cmd;
    return n >= count;
  });
}

double DrovSim::Position() const {
  std::lock_guard<std::mutex> g(mu_);
  return position_;
}

void DrovSim::Reply(const std::string& line, uint32_t extraDelayMs) {
  uint32_t delay;
  {
    std::lock_guard<std::mutex> g(mu_);
    delay = delay_;
  }
  port_.peer().SendLine(line, delay + extraDelayMs);
}

void DrovSim::OnLine(const std::string& received) {
  // An ESC (recorded as it arrives) resets the link: what came before it on the line is dropped.
  std::string line = received;
  size_t esc = line.rfind('\x1B');
  if (esc != std::string::npos) line.erase(0, esc + 1);
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(line);
    if (hold_) {
      held_.push_back(line);
      cv_.notify_all();
      return;
    }
  }
  cv_.notify_all();
  Handle(line);
}

void DrovSim::Handle(const std::string& cmd) {
  std::string reply, report;
  uint32_t reportDelay = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!abortNext_.empty()) {
      reply.swap(abortNext_);
    } else if (cmd == "IIRD") {
      if (!identity_.empty()) reply = "RDII " + identity_;
    } else if (cmd == "AMRD") {
      reply = "RDAM 0," + Fixed2(position_);
    } else if (cmd == "AMST") {
      reply = "STAM " + status_;
    } else if (cmd.rfind("AMGO ", 0) == 0) {
      double x;
      if (ParseNumber(cmd.substr(5), x)) {
        position_ = x;
        reply = "GOAM 0";
        if (reportMoves_) {
          report = "RDWL 0," + Fixed2(x);
          reportDelay = reportDelay_;
        }
      } else {
        reply = "ABAM 2";
      }
    } else if (cmd.rfind("AMRU ", 0) == 0) {
      double a;
      if (ParseNumber(cmd.substr(5), a)) {
        position_ += a;
        reply = "RUAM 0";
      } else {
        reply = "ABAM 2";
      }
    } else if (cmd == "AMCL") {
      position_ = 253.65;
      reply = "CLAM 0";
    } else if (cmd == "STOP") {
      reply = "OPST 0";
    } else {
      reply = "AB" + cmd.substr(0, 2) + " 1";
    }
  }
  if (!reply.empty()) Reply(reply);
  if (!report.empty()) Reply(report, reportDelay);
}

}  // namespace vt::sim
