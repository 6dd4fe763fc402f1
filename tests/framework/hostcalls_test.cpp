// The lifetime rule of framework/hostcalls.h on a bare held object: whichever of the worker's end,
// a host call's exit and a callback's end comes last closes the device, once, on its own thread;
// the object is freed only after that, by a thread that may join; a close made inside one of the
// object's callbacks answers at once; once a close has answered, callbacks are silenced.
#include "framework/hostcalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the objects of a case did, kept beyond their life.
struct Record {
  std::atomic<int> releases{0};
  std::atomic<int> disposes{0};
  std::atomic<bool> releasedBeforeDispose{true};
  std::atomic<bool> releasedSilenced{false};  // the device's close could no longer reach the host
  std::thread::id releasedOn;
  std::mutex m;
};

class TFake : public vt::THeldObject {
 public:
  explicit TFake(Record& r) : r_(r) {}

  // A worker that ends once told to stop, or at once when told so.
  void StartWorker() {
    WorkerStarting();
    worker_ = std::thread([this] {
      vt::MarkWorkerThread();
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stop_ && !hold_; });
      l.unlock();
      WorkerEnding();
      ended_ = true;
    });
  }
  // Keeps the worker from ending although it was told to stop (it is busy elsewhere).
  void HoldWorker(bool hold) {
    std::lock_guard<std::mutex> g(m_);
    hold_ = hold;
    cv_.notify_all();
  }
  std::thread::id WorkerId() const { return worker_.get_id(); }
  bool WorkerEnded() const { return ended_.load(); }

  void RequestStop() override {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
      cv_.notify_all();
    }
    if (endAtOnce_)
      while (!ended_) std::this_thread::yield();
  }
  // The worker ends before RequestStop returns.
  void EndAtOnceWhenStopped() { endAtOnce_ = true; }
  bool OnWorkerThread() const override { return std::this_thread::get_id() == worker_.get_id(); }
  void StopThread() override {}
  void ReleaseDevice() override {
    std::lock_guard<std::mutex> g(r_.m);
    r_.releasedOn = std::this_thread::get_id();
    r_.releasedSilenced = Silenced();
    ++r_.releases;
  }
  void Dispose() override {
    if (r_.releases.load() != 1) r_.releasedBeforeDispose = false;
    if (worker_.joinable()) worker_.join();
    ++r_.disposes;
    delete this;
  }

 private:
  Record& r_;
  std::thread worker_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false, hold_ = false;
  std::atomic<bool> ended_{false};
  bool endAtOnce_ = false;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A close on a thread that may wait, with nothing else holding the object: the device is closed
// on that thread and the object freed before the close answers.
TEST(HostCalls, AnOrdinaryCloseFinishesBeforeItAnswers) {
  Record r;
  auto* o = new TFake(r);
  o->StartWorker();
  vt::CloseHeldObject(o, [] {});
  EXPECT_EQ(r.releases.load(), 1);
  EXPECT_EQ(r.releasedOn, std::this_thread::get_id());
  EXPECT_EQ(r.disposes.load(), 1);
  EXPECT_TRUE(r.releasedBeforeDispose.load());
}

// A close made inside one of the object's callbacks (here on a host thread) answers at once;
// then the order in which the worker and a host call of another thread end decides who closes
// the device: the second of them, on its own thread. Nothing is freed before that.
TEST(HostCalls, TheLastHoldToEndClosesTheDevice) {
  enum class Last { Worker, HostCall };
  for (Last last : {Last::Worker, Last::HostCall}) {
    SCOPED_TRACE(last == Last::Worker ? "the worker ends last" : "the host call ends last");
    Record r;
    auto* o = new TFake(r);
    o->StartWorker();
    o->HoldWorker(true);

    // A host call on another thread, running until told.
    std::atomic<bool> leave{false};
    std::atomic<bool> entered{false};
    std::thread::id callThread;
    std::thread call([&] {
      o->EnterHostCall();
      entered = true;
      while (!leave) std::this_thread::sleep_for(1ms);
      o->LeaveHostCall();
    });
    callThread = call.get_id();
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

    {
      vt::THeldObject::TCallbackScope inside(o);  // the host closes from inside a callback
      const auto t0 = std::chrono::steady_clock::now();
      vt::CloseHeldObject(o, [] {});
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the close waited";
      EXPECT_TRUE(o->Closed());
      EXPECT_TRUE(o->Silenced());
      vt::THeldObject::TCallbackScope later(o);
      EXPECT_TRUE(later.Silenced()) << "a callback after the close answered";
    }
    EXPECT_EQ(r.releases.load(), 0) << "closed under a running call and a running worker";

    if (last == Last::Worker) {
      leave = true;
      call.join();
      EXPECT_EQ(r.releases.load(), 0) << "closed while the worker still runs";
      o->HoldWorker(false);
      ASSERT_TRUE(WaitFor([&] { return r.releases.load() == 1; }))
          << "nobody closed the device";
      EXPECT_EQ(r.releasedOn, o->WorkerId());
    } else {
      const std::thread::id worker = o->WorkerId();
      o->HoldWorker(false);
      ASSERT_TRUE(WaitFor([&] { return o->WorkerEnded(); }));
      EXPECT_EQ(r.releases.load(), 0) << "closed under a running call";
      leave = true;
      call.join();
      EXPECT_EQ(r.releases.load(), 1) << "the call's exit did not close the device";
      EXPECT_EQ(r.releasedOn, callThread);
      EXPECT_NE(r.releasedOn, worker);
    }
    // Freed by a thread that may join: the call's exit did it, or the next reap does.
    vt::ReapRetired(3000);
    ASSERT_TRUE(WaitFor([&] {
      vt::ReapRetired();
      return r.disposes.load() == 1;
    }));
    EXPECT_EQ(r.releases.load(), 1);
    EXPECT_TRUE(r.releasedBeforeDispose.load());
  }
}

// A close on a thread that may wait, while the worker is inside a callback that waits for that
// very thread (a host that runs callbacks on its main thread): it answers within its bound and
// leaves the rest to the worker.
TEST(HostCalls, ACloseDoesNotWaitForEverForAWorkerInsideACallback) {
  Record r;
  auto* o = new TFake(r);
  std::atomic<bool> inCallback{false}, release{false};
  // The "worker" here is a plug-in thread inside a callback of the object.
  std::thread cb([&] {
    vt::THeldObject::TCallbackScope scope(o);
    inCallback = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(WaitFor([&] { return inCallback.load(); }));
  const auto t0 = std::chrono::steady_clock::now();
  vt::CloseHeldObject(o, [] {});
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(spent, 2500ms);
  EXPECT_EQ(r.releases.load(), 0);
  release = true;
  cb.join();
  EXPECT_EQ(r.releases.load(), 1) << "the callback's end did not close the device";
  ASSERT_TRUE(WaitFor([&] {
    vt::ReapRetired();
    return r.disposes.load() == 1;
  }));
}

// A close inside a callback of another object (the host closes A from B's notification) answers
// without waiting for A's worker, however soon the worker ends: whoever closes A's device, A's
// lines no longer reach the host. Here A's worker ends the moment it is told to stop, so the close
// itself is the last hold. An object that nothing holds any more (an open that failed inside a
// callback) is finished on the spot, its lines heard before the close answers.
TEST(HostCalls, ACloseThatCannotWaitIsSilentWhoeverClosesTheDevice) {
  for (bool workerRuns : {true, false}) {
    SCOPED_TRACE(workerRuns ? "A's worker runs" : "A's worker has ended");
    Record ra, rb;
    auto* a = new TFake(ra);
    auto* b = new TFake(rb);
    a->StartWorker();
    if (workerRuns) {
      a->EndAtOnceWhenStopped();
    } else {
      a->RequestStop();
      ASSERT_TRUE(WaitFor([&] { return a->WorkerEnded(); }));
    }
    std::thread other([&] {
      vt::THeldObject::TCallbackScope inside(b);  // B's callback
      vt::CloseHeldObject(a, [] {});
    });
    other.join();
    ASSERT_EQ(ra.releases.load(), 1) << "the close was the last hold";
    EXPECT_EQ(ra.releasedSilenced.load(), workerRuns);
    ASSERT_TRUE(WaitFor([&] {
      vt::ReapRetired();
      return ra.disposes.load() == 1;
    }));
    vt::CloseHeldObject(b, [] {});
    EXPECT_EQ(rb.releases.load(), 1);
    EXPECT_FALSE(rb.releasedSilenced.load()) << "an ordinary close is heard until it answers";
  }
}

}  // namespace
