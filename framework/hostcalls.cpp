#include "framework/hostcalls.h"

#include <chrono>
#include <exception>
#include <thread>

namespace vt {

namespace {

// The close's bounds are about threads, not devices: real time, whatever clock a test sets.
uint64_t GetTickMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
uint64_t ElapsedMs(uint64_t start) { return GetTickMs() - start; }
void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Per-thread records: plain arrays (no destructor runs at thread exit, so the library can be
// unloaded while host threads live on). A thread deeper than the capacity is not recorded: a
// close on it then waits for itself as for another thread, up to the close's bound.
constexpr int kDepth = 32;
thread_local const THeldObject* tlHeld[kDepth];
thread_local int tlHeldCount;
thread_local const THeldObject* tlCallbacks[kDepth];
thread_local int tlCallbackCount;
thread_local bool tlWorker;

bool HeldHere(const THeldObject* obj) {
  for (int i = 0; i < tlHeldCount && i < kDepth; ++i)
    if (tlHeld[i] == obj) return true;
  return false;
}
int OwnHolds(const THeldObject* obj) {
  int n = 0;
  for (int i = 0; i < tlHeldCount && i < kDepth; ++i) n += tlHeld[i] == obj;
  return n;
}

void Push(const THeldObject** stack, int& count, const THeldObject* obj) {
  if (count < kDepth) stack[count] = obj;
  ++count;
}
// Entries leave in reverse order of entry; an inner one of another object may still be recorded
// above an outer one of this object, so the matching entry is the one removed.
void Pop(const THeldObject** stack, int& count, const THeldObject* obj) {
  if (count <= 0) return;
  --count;
  if (count < kDepth && stack[count] != obj) {
    for (int i = count - 1; i >= 0; --i)
      if (i < kDepth && stack[i] == obj) {
        stack[i] = stack[count];
        break;
      }
  }
}

// Close bounds: host calls of other threads are waited for up to 3 s (a call writing to the device
// must not meet a freed transport); a callback in flight up to 1 s (a worker inside a callback
// that waits for the closing thread never ends before the close answers); a worker that is only
// busy with its step until it ends.
constexpr uint32_t kHostCallWaitMs = 3000;
constexpr uint32_t kWorkerWaitMs = 1000;
// A worker told to stop ends within its current step, which a device's time-out bounds; past this
// the close answers anyway.
constexpr uint32_t kWorkerStepWaitMs = 30000;

// The retired objects, an intrusive list that needs no destructor at unload.
struct TRetiredNode {
  THeldObject* obj;
  TRetiredNode* next;
};
std::mutex g_retiredLock;
TRetiredNode* g_retired = nullptr;  // guarded by g_retiredLock
int g_disposing = 0;                // objects being freed right now; guarded by g_retiredLock

void AddRetired(THeldObject* obj) {
  std::lock_guard<std::mutex> g(g_retiredLock);
  g_retired = new TRetiredNode{obj, g_retired};
}

}  // namespace

// ---- holds

void THeldObject::EnterHostCall() {
  State_.fetch_add(kHostCallOne);
  Push(tlHeld, tlHeldCount, this);
}

void THeldObject::LeaveHostCall() {
  Pop(tlHeld, tlHeldCount, this);
  Drop(kHostCallOne);
  if (MayJoinHere()) ReapRetired();  // the last call on a closed object frees it
}

THeldObject::TCallbackScope::TCallbackScope(THeldObject* owner) : owner_(owner) {
  owner_->State_.fetch_add(kCallbackOne);
  Push(tlCallbacks, tlCallbackCount, owner_);
}

THeldObject::TCallbackScope::~TCallbackScope() {
  Pop(tlCallbacks, tlCallbackCount, owner_);
  owner_->Drop(kCallbackOne);
}

void THeldObject::WorkerStarting() { State_.fetch_or(kWorker); }
void THeldObject::WorkerNotStarted() { Drop(kWorker); }
void THeldObject::WorkerEnding() { Drop(kWorker); }

void THeldObject::Drop(uint64_t hold) {
  if (DropClaims(hold)) CloseDeviceNow();
}

bool THeldObject::DropClaims(uint64_t hold) {
  uint64_t v = State_.load();
  bool last;
  for (;;) {
    const uint64_t n0 = (hold == kWorker || hold == kCloser) ? v & ~hold : v - hold;
    uint64_t n = n0;
    last = (n & kClosed) && !(n & kHolds) && !(n & kReleasing);
    if (last) n |= kReleasing;
    if (State_.compare_exchange_weak(v, n)) break;
  }
  return last;
}

void THeldObject::CloseDeviceNow() {
  try {
    ReleaseDevice();
  } catch (...) {
  }
  // From here a reaper may free the object at any moment.
  State_.fetch_or(kReleased);
}

bool THeldObject::Freeable() const {
  const uint64_t v = State_.load();
  return (v & kReleased) && !(v & kHolds);
}

bool THeldObject::WaitOtherHostCalls(uint32_t ms) const {
  const uint64_t start = GetTickMs();
  while (HostCalls() - OwnHolds(this) > 0) {
    if (ElapsedMs(start) >= ms) return false;
    SleepMs(1);
  }
  return true;
}

void MarkWorkerThread() { tlWorker = true; }

bool MayJoinHere() { return !tlWorker && tlCallbackCount == 0; }

// ---- closing

void CloseHeldObject(THeldObject* obj, const std::function<void()>& stillInUse) {
  using O = THeldObject;
  const bool mayWait = MayJoinHere() && !HeldHere(obj) && !obj->OnWorkerThread();
  // The close holds the object until it has decided who finishes it.
  const uint64_t before = obj->State_.fetch_or(O::kCloser | O::kClosed);
  // A close that may not wait, finding the object held (its worker running, say), answers without
  // waiting for it, so it is silent from its start: whichever thread then closes the device, even
  // this one when the worker ends at once, the device's lines no longer reach the host.
  if (!mayWait && (before & (O::kHostCallMask | O::kCallbackMask | O::kWorker)))
    obj->State_.fetch_or(O::kAnswered);
  bool alone = false;
  if (mayWait) {
    // Host calls of other threads first, before the worker is told to stop: none of them (an
    // action writing STOP, say) meets a device that the worker's end closed.
    uint64_t start = GetTickMs();
    while ((obj->State_.load() & O::kHostCallMask) != 0 && ElapsedMs(start) < kHostCallWaitMs)
      SleepMs(1);
    if ((obj->State_.load() & O::kHostCallMask) != 0) {
      try {
        stillInUse();
      } catch (...) {
      }
    }
    obj->RequestStop();
    start = GetTickMs();
    uint64_t inCallbackSince = 0;  // a callback of the object has been in flight since then
    for (;;) {
      const uint64_t v = obj->State_.load();
      alone = !(v & (O::kHostCallMask | O::kCallbackMask | O::kWorker));
      if (alone || (v & O::kHostCallMask)) break;  // a call outlasted its wait: it finishes
      const uint64_t now = GetTickMs();
      if (!(v & O::kCallbackMask))
        inCallbackSince = 0;
      else if (inCallbackSince == 0)
        inCallbackSince = now;
      if (inCallbackSince != 0) {
        // The worker (or another thread of the plug-in) is inside a callback that may wait for
        // this very thread: leave the rest to it.
        if (now - inCallbackSince >= kWorkerWaitMs) break;
      } else if (now - start >= kWorkerStepWaitMs) {
        break;  // a worker that does not end at all: never wait for ever
      }
      SleepMs(1);
    }
  } else {
    obj->RequestStop();
    // When nothing holds it any more and no worker runs (an open that failed inside a callback,
    // or a worker that ended at once), it is finished here as well.
    alone = !(obj->State_.load() & (O::kHostCallMask | O::kCallbackMask | O::kWorker));
  }
  if (alone) {
    // Nothing else holds it and the worker has ended: the device is closed and the object freed
    // here, before the close answers. A closing step that raises is passed on to the driver's
    // line, once the object is gone.
    std::exception_ptr failure;
    if (obj->DropClaims(O::kCloser)) {
      try {
        obj->ReleaseDevice();
      } catch (...) {
        failure = std::current_exception();
      }
      obj->State_.fetch_or(O::kReleased);
    }
    if (obj->Freeable()) {
      try {
        obj->Dispose();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    } else {
      // A callback of a thread the device did not stop began meanwhile: it is freed later.
      obj->State_.fetch_or(O::kAnswered);
      AddRetired(obj);
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
  // Handed over: the last hold to end closes the device, a thread that may join frees it.
  obj->State_.fetch_or(O::kAnswered);
  AddRetired(obj);
  obj->Drop(O::kCloser);
  if (MayJoinHere()) ReapRetired();
}

namespace {

// Takes one freeable object off the list, or null.
THeldObject* TakeFreeable(bool& pending) {
  std::lock_guard<std::mutex> g(g_retiredLock);
  pending = false;
  for (TRetiredNode** p = &g_retired; *p; p = &(*p)->next) {
    THeldObject* o = (*p)->obj;
    if (!o->Freeable()) {
      pending = true;
      continue;
    }
    TRetiredNode* node = *p;
    *p = node->next;
    delete node;
    ++g_disposing;
    return o;
  }
  return nullptr;
}

void DisposeTaken(THeldObject* o) {
  try {
    o->Dispose();
  } catch (...) {
  }
  std::lock_guard<std::mutex> g(g_retiredLock);
  --g_disposing;
}

}  // namespace

void ReapRetired(uint32_t waitMs) {
  if (!MayJoinHere()) return;
  const uint64_t start = GetTickMs();
  for (;;) {
    bool pending = false;
    while (THeldObject* o = TakeFreeable(pending)) DisposeTaken(o);
    if (!pending || waitMs == 0) return;
    // Wait only for closed objects whose worker still runs and still has the device.
    bool workerLeft = false;
    {
      std::lock_guard<std::mutex> g(g_retiredLock);
      for (TRetiredNode* n = g_retired; n; n = n->next) {
        const uint64_t v = n->obj->State_.load();
        // A worker still running, or a device close under way (the worker's end claimed it).
        if ((v & (THeldObject::kWorker | THeldObject::kReleasing)) &&
            !(v & THeldObject::kReleased))
          workerLeft = true;
      }
    }
    if (!workerLeft || ElapsedMs(start) >= waitMs) return;
    SleepMs(1);
  }
}

bool ReapAllRetired(uint32_t waitMs) {
  const uint64_t start = GetTickMs();
  for (;;) {
    bool pending = false;
    while (THeldObject* o = TakeFreeable(pending)) DisposeTaken(o);
    bool busyWorker = false;  // a worker still finishing its step, outside any callback
    {
      std::lock_guard<std::mutex> g(g_retiredLock);
      if (!g_retired && g_disposing == 0) return true;
      for (TRetiredNode* n = g_retired; n; n = n->next) {
        const uint64_t v = n->obj->State_.load();
        if ((v & THeldObject::kWorker) &&
            !(v & (THeldObject::kCallbackMask | THeldObject::kHostCallMask)))
          busyWorker = true;
      }
    }
    // Past the wait, only a worker that is merely finishing its step is waited for (no thread
    // of the library may outlive it), as long as a close would wait for it.
    const uint64_t spent = ElapsedMs(start);
    if (spent >= waitMs && (!busyWorker || spent >= kWorkerStepWaitMs)) return false;
    SleepMs(1);
  }
}

std::mutex& DriverSlotLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: exports may run during the unload
  return *m;
}

}  // namespace vt
