// The life of an instrument, shared by both driver generations: who holds it, who closes its
// device, who frees it and on which thread.
//
// Holds. Every thread that calls the host with an instrument holds it for that call:
// - a host call (EnterHostCall/LeaveHostCall): taken through the driver's table, so none starts
//   once the instrument is out of it;
// - a callback (TCallbackScope) made by any thread of the plug-in: the worker, a board's wait
//   thread, a host thread inside a host call;
// - the worker thread itself, from its start (WorkerStarting) to its last step (WorkerEnding).
// A close (CloseHeldObject, once the driver has taken the instrument out of its table) marks it
// closed and tells the worker to stop. Then:
// - on a thread that may wait (not a worker, not inside a callback, holding nothing of it): it
//   waits for the other holds: host calls up to 3 s, a callback in flight up to 1 s (it may wait
//   for this very thread), a worker busy with its step until it ends. When all are gone, this
//   thread closes the device and frees the object before the close answers.
// - otherwise (or when the wait ran out) the close answers and the object is retired: the last
//   of its holds to end (a host call's exit, a callback's end, the worker's exit) closes the
//   device, and a thread that may join frees it (ReapRetired: the exit of the last host call,
//   any open or close, drvClose, the unload). No close ever joins a worker that still runs.
// The device's last close (ReleaseDevice) runs once, after every hold has ended (the worker may
// close the device at its own end before, when no host call uses it); the object is freed only
// after that, when nothing holds it. Once a close has answered (a close that may not wait and
// finds the object held: from its start), no callback carries the instrument's context:
// notifications and data are dropped and its log lines go to standard output.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vt {

class THeldObject {
 public:
  THeldObject() = default;
  virtual ~THeldObject() = default;
  THeldObject(const THeldObject&) = delete;
  THeldObject& operator=(const THeldObject&) = delete;

  // A host call's hold. The exit of the last hold of a closed object may close its device and
  // free it: nothing of it may be touched after LeaveHostCall returns.
  void EnterHostCall();
  void LeaveHostCall();
  int32_t HostCalls() const { return static_cast<int32_t>(State_.load() & kHostCallMask); }
  // Waits at most ms milliseconds until no other thread runs a host call on the object; answers
  // whether none runs.
  bool WaitOtherHostCalls(uint32_t ms) const;
  // The close has begun: the object is out of its driver's table.
  bool Closed() const { return (State_.load() & kClosed) != 0; }
  // The close has answered: no callback may carry the object's context any more.
  bool Silenced() const { return (State_.load() & kAnswered) != 0; }

  // A callback to the host made with this object, held for its lifetime. Silenced(): the close
  // has answered and the callback must not be made (log lines go to standard output instead).
  class TCallbackScope {
   public:
    explicit TCallbackScope(THeldObject* owner);
    ~TCallbackScope();
    TCallbackScope(const TCallbackScope&) = delete;
    TCallbackScope& operator=(const TCallbackScope&) = delete;
    // Read afresh: checked right before the host is called, so that the window between the check
    // and the call is as short as it can be.
    bool Silenced() const { return owner_->Silenced(); }

   private:
    THeldObject* owner_;
  };

 protected:
  // The worker's hold: WorkerStarting before the thread is started (WorkerNotStarted when it
  // could not be), WorkerEnding as the worker's last step, on the worker. The worker's end closes
  // the device when it is the last hold of a closed object.
  void WorkerStarting();
  void WorkerNotStarted();
  void WorkerEnding();

  // Asks the worker to stop and wakes it, without waiting for it.
  virtual void RequestStop() = 0;
  // The calling thread is the object's worker thread.
  virtual bool OnWorkerThread() const = 0;
  // Closes the device; runs once per close, on the thread whose hold ended last.
  virtual void ReleaseDevice() = 0;

 public:
  // The library's unload with the driver still open: stops and joins the worker and closes the
  // device. Never part of a close.
  virtual void StopThread() = 0;
  // Joins the ended worker and frees the object; runs once its device is closed and nothing holds
  // it (Freeable), on a thread that may join.
  virtual void Dispose() = 0;
  // Closed, device closed, nothing holds it: it may be freed.
  bool Freeable() const;

 private:
  friend void CloseHeldObject(THeldObject* obj, const std::function<void()>& stillInUse);
  friend void ReapRetired(uint32_t waitMs);
  friend bool ReapAllRetired(uint32_t waitMs);

  // One word, so that "the last hold of a closed object" is decided by one atomic step.
  static constexpr uint64_t kHostCallOne = 1;
  static constexpr uint64_t kHostCallMask = 0xFFFFF;
  static constexpr uint64_t kCallbackOne = uint64_t{1} << 20;
  static constexpr uint64_t kCallbackMask = uint64_t{0xFFFFF} << 20;
  static constexpr uint64_t kWorker = uint64_t{1} << 40;
  static constexpr uint64_t kClosed = uint64_t{1} << 41;
  static constexpr uint64_t kReleasing = uint64_t{1} << 42;  // the device close is claimed
  static constexpr uint64_t kReleased = uint64_t{1} << 43;   // the device is closed
  static constexpr uint64_t kAnswered = uint64_t{1} << 44;
  static constexpr uint64_t kCloser = uint64_t{1} << 45;  // the close is still deciding
  static constexpr uint64_t kHolds = kHostCallMask | kCallbackMask | kWorker | kCloser;

  // Takes a hold off; the one that leaves a closed object without holds closes its device.
  void Drop(uint64_t hold);
  // Takes a hold off; answers whether the caller has to close the device.
  bool DropClaims(uint64_t hold);
  void CloseDeviceNow();

  std::atomic<uint64_t> State_{0};
};

// Closes obj, which its driver has taken out of its table (see above); stillInUse is called when a
// host call of another thread outlasts the wait (the driver's line). Nothing of obj may be touched
// after it returns. Raises what a closing step raised when the close was finished here (the
// object is freed all the same).
void CloseHeldObject(THeldObject* obj, const std::function<void()>& stillInUse);
// Frees the closed objects whose device is closed and that nothing holds (only on a thread that may
// join). With waitMs, first waits that long at most for closed objects whose worker still runs and
// still has the device: an open then finds the device free.
void ReapRetired(uint32_t waitMs = 0);
// The library is being unloaded: waits up to waitMs for every retired object to be freed, freeing
// each as it can, and longer for a worker that is only finishing its step; answers whether none is
// left.
bool ReapAllRetired(uint32_t waitMs);

// Marks the calling thread as an instrument's worker thread (set by the worker itself).
void MarkWorkerThread();
// Whether the calling thread may wait for and join other threads: not a worker, not inside a
// callback.
bool MayJoinHere();

// The plug-in's one driver object, held by every export call for the whole call: drvClose on
// another thread (or inside the call's own callbacks) only gives up the host's hold, and the
// object lives until the last call on it has returned. D has AddRef and Release.
std::mutex& DriverSlotLock();
template <class D>
class TDriverRef {
 public:
  explicit TDriverRef(D* d = nullptr) : d_(d) {}
  TDriverRef(TDriverRef&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  TDriverRef(const TDriverRef&) = delete;
  TDriverRef& operator=(const TDriverRef&) = delete;
  ~TDriverRef() {
    if (d_) d_->Release();
  }
  D* operator->() const { return d_; }
  D* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  D* d_;
};
template <class D>
TDriverRef<D> HoldDriver(std::atomic<D*>& slot) {
  std::lock_guard<std::mutex> g(DriverSlotLock());
  D* d = slot.load();
  if (d) d->AddRef();
  return TDriverRef<D>(d);
}
// drvClose: takes the driver out of the slot; the caller gives up the host's hold.
template <class D>
D* TakeDriver(std::atomic<D*>& slot) {
  std::lock_guard<std::mutex> g(DriverSlotLock());
  return slot.exchange(nullptr);
}
// drvOpenEx: creates the driver unless one is open; answers whether one is.
template <class D, class Create>
bool InstallDriver(std::atomic<D*>& slot, Create create) {
  std::lock_guard<std::mutex> g(DriverSlotLock());
  if (!slot.load()) {
    try {
      slot.store(create());
    } catch (...) {
      slot.store(nullptr);
    }
  }
  return slot.load() != nullptr;
}

}  // namespace vt
