// A simulated spark generator on a pseudo-terminal or a loopback TCP port, built on the line
// device base (sim/linedev.h). Commands end with CR LF; a reply swaps the command's halves:
//   IIRD         -> "RDII<identity>"                (" Spark Source SG-1,1000,10,20,10,450")
//   HVRD, SGRD   -> "RDHV <values>", "RDSG <values>" (five parameters and the integer one)
//   HVST, SGST   -> "STHV <status>", "STSG <status>"  ("1")
//   HVWR x, SGWR x -> the channel's values become x; "WRHV x", "WRSG x" (the upload echo)
//   HVGO, SGGO   -> "GOHV", "GOSG"
//   ARST, VPST, MPST -> "STAR <pump>", ... (the pump's text: "Y,5.00" for AR, "N,0.00" else)
//   ARRD, VPRD, MPRD -> "RDAR <pump>", ...
//   ARCF x, VPCF x   -> the pump's text becomes x; "CFAR x", "CFVP x"
//   STOP         -> recorded; no answer (unless turned on: "STOP")
//   ESC (0x1B)   recorded as "<ESC>", no answer
//   other        -> "AB<first two letters>" (the device's abort)
// SendStop() sends the device's own STOP line. Holding, delaying, aborting and the reply line
// end are the base's; the peer's fault modes (silence, garbage, split replies, hang-up) are
// reached through peer().
#pragma once
#include <string>
#include <vector>

#include "sim/linedev.h"

namespace vt::sim {

class SparkSim : public LineDevice {
 public:
  explicit SparkSim(Link link = Link::Pty);
  ~SparkSim() override;

  // --- script (thread-safe) ---
  // The text after "RDII" (empty: IIRD gets no answer).
  void SetIdentity(const std::string& text);
  // The values of a channel (0 HV, 1 SG) as the RD reply carries them.
  void SetValues(int item, const std::string& fields);
  void SetStatus(int item, const std::string& fields);
  // The text of a pump ("AR", "VP", "MP") in its ST and RD replies.
  void SetPump(const std::string& code, const std::string& fields);
  void SetStopReply(bool on);
  // The device's own STOP line, after delayMs.
  void SendStop(uint32_t delayMs = 0);

  // --- observation ---
  std::string Values(int item) const;
  std::string Pump(const std::string& code) const;

 protected:
  std::vector<Out> Answer(const std::string& cmd) override;

 private:
  std::string identity_ = " Spark Source SG-1,1000,10,20,10,450";
  std::string values_[2] = {"400,2,10,2,300,0", "400,2,10,2,300,0"};
  std::string status_[2] = {"1", "1"};
  std::string pumps_[3] = {"N,0.00", "Y,5.00", "N,0.00"};  // VP, AR, MP
  bool stopReply_ = false;
};

}  // namespace vt::sim
