/*
 * Implements the modulator simulator's command loop. The peer's I/O thread passes each complete
 * line to OnCommand. OnCommand records the line, wakes any waiters and chooses a reply while
 * holding mu_, then sends it after releasing the lock. The Set... calls change the same state
 * under mu_, and MDCF and LSCF commands can change the two states as well.
 */
#include "sim/modulator/modsim.h"

#include <chrono>

namespace vt::sim {

ModSim::ModSim(Link link) : port_(link) {
  // The handler captures this, so the destructor closes the port first and no line can arrive
  // after the members are gone.
  port_.peer().OnLine([this](Peer&, const std::string& line) { OnCommand(line); });
}

ModSim::~ModSim() { port_.Close(); }  // stops the I/O thread before the script's state goes

std::string ModSim::CommName() const { return port_.CommName(); }
int ModSim::MasterFd() const { return port_.MasterFd(); }

void ModSim::SetIdentity(const std::string& fields) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = fields;
}
void ModSim::SetIdentityReply(const std::string& raw) {
  std::lock_guard<std::mutex> g(mu_);
  identityReply_ = raw;
}
void ModSim::SetModState(const std::string& word) {
  std::lock_guard<std::mutex> g(mu_);
  md_ = word;
}
void ModSim::SetLaserState(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  ls_ = text;
}
void ModSim::SetStopReply(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  stopReply_ = on;
}
void ModSim::SetMute(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  mute_ = on;
}
void ModSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}
void ModSim::SetSplit(size_t pieceSize, uint32_t gapMs) {
  std::lock_guard<std::mutex> g(mu_);
  piece_ = pieceSize;
  gap_ = gapMs;
}

std::vector<ModSim::TimedLine> ModSim::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
// Commands before index from are skipped; a from at or past the end gives an empty list.
std::vector<std::string> ModSim::CommandTexts(size_t from) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (size_t i = from; i < commands_.size(); ++i) out.push_back(commands_[i].text);
  return out;
}
size_t ModSim::CommandCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_.size();
}
// Counts every matching command recorded since construction, because nothing clears commands_.
// With count 2, it returns true once two "STOP" lines are recorded in all.
bool ModSim::WaitCommand(const std::string& text, int timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  // OnCommand notifies cv_ for every line, so the predicate is checked again after each arrival.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const TimedLine& c : commands_) n += c.text == text;
    return n >= count;
  });
}
bool ModSim::WaitCommandCount(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return commands_.size() >= count; });
}
std::string ModSim::ModState() const {
  std::lock_guard<std::mutex> g(mu_);
  return md_;
}
std::string ModSim::LaserState() const {
  std::lock_guard<std::mutex> g(mu_);
  return ls_;
}

// The reply settings are copied under the lock, and the send happens after it is released.
void ModSim::Reply(const std::string& line) {
  uint32_t delay, gap;
  size_t piece;
  {
    std::lock_guard<std::mutex> g(mu_);
    delay = delay_;
    piece = piece_;
    gap = gap_;
  }
  // SendSplit takes raw bytes, so the CR LF is added here. Piece k becomes due at delay + k * gap
  // milliseconds.
  if (piece > 0)
    port_.peer().SendSplit(line + "\r\n", piece, gap, delay);
  else
    port_.peer().SendLine(line, delay);
}

void ModSim::OnCommand(const std::string& line) {
  std::string reply, raw;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The command is recorded and waiters are woken before the mute check, so a mute device still
    // logs everything.
    commands_.push_back({port_.peer().NowMs(), line});
    cv_.notify_all();
    if (mute_) return;
    if (line == "IIRD") {
      raw = identityReply_;
      reply = "RDII " + identity_;
    } else if (line == "MDST") {
      reply = "STMD " + md_;
    } else if (line == "LSST") {
      reply = "STLS " + ls_;
    } else if (line.rfind("MDCF ", 0) == 0) {
      md_ = line.substr(5);
      reply = "CFMD " + md_;
    } else if (line.rfind("LSCF ", 0) == 0) {
      ls_ = line.substr(5);
      reply = "CFLS " + ls_;
    } else if (line == "STOP") {
      // The STOP is still recorded when its reply is turned off.
      if (!stopReply_) return;
      reply = "STOP";
    } else {
      reply = "ABMD";
    }
  }
  // A scripted identity reply goes out byte for byte, with no CR LF added and no splitting.
  if (!raw.empty()) {
    uint32_t delay;
    {
      std::lock_guard<std::mutex> g(mu_);
      delay = delay_;
    }
    port_.peer().Send(raw, delay);
  } else {
    Reply(reply);
  }
}

}  // namespace vt::sim
