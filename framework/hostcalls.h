// Host calls on an instrument and the retirement of a closed instrument, shared by both driver
// generations.
//
// A host call holds its instrument (EnterHostCall/LeaveHostCall) while it runs. A close takes the
// instrument out of its driver's table first (no new call reaches it), then:
// - on a thread that can join the worker: waits up to 3 s for the calls of other threads, stops
//   the worker and closes the device; when a call is still running after the wait, the worker is
//   stopped, the device left open and the object retired: the call's own exit frees it.
// - on the instrument's own worker, or inside one of its callbacks on any thread: the worker is
//   only told to stop and the object is retired at once (the close answers at once). The worker
//   closes the device as it ends when no host call runs on it any more; the join and the free
//   are done by a thread that may join (see ReapRetired).
// A retired object is freed by the first ReapRetired that finds no host call on it and may join
// its worker: at the exit of its last host call, at every open and close of an instrument (these
// free only objects whose worker has already returned, so that no host thread blocks on a worker
// still inside a callback that may wait for that very thread), at the driver's close, and at the
// library's unload (these two join and wait).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

namespace vt {

class THeldObject {
 public:
  THeldObject() = default;
  virtual ~THeldObject() = default;
  THeldObject(const THeldObject&) = delete;
  THeldObject& operator=(const THeldObject&) = delete;

  void EnterHostCall();
  // The last call on a retired object frees it (through ReapRetired): nothing of it may be
  // touched after this returns.
  void LeaveHostCall();
  int32_t HostCalls() const { return static_cast<int32_t>(Calls_.load() & kCountMask); }
  // Host calls on this object running on other threads than the calling one.
  int32_t OtherHostCalls() const;
  // Waits at most ms milliseconds until no other thread runs a host call on the object; answers
  // whether none runs.
  bool WaitOtherHostCalls(uint32_t ms) const;
  // Whether the calling thread runs inside a host callback that this object made.
  bool InOwnCallback() const;
  bool Retired() const { return (Calls_.load() & kRetiredBit) != 0; }

  // Marks a host callback of an object on the calling thread for its lifetime.
  class TCallbackScope {
   public:
    explicit TCallbackScope(const THeldObject* owner);
    ~TCallbackScope();
    TCallbackScope(const TCallbackScope&) = delete;
    TCallbackScope& operator=(const TCallbackScope&) = delete;

   private:
    bool pushed_;
  };

  // Asks the worker to stop and wakes it, without waiting for it.
  virtual void RequestStop() = 0;
  // Stops (joins) the worker and leaves the device open: a host call still uses it.
  virtual void StopKeepingDevice() = 0;
  // The calling thread is the object's worker thread.
  virtual bool OnWorkerThread() const = 0;
  // The object's worker thread has returned (or never ran).
  virtual bool WorkerFinished() const = 0;
  // Joins the worker, closes the device and frees the object; never called on its worker, and
  // only once no host call runs on it.
  virtual void Dispose() = 0;

 private:
  friend void Retire(THeldObject* obj);
  static constexpr uint32_t kRetiredBit = 0x80000000u;
  static constexpr uint32_t kCountMask = 0x7FFFFFFFu;
  std::atomic<uint32_t> Calls_{0};
};

// Hands a closed object (out of every table, its worker told to stop) to the retired list and
// frees it at once when nothing holds it.
void Retire(THeldObject* obj);
// The first steps of a host's close of obj, which is out of its driver's table, in both
// generations. On its own worker or inside one of its callbacks: the worker is told to stop and
// obj is retired at once. Otherwise the host calls of other threads are waited for, at most 3 s;
// when one still runs after that, inUse is called (the driver's line), the worker stops, the
// device stays open and obj is retired (the call's exit frees it). Answers true when obj was
// retired: it is not to be touched again. False: no call holds it; the caller stops and frees it.
bool RetireIfHeld(THeldObject* obj, const std::function<void()>& inUse);
// Frees the retired objects that no host call holds. A worker that has not yet returned is joined
// only when wait is true; a worker is never joined on its own thread.
void ReapRetired(bool wait = false);
// The library is being unloaded: waits up to waitMs for the retired objects' host calls to
// return, freeing each as it can; answers whether none is left.
bool ReapAllRetired(uint32_t waitMs);

// Marks the calling thread as an instrument's worker thread (set by the worker itself).
void MarkWorkerThread();
// Whether the calling thread may block on a join: not a worker, not inside a host callback.
bool MayJoinHere();

}  // namespace vt
