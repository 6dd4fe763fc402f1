// A simulated step-motor drive on a pseudo-terminal or a loopback TCP port, built on the line
// device base (sim/linedev.h). It speaks the drive's line protocol (commands and replies end with
// CR LF); M below is the settable acknowledging motor (0 unless changed):
//   IIRD            -> "RDII <identity>"                     (nothing when the identity is empty)
//   SMRD n          -> "RDSM n,<Y|N>,<register>,<position>,<min>,<max>,<2006>,<2007>"
//   SMST n          -> "STSM n,<Y|N>,<2013>,<2014>,<2015>,<min>,<max>,<2016>,<2006>,<2007>"
//   SMGO n,x        -> "GOSM M"; the drive stands at x (then "RDWL 0,x" when moves are reported)
//   SMRU n,a        -> "RUSM M"; the drive moves by a
//   SMWR n,i,v      -> "WRSM M"; register i holds v
//   SMCL n          -> "CLSM M,..." with the read-back fields; the drive stands at the reference
//   SMCF n,...      -> "CFSM M"; the configuration is kept as sent
//   STOP            -> "OPST 0"
//   ESC (0x1B)      resets the link: counted, no reply
//   other           -> "ABSM 1" (the drive's abort reply)
// Holding (record now, answer later), delaying and replacing replies, and the peer's fault modes,
// are the base's. Unsolicited lines: SendWavelength, SendRegister, SendStatus.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/linedev.h"

namespace vt::sim {

class DriveSim : public LineDevice {
 public:
  explicit DriveSim(Link link = Link::Pty);
  ~DriveSim() override;

  // --- script (thread-safe) ---
  void SetIdentity(const std::string& id);  // "Monochromator drive SMD-2,SN0042" unless changed
  void SetPosition(double x);               // 500.0 unless changed
  void SetLimits(double min, double max);   // 100.0 and 10000.0 unless changed
  void SetEnabled(bool on);                 // "Y" unless changed
  // Fields 2-4 and 7-9 of the status reply (settings 2013-2015, 2016, 2006, 2007).
  void SetSettings(int p2013, int p2014, int p2015, double p2016, double p2006, double p2007);
  void SetAckMotor(int motor);
  // After a go-to, also report the new position with "RDWL 0,<x>" after delayMs.
  void SetReportMoves(bool on, uint32_t delayMs = 0);

  // Unsolicited lines: "RDWL 0,<x>", "WRWL 0,<register>,<x>", the status reply of motor 0.
  void SendWavelength(double x);
  void SendRegister(int index, double x);
  void SendStatus();

  // --- observation ---
  double Position() const;
  std::string LastConfig() const;  // the last "SMCF" command, "" before one
  double Register(int index) const;

 protected:
  std::vector<Out> Answer(const std::string& cmd) override;

 private:
  std::string ReadBack(const char* op, int motor) const;
  std::string StatusLine(int motor) const;

  std::string identity_ = "Monochromator drive SMD-2,SN0042";
  double position_ = 500.0;
  double min_ = 100.0, max_ = 10000.0;
  bool enabled_ = true;
  int p2013_ = 1, p2014_ = 2, p2015_ = 3;
  double p2016_ = 4.5, p2006_ = 6.25, p2007_ = 7.75;
  int ackMotor_ = 0;
  int lastRegister_ = 0;
  std::map<int, double> registers_;
  bool reportMoves_ = false;
  uint32_t reportDelay_ = 0;
  std::string config_;
};

}  // namespace vt::sim
