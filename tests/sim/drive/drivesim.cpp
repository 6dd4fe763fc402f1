/*
 * Answers the drive's commands for the line device base and renders its replies. The setters and
 * observers take mu_. Answer, and ReadBack and StatusLine, read and change the same fields without
 * locking here; SendStatus takes mu_ around StatusLine itself. Numbers go out in shortest
 * round-trip form through Num, positions through SimFixed2. Argument fields are split off after
 * the fixed five-character command prefix.
 */
#include "sim/drive/drivesim.h"

#include <charconv>
#include <cstdlib>

namespace vt::sim {

namespace {

// The shortest text that reads back as v, with "." (the drive's numbers).
std::string Num(double v) {
  // std::to_chars ignores the locale and gives the shortest form: 500.0 becomes "500", 253.65
  // stays "253.65".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The fields of a command after its word and blank, split at ",".
std::vector<std::string> Args(const std::string& cmd) {
  std::vector<std::string> out;
  // A command of five characters or fewer, such as "IIRD" or "STOP", has no fields.
  if (cmd.size() <= 5) return out;
  size_t at = 5;
  // "SMGO 0,12.5" gives {"0", "12.5"}; empty fields are kept, so "SMWR 1,,3" gives {"1", "", "3"}.
  while (true) {
    size_t comma = cmd.find(',', at);
    out.push_back(cmd.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// A prefix test: rfind anchored at 0 matches only at the start.
bool Starts(const std::string& cmd, const char* word) { return cmd.rfind(word, 0) == 0; }

}  // namespace

DriveSim::DriveSim(Link link) : LineDevice(link) { Listen(); }

DriveSim::~DriveSim() { Close(); }  // stops the I/O thread before the script's state goes

void DriveSim::SetIdentity(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = id;
}

void DriveSim::SetPosition(double x) {
  std::lock_guard<std::mutex> g(mu_);
  position_ = x;
}

void DriveSim::SetLimits(double min, double max) {
  std::lock_guard<std::mutex> g(mu_);
  min_ = min;
  max_ = max;
}

void DriveSim::SetEnabled(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  enabled_ = on;
}

void DriveSim::SetSettings(int p2013, int p2014, int p2015, double p2016, double p2006,
                           double p2007) {
  std::lock_guard<std::mutex> g(mu_);
  p2013_ = p2013;
  p2014_ = p2014;
  p2015_ = p2015;
  p2016_ = p2016;
  p2006_ = p2006;
  p2007_ = p2007;
}

void DriveSim::SetAckMotor(int motor) {
  std::lock_guard<std::mutex> g(mu_);
  ackMotor_ = motor;
}

void DriveSim::SetReportMoves(bool on, uint32_t delayMs) {
  std::lock_guard<std::mutex> g(mu_);
  reportMoves_ = on;
  reportDelay_ = delayMs;
}

void DriveSim::SendWavelength(double x) { peer().SendLine("RDWL 0," + Num(x)); }

void DriveSim::SendRegister(int index, double x) {
  peer().SendLine("WRWL 0," + std::to_string(index) + "," + Num(x));
}

void DriveSim::SendStatus() {
  std::string line;
  {
    std::lock_guard<std::mutex> g(mu_);
    line = StatusLine(0);
  }
  peer().SendLine(line);
}

double DriveSim::Position() const {
  std::lock_guard<std::mutex> g(mu_);
  return position_;
}

std::string DriveSim::LastConfig() const {
  std::lock_guard<std::mutex> g(mu_);
  return config_;
}

double DriveSim::Register(int index) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = registers_.find(index);
  return it == registers_.end() ? 0.0 : it->second;
}

// The register field is the index of the last SMWR, 0 before one; the position has two decimals
// while the other numbers use Num.
std::string DriveSim::ReadBack(const char* op, int motor) const {
  return std::string(op) + "SM " + std::to_string(motor) + "," + (enabled_ ? "Y" : "N") + "," +
         std::to_string(lastRegister_) + "," + SimFixed2(position_) + "," + Num(min_) + "," +
         Num(max_) + "," + Num(p2006_) + "," + Num(p2007_);
}

std::string DriveSim::StatusLine(int motor) const {
  return "STSM " + std::to_string(motor) + "," + (enabled_ ? "Y" : "N") + "," +
         std::to_string(p2013_) + "," + std::to_string(p2014_) + "," + std::to_string(p2015_) +
         "," + Num(min_) + "," + Num(max_) + "," + Num(p2016_) + "," + Num(p2006_) + "," +
         Num(p2007_);
}

std::vector<LineDevice::Out> DriveSim::Answer(const std::string& cmd) {
  const std::vector<std::string> a = Args(cmd);
  // Acknowledgements carry the scripted motor, not the one named in the command.
  const std::string ack = std::to_string(ackMotor_);
  // atoi gives 0 for a missing or non-numeric first field.
  auto motor = [&] { return a.empty() ? 0 : std::atoi(a[0].c_str()); };
  double x;
  // An empty identity yields a single empty reply text.
  if (cmd == "IIRD") return {{identity_.empty() ? "" : "RDII " + identity_}};
  // The trailing blank is part of each prefix, so a bare "SMRD" falls through to "ABSM 1".
  if (Starts(cmd, "SMRD ")) return {{ReadBack("RD", motor())}};
  if (Starts(cmd, "SMST ")) return {{StatusLine(motor())}};
  if (Starts(cmd, "SMGO ")) {
    // Anything other than exactly two fields with a readable number gets "ABSM 2" and leaves the
    // position unchanged.
    if (a.size() != 2 || !SimNumber(a[1], x)) return {{"ABSM 2"}};
    position_ = x;
    std::vector<Out> out{{"GOSM " + ack}};
    // The report is a second reply that carries reportDelay_ as its delay.
    if (reportMoves_) out.push_back({"RDWL 0," + SimFixed2(x), reportDelay_});
    return out;
  }
  if (Starts(cmd, "SMRU ")) {
    if (a.size() != 2 || !SimNumber(a[1], x)) return {{"ABSM 2"}};
    position_ += x;
    return {{"RUSM " + ack}};
  }
  if (Starts(cmd, "SMWR ")) {
    if (a.size() != 3 || !SimNumber(a[2], x)) return {{"ABSM 2"}};
    lastRegister_ = std::atoi(a[1].c_str());
    registers_[lastRegister_] = x;
    return {{"WRSM " + ack}};
  }
  if (Starts(cmd, "SMCL ")) {
    // The calibration reference; the reply names ackMotor_ and carries the new position.
    position_ = 253.65;
    return {{ReadBack("CL", ackMotor_)}};
  }
  if (Starts(cmd, "SMCF ")) {
    // Exactly ten fields after the word are required; the whole command text is kept, not the
    // parsed fields.
    if (a.size() != 10) return {{"ABSM 2"}};
    config_ = cmd;
    return {{"CFSM " + ack}};
  }
  if (cmd == "STOP") return {{"OPST 0"}};
  return {{"ABSM 1"}};
}

}  // namespace vt::sim
