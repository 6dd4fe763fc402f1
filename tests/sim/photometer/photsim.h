// A simulated scanning photometer on a pseudo-terminal or a loopback TCP port. It plays the
// device's keypad link byte by byte:
//   C0            attention: answered with one byte (0x80 unless changed), at once, late or never
//   0E 05         read wavelength, told apart from go-to by the silence after 05 (120 ms): the
//                 reply is the wavelength's digits reversed, 0A, then the terminator (0x40)
//   0E 05 d.. 07  go to: the digit keys give the new wavelength; a bare terminator follows
//   0E 08 / 0E 09 step down / up by 1 nm; a bare terminator follows
//   0E 04         reference: the wavelength becomes the reference wavelength (325); terminator
//   0F            measure: four hex fields R0..R3 (each reversed, then 0A) and the terminator;
//                 from the script first, else the settable readings; may be held back
//   C3 / C2       start: a bare terminator
// Every recognised command is logged as an event ("ATTN", "READ", "GOTO 450", "DOWN", "UP",
// "REF", "MEAS", "START", "FAST", "?XX" for an unknown byte) with its time. Fault modes:
// silence, replies without a terminator, a discarding terminator, raw replies, split replies
// and the peer's hang-up.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class PhotSim {
 public:
  using Link = DevicePort::Link;
  explicit PhotSim(Link link = Link::Pty);
  ~PhotSim();
  PhotSim(const PhotSim&) = delete;
  PhotSim& operator=(const PhotSim&) = delete;

  Peer& peer() { return port_.peer(); }
  std::string CommName() const { return port_.CommName(); }
  int MasterFd() const { return port_.MasterFd(); }

  // --- script (thread-safe) ---
  void SetWavelength(double nm);
  // The attention answer: the byte, its delay, or none at all.
  void SetAttentionAnswer(bool answer, uint8_t byte = 0x80, uint32_t delayMs = 0);
  // The readings of a measurement (R0..R3, as 32-bit words).
  void SetReadings(uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3);
  // Readings for the next measurements, used before the settable ones.
  void ScriptReadings(std::array<uint32_t, 4> r);
  // While held, measurements are counted but not answered; releasing answers them in order.
  void HoldMeasurements(bool hold);
  // Whether a read wavelength is answered (on unless changed).
  void SetReadReplies(bool on);
  // Bare terminators after go-to, steps, reference and start (on unless changed).
  void SetMoveTerminators(bool on);
  // The byte that ends replies (0x40 unless changed; a low nibble other than 0 discards).
  void SetTerminator(uint8_t b);
  // The next reply's data bytes are these instead (its terminator stays).
  void ReplaceNextReply(const std::string& data);
  // Replies go out in pieces of pieceSize, gapMs apart (0: whole).
  void SetSplit(size_t pieceSize, uint32_t gapMs);
  // A silent device answers nothing (attention included) but still records.
  void SetSilent(bool silent);
  // The delay before every reply and terminator.
  void SetReplyDelay(uint32_t ms);
  // Sends raw bytes now.
  void SendRaw(const std::string& bytes, uint32_t delayMs = 0);

  // --- observation ---
  double Wavelength() const;
  struct Event {
    int64_t ms;
    std::string what;
  };
  std::vector<Event> Events() const;
  std::vector<std::string> EventNames() const;  // without "ATTN"
  void ClearEvents();
  int Count(const std::string& what) const;
  bool WaitEvent(const std::string& what, uint32_t timeoutMs, int count = 1) const;
  int HeldMeasurements() const;

  // The encodings, for tests: a wavelength reply and a measurement reply (data and terminator).
  static std::string WavelengthReply(double nm, uint8_t term = 0x40);
  static std::string MeasurementReply(std::array<uint32_t, 4> r, uint8_t term = 0x40);

 private:
  enum class St { Idle, AfterE, AfterRead, GoTo };
  void OnBytes(std::string_view bytes);
  void Byte(uint8_t b);           // mu_ held
  void Note(const std::string&);  // mu_ held
  void Reply(std::string data);   // mu_ held; data then the terminator
  void Terminator();              // mu_ held
  void FinishRead();              // mu_ held
  void Timer();

  DevicePort port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  double wavelength_ = 500.0;
  double reference_ = 325.0;
  bool attention_ = true;
  uint8_t attentionByte_ = 0x80;
  uint32_t attentionDelay_ = 0;
  std::array<uint32_t, 4> readings_{1000, 0, 500, 0};
  std::deque<std::array<uint32_t, 4>> script_;
  bool hold_ = false;
  int held_ = 0;
  bool moveTerms_ = true;
  bool readReplies_ = true;
  uint8_t term_ = 0x40;
  bool replaceNext_ = false;
  std::string replacement_;
  size_t split_ = 0;
  uint32_t splitGap_ = 0;
  bool silent_ = false;
  uint32_t delay_ = 0;
  St st_ = St::Idle;
  std::string digits_;
  int64_t readAt_ = 0;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  std::thread timer_;
};

}  // namespace vt::sim
