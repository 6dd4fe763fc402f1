#include "framework/hostcalls.h"

#include <mutex>

#include "framework/ticks.h"

namespace vt {

namespace {

// Per-thread records: plain arrays (no destructor runs at thread exit, so the library can be
// unloaded while host threads live on). A thread deeper than the capacity is not recorded: a
// close on it then waits for itself as for another thread, up to the close's bound.
constexpr int kDepth = 32;
thread_local const THeldObject* tlHeld[kDepth];
thread_local int tlHeldCount;
thread_local const THeldObject* tlCallbacks[kDepth];
thread_local int tlCallbackCount;
thread_local bool tlWorker;

int OwnHolds(const THeldObject* obj) {
  int n = 0;
  for (int i = 0; i < tlHeldCount && i < kDepth; ++i) n += tlHeld[i] == obj;
  return n;
}

// The retired objects, an intrusive list that needs no destructor at unload.
struct TRetiredNode {
  THeldObject* obj;
  TRetiredNode* next;
};
std::mutex g_retiredLock;
TRetiredNode* g_retired = nullptr;  // guarded by g_retiredLock
int g_disposing = 0;                // objects being freed right now; guarded by g_retiredLock

}  // namespace

void THeldObject::EnterHostCall() {
  Calls_.fetch_add(1);
  if (tlHeldCount < kDepth) tlHeld[tlHeldCount] = this;
  ++tlHeldCount;
}

void THeldObject::LeaveHostCall() {
  if (tlHeldCount > 0) {
    --tlHeldCount;
    if (tlHeldCount < kDepth && tlHeld[tlHeldCount] != this) {
      // Calls leave in reverse order of entry; keep the record of an outer call of this object.
      for (int i = tlHeldCount - 1; i >= 0; --i)
        if (i < kDepth && tlHeld[i] == this) {
          tlHeld[i] = tlHeld[tlHeldCount];
          break;
        }
    }
  }
  // Nothing of the object is touched after the decrement: a close may free it at once.
  if (Calls_.fetch_sub(1) - 1 == kRetiredBit) ReapRetired();
}

int32_t THeldObject::OtherHostCalls() const {
  int32_t n = HostCalls() - OwnHolds(this);
  return n < 0 ? 0 : n;
}

bool THeldObject::WaitOtherHostCalls(uint32_t ms) const {
  const uint64_t start = GetTickMs();
  while (OtherHostCalls() > 0) {
    if (ElapsedMs(start) >= ms) return false;
    SleepMs(1);
  }
  return true;
}

bool THeldObject::InOwnCallback() const {
  for (int i = 0; i < tlCallbackCount && i < kDepth; ++i)
    if (tlCallbacks[i] == this) return true;
  return false;
}

THeldObject::TCallbackScope::TCallbackScope(const THeldObject* owner) : pushed_(true) {
  if (tlCallbackCount < kDepth) tlCallbacks[tlCallbackCount] = owner;
  ++tlCallbackCount;
}

THeldObject::TCallbackScope::~TCallbackScope() {
  if (pushed_ && tlCallbackCount > 0) --tlCallbackCount;
}

void MarkWorkerThread() { tlWorker = true; }

bool MayJoinHere() { return !tlWorker && tlCallbackCount == 0; }

void Retire(THeldObject* obj) {
  obj->Calls_.fetch_or(THeldObject::kRetiredBit);
  {
    std::lock_guard<std::mutex> g(g_retiredLock);
    g_retired = new TRetiredNode{obj, g_retired};
  }
  ReapRetired();  // its calls may have returned in the meantime
}

bool RetireIfHeld(THeldObject* obj, const std::function<void()>& inUse) {
  if (obj->OnWorkerThread() || obj->InOwnCallback()) {
    obj->RequestStop();
    Retire(obj);
    return true;
  }
  obj->WaitOtherHostCalls(3000);
  if (obj->HostCalls() == 0) return false;
  inUse();
  try {
    obj->StopKeepingDevice();
  } catch (...) {
  }
  Retire(obj);
  return true;
}

void ReapRetired(bool wait) {
  const bool mayJoin = wait;
  for (;;) {
    THeldObject* pick = nullptr;
    {
      std::lock_guard<std::mutex> g(g_retiredLock);
      for (TRetiredNode** p = &g_retired; *p; p = &(*p)->next) {
        THeldObject* o = (*p)->obj;
        if (o->HostCalls() > 0 || o->OnWorkerThread() || o->InOwnCallback()) continue;
        if (!mayJoin && !o->WorkerFinished()) continue;
        TRetiredNode* node = *p;
        *p = node->next;
        delete node;
        pick = o;
        ++g_disposing;
        break;
      }
    }
    if (!pick) return;
    try {
      pick->Dispose();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(g_retiredLock);
    --g_disposing;
  }
}

bool ReapAllRetired(uint32_t waitMs) {
  const uint64_t start = GetTickMs();
  for (;;) {
    ReapRetired(true);
    {
      std::lock_guard<std::mutex> g(g_retiredLock);
      if (!g_retired && g_disposing == 0) return true;
    }
    if (ElapsedMs(start) >= waitMs) return false;
    SleepMs(1);
  }
}

}  // namespace vt
