// The access layer's state, procedures and wait thread.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/LVDS_un/platform.h"
#include "framework/ad2005.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::lvds {

namespace {

constexpr size_t kWaitThreadStack = 4u << 20;
constexpr int kEventWaitMs = 20000;
constexpr int kStatusWaitMs = 1000;

void EmptyCallback() {}

int32_t Bool32(bool b) { return b ? -1 : 0; }

// Where the layer's log lines go on this thread: the caller's sink, or the driver's log.
thread_local TLineSink tSink = nullptr;
thread_local void* tSinkContext = nullptr;
// Lines made while this thread holds one of the layer's locks: they wait here until the
// outermost hold has released its lock, so no lock of the layer is held across the host's log.
thread_local std::vector<std::string>* tDeferred = nullptr;
// True on the wait thread: a procedure called from inside the data callback does not wait for
// that callback to return.
thread_local bool tOnWaitThread = false;

void Emit(const std::string& msg) {
  if (tSink) {
    tSink(tSinkContext, msg);
    return;
  }
  if (TDriver* d = Driver.load()) d->Log(msg);
}

void UnitLog(const std::string& msg) {
  if (tDeferred)
    tDeferred->push_back(msg);
  else
    Emit(msg);
}

// Defers the thread's log lines while it lives; the outermost one writes them when it ends.
// Declared before the lock it covers, so the lock is released first.
class TDeferLines {
 public:
  TDeferLines() : outer_(tDeferred == nullptr) {
    if (outer_) tDeferred = &lines_;
  }
  ~TDeferLines() {
    if (!outer_) return;
    tDeferred = nullptr;
    try {
      for (const std::string& l : lines_) Emit(l);
    } catch (...) {
    }
  }
  TDeferLines(const TDeferLines&) = delete;
  TDeferLines& operator=(const TDeferLines&) = delete;

 private:
  bool outer_;
  std::vector<std::string> lines_;
};

struct TUnit {
  // Device selection, open, status and callback installation.
  std::recursive_mutex ControlLock;
  std::atomic<int32_t> ndev{-1};
  std::atomic<int32_t> f_init{0};

  // The file lock and what it guards.
  std::mutex FileLock;
  int DeviceFile = -1;
  int DumpFile = -1;
  std::string DumpName = platform::DumpFileName(-1);
  uint32_t ModeFlags = 0;
  uint32_t NPix = 0;
  int32_t NSeries = 1;
  bool DumpActive = false;
  uint32_t CmdRecord[3] = {0, 0, 0};
  std::atomic<int32_t> LastIO{0};
  platform::TFrameReader Reader;

  // Operations whose failure was logged (FailLock).
  std::mutex FailLock;
  std::set<std::string> Failing;

  // The event and the wait thread (ThreadLock).
  std::mutex ThreadLock;
  int DataEvent = -1;
  int StopFd = -1;
  pthread_t WaitThread{};
  bool ThreadStarted = false;
  std::atomic<bool> StopWait{false};

  // The data callback and whether a call of it runs (CallbackLock, not held during the call).
  std::mutex CallbackLock;
  std::condition_variable CallbackIdle;
  TDataCallback DataCallback = EmptyCallback;
  bool InCallback = false;
  bool CallbackAway = false;  // the running call need not be waited for
};

TUnit* Unit = nullptr;

// Records the outcome of an operation: answers true for a failure to be logged, the first one
// since the operation last succeeded.
bool FirstFailure(TUnit& u, const char* op, bool ok) {
  std::lock_guard<std::mutex> g(u.FailLock);
  if (ok) {
    u.Failing.erase(op);
    return false;
  }
  return u.Failing.insert(op).second;
}

// A hold of the control lock; lines made under it go out after it is released.
class TControl {
 public:
  explicit TControl(TUnit& u) : g_(u.ControlLock) {}

 private:
  TDeferLines d_;
  std::lock_guard<std::recursive_mutex> g_;
};

// A hold of the file lock. Log lines made under it go out after it is released, so no lock is
// held across the host's log callback.
class THold {
 public:
  explicit THold(TUnit& u) : u_(u), g_(u.FileLock) {}
  // Records the result of an operation: a failure is logged once until it succeeds again.
  bool Result(const char* op, bool ok, int err) {
    u_.LastIO = ok ? 0 : err;
    if (ok || (err != 0 && err != EBADF)) {
      if (FirstFailure(u_, op, ok)) UnitLog(std::string(op) + " failed: " + std::strerror(err));
    }
    return ok;
  }
  bool Write(const TWords& w) {
    int err = 0;
    const bool ok = platform::WriteRecord(u_.DeviceFile, w, err);
    return Result("Device write", ok, err);
  }
  void CloseDump() {
    platform::CloseFd(u_.DumpFile);
    u_.DumpActive = false;
  }

 private:
  TUnit& u_;
  TDeferLines d_;
  std::unique_lock<std::mutex> g_;
};

// ---- the wait thread

void* WaitBody(void* arg) {
  auto& u = *static_cast<TUnit*>(arg);
  tOnWaitThread = true;
  // Highest priority where the process may raise it; otherwise as it is.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20);
  const int event = u.DataEvent;  // replaced only while this thread is stopped
  if (event < 0) return nullptr;
  while (!u.StopWait.load()) {
    pollfd p[2] = {{u.StopFd, POLLIN, 0}, {event, POLLIN, 0}};
    const int r = poll(p, 2, kEventWaitMs);
    if (u.StopWait.load()) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;  // time-out: wait again
    if (p[1].revents & POLLNVAL) break;
    if (!(p[1].revents & POLLIN)) continue;
    platform::DrainEvent(event);
    TDataCallback call;
    {
      std::lock_guard<std::mutex> g(u.CallbackLock);
      if (u.StopWait.load()) break;
      call = u.DataCallback;
      u.InCallback = true;
    }
    try {
      call();
    } catch (...) {
      // a failing callback ends that call; the thread goes on waiting
    }
    {
      std::lock_guard<std::mutex> g(u.CallbackLock);
      u.InCallback = u.CallbackAway = false;
    }
    u.CallbackIdle.notify_all();
  }
  return nullptr;
}

// Under ThreadLock.
bool StartWaitThread(TUnit& u) {
  if (u.ThreadStarted) return true;
  if (u.DataEvent < 0 || u.StopFd < 0) return false;
  u.StopWait = false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWaitThreadStack);
  const int rc = pthread_create(&u.WaitThread, &attr, WaitBody, &u);
  pthread_attr_destroy(&attr);
  if (FirstFailure(u, "Wait thread", rc == 0))
    UnitLog(std::string("Wait thread failed: ") + std::strerror(rc));
  if (rc != 0) return false;
  u.ThreadStarted = true;
  return true;
}

// Under ThreadLock: wakes the thread and joins it.
void StopWaitThread(TUnit& u) {
  if (!u.ThreadStarted) return;
  u.StopWait = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(u.StopFd, &one, sizeof one);
  pthread_join(u.WaitThread, nullptr);
  u.ThreadStarted = false;
  uint64_t drain;
  [[maybe_unused]] ssize_t r = read(u.StopFd, &drain, sizeof drain);
  u.StopWait = false;
}

void ResetEvent(TUnit& u) {
  std::lock_guard<std::mutex> g(u.ThreadLock);
  platform::DrainEvent(u.DataEvent);
}

void SetCallback(TUnit& u, TDataCallback p) {
  std::lock_guard<std::mutex> g(u.CallbackLock);
  u.DataCallback = p ? p : EmptyCallback;
}

// Waits until no call of the data callback runs or the running one need not be waited for,
// unless it is the caller's own. Called with no lock of the layer held, so a callback may use the
// layer meanwhile.
void WaitCallbackIdle(TUnit& u) {
  if (tOnWaitThread) return;
  std::unique_lock<std::mutex> g(u.CallbackLock);
  u.CallbackIdle.wait(g, [&] { return !u.InCallback || u.CallbackAway; });
}

}  // namespace

// ---- procedures

TLineSinkRef SwapLineSink(TLineSinkRef s) {
  const TLineSinkRef before{tSink, tSinkContext};
  tSink = s.sink;
  tSinkContext = s.context;
  return before;
}

bool LVDS_TestDev(uint16_t n) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  u.f_init = 0;
  THold h(u);
  platform::CloseFd(u.DeviceFile);
  const std::string name = platform::DeviceFileName(n);
  const platform::TOpened o = platform::OpenDeviceFile(name);
  if (o.fd < 0) {
    if (FirstFailure(u, "Device open", false))
      UnitLog(o.err == 0 ? name + " refused: not a character device"
                         : std::string("Device open failed: ") + std::strerror(o.err));
    u.LastIO = o.err != 0 ? o.err : ENODEV;
    return false;
  }
  h.Result("Device open", true, 0);
  u.DeviceFile = o.fd;
  u.Reader.Reset();
  return true;
}

bool OpenEvent(uint16_t n) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  UnitLog(Format("OpenEvent devnumbr=%d", {static_cast<int>(n)}));
  const std::string name = platform::EventName(n);
  int handle;
  {
    TDeferLines d;
    std::lock_guard<std::mutex> g(u.ThreadLock);
    const bool running = u.ThreadStarted;
    StopWaitThread(u);
    platform::CloseFd(u.DataEvent);
    const platform::TOpened o = platform::OpenEventFifo(name);
    u.DataEvent = o.fd;
    if (FirstFailure(u, "Event open", o.fd >= 0))
      UnitLog(o.err == 0 ? name + " refused: not a FIFO"
                         : std::string("Event open failed: ") + std::strerror(o.err));
    if (running) StartWaitThread(u);
    handle = u.DataEvent;
  }
  UnitLog(Format("OpenEvent Handle=%p",
                 {reinterpret_cast<const void*>(static_cast<intptr_t>(handle))}));
  return handle != -1;
}

bool setDevNumber(uint16_t n) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  TControl c(u);
  {
    THold h(u);
    h.CloseDump();
  }
  UnitLog(Format("Start setDevNumber=%d", {static_cast<int>(n)}));
  bool result;
  if (LVDS_TestDev(n)) {
    UnitLog("LVDS_TEstDev OK");
    u.ndev = n;
    u.f_init = Bool32(OpenEvent(n));
    result = true;
  } else {
    UnitLog("LVDS_TestDev Failed");
    u.f_init = 0;
    result = false;
    const int32_t prev = u.ndev.load();
    if (prev >= 0 && LVDS_TestDev(static_cast<uint16_t>(prev)))
      u.f_init = Bool32(OpenEvent(static_cast<uint16_t>(prev)));
  }
  UnitLog(Format("f_init=%d", {u.f_init.load()}));
  THold h(u);
  u.DumpName = platform::DumpFileName(u.ndev.load());
  return result;
}

bool lvds_status(TLvdsStatus& S) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  TControl c(u);
  if (u.ndev.load() == -1 && !setDevNumber(0)) u.f_init = 0;
  if (!u.f_init.load()) return false;
  uint8_t b[StatusBytes];
  THold h(u);
  int err = 0;
  const size_t got = platform::ReadExact(u.DeviceFile, b, sizeof b, kStatusWaitMs, err);
  h.Result("Status read", err == 0, err);
  if (err != 0 || got != sizeof b) return false;
  S = DecodeStatus(b);
  return true;
}

bool lvds_open(uint32_t& N) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  TControl c(u);
  const std::string line = "lvds_open called 1 f_init=%d ndev=%d";
  UnitLog(Format(line, {u.f_init.load(), u.ndev.load()}));
  if (u.ndev.load() == -1 && !setDevNumber(0)) u.f_init = 0;
  UnitLog(Format(line, {u.f_init.load(), u.ndev.load()}));
  if (N > MaxPixels) N = MaxPixels;
  THold h(u);
  u.NPix = N;
  u.Reader.Reset();
  h.Write(OpenRecord(N));
  return u.f_init.load() != 0;
}

bool lvds_is_open() { return Unit && Unit->f_init.load() != 0; }

void lvds_close() {
  if (!Unit) return;
  {
    TControl c(*Unit);
    if (Unit->f_init.load()) LVDS_Stop();
    SetCallback(*Unit, nullptr);
  }
  WaitCallbackIdle(*Unit);
}

bool lvds_install_callback(TDataCallback P) {
  if (!Unit) return false;
  TUnit& u = *Unit;
  TControl c(u);
  if (u.f_init.load()) {
    LVDS_Stop();
    u.f_init = Bool32(u.LastIO.load() == 0);
  }
  ResetEvent(u);
  SetCallback(u, P);
  TDeferLines d;
  std::lock_guard<std::mutex> g(u.ThreadLock);
  return StartWaitThread(u);
}

void lvds_remove_callback() {
  if (!Unit) return;
  {
    TControl c(*Unit);
    LVDS_Stop();
    ResetEvent(*Unit);
    SetCallback(*Unit, nullptr);
  }
  WaitCallbackIdle(*Unit);
}

void lvds_callback_away(bool away) {
  if (!Unit || !tOnWaitThread) return;
  {
    std::lock_guard<std::mutex> g(Unit->CallbackLock);
    Unit->CallbackAway = away;
  }
  Unit->CallbackIdle.notify_all();
}

void lvds_set(int32_t Ext, int32_t Mode) {
  if (!Unit) return;
  THold h(*Unit);
  Unit->ModeFlags = ModeFlagsOf(Ext, Mode);
  if (!(Mode & 1)) Unit->DumpActive = false;
  h.Write(ModeRecord(Unit->ModeFlags));
}

bool lvds_series(int32_t& N, int32_t Nsp, int32_t It) {
  if (!Unit) return false;
  THold h(*Unit);
  const std::vector<TWords> r = SeriesRecords(Unit->ModeFlags, N, Nsp, It);
  h.Write(r[0]);
  h.Write(r[1]);
  Unit->NSeries = N;
  for (size_t i = 2; i < r.size(); ++i) h.Write(r[i]);
  SleepMs(1);
  return false;
}

uint32_t lvds_read(uint32_t n, uint32_t* Buf) {
  if (!Unit || n == 0 || !Buf) return 0;
  TUnit& u = *Unit;
  THold h(u);
  if (u.DeviceFile < 0) return 0;
  int err = 0;
  const size_t frameBytes = (static_cast<size_t>(u.NPix) + 1) * 4;
  const size_t bytes = u.Reader.Read(u.DeviceFile, reinterpret_cast<uint8_t*>(Buf),
                                     static_cast<size_t>(n) * 4, frameBytes, err);
  h.Result("Device read", err == 0, err);
  const uint32_t got = static_cast<uint32_t>(bytes / 4);
  if (u.DumpActive && got > 0) {
    int werr = 0;
    const bool ok = platform::AppendBytes(u.DumpFile, Buf, bytes, werr);
    if (!h.Result("Dump write", ok, werr)) u.DumpActive = false;
  }
  return got;
}

void lvds_Go() {
  if (!Unit) return;
  TUnit& u = *Unit;
  THold h(u);
  h.Write(GoRecord());
  if (u.ModeFlags & ModeDump) {
    platform::CloseFd(u.DumpFile);
    const platform::TOpened o = platform::CreateDumpFile(u.DumpName);
    u.LastIO = o.err;
    if (FirstFailure(u, "Dump create", o.fd >= 0))
      UnitLog(o.err == 0 ? u.DumpName + " refused: not a regular file"
                         : std::string("Dump create failed: ") + std::strerror(o.err));
    u.DumpFile = o.fd;
    u.DumpActive = o.fd >= 0;
    for (const TWords& w : DumpPulseRecords(u.ModeFlags)) h.Write(w);
  }
}

void LVDS_Stop() {
  if (!Unit) return;
  THold h(*Unit);
  h.Write(StopRecord());
  h.CloseDump();
}

void lvds_read_reg(int32_t r) {
  if (!Unit || !Unit->f_init.load()) return;
  TUnit& u = *Unit;
  THold h(u);
  u.CmdRecord[0] = static_cast<uint32_t>(r);
  int err = 0;
  platform::ReadExact(u.DeviceFile, u.CmdRecord, RegisterBytes, kStatusWaitMs, err);
  h.Result("Register read", err == 0, err);
}

// ---- unit

void InitUnit() {
  if (Unit) return;
  Unit = new TUnit;
  Unit->StopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void FinalizeUnit() {
  if (!Unit) return;
  TUnit& u = *Unit;
  SetCallback(u, nullptr);
  {
    std::lock_guard<std::mutex> g(u.ThreadLock);
    StopWaitThread(u);
    platform::CloseFd(u.DataEvent);
  }
  if (u.f_init.load()) LVDS_Stop();
  {
    THold h(u);
    h.CloseDump();
    platform::CloseFd(u.DeviceFile);
  }
  platform::CloseFd(u.StopFd);
  delete Unit;
  Unit = nullptr;
}

int32_t SelectedDevice() { return Unit ? Unit->ndev.load() : -1; }
int32_t LastIOResult() { return Unit ? Unit->LastIO.load() : 0; }
bool WaitThreadRunning() {
  if (!Unit) return false;
  std::lock_guard<std::mutex> g(Unit->ThreadLock);
  return Unit->ThreadStarted;
}
int EventHandle() {
  if (!Unit) return -1;
  std::lock_guard<std::mutex> g(Unit->ThreadLock);
  return Unit->DataEvent;
}

}  // namespace vt::lvds
