// A simulated vacuum controller on a pseudo-terminal or a loopback TCP port, built on the
// simulator base (sim/peer.h). It speaks the controller's line protocol (commands and replies
// end with CR LF):
//   IIRD       -> "RDII <identity>"
//   VCST       -> "STVC <Pb>,<Pa>"            (range values in 0.001 kPa)
//   VCRD       -> readings "RDVC <code>,<value>" at a steady rate until STOP
//   STOP       -> stops the readings, "STOP"
//   VCCF b,a   -> stores Pb and Pa, "CFVC b,a"
//   other      -> "ABVC" (the device's abort reply)
// The fault modes of the base (silence, garbage, split replies, hang-up) are reached through
// peer(); replies can also be delayed or split here.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class VacSim {
 public:
  using Link = DevicePort::Link;
  explicit VacSim(Link link = Link::Pty);
  ~VacSim();
  VacSim(const VacSim&) = delete;
  VacSim& operator=(const VacSim&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;
  // The pty master (terminal settings of the slave are read through it); -1 on TCP.
  int MasterFd() const;

  // --- script (thread-safe) ---
  void SetIdentity(const std::string& id);  // "HASPRIN-01" unless changed
  // Bytes sent for IIRD instead of "RDII <identity>" CR LF (empty: back to the identity).
  void SetIdentityReply(const std::string& raw);
  void SetRange(int32_t pb, int32_t pa);  // the values of the STVC reply, in 0.001 kPa
  void SetReadingPeriod(uint32_t ms);     // 100 ms unless changed
  // The value of reading n (0, 1, ...); by default a slow pump-down from 742.
  void SetReadings(std::function<int32_t(int n)> value);
  void SetReplyDelay(uint32_t ms);
  // Replies in pieces of pieceSize bytes, gapMs apart (0: whole replies).
  void SetSplit(size_t pieceSize, uint32_t gapMs);
  // Prints every command and reply (not the readings) on standard error.
  void SetVerbose(bool on);

  // --- observation ---
  struct TimedLine {
    int64_t ms;  // when its line end arrived (peer time, Peer::NowMs)
    std::string text;
  };
  // The commands received so far, with their arrival times.
  std::vector<TimedLine> Commands() const;
  bool Streaming() const { return streaming_.load(); }
  int ReadingsSent() const { return readings_.load(); }
  int32_t Pa() const;
  int32_t Pb() const;

 private:
  void OnCommand(const std::string& line);
  void Reply(const std::string& line);
  void StreamLoop();

  DevicePort port_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string identity_ = "HASPRIN-01";
  std::string identityReply_;
  int32_t pb_ = 10000, pa_ = 0;
  uint32_t period_ = 100;
  std::function<int32_t(int)> value_;
  uint32_t delay_ = 0;
  size_t piece_ = 0;
  uint32_t gap_ = 0;
  bool verbose_ = false;
  bool quit_ = false;
  std::atomic<bool> streaming_{false};
  std::atomic<int> readings_{0};
  std::thread stream_;
};

}  // namespace vt::sim
