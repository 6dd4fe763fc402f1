// A simulated device that answers text commands line by line, on a pseudo-terminal or a
// loopback TCP port (sim/peer.h). The device class supplies the answer to each command; this
// base records every command (an ESC shows as "<ESC>"), can hold commands back (record now,
// answer on release, in order), delay the answers or replace the next answer by another line.
// The fault modes of the peer (silence, garbage, split replies, hang-up) are reached through
// peer().
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class LineDevice {
 public:
  using Link = DevicePort::Link;
  explicit LineDevice(Link link);
  virtual ~LineDevice();
  LineDevice(const LineDevice&) = delete;
  LineDevice& operator=(const LineDevice&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;
  // The pty master (the slave's terminal settings can be read through it); -1 for TCP.
  int MasterFd() const { return port_.MasterFd(); }

  // --- script (thread-safe) ---
  void SetReplyDelay(uint32_t ms);
  // While held, commands are recorded but not answered; releasing answers them in order.
  void SetHold(bool hold);
  // The next command is answered with this line instead of its reply (and has no effect).
  void AbortNext(const std::string& line);
  // The line end of the answers: CR LF unless changed (a device may end its lines with CR or LF
  // alone).
  void SetReplyLineEnd(const std::string& end);

  // --- observation ---
  // The commands received so far, in order; an ESC shows as "<ESC>".
  std::vector<std::string> Commands() const;
  void ClearCommands();
  bool WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count = 1) const;
  int CountCommand(const std::string& cmd) const;

 protected:
  // One line of an answer, sent delayMs after the device's reply delay.
  struct Out {
    std::string line;
    uint32_t delayMs = 0;
  };
  // Starts answering; a device class calls it at the end of its constructor, so no answer is
  // asked of it before it is complete.
  void Listen();
  // The answer to one command; called with mu_ held.
  virtual std::vector<Out> Answer(const std::string& cmd) = 0;
  // Stops the peer's I/O thread; a device class calls it first in its destructor, so no answer
  // is asked of it while it is being destroyed.
  void Close() { port_.Close(); }

  mutable std::mutex mu_;

 private:
  void OnLine(const std::string& line);
  void Handle(const std::string& cmd);

  DevicePort port_;
  mutable std::condition_variable cv_;
  uint32_t delay_ = 0;
  bool hold_ = false;
  std::deque<std::string> held_;
  std::string abortNext_;
  std::string replyEnd_ = "\r\n";
  std::vector<std::string> commands_;
};

// Reads a whole text as a number (the simulators' command arguments).
bool SimNumber(const std::string& s, double& v);
// The number with two decimals, as the devices write positions.
std::string SimFixed2(double v);

}  // namespace vt::sim
