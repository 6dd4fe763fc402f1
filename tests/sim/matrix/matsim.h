// A simulated matrix detector on a pseudo-terminal, a loopback TCP port or a port handed over
// (sim/peer.h, e.g. a UsbPeer). Commands and replies end with CR LF; a reply swaps the halves
// of the command word:
//   IIRD          -> "RDII <identity>" (settable; the default names a 64x3 device of 32-bit points)
//   LDCF ...      -> "CFLD"            (the series length is taken from its fields 4 and 9)
//   PGWR ...      -> "WRPG"            NDGO -> "GOND"       CHWR v -> "WRCH v"
//   OLWR b,v      -> "WROL b,v"        ILRD -> "RDIL b,v" for the input set with SetInput
//   LDGO          -> after each exposure (SetExposureMs) "GOLD" (or "TEST"), once per frame of the
//                    series; in video mode each exposure is followed by its block, unasked, and
//                    exposures go on until STOP or ESC
//   YRSB a,b      -> for each block a..b: "SBYR a,b,idx", Width x Height x 4 bytes, "ENYR"
//   SRSB a,b      -> the same with "SR" and 2 bytes per point
//   STOP, ESC     -> end the series and drop what was scheduled; no reply
//   other         -> "BAD COMMAND"
// Block contents follow Sample(). Unsolicited lines (temperature, abort, "STOP", "BAD COMMAND")
// are sent on request. Faults: silence, garbage, echo of every command, blocks in pieces with
// gaps, over-long lines, a block that stops after k bytes (then optionally "ABLD"), hang-up (also
// mid-block), every IIRD answered with an abort. Every received byte is recorded with its time
// by the peer; Commands() lists the command lines in order (an ESC shows as "<ESC>").
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class MatrixSim {
 public:
  using Link = DevicePort::Link;
  // Point k (0 .. Width x Height - 1) of the block numbered seq (0, 1, ... over the sim's life)
  // with frame index idx; 16-bit points keep the low 16 bits.
  using Pattern = std::function<uint32_t(int64_t seq, int idx, int64_t k)>;
  static uint32_t DefaultSample(int64_t seq, int idx, int64_t k) {
    return static_cast<uint32_t>((seq % 64) << 20 | (idx & 15) << 16 | (k & 0xFFFF));
  }

  explicit MatrixSim(Link link = Link::Tcp);
  // On a port of another kind (e.g. a UsbPeer with its comm name).
  explicit MatrixSim(DevicePort port);
  ~MatrixSim();
  MatrixSim(const MatrixSim&) = delete;
  MatrixSim& operator=(const MatrixSim&) = delete;

  Peer& peer() { return port_.peer(); }
  std::string CommName() const { return port_.CommName(); }
  int MasterFd() const { return port_.MasterFd(); }

  // --- script (thread-safe)
  // The identity reply's parameters as sent (after "RDII ").
  void SetIdentityParams(const std::string& params);
  // A whole line sent for IIRD instead of the identity reply (empty: the identity again).
  void SetIdentityLine(const std::string& line);
  // Name "<name> <w>x<h>", width, bits per point and the usual further fields.
  void SetIdentity(const std::string& name, int width, int height, int bits);
  // The size of the blocks the device sends (independent of what its identity says).
  void SetGeometry(int width, int height);
  void SetPattern(Pattern p);
  void SetExposureMs(uint32_t ms);
  // The exposure-done word: "GOLD" or "TEST".
  void SetDoneWord(const std::string& word);
  // Exposures per LDGO (0: as the last LDCF says: field 4, or 1 with field 9 = 8).
  void SetExposures(int n);
  // Video mode; its blocks carry 16-bit points when sixteen is set.
  void SetVideo(bool on, bool sixteen = false);
  // Frame indexes in video mode cycle through 0 .. n-1.
  void SetSubFrames(int n);
  void SetInput(int bit, int value);
  // Every command line is sent back as it came, before its answer.
  void SetEcho(bool on);
  // Every IIRD is answered "ABLD <text>" instead of the identity.
  void SetAbortOnIdentity(bool on);
  // Blocks go out in pieces of this size, gapMs apart (0: whole).
  void SetBlockPieces(size_t size, uint32_t gapMs);
  // The next block stops after k bytes; then "ABLD cut" when abort, or a hang-up when hangUp.
  void CutNextBlock(int64_t k, bool abort, bool hangUp = false);
  // Commands with this word get no answer.
  void Ignore(const std::string& word);

  // Unsolicited output.
  void SendLine(const std::string& line, uint32_t delayMs = 0);

  // --- observation
  std::vector<std::string> Commands() const;
  void ClearCommands();
  int CountCommand(const std::string& cmd) const;
  bool WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count = 1) const;
  int64_t BlocksSent() const;
  bool WaitBlocks(int64_t n, uint32_t timeoutMs) const;
  // The bytes of the block numbered seq as the device sends it.
  std::string BlockBytes(int64_t seq, int idx, int bytesPerPoint) const;

 private:
  struct Job {
    uint64_t generation;
    std::function<void()> run;
  };
  void OnLine(const std::string& line);
  void Answer(const std::string& cmd);  // mu_ held
  void ScheduleExposures();              // mu_ held
  void QueueBlock(int a, int b, int idx, bool sixteen);  // mu_ held
  // Runs f at ms (peer time) on the sim's thread, with mu_ held; STOP and ESC drop it.
  void At(int64_t ms, std::function<void()> f);  // mu_ held
  void Cancel();                                 // mu_ held
  void Run();
  int64_t Now() const;

  DevicePort port_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string identity_, identityLine_;
  int width_ = 64, height_ = 3;
  Pattern pattern_ = DefaultSample;
  uint32_t exposureMs_ = 5;
  std::string doneWord_ = "GOLD";
  int exposures_ = 0;
  int configured_ = 1;  // from the last LDCF
  bool video_ = false, videoSixteen_ = false;
  int subFrames_ = 1;
  int inputBit_ = 0, inputValue_ = 0;
  bool echo_ = false;
  bool abortOnIdentity_ = false;
  size_t pieceSize_ = 0;
  uint32_t pieceGapMs_ = 0;
  int64_t cutAt_ = -1;
  bool cutAbort_ = false, cutHangUp_ = false;
  std::vector<std::string> ignored_;
  std::vector<std::string> commands_;
  int64_t seq_ = 0;        // blocks made
  int64_t sent_ = 0;       // blocks fully written
  int64_t videoFrame_ = 0;
  uint64_t generation_ = 0;
  std::multimap<int64_t, Job> jobs_;
  bool stop_ = false;
  bool videoNext_ = false;  // a video exposure ended: schedule the next one
  std::thread thread_;
};

}  // namespace vt::sim
