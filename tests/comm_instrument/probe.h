// A small line-protocol instrument on the comm instrument base, for testing the base itself:
// it detects with "IIRD" / "RDII OK", sends queued commands from Poll and keeps every received
// byte. Settings: ReadTimeout (ms, default 50), DetectMs (default 200); for serial ports the
// driver's own set-up DriverStop and DriverParity (codes; -1: untouched) and TimeoutField (SetParam
// 4 after the read time-out; -1: untouched); AdoptInCheck=1 makes CheckDetect take the candidate
// over as Comm before judging it. DataByte (default -1: none) makes every received byte of that
// value send one record on channel 0 from the worker.
#pragma once
#include <atomic>
#include <string>

#include "comm/ac2005.h"

namespace probe {

class TProbeIns;

class TProbeDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "PROBE"; }
  const char* ClassName() const override { return "TProbeDriver"; }
  TProbeIns* Probe(int32_t handle);
};

class TProbeIns : public vt::TcommInstrument {
 public:
  TProbeIns() { WatchQueue(Queue); }
  const char* ClassName() const override { return "TProbeIns"; }

  void LoadSettings() override {
    TcommInstrument::LoadSettings();
    ReadTimeout = ReadConfigInteger("ReadTimeout", 50);
    DetectMs = ReadConfigInteger("DetectMs", 200);
    DriverStop = ReadConfigInteger("DriverStop", -1);
    DriverParity = ReadConfigInteger("DriverParity", -1);
    TimeoutField = ReadConfigInteger("TimeoutField", -1);
    AdoptInCheck = ReadConfigBool("AdoptInCheck", false);
    DataByte = ReadConfigInteger("DataByte", -1);
    if (DataByte >= 0) SetClientCount(1);
  }
  void ConfigureComm(vt::TCommModule& t) override {
    t.SetTimeout(ReadTimeout);
    if (auto* serial = dynamic_cast<vt::TComm*>(&t)) {
      if (DriverStop >= 0) serial->SetParam(3, DriverStop);
      if (DriverParity >= 0) serial->SetParam(1, DriverParity);
      if (TimeoutField >= 0) serial->SetParam(4, TimeoutField);
    }
  }
  void ResetDetect() override {
    ++Resets;
    Line.clear();
  }
  bool SendDetect(std::unique_ptr<vt::TCommModule>& t) override {
    t->WriteStr("IIRD\r\n");
    SetDetectWait(static_cast<uint32_t>(DetectMs));
    return true;
  }
  bool CheckDetect(std::unique_ptr<vt::TCommModule>& t) override {
    if (!Line.empty()) DirtyCheck = true;  // state of another candidate leaked in
    if (AdoptInCheck) Comm = std::move(t);
    vt::TCommModule* port = AdoptInCheck ? Comm.get() : t.get();
    char buf[256];
    for (int i = 0; i < 20; ++i) {
      int32_t n = port->Read(buf, sizeof buf);
      if (n <= 0) break;
      Line.append(buf, static_cast<size_t>(n));
      if (Line.find("\r\n") != std::string::npos) break;
    }
    return IgnoreDetect || Line.find("RDII OK") != std::string::npos;
  }
  void Poll() override {
    ++Polls;
    if (ThrowPolls > 0) {
      --ThrowPolls;
      throw vt::Exception("probe poll failure");
    }
    std::string cmd = Queue.Pop();
    if (!cmd.empty()) Comm->WriteStr(cmd + "\r\n");
    TcommInstrument::Poll();
  }
  void ProcessByte(uint8_t b) override {
    {
      std::lock_guard<std::mutex> g(DataLock);
      Received += static_cast<char>(b);
    }
    if (DataByte >= 0 && b == DataByte) {
      static const double record[2] = {1.0, 2.0};
      SendDouble(0, record, 1, 0);
    }
  }
  void OnThreadStart() override { ++Starts; }
  void OnThreadStop() override { ++Stops; }
  bool SetZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t, long double) override {
    Queue.Add("CMD" + std::to_string(zt));
    return true;
  }
  long double GetZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }

  std::string ReceivedCopy() {
    std::lock_guard<std::mutex> g(DataLock);
    return Received;
  }
  std::string CommName() { return Comm ? Comm->Name : ""; }
  vt::TComm* Serial() { return dynamic_cast<vt::TComm*>(Comm.get()); }

  vt::TStrCmdList Queue;
  int32_t ReadTimeout = 50;
  int32_t DetectMs = 200;
  int32_t DriverStop = -1, DriverParity = -1, TimeoutField = -1;
  bool AdoptInCheck = false;
  int32_t DataByte = -1;
  std::atomic<int> Polls{0};
  std::atomic<int> ThrowPolls{0};  // the next this many Poll calls raise
  std::atomic<int> Resets{0};
  std::atomic<bool> DirtyCheck{false};
  std::atomic<int> Starts{0}, Stops{0};
  std::string Line;
  std::string Received;
};

inline TProbeIns* TProbeDriver::Probe(int32_t handle) {
  return static_cast<TProbeIns*>(Acquire(handle).get());  // the test keeps it open
}

}  // namespace probe
