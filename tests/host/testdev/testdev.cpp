// A device unit that exists only for tests: it drives the framework through every path a host
// can reach (open failures, raising operations, zone texts, channels, notifications, states).
//
// Instrument numbers: 1-99 open normally, 100-199 fail to open, 200-299 raise in every Execute,
// 300-399 open slowly: OpenDevice logs "open device slowly" and takes 500 ms.
// Numbers 30-49 and 300-399 stand for a device on a port that only one instrument can hold at a
// time (a serial port, opened exclusively): opening one while an earlier instrument of the same
// number still has its device open fails ("port busy").
// Zone types (zone id high half) of SetZoneValue:
//   50: hold (value 1) or release (0) the worker's state processing
//   51: log "slow call started", take value milliseconds, then log "slow call done"
//   60: send on channel ParamItem: value kind 0 -> SendDouble, 1 -> SendDoubleInfo; value = flags
//   70: CallNotify(value) from the calling thread
//   71: the worker's next step calls CallNotify(value)
//   72: the worker's next step sends on channel 0 (SendDoubleInfo)
//   73: the worker's next step writes the log line "worker line"
//   (a step that calls back goes on for 300 ms of device work after the callback)
//   99: raises an exception
// Channel 1 has a description (GetChannelInfo, kind 7); the others have none.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "framework/ad2005.h"

namespace testdev {
using namespace vt;

class TtestDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "TESTDEV"; }
  const char* ClassName() const override { return "TtestDriver"; }
};

constexpr int kStepRestMs = 300;

class TtestInstrument : public TInstrument {
 public:
  const char* ClassName() const override { return "TtestInstrument"; }

  bool OpenDevice() override {
    DbgWrite("open device", 1);
    SetClientCount(2);
    const bool slow = InstrumentNo >= 300 && InstrumentNo < 400;
    if (slow) {
      DbgWrite("open device slowly", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if ((InstrumentNo >= 30 && InstrumentNo < 50) || slow) {
      std::lock_guard<std::mutex> g(PortLock());
      if (!Ports().insert(InstrumentNo).second) {
        DbgWrite("port busy", 0);
        return false;
      }
      HoldsPort = true;
    }
    return InstrumentNo < 100 || InstrumentNo >= 200;
  }
  void CloseDevice() override {
    DbgWrite("close device", 1);
    if (HoldsPort.exchange(false)) {
      std::lock_guard<std::mutex> g(PortLock());
      Ports().erase(InstrumentNo);
    }
  }

  int32_t Execute() override {
    if (InstrumentNo >= 200) throw EConvertError("device step failed");
    if (!Hold) ProcessPendingState();
    const int32_t action = WorkerAction.exchange(0);
    switch (action) {
      case 1: CallNotify(static_cast<int16_t>(WorkerEvent.load())); break;
      case 2: {
        static const double block[2] = {1.5, 2.5};
        TDoubleInfo info{40, DoubleInfoFlags, 1, 0, 0, 0, 0, 0, 0, 0};
        SendDoubleInfo(0, block, 2, 0, &info);
        break;
      }
      case 3: DbgWrite("worker line", 1); break;
      default: break;
    }
    // The rest of a step that called back: device work that does not look at Terminated.
    if (action) std::this_thread::sleep_for(std::chrono::milliseconds(kStepRestMs));
    WaitTerminated(10);
    return 0;
  }

  void ChangeState(int32_t state) override {
    DbgWrite("ChangeState " + StateName(state), 1);
    // State 9: the device refuses the first attempt.
    if (state == 9 && !RefusedOnce.exchange(true)) throw Exception("state 9 refused once");
    TInstrument::ChangeState(state);
  }

  bool GetZoneInfo(int32_t zt, int32_t zi, int32_t pg, int32_t pi, std::string& text) override {
    switch (zt) {
      case 1: text = "Hello"; return true;
      case 2: text.clear(); return true;
      case 3: text = "\xCE\xBB=500"; return true;          // "λ=500"
      case 4: text = std::string("ab\xFF" "cd"); return true;  // invalid byte from a device
      case 5: text = std::to_string(zi) + "/" + std::to_string(pg) + "/" + std::to_string(pi);
        return true;
      default: return false;
    }
  }

  bool SetZoneValue(int32_t zt, int32_t zi, int32_t pg, int32_t pi, int32_t kind,
                    long double value) override {
    switch (zt) {
      case 50: Hold = value != 0; return true;
      case 51:  // a slow device operation: value milliseconds
        DbgWrite("slow call started", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(value)));
        LastValue = static_cast<double>(value);  // touches the object after the wait
        DbgWrite("slow call done", 1);
        return true;
      case 60: {
        static const double block[4] = {1.5, 2.5, 3.5, 4.5};
        uint32_t flags = static_cast<uint32_t>(static_cast<int64_t>(value));
        if (kind == 0) {
          SendDouble(pi == 0xFFFF ? -1 : pi, block, 2, flags);
        } else {
          TDoubleInfo info{40, DoubleInfoFlags, 7, 1234, 5, 0, 0, 0, 0, 0};
          SendDoubleInfo(pi == 0xFFFF ? -1 : pi, block, 4, flags, &info);
        }
        return true;
      }
      case 70: CallNotify(static_cast<int16_t>(value)); return true;
      case 71:
        WorkerEvent = static_cast<int32_t>(value);
        WorkerAction = 1;
        return true;
      case 72: WorkerAction = 2; return true;
      case 73: WorkerAction = 3; return true;
      case 99: throw Exception("device refused " + std::to_string(static_cast<int>(value)));
      default: LastValue = static_cast<double>(value); return true;
    }
  }

  long double GetZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t kind) override {
    if (zt == 99) throw Exception("no reading");
    if (zt == 80) return static_cast<long double>(UpdateLocks.load());
    if (zt == 81) return static_cast<long double>(DebugLevel.load());
    if (zt == 82) return static_cast<long double>(LogSleep.load());
    return LastValue.load() + kind;
  }

  bool CheckReadZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t) override {
    return zt != 99;
  }

  // Channel 1 has a description (kind 7); the record is filled without a look at the pointer, as
  // the framework checks it before the call.
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override {
    if (channel != 1) return TInstrument::GetChannelInfo(channel, info);
    info->Kind = 7;
    info->Min = -1.0f;
    info->Max = 1.0f;
    return true;
  }

  std::atomic<bool> Hold{false};
  std::atomic<bool> RefusedOnce{false};
  std::atomic<double> LastValue{0};
  std::atomic<int32_t> WorkerAction{0};
  std::atomic<int32_t> WorkerEvent{0};
  std::atomic<bool> HoldsPort{false};

 private:
  static std::mutex& PortLock() {
    static std::mutex m;
    return m;
  }
  static std::set<int32_t>& Ports() {
    static std::set<int32_t> ports;
    return ports;
  }
};

// Too large to be made: the driver refuses it before any object exists.
class THugeInstrument : public TtestInstrument {
 public:
  char Pad[1 << 20];
};

void Register() {
  DriverClass = DriverClassOf<TtestDriver>("TtestDriver");
  InstrumentClass = InstrumentClassOf<TtestInstrument>("TtestInstrument");
}

}  // namespace testdev

// Test-only export: switch to the oversized instrument class and back.
VT_EXPORT void VT_STDCALL testSetHugeClass(int32_t on) {
  vt::InstrumentClass = on ? vt::InstrumentClassOf<testdev::THugeInstrument>("THugeInstrument")
                           : vt::InstrumentClassOf<testdev::TtestInstrument>("TtestInstrument");
}

namespace {
constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .UnitInit = testdev::Register,
    .StopThreads = vt::StopInstrumentThreads,
    .FrameworkFinalize = vt::FrameworkFinalize,
};
}  // namespace

__attribute__((constructor)) static void TestdevStartup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void TestdevShutdown() { vt::PluginUnload(kUnits); }
