/*
 * Simulates the vacuum controller over a DevicePort: the constructor hooks OnCommand to every line
 * the peer receives and starts a thread running StreamLoop. OnCommand answers each command from
 * settings it copies under mu_. Reply then sends the answer with the scripted delay, either whole
 * or in pieces. StreamLoop sleeps until VCRD sets streaming_, then sends one RDVC reading per
 * period until STOP clears it. The destructor sets quit_ under mu_, then wakes and joins the
 * stream thread, and only then closes the port.
 */
#include "sim/vacuum/vacsim.h"

#include <cstdio>
#include <cstdlib>

namespace vt::sim {

VacSim::VacSim(Link link) : port_(link) {
  // Default pump-down: reading 0 is 742 and each reading is 3 lower, so reading 213 is 103; from
  // reading 214 on it stays at 100.
  value_ = [](int n) { return n < 214 ? 742 - 3 * n : 100; };
  port_.peer().OnLine([this](Peer&, const std::string& line) { OnCommand(line); });
  stream_ = std::thread([this] { StreamLoop(); });
}

VacSim::~VacSim() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set under mu_ because StreamLoop checks quit_ while holding mu_, so the flag cannot change
    // between that check and its wait.
    quit_ = true;
  }
  cv_.notify_all();
  stream_.join();
  port_.Close();  // stops the I/O thread before the script's state goes
}

std::string VacSim::CommName() const { return port_.CommName(); }

int VacSim::MasterFd() const { return port_.MasterFd(); }

void VacSim::SetIdentity(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = id;
}

void VacSim::SetIdentityReply(const std::string& raw) {
  std::lock_guard<std::mutex> g(mu_);
  identityReply_ = raw;
}

void VacSim::SetRange(int32_t pb, int32_t pa) {
  std::lock_guard<std::mutex> g(mu_);
  pb_ = pb;
  pa_ = pa;
}

void VacSim::SetReadingPeriod(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  period_ = ms ? ms : 1;
}

void VacSim::SetReadings(std::function<int32_t(int)> value) {
  std::lock_guard<std::mutex> g(mu_);
  value_ = std::move(value);
}

void VacSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}

void VacSim::SetSplit(size_t pieceSize, uint32_t gapMs) {
  std::lock_guard<std::mutex> g(mu_);
  piece_ = pieceSize;
  gap_ = gapMs;
}

void VacSim::SetVerbose(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  verbose_ = on;
}

int32_t VacSim::Pa() const {
  std::lock_guard<std::mutex> g(mu_);
  return pa_;
}

int32_t VacSim::Pb() const {
  std::lock_guard<std::mutex> g(mu_);
  return pb_;
}

std::vector<VacSim::TimedLine> VacSim::Commands() const {
  std::vector<TimedLine> lines;
  std::string cur;
  for (const RxChunk& c : port_.peer().Received()) {
    for (char ch : c.bytes) {
      cur += ch;
      // Lines end only at a CR LF pair, and bytes after the last pair are not returned yet; chunks
      // "VC" at 5 ms and "ST\r\n" at 9 ms give one line "VCST" stamped 9.
      if (cur.size() >= 2 && cur.compare(cur.size() - 2, 2, "\r\n") == 0) {
        cur.resize(cur.size() - 2);
        lines.push_back({c.ms, std::move(cur)});
        cur.clear();
      }
    }
  }
  return lines;
}

void VacSim::Reply(const std::string& line) {
  uint32_t delay, gap;
  size_t piece;
  bool verbose;
  {
    // Settings are copied under mu_ and the send happens outside it, so a delayed or split reply
    // does not block the setters or StreamLoop.
    std::lock_guard<std::mutex> g(mu_);
    delay = delay_;
    piece = piece_;
    gap = gap_;
    verbose = verbose_;
  }
  if (verbose) std::fprintf(stderr, "vacsim: answer %s\n", line.c_str());
  if (piece > 0)
    port_.peer().SendSplit(line + "\r\n", piece, gap, delay);
  else
    port_.peer().SendLine(line, delay);
}

void VacSim::OnCommand(const std::string& line) {
  std::string raw, id;
  bool verbose;
  uint32_t delay;
  {
    std::lock_guard<std::mutex> g(mu_);
    verbose = verbose_;
    raw = identityReply_;
    id = identity_;
    delay = delay_;
  }
  if (verbose) std::fprintf(stderr, "vacsim: got %s\n", line.c_str());
  if (line == "IIRD") {
    if (raw.empty())
      Reply("RDII " + id);
    else
      port_.peer().Send(raw, delay);
  } else if (line == "VCST") {
    int32_t pb, pa;
    {
      std::lock_guard<std::mutex> g(mu_);
      pb = pb_;
      pa = pa_;
    }
    Reply("STVC " + std::to_string(pb) + "," + std::to_string(pa));
  } else if (line == "VCRD") {
    if (verbose) std::fprintf(stderr, "vacsim: readings started\n");
    streaming_ = true;
    cv_.notify_all();
  } else if (line == "STOP") {
    streaming_ = false;
    Reply("STOP");
  } else if (line.rfind("VCCF ", 0) == 0) {
    // args keeps the text after "VCCF " as received. atoi turns a non-number into 0, yet the reply
    // echoes args, so "VCCF x,7" stores 0 and 7 and answers "CFVC x,7".
    std::string args = line.substr(5);
    size_t comma = args.find(',');
    if (comma == std::string::npos) {
      Reply("ABVC");
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      pb_ = std::atoi(args.substr(0, comma).c_str());
      pa_ = std::atoi(args.substr(comma + 1).c_str());
    }
    Reply("CFVC " + args);
  } else {
    Reply("ABVC");
  }
}

void VacSim::StreamLoop() {
  std::unique_lock<std::mutex> g(mu_);
  // n is not reset by STOP, so a later VCRD continues the sequence where it stopped.
  int n = 0;
  while (!quit_) {
    if (!streaming_) {
      cv_.wait_for(g, std::chrono::milliseconds(200));
      continue;
    }
    int32_t v = value_ ? value_(n) : n;
    ++n;
    uint32_t period = period_;
    g.unlock();
    port_.peer().SendLine("RDVC 0," + std::to_string(v));
    ++readings_;
    g.lock();
    // Only quit_ ends this wait early, so a STOP takes effect after the current period.
    cv_.wait_for(g, std::chrono::milliseconds(period), [this] { return quit_; });
  }
}

}  // namespace vt::sim
