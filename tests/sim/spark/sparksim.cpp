/*
 * Answers the spark generator's line commands from text held per channel and per pump, and lets
 * the test script set and read that text. Answer splits a command into a two-letter unit code, a
 * two-letter operation and arguments after one separator character. HV and SG select channel slots
 * 0 and 1, and VP, AR and MP select pump slots 0 to 2. Anything unmatched is answered "AB" plus
 * its code.
 */
#include "sim/spark/sparksim.h"

namespace vt::sim {

namespace {

// Returns -1 for anything but HV or SG, which makes Answer try the pump codes next.
int Channel(const std::string& code) { return code == "HV" ? 0 : code == "SG" ? 1 : -1; }
int PumpIndex(const std::string& code) {
  return code == "VP" ? 0 : code == "AR" ? 1 : code == "MP" ? 2 : -1;
}

}  // namespace

SparkSim::SparkSim(Link link) : LineDevice(link) { Listen(); }

SparkSim::~SparkSim() { Close(); }  // stops the I/O thread before the script's state goes

void SparkSim::SetIdentity(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = text;
}

void SparkSim::SetValues(int item, const std::string& fields) {
  std::lock_guard<std::mutex> g(mu_);
  // item & 1 folds any index onto the two channels, so 2 lands on HV and 3 on SG.
  values_[item & 1] = fields;
}

void SparkSim::SetStatus(int item, const std::string& fields) {
  std::lock_guard<std::mutex> g(mu_);
  status_[item & 1] = fields;
}

void SparkSim::SetPump(const std::string& code, const std::string& fields) {
  std::lock_guard<std::mutex> g(mu_);
  int p = PumpIndex(code);
  // An unknown pump code changes nothing.
  if (p >= 0) pumps_[p] = fields;
}

void SparkSim::SetStopReply(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  stopReply_ = on;
}

void SparkSim::SendStop(uint32_t delayMs) { peer().SendLine("STOP", delayMs); }

std::string SparkSim::Values(int item) const {
  std::lock_guard<std::mutex> g(mu_);
  return values_[item & 1];
}

std::string SparkSim::Pump(const std::string& code) const {
  std::lock_guard<std::mutex> g(mu_);
  int p = PumpIndex(code);
  // An unknown code reads as an empty string.
  return p >= 0 ? pumps_[p] : std::string();
}

std::vector<LineDevice::Out> SparkSim::Answer(const std::string& cmd) {
  // An empty identity gives an empty reply text, the no-answer case. A set identity follows "RDII"
  // directly, so it carries its own leading blank.
  if (cmd == "IIRD") return {{identity_.empty() ? "" : "RDII" + identity_}};
  if (cmd == "STOP") return {{stopReply_ ? "STOP" : ""}};
  // Too short to hold a code and an operation, so the whole command is echoed: "HV" gets "ABHV".
  if (cmd.size() < 4) return {{"AB" + cmd}};
  const std::string code = cmd.substr(0, 2), op = cmd.substr(2, 2);
  const std::string rest = cmd.substr(4);  // the blank and the arguments
  // args drops the first character after the operation, whatever it is: "HVWR 1,2" gives rest "
  // 1,2" and args "1,2".
  const std::string args = rest.empty() ? rest : rest.substr(1);
  // RD, ST and GO take no arguments, so "HVRD 3" falls through to "ABHV".
  if (int item = Channel(code); item >= 0) {
    if (op == "RD" && rest.empty()) return {{"RD" + code + " " + values_[item]}};
    if (op == "ST" && rest.empty()) return {{"ST" + code + " " + status_[item]}};
    if (op == "GO" && rest.empty()) return {{"GO" + code}};
    if (op == "WR" && !args.empty()) {
      // The arguments are stored verbatim, so a later HVRD returns exactly what was written.
      values_[item] = args;
      return {{"WR" + code + " " + args}};
    }
  } else if (int p = PumpIndex(code); p >= 0) {
    if (op == "ST" && rest.empty()) return {{"ST" + code + " " + pumps_[p]}};
    if (op == "RD" && rest.empty()) return {{"RD" + code + " " + pumps_[p]}};
    if (op == "CF" && !args.empty()) {
      pumps_[p] = args;
      return {{"CF" + code + " " + args}};
    }
  }
  return {{"AB" + code}};
}

}  // namespace vt::sim
