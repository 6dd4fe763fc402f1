// A simulated step-motor monochromator on a pseudo-terminal or a loopback TCP port, built on the
// simulator base (sim/peer.h). It speaks the monochromator's line protocol (commands and replies
// end with CR LF):
//   IIRD        -> "RDII <identity>"                  (nothing when the identity is empty)
//   AMRD        -> "RDAM 0,<position>"                (two decimals)
//   AMST        -> "STAM <status fields>"             ("500,1,2,3,4" unless changed)
//   AMGO x      -> "GOAM 0"; the grating stands at x  (then "RDWL 0,x" when moves are reported)
//   AMRU a      -> "RUAM 0"; the grating moves by a
//   AMCL        -> "CLAM 0"; the grating stands at the reference mark (253.65)
//   STOP        -> "OPST 0"
//   ESC (0x1B)  resets the link: counted, no reply
//   other       -> "AB<first two letters> 1" (the device's abort reply)
// The fault modes of the base (silence, garbage, split replies, hang-up) are reached through
// peer(); replies can also be held back, delayed or replaced by an abort here.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class DrovSim {
 public:
  using Link = DevicePort::Link;
  explicit DrovSim(Link link = Link::Pty);
  ~DrovSim();
  DrovSim(const DrovSim&) = delete;
  DrovSim& operator=(const DrovSim&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;

  // --- script (thread-safe) ---
  void SetIdentity(const std::string& id);  // "Drovik 847,SN0417" unless changed
  void SetPosition(double nm);              // 500.0 unless changed
  void SetStatusFields(const std::string& fields);
  // After a go-to, also report the new position with "RDWL 0,<x>" after delayMs.
  void SetReportMoves(bool on, uint32_t delayMs = 0);
  void SetReplyDelay(uint32_t ms);
  // While held, commands are recorded but not answered; releasing answers them in order.
  void SetHold(bool hold);
  // The next command is answered with this line instead of its reply (and has no effect).
  void AbortNext(const std::string& line);

  // --- observation ---
  // The commands received so far, in order; an ESC shows as "<ESC>".
  std::vector<std::string> Commands() const;
  void ClearCommands();
  bool WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count = 1) const;
  int CountCommand(const std::string& cmd) const;
  double Position() const;

 private:
  void OnLine(const std::string& line);
  void Handle(const std::string& cmd);
  void Reply(const std::string& line, uint32_t extraDelayMs = 0);

  DevicePort port_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string identity_ = "Drovik 847,SN0417";
  double position_ = 500.0;
  std::string status_ = "500,1,2,3,4";
  bool reportMoves_ = false;
  uint32_t reportDelay_ = 0;
  uint32_t delay_ = 0;
  bool hold_ = false;
  std::deque<std::string> held_;
  std::string abortNext_;
  std::vector<std::string> commands_;
};

}  // namespace vt::sim
