// A simulated laser modulator controller on a pseudo-terminal or a loopback TCP port, built on
// the simulator base (sim/peer.h). Commands end with CR LF; replies swap the command's halves:
//   IIRD       -> "RDII <identity>"         (three comma-separated fields by default)
//   MDST       -> "STMD <modulator state>"
//   LSST       -> "STLS <laser state>"
//   MDCF x     -> the modulator state becomes x, "CFMD x"
//   LSCF x     -> the laser state becomes x, "CFLS x"
//   STOP       -> recorded, answered "STOP" (unless turned off)
//   other      -> "ABMD"
// Every command is recorded with its arrival time, also while the device is mute. The fault
// modes of the base (garbage, split replies, raw bytes, hang-up) are reached through peer().
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class ModSim {
 public:
  using Link = DevicePort::Link;
  explicit ModSim(Link link = Link::Pty);
  ~ModSim();
  ModSim(const ModSim&) = delete;
  ModSim& operator=(const ModSim&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;
  // The pty master (terminal settings of the slave are read through it); -1 on TCP.
  int MasterFd() const;

  // --- script (thread-safe) ---
  void SetIdentity(const std::string& fields);  // the text after "RDII "
  // Bytes sent for IIRD instead of "RDII <identity>" CR LF (empty: back to the identity).
  void SetIdentityReply(const std::string& raw);
  void SetModState(const std::string& word);    // "N" at first
  void SetLaserState(const std::string& text);  // "N" at first
  void SetStopReply(bool on);                   // answer "STOP" with "STOP" (on at first)
  void SetMute(bool on);                        // record commands, answer none
  void SetReplyDelay(uint32_t ms);
  // Replies in pieces of pieceSize bytes, gapMs apart (0: whole replies).
  void SetSplit(size_t pieceSize, uint32_t gapMs);

  // --- observation ---
  struct TimedLine {
    int64_t ms;  // peer time (Peer::NowMs) when the line end arrived
    std::string text;
  };
  std::vector<TimedLine> Commands() const;
  std::vector<std::string> CommandTexts(size_t from = 0) const;
  size_t CommandCount() const;
  // Until a command equal to text has arrived count times in all.
  bool WaitCommand(const std::string& text, int timeoutMs, int count = 1) const;
  bool WaitCommandCount(size_t count, int timeoutMs) const;
  std::string ModState() const;
  std::string LaserState() const;

 private:
  void OnCommand(const std::string& line);
  void Reply(const std::string& line);

  DevicePort port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string identity_ = "Modulator Laser ML-2,1.04,00417";
  std::string identityReply_;
  std::string md_ = "N", ls_ = "N";
  bool stopReply_ = true, mute_ = false;
  uint32_t delay_ = 0;
  size_t piece_ = 0;
  uint32_t gap_ = 0;
  std::vector<TimedLine> commands_;
};

}  // namespace vt::sim
