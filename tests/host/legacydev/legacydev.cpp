// A device unit on the older framework that exists only for tests: it drives the older driver,
// instrument, comm and scan layers through every path a host can reach, before a real device
// unit is built on them. Its plug-in exports the older generation's 18 names and nothing else.
//
// Instrument numbers:
//   0-99, 60000-65535  open without a port; the worker only turns
//   100-199            OpenDevice answers false
//   200-299            open without a port; Execute raises every time
//   300-399            OpenDevice raises
//   400-499            a port: the comm layer's OpenDevice with the instrument's settings
//   500-599            open without a port; CloseDevice raises (after its line)
//   600-699            OpenDevice succeeds, the worker cannot start
//   700-799            open without a port; OpenDevice notifies 1 first (the handle is still 0)
//   800-899            open without a port, slowly: OpenDevice logs "open device slowly" and
//                      takes 500 ms
// Numbers 30-49 and 800-899 stand for a device on a port that only one instrument can hold at a
// time: opening one while an earlier instrument of the same number still has its device open
// fails.
// A port answers the detection byte '?' with a '!' (IgnoreDetect accepts any port). The search
// prefix comes from the value SearchPrefix of the key Software\Quillon\Vantrel\LegacyTest.
//
// Zones (zone id high half; the other halves are ignored):
//   1   a stored value (read and write), texts "Hello"; ramps read 42.0
//   2   read refused by CheckReadZoneValue; text ""
//   3   write refused by CheckWriteZoneValue (so are its ramps); text "λ=500"
//   4   text with a byte that is not UTF-8
//   10-16  reader counters: bytes, pieces, largest piece, pauses of 10, 50 and 100 ms, polls
//   17  DebugLevel, 18 IgnoreDetect, 19 SetZoneValue calls, 20 GetZoneValue calls,
//   21  ramp calls, 22 state applied last (AppliedState), 23 Value1, 24 candidates judged
//       without a ResetDetect since the one judged before
//   50  write: 1 makes every Poll write "." to the port, 0 stops it
//   60  write: one record (1.5, 2.5) on channel ParamItem, flags = value
//   70  write: CallNotify(value) on the calling thread
//   71  write: SetValue1(value)
//   72  write: the worker's next turn calls CallNotify(value)
//   73  write: the worker's next turn sends one record on channel 0
//   74  write: the worker's next turn writes the log line "worker line"
//       (a turn that calls back goes on for 300 ms of device work after the callback)
//   51  write: logs "slow call started", takes value milliseconds, then logs "slow call done"
//   98  GetZoneValue and SetZoneValue raise
//   99  both checks raise
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "comm/comm.h"
#include "comm/comsock.h"
#include "framework/ticks.h"
#include "legacy/anyscan.h"

namespace legacydev {
using namespace vt;
using namespace vt::legacy;

class TlegacyDriver : public TDriver {
 public:
  std::string DriverName() const override { return "LEGACYDEV"; }
  const char* ClassName() const override { return "TlegacyDriver"; }
};

class TlegacyInstrument : public TScanInstrument {
 public:
  const char* ClassName() const override { return "TlegacyInstrument"; }

  bool Plain() const {
    int n = InstrumentNo;
    return n < 100 || (n >= 200 && n < 300) || (n >= 500 && n < 900) || n >= 60000;
  }

  bool OpenDevice() override {
    const int n = InstrumentNo;
    if (n >= 100 && n < 200) {
      DbgLog("open refused");
      return false;
    }
    if (n >= 300 && n < 400) throw EInOutError("device exploded");
    if (n >= 700 && n < 800) CallNotify(1);
    const bool slow = n >= 800 && n < 900;
    if (slow) {
      DbgLog("open device slowly");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if ((n >= 30 && n < 50) || slow) {
      std::lock_guard<std::mutex> g(PortLock());
      if (!Ports().insert(n).second) {
        DbgLog("port busy");
        return false;
      }
      HoldsPort = true;
    }
    if (Plain()) return TInstrument::OpenDevice();
    {
      std::unique_ptr<TConfigStorage> store(ConfigClass().Create());
      store->SetRootKey(1);
      store->SetAccess(1);
      if (store->OpenKey("Software\\Quillon\\Vantrel\\LegacyTest", false)) {
        std::string prefix = store->ReadString("SearchPrefix", "");
        SetSearchPrefix(prefix.c_str());
      }
    }
    if (!TCOMMInstrument::OpenDevice()) return false;
    SetClientCount(2);  // channels at the frequency the settings gave
    return true;
  }

  bool StartThread() override {
    if (InstrumentNo >= 600 && InstrumentNo < 700) return false;
    return TInstrument::StartThread();
  }

  void CloseDevice() override {
    DbgLog("close device");
    if (HoldsPort.exchange(false)) {
      std::lock_guard<std::mutex> g(PortLock());
      Ports().erase(InstrumentNo);
    }
    TCOMMInstrument::CloseDevice();
    if (InstrumentNo >= 500 && InstrumentNo < 600) throw EInOutError("close failed");
  }

  int32_t Execute() override {
    if (InstrumentNo >= 200 && InstrumentNo < 300) throw EConvertError("device step failed");
    if (Plain()) {
      while (!Terminated) {
        const int32_t action = WorkerAction.exchange(0);
        switch (action) {
          case 1: CallNotify(WorkerEvent.load()); break;
          case 2: {
            static const double record[2] = {1.5, 2.5};
            SendDouble(0, record, 1, 0);
            break;
          }
          case 3: DbgLog("worker line"); break;
          default: break;
        }
        // The rest of a turn that called back: device work that does not look at Terminated.
        if (action) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Pause(TurnMs);
      }
      return 0;
    }
    return TCOMMInstrument::Execute();
  }

  bool Pause(uint32_t ms) override {
    if (ms == 10) ++Pauses10;
    if (ms == 50) ++Pauses50;
    if (ms == 100) ++Pauses100;
    return TInstrument::Pause(ms);
  }

  void ConfigureComm(TCommModule& target) override {
    TCOMMInstrument::ConfigureComm(target);
    if (auto* serial = dynamic_cast<TComm*>(&target)) {
      serial->BaudRate = 4800;
      serial->ByteSize = 7;
      serial->Parity = 2;
      serial->StopBits = 1;
    }
  }

  bool SendDetect(std::unique_ptr<TCommModule>& target) override {
    SetDetectWait(30);
    return target->Write("?", 1) == 1;
  }

  // The answer normally waits after the detection pause; a loaded test machine may deliver it
  // late, so a port that said nothing yet is read again for up to 500 ms.
  void ResetDetect() override { Judged = false; }

  bool CheckDetect(std::unique_ptr<TCommModule>& target) override {
    if (Judged.exchange(true)) ++StaleJudgments;  // state of the candidate before leaked in
    const uint64_t start = GetTickMs();
    bool found = IgnoreDetect;
    while (!found) {
      char buf[64];
      int32_t r = target->Read(buf, sizeof buf);
      found = r > 0 && r <= 64 && std::memchr(buf, '!', static_cast<size_t>(r)) != nullptr;
      if (found || GetTickMs() - start >= 500) break;
      SleepMs(5);
    }
    DetectState = found ? 2 : 1;
    return found;
  }

  void Poll() override {
    ++Polls;
    if (Heartbeat && Comm) Comm->Write(".", 1);
    TCOMMInstrument::Poll();
  }

  void ProcessBytes(const uint8_t* data, int32_t count) override {
    Bytes += count;
    ++Pieces;
    if (count > MaxPiece) MaxPiece = count;
    TCOMMInstrument::ProcessBytes(data, count);
  }

  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override {
    if (channel < 0 || channel >= ClientCount()) return false;
    static const char* const kNames[] = {"ch0", "ch1", "ch2", "ch3", "ch4", "ch5", "ch6", "ch7",
                                         "ch8", "ch9", "ch10", "ch11", "ch12", "ch13", "ch14"};
    info->Name = channel < 15 ? kNames[channel] : nullptr;
    info->Kind = 1;
    info->Min = 0.0f;
    info->Max = 1.0f;
    return true;
  }

  bool GetZoneInfo(int32_t zt, int32_t, int32_t, int32_t, std::string& text) override {
    switch (zt) {
      case 1: text = "Hello"; return true;
      case 2: text.clear(); return true;
      case 3: text = "\xCE\xBB=500"; return true;
      case 4: text = std::string("ab\xFF" "cd"); return true;
      default: return false;
    }
  }

  bool CheckReadZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t) override {
    if (zt == 99) throw Exception("zone 99 refused");
    return zt != 2;
  }

  bool CheckWriteZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t) override {
    if (zt == 99) throw Exception("zone 99 refused");
    return zt != 3;
  }

  long double GetZoneValue(int32_t zt, int32_t, int32_t, int32_t, int32_t kind) override {
    ++GetCalls;
    switch (zt) {
      case 1: case 2: case 3: return Stored.load() + kind;
      case 10: return Bytes.load();
      case 11: return Pieces.load();
      case 12: return MaxPiece.load();
      case 13: return Pauses10.load();
      case 14: return Pauses50.load();
      case 15: return Pauses100.load();
      case 16: return Polls.load();
      case 17: return DebugLevel.load();
      case 18: return IgnoreDetect ? 1 : 0;
      case 19: return SetCalls.load();
      case 20: return GetCalls.load();
      case 21: return RampCalls.load();
      case 22: return AppliedState.load();
      case 23: return Value1();
      case 24: return StaleJudgments.load();
      case 98: throw EConvertError("no reading");
      default: return TScanInstrument::GetZoneValue(zt, 0, 0, 0, kind);
    }
  }

  bool SetZoneValue(int32_t zt, int32_t, int32_t, int32_t pi, int32_t kind,
                    long double value) override {
    ++SetCalls;
    switch (zt) {
      case 50: Heartbeat = value != 0; return true;
      case 60: {
        static const double record[2] = {1.5, 2.5};
        SendDouble(pi == 0xFFFF ? -1 : pi, record, 1,
                   static_cast<uint32_t>(static_cast<int64_t>(value)));
        return true;
      }
      case 70: CallNotify(static_cast<int32_t>(value)); return true;
      case 71: SetValue1(value); return true;
      case 72:
        WorkerEvent = static_cast<int32_t>(value);
        WorkerAction = 1;
        return true;
      case 73: WorkerAction = 2; return true;
      case 74: WorkerAction = 3; return true;
      case 51:  // a slow device operation: value milliseconds
        DbgLog("slow call started");
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(value)));
        Stored = static_cast<double>(value);  // touches the object after the wait
        DbgLog("slow call done");
        return true;
      case 98: throw EConvertError("device refused");
      default: Stored = static_cast<double>(value); return true;
    }
  }

  bool SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) override {
    ++RampCalls;
    return true;
  }

  bool GetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t* size,
                   void* buffer) override {
    ++RampCalls;
    if (*size < 8 || !buffer) return false;
    const double v = 42.0;
    std::memcpy(buffer, &v, 8);
    *size = 8;
    return true;
  }

  std::atomic<double> Stored{0};
  std::atomic<bool> Heartbeat{false};
  std::atomic<int64_t> Bytes{0}, Pieces{0}, MaxPiece{0};
  std::atomic<int64_t> Pauses10{0}, Pauses50{0}, Pauses100{0}, Polls{0};
  std::atomic<int64_t> SetCalls{0}, GetCalls{0}, RampCalls{0};
  std::atomic<int32_t> WorkerAction{0}, WorkerEvent{0};
  std::atomic<bool> Judged{false};
  std::atomic<int32_t> StaleJudgments{0};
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

void Register() {
  DriverClass = DriverClassOf<TlegacyDriver>("TlegacyDriver");
  InstrumentClass = InstrumentClassOf<TlegacyInstrument>("TlegacyInstrument");
}

}  // namespace legacydev

namespace {
void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::legacy::LegacyInit,
    .CommInit = CommInit,
    .UnitInit = legacydev::Register,
    .StopThreads = vt::legacy::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::legacy::LegacyFinalize,
};
}  // namespace

__attribute__((constructor)) static void LegacydevStartup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void LegacydevShutdown() { vt::PluginUnload(kUnits); }
