/*
 * Simulates a line-based scanning spectrometer. The peer's line handler OnCommand records each
 * command with its time, applies the scripted ignore and abort rules, and then updates the state
 * of the two monochromators, the high voltage, the lamp and the SD constant, answering through
 * Reply. SCAN and KNST start a run: the StreamLoop thread emits one DATA line per period and, on
 * the last point or on STOP, EndRun sends the STOP report. All state is guarded by mu_. runId_ is
 * bumped on every start, stop and ESC reset so the stream thread drops a point it was waiting to
 * send.
 */
#include "sim/scanspec/scansim.h"

#include <charconv>
#include <chrono>
#include <cmath>

namespace vt::sim {

namespace {

// An empty string gives no fields, but empty fields are kept: "a,,b" gives three fields and "a,"
// gives two.
std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  if (s.empty()) return out;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// A field with no leading number parses as 0, and parsing stops at the first character that is not
// part of a number.
double ToNum(const std::string& s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int ToInt(const std::string& s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

ScanSim::ScanSim(Link link) : port_(link) {
  // Default values: point 3 gives 103 for k 0 and 203 for k 1.
  value_ = [](int point, int k) { return (k + 1) * 100 + point; };
  mono_[1].position = 600.0;
  port_.peer().OnLine([this](Peer&, const std::string& line) { OnCommand(line); });
  stream_ = std::thread([this] { StreamLoop(); });
}

ScanSim::~ScanSim() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  // The stream thread sends on the peer, so it is joined before the port is closed.
  stream_.join();
  port_.Close();
}

std::string ScanSim::CommName() const { return port_.CommName(); }

int ScanSim::MasterFd() const { return port_.MasterFd(); }

// Fixed notation with exactly decimals digits after the point: Num(600, 1) gives "600.0".
std::string ScanSim::Num(double v, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// ---- script

void ScanSim::SetIdentity(const std::string& name, int counters, int adcs, int sds) {
  std::lock_guard<std::mutex> g(mu_);
  name_ = name;
  counters_ = counters;
  adcs_ = adcs;
  sds_ = sds;
}
void ScanSim::SetIdentityReply(const std::string& raw) {
  std::lock_guard<std::mutex> g(mu_);
  identityReply_ = raw;
}
void ScanSim::SetPointPeriod(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  period_ = ms;
}
void ScanSim::SetKineticPoints(int n) {
  std::lock_guard<std::mutex> g(mu_);
  kineticPoints_ = n;
}
void ScanSim::SetValues(std::function<int32_t(int, int)> value) {
  std::lock_guard<std::mutex> g(mu_);
  value_ = std::move(value);
}
void ScanSim::SetValueCount(int n) {
  std::lock_guard<std::mutex> g(mu_);
  valueCount_ = n;
}
void ScanSim::AbortNext(const std::string& word, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  abortNext_[word] = text;
}
// times 0 removes the rule. A positive count swallows that many commands, and a negative count
// swallows them until the rule is removed.
void ScanSim::Ignore(const std::string& word, int times) {
  std::lock_guard<std::mutex> g(mu_);
  if (times == 0)
    ignore_.erase(word);
  else
    ignore_[word] = times;
}
void ScanSim::SetLineAfterStop(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  afterStop_ = line;
}
void ScanSim::SetReplyDelay(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  delay_ = ms;
}
void ScanSim::SetMono(int n, double position, double minWl, double maxWl) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the lowest bit of n picks the monochromator, so 3 addresses monochromator 1.
  mono_[n & 1].position = position;
  mono_[n & 1].minWl = minWl;
  mono_[n & 1].maxWl = maxWl;
}

// ---- observation

std::vector<ScanSim::TimedLine> ScanSim::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
std::vector<std::string> ScanSim::CommandTexts() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto& c : commands_) out.push_back(c.text);
  return out;
}
bool ScanSim::WaitCommand(const std::string& text, int timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (auto& c : commands_) n += c.text == text;
    return n >= count;
  });
}
bool ScanSim::WaitCommandCount(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return commands_.size() >= count; });
}
void ScanSim::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}
double ScanSim::Position(int n) const {
  std::lock_guard<std::mutex> g(mu_);
  return mono_[n & 1].position;
}
double ScanSim::Hv() const {
  std::lock_guard<std::mutex> g(mu_);
  return hv_;
}
bool ScanSim::HvOn() const {
  std::lock_guard<std::mutex> g(mu_);
  return hvOn_;
}
double ScanSim::Lamp() const {
  std::lock_guard<std::mutex> g(mu_);
  return lamp_;
}
bool ScanSim::LampOn() const {
  std::lock_guard<std::mutex> g(mu_);
  return lampOn_;
}
double ScanSim::SdConstant() const {
  std::lock_guard<std::mutex> g(mu_);
  return sd_;
}

// ---- protocol

void ScanSim::Reply(const std::string& line) {
  uint32_t delay;
  {
    std::lock_guard<std::mutex> g(mu_);
    delay = delay_;
  }
  port_.peer().SendLine(line, delay);
}

// Runs on the peer's I/O thread. mu_ is taken piecewise because Reply takes it itself and must not
// be called while it is held.
void ScanSim::OnCommand(std::string line) {
  // ESC resets the device: a run ends without its report.
  while (!line.empty() && line[0] == 0x1B) {
    line.erase(0, 1);
    ++escapes_;
    std::lock_guard<std::mutex> g(mu_);
    // Ending the run here sends no STOP report; bumping runId_ makes the stream thread drop its
    // pending point.
    if (running_) {
      running_ = false;
      ++runId_;
      cv_.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // The command is recorded without its ESC bytes. A line that was only ESCs is recorded and
    // then gets no reply.
    commands_.push_back({port_.peer().NowMs(), line});
    cv_.notify_all();
  }
  if (line.empty()) return;
  const std::string word = line.substr(0, line.find(' '));
  const std::string args = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
  const std::vector<std::string> f = SplitCommas(args);
  // Replies swap the halves of a four-letter word: "SMGO 1,450" has unit "SM", op "GO" and fields
  // {"1", "450"}, and is answered "GOSM 1".
  const std::string unit = word.size() == 4 ? word.substr(0, 2) : "";
  const std::string op = word.size() == 4 ? word.substr(2, 2) : "";
  {
    std::lock_guard<std::mutex> g(mu_);
    auto ig = ignore_.find(word);
    if (ig != ignore_.end()) {
      // Ignore rules are checked before abort rules, so an ignored command does not use up its
      // abort.
      if (ig->second > 0 && --ig->second == 0) ignore_.erase(ig);
      return;
    }
    auto ab = abortNext_.find(word);
    if (ab != abortNext_.end()) {
      std::string text = ab->second;
      abortNext_.erase(ab);
      // A single-use abort: AbortNext("SCAN", "x") makes the next SCAN answer "ABSC x" and start
      // nothing. SendLine is called directly because mu_ is already held.
      port_.peer().SendLine("AB" + unit + " " + text, delay_);
      return;
    }
  }
  auto monoIndex = [&]() { return f.empty() ? 0 : (ToInt(f[0]) & 1); };
  std::unique_lock<std::mutex> g(mu_);
  if (word == "IIRD") {
    if (!identityReply_.empty()) {
      std::string raw = identityReply_;
      uint32_t delay = delay_;
      g.unlock();
      // The raw identity text is sent as given, with no line end added.
      port_.peer().Send(raw, delay);
      return;
    }
    std::string r = "RDII " + name_ + ",1.0,0," + std::to_string(counters_) + "," +
                    std::to_string(adcs_) + "," + std::to_string(sds_);
    g.unlock();
    Reply(r);
  } else if (word == "SMRD" || word == "SMCL") {
    int n = monoIndex();
    Mono& m = mono_[n];
    // SMCL moves the monochromator to its minimum wavelength before reporting.
    if (word == "SMCL") m.position = m.minWl;
    std::string r = (word == "SMRD" ? "RDSM " : "CLSM ") + std::to_string(n) + ",0," +
                    std::to_string(m.reg) + "," + Num(m.position);
    if (word == "SMRD") r += "," + Num(m.minWl) + "," + Num(m.maxWl) + ",0.00,0.00";
    g.unlock();
    Reply(r);
  } else if (word == "SMST") {
    int n = monoIndex();
    Mono& m = mono_[n];
    std::string r = "STSM " + std::to_string(n) + ",0,500,0,0,0," + Num(m.minWl) + "," +
                    Num(m.maxWl) + ",0.00,0.00,0.00," + std::to_string(m.reg);
    g.unlock();
    Reply(r);
  } else if (word == "SMGO" || word == "SMRU") {
    int n = monoIndex();
    // With no second field, SMGO goes to 0 and SMRU stays where it is.
    double x = f.size() > 1 ? ToNum(f[1]) : 0.0;
    mono_[n].position = word == "SMGO" ? x : mono_[n].position + x;
    g.unlock();
    Reply(op + unit + " " + std::to_string(n));
  } else if (word == "SMWR") {
    int n = monoIndex();
    if (f.size() > 2) {
      mono_[n].reg = ToInt(f[1]);
      mono_[n].regValue = ToNum(f[2]);
    }
    g.unlock();
    Reply("WRSM " + std::to_string(n));
  } else if (word == "SMCF") {
    int n = monoIndex();
    g.unlock();
    Reply("CFSM " + std::to_string(n));
  } else if (unit == "HV" || unit == "LS") {
    double& value = unit == "HV" ? hv_ : lamp_;
    bool& on = unit == "HV" ? hvOn_ : lampOn_;
    std::string r;
    if (op == "RD") {
      r = "RD" + unit + " " + Num(value, 1);
    } else if (op == "WR" && !f.empty()) {
      value = ToNum(f[0]);
      r = "WR" + unit + " " + Num(value, 1);
    } else if (op == "CF" && !f.empty()) {
      // The lamp or high voltage is switched on only by exactly "Y"; any other field switches it
      // off.
      on = f[0] == "Y";
      r = "CF" + unit + " " + (on ? "Y" : "N");
    } else {
      r = "BAD COM";
    }
    g.unlock();
    Reply(r);
  } else if (word == "SDCF" && !f.empty()) {
    sd_ = ToNum(f[0]);
    std::string r = "CFSD " + Num(sd_);
    g.unlock();
    Reply(r);
  } else if (word == "MOWR" && !f.empty()) {
    std::string r = "STMO " + f[0];
    g.unlock();
    Reply(r);
  } else if (word == "SCAN" && f.size() >= 5) {
    uint32_t ms = static_cast<uint32_t>(ToInt(f[4]));
    g.unlock();
    // The acknowledgement is queued before StartRun, so it always precedes the first DATA line.
    Reply("SCAN");
    StartRun(false, ToInt(f[0]) & 1, ToNum(f[1]), ToNum(f[2]), ToNum(f[3]), ms);
  } else if (word == "KNST" && !f.empty()) {
    uint32_t ms = static_cast<uint32_t>(ToInt(f[0]));
    g.unlock();
    Reply("STKN");
    StartRun(true, 0, 0, 0, 0, ms);
  } else if (word == "STOP") {
    // Stopping a running run is answered by EndRun's STOP report; with no run, STOP is simply
    // echoed.
    if (running_) {
      g.unlock();
      EndRun(true);
    } else {
      g.unlock();
      Reply("STOP");
    }
  } else if (word == "PAUS" || word == "CONT") {
    paused_ = word == "PAUS";
    cv_.notify_all();
    g.unlock();
    Reply(word == "PAUS" ? "PAUSE" : "CONT");
  } else {
    g.unlock();
    Reply("BAD COM");
  }
}

void ScanSim::StartRun(bool kinetic, int mono, double start, double end, double step,
                       uint32_t pointMs) {
  std::lock_guard<std::mutex> g(mu_);
  kinetic_ = kinetic;
  runMono_ = mono;
  runIndex_ = 0;
  if (kinetic) {
    // -1 means an unbounded kinetic run that only STOP or ESC ends. The position is never moved
    // during it, so every point reports the current position.
    runPoints_ = kineticPoints_ > 0 ? kineticPoints_ : -1;
    runStart_ = mono_[mono].position;
    runStep_ = 0;
  } else {
    double n = step > 0 ? std::fabs(end - start) / step : 0;
    // Example: a scan from 400 to 500 in steps of 10 has round(100 / 10) + 1 = 11 points. A step
    // of 0 or less gives a single point.
    runPoints_ = static_cast<int>(std::lround(n)) + 1;
    runStart_ = start;
    // Scanning from a higher to a lower wavelength walks with a negative step.
    runStep_ = end >= start ? step : -step;
  }
  // A period set by SetPointPeriod takes priority over the command's own; if both are 0, the
  // period is 1 ms.
  runPeriod_ = period_ ? period_ : (pointMs ? pointMs : 1);
  paused_ = false;
  running_ = true;
  ++runId_;
  cv_.notify_all();
}

void ScanSim::EndRun(bool report) {
  std::string stop, after;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Returns at once when no run is active, so a STOP command and the stream's last point cannot
    // both report.
    if (!running_) return;
    running_ = false;
    ++runId_;
    cv_.notify_all();
    stop = "STOP " + std::to_string(runMono_) + ",0," + Num(mono_[runMono_].position);
    after = afterStop_;
  }
  if (!report) return;
  Reply(stop);
  if (!after.empty()) Reply(after);
}

// Called with mu_ held. Without SetValueCount, two values are sent per present kind: counters 1,
// adcs 2 and sds 0 give four values, value_(point, 0) to value_(point, 3).
std::string ScanSim::DataLine(int point, double pos) {
  int count = valueCount_ >= 0 ? valueCount_
                               : 2 * ((counters_ > 0) + (adcs_ > 0) + (sds_ > 0));
  std::string s = "DATA " + Num(pos);
  for (int k = 0; k < count; ++k) s += "," + std::to_string(value_(point, k));
  return s;
}

void ScanSim::StreamLoop() {
  std::unique_lock<std::mutex> g(mu_);
  while (!quit_) {
    if (!running_ || paused_) {
      cv_.wait(g);
      continue;
    }
    uint64_t id = runId_;
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(runPeriod_);
    // A pause, a new run, a stop or quit ends the wait early. The point is then dropped, so after
    // CONT its whole period is timed again.
    cv_.wait_until(g, due, [&] { return quit_ || runId_ != id || paused_; });
    if (quit_ || runId_ != id || paused_ || !running_) continue;
    Mono& m = mono_[runMono_];
    if (!kinetic_) m.position = runStart_ + runIndex_ * runStep_;
    std::string line = DataLine(runIndex_, m.position);
    ++runIndex_;
    ++points_;
    // A kinetic run with runPoints_ of -1 never reaches a last point.
    bool last = runPoints_ > 0 && runIndex_ >= runPoints_;
    // The lock is released because SendLine may block and EndRun takes mu_ itself. Data lines
    // carry no reply delay.
    g.unlock();
    port_.peer().SendLine(line);
    if (last) EndRun(true);
    g.lock();
  }
}

}  // namespace vt::sim
