// Threads of the transports: a small thread class of our own (TThread: a POSIX thread with a set
// stack size, created suspended or running, Terminate and a Terminated flag, WaitFor, a best-effort
// priority), its extension TExtThread, and TWorker, which runs one procedure of its owner once on a
// 4 MiB stack and reports an exception escaping it on the console instead of ending the process.
//
// Threads: Create, Start, SetPriority and destruction run on the owner's thread; Execute runs on
// the new thread. The owner sets its own stop flag before it destroys a worker whose procedure
// loops, and starts a worker only once the fields that the procedure uses are set.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vt {

enum class TThreadPriority { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

class TThread {
 public:
  // The thread is made by Start (createSuspended) or by the most derived constructor calling
  // Start at its end: a thread never runs Execute of a half-built object.
  TThread(size_t stackSize);
  // Terminates and waits (see TerminateAndWait).
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  virtual const char* ClassName() const { return "TThread"; }
  // Creates the thread once; false (and a console line) when the system refuses it.
  bool Start();
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Started() const { return started_.load(); }
  // Waits until Execute has returned (at once for a thread never started).
  void WaitFor();
  // Best effort: applied by the thread itself before Execute; a refusal is silent.
  void SetPriority(TThreadPriority p) { priority_.store(p); }
  // Whether the calling thread is this thread.
  bool IsCurrent() const;

 protected:
  virtual void Execute() = 0;
  // Sets Terminated and joins; on the thread itself it detaches instead and writes an error line
  // (joining would wait for itself). Derived destructors call it before their own fields go.
  void TerminateAndWait();

 private:
  static void* Entry(void* arg);
  size_t stackSize_;
  std::atomic<bool> terminated_{false};
  std::atomic<TThreadPriority> priority_{TThreadPriority::Normal};
  std::atomic<bool> started_{false};
  bool joined_ = false;                 // owner's thread only
  pthread_t thread_{};                  // owner's thread only
  std::atomic<pthread_t> running_{};   // set by the thread itself
};

class TExtThread : public TThread {
 public:
  using TThread::TThread;
  const char* ClassName() const override { return "TExtThread"; }
};

// An automatic-reset event: Wait consumes the signal.
class TAutoEvent {
 public:
  void Set();
  // Waits at most ms milliseconds; answers whether the event was signalled.
  bool WaitFor(uint32_t ms);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

class TWorker : public TExtThread {
 public:
  static constexpr size_t StackSize = 4194304;
  using TMethod = std::function<void()>;

  // Created running (createSuspended false: Method starts at once) or suspended until Start.
  TWorker(TMethod method, bool createSuspended);
  // Signals Event, then terminates and waits for Method to return.
  ~TWorker() override;
  const char* ClassName() const override { return "TWorker"; }

  TAutoEvent Event;  // signalled when the worker is being destroyed

 protected:
  void Execute() override;

 private:
  TMethod Method;
};

}  // namespace vt
