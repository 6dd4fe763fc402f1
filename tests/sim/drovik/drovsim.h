// A simulated step-motor monochromator on a pseudo-terminal or a loopback TCP port, built on the
// line device base (sim/linedev.h). It speaks the monochromator's line protocol (commands and
// replies end with CR LF):
//   IIRD        -> "RDII <identity>"                  (nothing when the identity is empty)
//   AMRD        -> "RDAM 0,<position>"                (two decimals)
//   AMST        -> "STAM <status fields>"             ("500,1,2,3,4" unless changed)
//   AMGO x      -> "GOAM 0"; the grating stands at x  (then "RDWL 0,x" when moves are reported)
//   AMRU a      -> "RUAM 0"; the grating moves by a
//   AMCL        -> "CLAM 0"; the grating stands at the reference mark (253.65)
//   STOP        -> "OPST 0"
//   ESC (0x1B)  resets the link: counted, no reply
//   other       -> "AB<first two letters> 1" (the device's abort reply)
// Holding, delaying and replacing replies, and the peer's fault modes, are the base's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/linedev.h"

namespace vt::sim {

class DrovSim : public LineDevice {
 public:
  explicit DrovSim(Link link = Link::Pty);
  ~DrovSim() override;

  // --- script (thread-safe) ---
  void SetIdentity(const std::string& id);  // "Drovik 847,SN0417" unless changed
  void SetPosition(double nm);              // 500.0 unless changed
  void SetStatusFields(const std::string& fields);
  // After a go-to, also report the new position with "RDWL 0,<x>" after delayMs.
  void SetReportMoves(bool on, uint32_t delayMs = 0);

  // --- observation ---
  double Position() const;

 protected:
  std::vector<Out> Answer(const std::string& cmd) override;

 private:
  std::string identity_ = "Drovik 847,SN0417";
  double position_ = 500.0;
  std::string status_ = "500,1,2,3,4";
  bool reportMoves_ = false;
  uint32_t reportDelay_ = 0;
};

}  // namespace vt::sim
