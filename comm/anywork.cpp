#include "comm/anywork.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <string>

#include "framework/strutils.h"

namespace vt {
namespace {

// The nice value standing for a priority class (the scheduling class stays the normal one, so a
// thread can never lock a processor).
int NiceOf(TThreadPriority p) {
  switch (p) {
    case TThreadPriority::Idle: return 19;
    case TThreadPriority::Lowest: return 10;
    case TThreadPriority::Lower: return 5;
    case TThreadPriority::Normal: return 0;
    case TThreadPriority::Higher: return -5;
    case TThreadPriority::Highest: return -10;
    case TThreadPriority::TimeCritical: return -20;
  }
  return 0;
}

}  // namespace

TThread::TThread(size_t stackSize) : stackSize_(stackSize) {}

TThread::~TThread() { TerminateAndWait(); }

void* TThread::Entry(void* arg) {
  auto* self = static_cast<TThread*>(arg);
  self->running_.store(pthread_self());
  int nice = NiceOf(self->priority_.load());
  if (nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
  // Nothing of the object is touched once Execute returns: a thread detached by its own
  // destruction may outlive it.
  try {
    self->Execute();
  } catch (...) {
    // Execute reports its own exceptions; whatever its report raised ends here.
  }
  return nullptr;
}

bool TThread::Start() {
  if (started_.load()) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize_);
  started_.store(true);
  int err = pthread_create(&thread_, &attr, &TThread::Entry, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    started_.store(false);
    WriteMsgFmt("%s.Start: no thread (%s)", {ClassName(), std::strerror(err)}, -1,
                MsgKindError);
    return false;
  }
  return true;
}

bool TThread::IsCurrent() const {
  return started_.load() && pthread_equal(running_.load(), pthread_self());
}

void TThread::WaitFor() {
  if (!started_.load() || joined_) return;
  if (IsCurrent()) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

void TThread::TerminateAndWait() {
  Terminate();
  if (!started_.load() || joined_) return;
  if (IsCurrent()) {
    WriteMsgFmt("%s.Destroy: called on its own thread; the thread is detached", {ClassName()},
                -1, MsgKindError);
    pthread_detach(thread_);
    joined_ = true;
    return;
  }
  WaitFor();
}

void TAutoEvent::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_one();
}

bool TAutoEvent::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> l(m_);
  bool got = cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return set_; });
  set_ = false;
  return got;
}

TWorker::TWorker(TMethod method, bool createSuspended)
    : TExtThread(StackSize), Method(std::move(method)) {
  if (!createSuspended) Start();
}

TWorker::~TWorker() {
  Event.Set();
  TerminateAndWait();
}

void TWorker::Execute() {
  if (Terminated() || !Method) return;
  // Local copies: a worker destroyed from inside its own method is detached, and nothing of the
  // object may be touched after the method returns.
  TMethod method = Method;
  const char* name = ClassName();
  try {
    method();
  } catch (const std::exception& e) {
    WriteMsgFmt("%s.Execute: %s", {name, e.what()}, -1, MsgKindError);
  } catch (...) {
    WriteMsgFmt("%s.Execute: %s", {name, "unknown exception"}, -1, MsgKindError);
  }
}

}  // namespace vt
