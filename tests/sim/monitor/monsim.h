// A simulated spectrometer monitor unit on a pseudo-terminal or a loopback TCP port, built on the
// simulator base (sim/peer.h, raw chunks). It splits what the driver sends into requests by their
// framing (start byte 0xA5 or 0x55, total length in byte 2), records each with the time its last
// byte arrived, and answers each kind of request with scripted bytes:
//   probe 1, probe 2, poll $11  -> 5A 01 06 11 68 24 (a block-$11 reply)
//   poll $60                    -> a block-$60 reply carrying the values 1 and 42
//   keep-alive, actions         -> nothing
// Any answer can be replaced (good or broken framing, stray bytes, up to 249 bytes and beyond).
// The base's fault modes are reached through peer(): SetSilent (records, answers nothing),
// HangUp.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class MonSim {
 public:
  using Link = DevicePort::Link;
  enum class Kind { Probe1, Probe2, Poll11, Poll60, KeepAlive, Other, Stray };
  struct Request {
    int64_t ms;  // when its last byte arrived (peer time, Peer::NowMs)
    Kind kind;
    std::string bytes;
  };

  explicit MonSim(Link link = Link::Pty);
  ~MonSim();
  MonSim(const MonSim&) = delete;
  MonSim& operator=(const MonSim&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;
  // The pty master (terminal settings of the slave are read through it); -1 on TCP.
  int MasterFd() const;

  // --- script (thread-safe) ---
  // The bytes sent for every request of kind (empty: no answer).
  void SetAnswer(Kind kind, std::string bytes);
  // Answers go out this many milliseconds after their request.
  void SetReplyDelay(uint32_t ms);
  // Runs on the peer's thread for every request, after its answer was queued.
  void OnRequest(std::function<void(MonSim&, const Request&)> h);

  // --- observation ---
  // Every request received so far, in order, split by framing.
  std::vector<Request> Requests() const;
  std::vector<Kind> Kinds() const;

  // --- packets ---
  // A reply packet: 5A, kind, length, block, data, check byte, "$".
  static std::string Reply(uint8_t kind, uint8_t block, const std::string& data);
  // Whether the exclusive-or of every byte is zero.
  static bool CheckOk(const std::string& packet);
  static Kind KindOf(const std::string& request);
  static const char* Name(Kind k);

 private:
  // Splits complete requests off the front of buf; what is left waits for more bytes.
  static std::vector<std::string> Split(std::string& buf);
  void OnBytes(std::string_view bytes);

  DevicePort port_;
  mutable std::mutex mu_;
  std::map<Kind, std::string> answers_;
  uint32_t delay_ = 0;
  std::function<void(MonSim&, const Request&)> onRequest_;
  std::string pending_;  // peer thread only
};

}  // namespace vt::sim
