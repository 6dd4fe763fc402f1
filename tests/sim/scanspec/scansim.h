// A simulated scanning spectrometer controller on a pseudo-terminal or a loopback TCP port, built
// on the simulator base (sim/peer.h). Commands and replies end with CR LF; a command is a unit
// code and an operation ("SMGO"), the reply swaps them ("GOSM"):
//   IIRD             -> "RDII <name>,1.0,0,<counters>,<adcs>,<sds>"
//   SMRD n           -> "RDSM n,0,<reg>,<position>,<min>,<max>,<p2006>,<p2007>"
//   SMST n           -> "STSM n,0,<scale>,<p2013>,<p2014>,<p2015>,<min>,<max>,<p2016>,<p2006>,
//                        <p2007>,<reg>"
//   SMGO n,x         -> moves monochromator n to x, "GOSM n"
//   SMRU n,d         -> moves it by d, "RUSM n"
//   SMCL n           -> moves it to its minimum, "CLSM n,0,<reg>,<position>"
//   SMWR n,i,v       -> register i := v, "WRSM n";  SMCF n,...  -> "CFSM n"
//   HVRD/HVWR v/HVCF Y|N -> "RDHV v"/"WRHV v"/"CFHV Y|N";  LSRD/LSWR/LSCF likewise with LS
//   SDCF c           -> "CFSD c";  MOWR Y|N -> "STMO Y|N"
//   SCAN m,s,e,st,ms,f -> "SCAN", then one "DATA <pos>,<values>" every ms (or the set period) from
//                        s to e inclusive, then "STOP m,0,<pos>"
//   KNST ms,f        -> "STKN", then DATA lines at the position of monochromator 0 until STOP (or
//                        the set number of points), then "STOP 0,0,<pos>"
//   STOP             -> ends a run with its STOP report; "STOP" when idle
//   PAUS / CONT      -> "PAUSE" / "CONT", holding and resuming the DATA stream
//   ESC (0x1B)       -> ends a run silently (counted)
//   other            -> "BAD COM"
// DATA lines carry two values per unit kind present (counters, ADC inputs, synchronous
// detectors). Abort replies ("AB" + unit) and silence can be scripted per command word; the
// fault modes of the base (garbage, split replies, hang-up) are reached through peer().
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peer.h"

namespace vt::sim {

class ScanSim {
 public:
  using Link = DevicePort::Link;
  explicit ScanSim(Link link = Link::Tcp);
  ~ScanSim();
  ScanSim(const ScanSim&) = delete;
  ScanSim& operator=(const ScanSim&) = delete;

  Peer& peer() { return port_.peer(); }
  // The name the driver opens: the pty slave path or "tcp:127.0.0.1:<port>".
  std::string CommName() const;
  // The pty master (the slave's terminal settings are read through it); -1 on TCP.
  int MasterFd() const;

  // --- script (thread-safe) ---
  // Identity reply: name and the numbers of counters, ADC inputs and synchronous detectors.
  void SetIdentity(const std::string& name, int counters, int adcs, int sds);
  // Raw bytes sent for IIRD instead of the identity line (empty: back to the identity).
  void SetIdentityReply(const std::string& raw);
  // Milliseconds between DATA lines (0: the point time of the SCAN or KNST command).
  void SetPointPeriod(uint32_t ms);
  // Points of a kinetic series before it ends by itself (0: until STOP).
  void SetKineticPoints(int n);
  // Value k (0..5) of DATA line i (0, 1, ...); by default (k + 1) * 100 + i.
  void SetValues(std::function<int32_t(int point, int k)> value);
  // Values per DATA line (-1: two per unit kind present).
  void SetValueCount(int n);
  // The next command with this word (e.g. "SMGO") is answered "AB<unit> <text>".
  void AbortNext(const std::string& word, const std::string& text = "refused");
  // Commands with this word get no reply (times < 0: always).
  void Ignore(const std::string& word, int times = -1);
  // A line sent after each STOP report (empty: none).
  void SetLineAfterStop(const std::string& line);
  // Delay before each reply.
  void SetReplyDelay(uint32_t ms);
  void SetMono(int n, double position, double minWl, double maxWl);

  // --- observation ---
  struct TimedLine {
    int64_t ms;
    std::string text;
  };
  std::vector<TimedLine> Commands() const;
  std::vector<std::string> CommandTexts() const;
  // Until a command equal to text has been received count times.
  bool WaitCommand(const std::string& text, int timeoutMs, int count = 1) const;
  // Until count commands have been received in all.
  bool WaitCommandCount(size_t count, int timeoutMs) const;
  void ClearCommands();
  bool Running() const { return running_.load(); }
  int PointsSent() const { return points_.load(); }
  int Escapes() const { return escapes_.load(); }
  double Position(int n) const;
  double Hv() const;
  bool HvOn() const;
  double Lamp() const;
  bool LampOn() const;
  double SdConstant() const;

 private:
  struct Mono {
    double position = 500.0, minWl = 100.0, maxWl = 10000.0;
    int reg = 0;
    double regValue = 0.0;
  };
  void OnCommand(std::string line);
  void Reply(const std::string& line);
  void StartRun(bool kinetic, int mono, double start, double end, double step, uint32_t pointMs);
  void EndRun(bool report);
  void StreamLoop();
  std::string DataLine(int point, double pos);
  static std::string Num(double v, int decimals = 2);

  DevicePort port_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string name_ = "Scanner-2";
  int counters_ = 2, adcs_ = 2, sds_ = 2;
  std::string identityReply_;
  uint32_t period_ = 0;
  int kineticPoints_ = 0;
  std::function<int32_t(int, int)> value_;
  int valueCount_ = -1;
  std::map<std::string, std::string> abortNext_;
  std::map<std::string, int> ignore_;
  std::string afterStop_;
  uint32_t delay_ = 0;
  Mono mono_[2];
  double hv_ = 0, lamp_ = 0, sd_ = 0;
  bool hvOn_ = false, lampOn_ = false;
  std::vector<TimedLine> commands_;
  // the run
  bool kinetic_ = false, paused_ = false, quit_ = false;
  int runMono_ = 0, runPoints_ = 0, runIndex_ = 0;
  double runStart_ = 0, runStep_ = 0;
  uint32_t runPeriod_ = 100;
  uint64_t runId_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> points_{0};
  std::atomic<int> escapes_{0};
  std::thread stream_;
};

}  // namespace vt::sim
