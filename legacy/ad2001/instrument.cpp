#include "legacy/ad2001/instrument.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "framework/base.h"
#include "framework/textfmt.h"
#include "legacy/ad2001/driver.h"

namespace vt::legacy {

namespace {
std::atomic<const TStoreClass*> g_configClass{nullptr};
constexpr TStoreClass kIniStorage{"TIniStorage", NewIniStorage};
constexpr uint64_t kPending = uint64_t{1} << 32;

// The run-time's description of an exception: "Exception at <address>: <class>", then, when it
// carries a message, ":", a line break and the message ending in a full stop; at most 1024 chars.
std::string DescribeException(const void* address, const char* className, std::string_view msg) {
  std::string d = Format("Exception at %p: %s", {address, className});
  if (!msg.empty()) {
    d += ":\n";
    d.append(msg);
    if (d.back() != '.') d += '.';
  }
  if (d.size() > 1024) d.resize(1024);
  return d;
}
}  // namespace

TInstrument::TInstrument() = default;

TInstrument::~TInstrument() {
  // Finish ran before the delete; this is the last resort for a worker still running.
  try {
    if (Thread.joinable()) {
      RequestStop();
      if (OnWorkerThread())
        Thread.detach();  // never reached through the driver: no thread joins itself
      else
        Thread.join();
    }
  } catch (...) {
  }
}

void TInstrument::Start(TDriver* driver, int32_t instrumentNo, TNotify notify, void* context) {
  Driver = driver;
  InstrumentNo = instrumentNo;
  Notify = notify;
  Context = context;
  DbgLog("Created");
  DefaultFrequency = 25.0f;
  if (OpenDevice()) {
    if (StartThread()) {
      Id = Driver ? Driver->NewId() : 0;
      return;
    }
  }
  CloseDeviceOnce();
}

void TInstrument::Finish() {
  StopThread();
  CloseDeviceOnce();
  SetClientCount(0);
  DbgLog("Freed");
}

void TInstrument::CloseDeviceOnce() {
  if (!DeviceClosed.exchange(true)) CloseDevice();
}

TStoreClass TInstrument::ConfigClass() {
  const TStoreClass* c = g_configClass.load();
  return c ? *c : kIniStorage;
}

void TInstrument::SetConfigClass(const TStoreClass* cls) { g_configClass.store(cls); }

std::string TInstrument::ConfigKey() const { return legacy::ConfigKey(InstrumentNo); }

void TInstrument::DbgLog(std::string_view msg) {
  try {
    std::string line = "I" + std::to_string(InstrumentNo) + ": ";
    line.append(Utf8Repair(msg));  // device text reaches the host as valid UTF-8
    if (!Driver) {
      WriteMessage(line, "", "", true);
      return;
    }
    // The whole line is made before the host is called, right after the check.
    TLogProc proc = nullptr;
    void* context = nullptr;
    const bool open = Driver->LogTarget(proc, context);
    const std::string name = Driver->DriverName();
    const std::string named = name + ": " + line;
    TCallbackScope scope(this);
    if (scope.Silenced())  // closed: the host's context may be gone
      WriteMessage(line, name, "", true);
    else if (open && proc)
      proc(context, named.c_str());
    else if (open)
      WriteMessage(line, name, "", true);
  } catch (...) {
  }
}

// ---- worker thread

bool TInstrument::OpenDevice() {
  SetClientCount(15);
  return true;
}

bool TInstrument::StartThread() {
  if (!Thread.joinable()) {
    Terminated = false;
    WorkerRunning = true;
    WorkerStarting();
    try {
      Thread = std::thread([this] {
        MarkWorkerThread();
        ThreadId = static_cast<int32_t>(syscall(SYS_gettid));
        WorkerThread();
        WorkerRunning = false;
        WorkerEnding();  // the last step: a closed instrument may be freed from here on
      });
    } catch (const std::exception& e) {
      WorkerRunning = false;
      WorkerNotStarted();
      DbgLog(std::string("Thread not started: ") + e.what());
    }
  }
  return Thread.joinable();
}

void TInstrument::RequestStop() {
  Terminated = true;
  std::lock_guard<std::mutex> g(WakeLock);
  WakeCv.notify_all();
}

bool TInstrument::OnWorkerThread() const {
  return WorkerRunning.load() && ThreadId.load() == static_cast<int32_t>(syscall(SYS_gettid));
}

void TInstrument::StopThread() {
  if (!Thread.joinable()) return;
  RequestStop();
  // On the worker itself (a close from inside one of its callbacks) the worker ends once the
  // callback returns; the driver has it joined by another thread.
  if (OnWorkerThread()) return;
  Thread.join();
}

void TInstrument::Dispose() {
  TDriver* d = Driver;
  try {
    Finish();
  } catch (...) {
  }
  delete this;
  if (d) d->Release();
}

bool TInstrument::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> g(WakeLock);
  WakeCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return Terminated.load(); });
  return Terminated;
}

int32_t TInstrument::Execute() { AbstractError(); }

void TInstrument::WorkerThread() {
  while (!Terminated) {
    try {
      Execute();
    } catch (const std::exception& e) {
      DbgLog(DescribeException(&e, ExceptionClassName(e), e.what()));
      DbgLog("Thread was terminated with exception, restarting...");
      if (!Terminated) Pause(100);
    } catch (...) {
      DbgLog(DescribeException(nullptr, "Exception", ""));
      DbgLog("Thread was terminated with exception, restarting...");
      if (!Terminated) Pause(100);
    }
  }
}

// ---- notifications and states

void TInstrument::CallNotify(int32_t code) {
  if (!Notify) return;
  TCallbackScope scope(this);  // the hold covers the exception's line too
  try {
    const int32_t id = Id.load();
    if (scope.Silenced()) return;  // closed: the host's context may be gone
    Notify(Context, code, id);
  } catch (...) {
    DbgLog("Exception while calling TNotify");
  }
}

bool TInstrument::SetState(int32_t state) {
  // A request still pending is replaced by the later one.
  PendingState = kPending | static_cast<uint32_t>(state);
  return true;
}

bool TInstrument::TakeRequestedState(int32_t& state) {
  uint64_t v = PendingState.exchange(0);
  if (!(v & kPending)) return false;
  state = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

std::string TInstrument::StateNames(int32_t state) {
  static const char* const kNames[8] = {"NORMAL", "PRERUN", "START", "POSTRUN", "COOLING",
                                        "",       "",       ""};
  if (state >= 0 && state <= 7) return kNames[state];
  return std::to_string(state);
}

// ---- channels

void TInstrument::SetClientCount(int32_t n) {
  if (n < 0) n = 0;
  std::lock_guard<std::mutex> g(ClientsLock);
  Clients.resize(static_cast<size_t>(n), TClient{nullptr, nullptr, DefaultFrequency});
}

int32_t TInstrument::ClientCount() {
  std::lock_guard<std::mutex> g(ClientsLock);
  return static_cast<int32_t>(Clients.size());
}

bool TInstrument::IsChannelOpen(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  return channel >= 0 && static_cast<size_t>(channel) < Clients.size() &&
         Clients[static_cast<size_t>(channel)].Callback != nullptr;
}

bool TInstrument::OpenChannel(TDoubleCallback callback, void* context, int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return false;
  TClient& c = Clients[static_cast<size_t>(channel)];
  if (c.Callback != nullptr) return false;  // an open channel is not replaced
  c.Callback = callback;
  c.Context = context;
  return true;
}

bool TInstrument::CloseChannel(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return false;
  TClient& c = Clients[static_cast<size_t>(channel)];
  if (c.Callback == nullptr) return false;
  c.Callback = nullptr;
  c.Context = nullptr;
  return true;
}

float TInstrument::GetChannelFrequency(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return 0.0f;
  return Clients[static_cast<size_t>(channel)].Frequency;
}

float TInstrument::SetChannelFrequency(int32_t channel, float frequency) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return 0.0f;
  Clients[static_cast<size_t>(channel)].Frequency = frequency;
  return frequency;
}

bool TInstrument::GetChannelInfo(int32_t, TChannelInfo*) {
  // An instrument class without channel descriptions answers false.
  return false;
}

void TInstrument::SendDouble(int32_t channel, const void* data, int32_t count, uint32_t flags) {
  TDoubleCallback cb;
  void* ctx;
  {
    std::lock_guard<std::mutex> g(ClientsLock);
    if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return;
    cb = Clients[static_cast<size_t>(channel)].Callback;
    ctx = Clients[static_cast<size_t>(channel)].Context;
  }
  if (!cb) return;  // a closed channel is skipped silently
  TCallbackScope scope(this);  // the hold covers the exception's line too
  if (scope.Silenced()) return;  // closed: the host's context may be gone
  try {
    cb(ctx, data, count, flags);  // flags reach the host unchanged
  } catch (...) {
    DbgLog("Exception while calling TDoubleCallback");
  }
}

// ---- abstract zone operations: the export's guard turns these into a line and a default

bool TInstrument::GetZoneInfo(int32_t, int32_t, int32_t, int32_t, std::string&) {
  AbstractError();
}
bool TInstrument::SetZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t, long double) {
  AbstractError();
}
long double TInstrument::GetZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t) {
  AbstractError();
}
bool TInstrument::CheckReadZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t) {
  AbstractError();
}
bool TInstrument::CheckWriteZoneValue(int32_t, int32_t, int32_t, int32_t, int32_t) {
  AbstractError();
}
bool TInstrument::SetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, void*) {
  AbstractError();
}
bool TInstrument::GetProgRamp(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*, void*) {
  AbstractError();
}

}  // namespace vt::legacy
