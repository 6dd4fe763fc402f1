#include "framework/ad2005/instrument.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "framework/ad2005/driver.h"
#include "framework/ticks.h"

namespace vt {

// ---- TEvent

void TEvent::Set() {
  std::lock_guard<std::mutex> g(m_);
  set_ = true;
  cv_.notify_all();
}
void TEvent::Reset() {
  std::lock_guard<std::mutex> g(m_);
  set_ = false;
}
void TEvent::Wait() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [this] { return set_; });
}
bool TEvent::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return set_; });
}
bool TEvent::IsSet() {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

// ---- creation and destruction

TInstrument::TInstrument() = default;

TInstrument::~TInstrument() {
  // The driver stops the worker before deleting (the derived parts are gone by now).
  try {
    if (Thread.joinable()) {  // last resort: the driver stops the worker before deleting
      Terminated = true;
      TInstrument::WakeWorker();
      if (OnWorkerThread())
        Thread.detach();  // never reached through the driver: no thread joins itself
      else
        Thread.join();
      Running = false;
    }
    SetClientCount(0);
    {
      std::lock_guard<std::recursive_mutex> g(StateLock);
      StateQueue.clear();
    }
    DbgWrite("Destroyed", 4);
    if (Cluster) {
      ICluster* c = Cluster;
      Cluster = nullptr;
      c->_Release();
    }
    while (ConfigOpened()) CloseConfig();
  } catch (...) {
  }
}

void TInstrument::Start(TDriver* driver, int32_t instrumentNo, TNotify notifyProc,
                        TLogProc logProc, void* context) {
  Driver = driver;
  InstrumentNo = instrumentNo;
  NotifyProc = notifyProc;
  LogProc = logProc;
  Context = context;
  DefaultFrequency = 25.0f;
  Id = driver ? driver->NewId() : 0;
  OpenConfig(false);
  try {
    LoadSettings();
  } catch (...) {
    CloseConfig();
    throw;
  }
  CloseConfig();
  DbgWrite("Created", 4);
  if (StartThread()) {
    if (!WaitForOpenedDevice()) {
      StopThread();  // the worker closed the device; closed once more here
      Id = 0;
    }
  } else {
    // Without a worker nothing would ever serve the device: the open fails.
    Id = 0;
  }
  AfterCreate();
}

// ---- IUnknown

int32_t VT_STDCALL TInstrument::QueryInterface(const TGUID& iid, void** obj) {
  if (!obj) return E_NOINTERFACE_;
  if (iid == IID_IUnknown) {
    *obj = static_cast<IUnknown*>(this);
    _AddRef();
    return S_OK_;
  }
  *obj = nullptr;
  return E_NOINTERFACE_;
}
int32_t VT_STDCALL TInstrument::_AddRef() { return ++RefCount; }
int32_t VT_STDCALL TInstrument::_Release() { return --RefCount; }

// ---- worker thread

bool TInstrument::OpenDevice() {
  DbgWrite("Abstract OpenDevice()", 1);
  return false;
}

void TInstrument::CloseDevice() { DbgWrite("Abstract CloseDevice()", 1); }

bool TInstrument::ThreadRunning() const { return Running.load(); }

bool TInstrument::StartThread() {
  if (ThreadRunning()) return true;
  Terminated = false;
  WorkerEnded = false;
  DeviceOpenedEvent.Reset();
  TEvent started;
  Running = true;  // before the worker exists, so it reads a settled value
  WorkerStarting();
  try {
    Thread = std::thread([this, &started] {
      MarkWorkerThread();
      ThreadId = static_cast<int32_t>(syscall(SYS_gettid));
      started.Set();
      InstrumentThread();
      WorkerEnded = true;
      WorkerEnding();  // the last step: a closed instrument may be freed from here on
    });
    started.Wait();
    WorkerStarted = true;
  } catch (const std::exception& e) {
    Running = false;
    WorkerNotStarted();
    DbgWrite(std::string("Thread not started: ") + e.what(), 0);
  }
  if (ThreadRunning()) DbgWriteFmt("ThreadID %d created", {ThreadId.load()}, 4);
  return ThreadRunning();
}

void TInstrument::WakeWorker() {
  std::lock_guard<std::mutex> g(WakeLock);
  WakeCv.notify_all();
}

bool TInstrument::WaitTerminated(uint32_t ms) {
  std::unique_lock<std::mutex> g(WakeLock);
  WakeCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return Terminated.load(); });
  return Terminated;
}

void TInstrument::RequestStop() {
  Terminated = true;
  {
    std::lock_guard<std::mutex> g(WakeLock);
    WakeCv.notify_all();
  }
  WakeWorker();
}

bool TInstrument::OnWorkerThread() const {
  return Running.load() && !WorkerEnded.load() &&
         ThreadId.load() == static_cast<int32_t>(syscall(SYS_gettid));
}

void TInstrument::StopThread() {
  // A failed open and the unload stop the worker here; a close never joins a running worker
  // (framework/hostcalls.h).
  if (!ThreadRunning()) return;
  RequestStop();
  if (OnWorkerThread()) return;  // no thread joins itself
  Thread.join();
  Running = false;
  CloseDevice();
  StoppedAndClosed = true;
  DeviceOpenedEvent.Reset();
}

int32_t TInstrument::Execute() { AbstractError(); }

bool TInstrument::DeviceOpenFailed() {
  if (!Running.load() || WorkerEnded.load()) return true;
  return DeviceOpenedEvent.IsSet() && !DeviceOpened.load();
}

bool TInstrument::WaitForOpenedDevice() {
  DeviceOpenedEvent.Wait();
  return DeviceOpened;
}

void TInstrument::SetDeviceOpened(bool value) {
  DeviceOpened = value;
  DeviceOpenedEvent.Set();
}

namespace {
std::string Describe(const std::exception& e) {
  std::string d = Format("%s at %p: %s", {ExceptionClassName(e), static_cast<const void*>(&e),
                                          std::string_view(e.what())});
  if (d.size() > 1023) d.resize(1023);
  return d;
}
}  // namespace

int32_t TInstrument::InstrumentThread() {
  int32_t result = 0;
  try {
    SetDeviceOpened(OpenDevice());
    if (!DeviceOpened) {
      CloseDevice();
      DbgWrite("Device not opened", 0);
      return 1;
    }
    do {
      try {
        result = Execute();
      } catch (const std::exception& e) {
        result = 0;
        DbgWrite(std::string(e.what()) + " " + ExceptionClassName(e) + " at " +
                     Format("%p", {static_cast<const void*>(&e)}),
                 1);
        DbgWrite("Thread was terminated with exception, restarting...", 1);
        if (!Terminated) WaitTerminated(100);
      } catch (...) {
        result = 0;
        DbgWrite("unknown exception", 1);
        DbgWrite("Thread was terminated with exception, restarting...", 1);
        if (!Terminated) WaitTerminated(100);
      }
    } while (!Terminated);
    // The worker's own close of the device, unless a host call still uses it (then the last
    // hold closes it; framework/hostcalls.h).
    if (HostCalls() == 0) CloseDevice();
    return result;
  } catch (const std::exception& e) {
    try {
      DbgWrite(Describe(e), 0);
    } catch (...) {
    }
  } catch (...) {
    DbgWrite("unknown exception", 0);
  }
  SetDeviceOpened(false);
  try {
    if (HostCalls() == 0) CloseDevice();
  } catch (...) {
  }
  return 1;
}

void TInstrument::Dispose() {
  // The device is closed and the worker has ended (framework/hostcalls.h): the join is at once.
  try {
    if (Thread.joinable()) Thread.join();
  } catch (...) {
  }
  Running = false;
  TDriver* d = Driver;
  delete this;
  if (d) d->Release();
}

// ---- state queue

void TInstrument::SetStateInternal(int32_t state) {
  State = state;
  StateTime = GetTickMs();
}

void TInstrument::ChangeState(int32_t state) { SetStateInternal(state); }

bool TInstrument::SetState(int32_t state) {
  std::lock_guard<std::recursive_mutex> g(StateLock);
  if (std::find(StateQueue.begin(), StateQueue.end(), state) == StateQueue.end())
    StateQueue.push_back(state);
  return true;
}

int32_t TInstrument::GetState() { return State; }

bool TInstrument::HasPendingState() {
  std::lock_guard<std::recursive_mutex> g(StateLock);
  return Applying || !StateQueue.empty();
}

void TInstrument::ProcessPendingState() {
  // The oldest request is taken off the queue and applied without the queue's lock: ChangeState
  // logs and notifies, and a host whose callback waits for its main thread, itself inside
  // drvSetState, must not find the lock held. While it runs the request still counts as pending.
  int32_t state;
  {
    std::lock_guard<std::recursive_mutex> g(StateLock);
    if (StateQueue.empty()) return;
    state = StateQueue.front();
    StateQueue.pop_front();
    Applying = true;
  }
  try {
    ChangeState(state);
  } catch (...) {
    // Not applied: the request stays first in the queue and is tried again.
    std::lock_guard<std::recursive_mutex> g(StateLock);
    Applying = false;
    if (std::find(StateQueue.begin(), StateQueue.end(), state) == StateQueue.end())
      StateQueue.push_front(state);
    throw;
  }
  std::lock_guard<std::recursive_mutex> g(StateLock);
  Applying = false;
}

std::string TInstrument::StateName(int32_t state) {
  static const char* const kNames[] = {"NORMAL", "PRERUN", "START", "POSTRUN", "COOLING"};
  if (state >= 0 && state <= 4) return kNames[state];
  return std::to_string(state);
}

bool TInstrument::Update(uint8_t mode) {
  bool inconsistent = false;
  {
    std::lock_guard<std::mutex> g(UpdateLock);
    switch (mode) {
      case 1:
        ++UpdateLocks;
        UpdateDeadline = GetTickMs() + 3000;
        break;
      case 0:
        if (UpdateLocks > 0) {
          if (--UpdateLocks == 0) UpdateDeadline = GetTickMs();
        } else {
          inconsistent = true;
        }
        break;
      case 255:
        UpdateLocks = 0;
        break;
      default:
        return false;
    }
  }
  if (inconsistent) DbgWrite("Inconsitent update locks", 1);  // outside the lock: host callback
  return true;
}

bool TInstrument::SetCluster(ICluster* cluster) {
  if (cluster) cluster->_AddRef();
  ICluster* old = Cluster;
  Cluster = cluster;
  if (old) old->_Release();
  return cluster != nullptr;
}

// ---- abstract zone operations: the driver's guards turn these into a log line and a default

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
bool TInstrument::SetSamplEx(int32_t, int32_t, int32_t) { AbstractError(); }
int32_t TInstrument::GetSample(int32_t, int32_t) { AbstractError(); }
int32_t TInstrument::GetEventParam(int32_t, int32_t) { AbstractError(); }
bool TInstrument::SetEventParam(int32_t, int32_t, int32_t) { AbstractError(); }

}  // namespace vt
