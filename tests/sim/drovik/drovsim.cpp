/*
 * Answers the monochromator's commands for the line device base. The setters and Position take
 * mu_, while Answer changes position_ without locking here. Commands without arguments must match
 * exactly, and AMGO and AMRU read everything after their five-character prefix as one number.
 */
#include "sim/drovik/drovsim.h"

namespace vt::sim {

DrovSim::DrovSim(Link link) : LineDevice(link) { Listen(); }

DrovSim::~DrovSim() { Close(); }  // stops the I/O thread before the script's state goes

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

double DrovSim::Position() const {
  std::lock_guard<std::mutex> g(mu_);
  return position_;
}

std::vector<LineDevice::Out> DrovSim::Answer(const std::string& cmd) {
  if (cmd == "IIRD") return {{identity_.empty() ? "" : "RDII " + identity_}};
  if (cmd == "AMRD") return {{"RDAM 0," + SimFixed2(position_)}};
  if (cmd == "AMST") return {{"STAM " + status_}};
  if (cmd.rfind("AMGO ", 0) == 0) {
    double x;
    // A number that SimNumber refuses gets "ABAM 2" and leaves the grating where it was.
    if (!SimNumber(cmd.substr(5), x)) return {{"ABAM 2"}};
    position_ = x;
    std::vector<Out> out{{"GOAM 0"}};
    if (reportMoves_) out.push_back({"RDWL 0," + SimFixed2(x), reportDelay_});
    return out;
  }
  if (cmd.rfind("AMRU ", 0) == 0) {
    double a;
    if (!SimNumber(cmd.substr(5), a)) return {{"ABAM 2"}};
    position_ += a;
    return {{"RUAM 0"}};
  }
  // Exact match, so "AMCL 1" is not a calibration and falls through to the abort reply.
  if (cmd == "AMCL") {
    position_ = 253.65;
    return {{"CLAM 0"}};
  }
  if (cmd == "STOP") return {{"OPST 0"}};
  // The reply echoes the first two characters: "AMRD 1" gets "ABAM 1", "XYZ" gets "ABXY 1".
  return {{"AB" + cmd.substr(0, 2) + " 1"}};
}

}  // namespace vt::sim
