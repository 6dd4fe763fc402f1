// Worker threads: the method runs once on its own 4 MiB stack, exceptions end in one console line,
// suspended and running creation, destruction that waits, and destruction from the worker itself.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "comm/anywork.h"
#include "sim/capture.h"

namespace vt {
namespace {

bool WaitUntil(int ms, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The console lines that contain text.
int LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST(Worker, AnExceptionGivesExactlyOneErrorLineAndTheMethodRunsOnce) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const char* line;
  };
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("disk on fire"); }, "TWorker.Execute: disk on fire"},
      {"other", [] { throw 42; }, "TWorker.Execute: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    sim::StdoutCapture cap;
    {
      TWorker w([&] {
        ++calls;
        c.raise();
      }, false);
      ASSERT_TRUE(WaitUntil(10000, [&] { return calls.load() == 1; }));
    }
    std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(LinesWith(lines, "TWorker.Execute: "), 1) << cap.Text();
    const std::string& l = lines[static_cast<size_t>(LinesWith(lines, "") - 1)];
    EXPECT_EQ(l.rfind("Error! ", 0), 0u) << l;
    EXPECT_NE(l.find(c.line), std::string::npos) << l;
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(Worker, EmptyMethodAndTerminatedBeforeStartRunNothing) {
  sim::StdoutCapture cap;
  { TWorker empty(TWorker::TMethod(), false); }
  std::atomic<int> calls{0};
  {
    TWorker w([&] { ++calls; }, true);
    w.Terminate();
    ASSERT_TRUE(w.Start());
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(cap.Finish(), "");
}

TEST(Worker, ASuspendedWorkerRunsOnlyAfterStartAndMayBeDestroyedUnstarted) {
  std::atomic<int> calls{0};
  { TWorker never([&] { ++calls; }, true); }
  EXPECT_EQ(calls.load(), 0);
  TWorker w([&] { ++calls; }, true);
  w.SetPriority(TThreadPriority::TimeCritical);  // best effort: a refusal is silent
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE(w.Start());
  w.WaitFor();
  EXPECT_EQ(calls.load(), 1);
}

// Three MiB of locals would overflow a default-sized thread stack in many configurations.
__attribute__((noinline)) int UseStack(size_t bytes) {
  volatile char* p = static_cast<char*>(__builtin_alloca(bytes));
  for (size_t i = 0; i < bytes; i += 4096) p[i] = static_cast<char>(i >> 12);
  int sum = 0;
  for (size_t i = 0; i < bytes; i += 4096) sum += p[i];
  return sum;
}

// The method's stack is the worker's own size, whatever the process default is.
TEST(Worker, MethodHasThreeMiBOfStack) {
  std::atomic<int> result{-1};
  std::atomic<size_t> stack{0};
  TWorker w(
      [&] {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &size);
          pthread_attr_destroy(&attr);
        }
        stack = size;
        result = UseStack(3u << 20);
      },
      false);
  EXPECT_TRUE(WaitUntil(10000, [&] { return result.load() != -1; }));
  EXPECT_EQ(stack.load(), TWorker::StackSize);
}

// The nice value of each priority class, applied by the thread itself before its method runs.
// Raising a thread's priority needs a privilege: without it those classes are skipped (a refusal
// is silent by design).
TEST(Worker, PriorityClassesSetTheThreadsNiceValue) {
  const struct {
    TThreadPriority p;
    int nice;
  } cases[] = {
      {TThreadPriority::Idle, 19},    {TThreadPriority::Lowest, 10},
      {TThreadPriority::Lower, 5},    {TThreadPriority::Normal, 0},
      {TThreadPriority::Higher, -5},  {TThreadPriority::Highest, -10},
      {TThreadPriority::TimeCritical, -20},
  };
  // Whether this process may lower a nice value: tried on a thread of its own.
  bool mayRaise = false;
  std::thread([&] {
    mayRaise = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -20) == 0;
  }).join();
  // Normal leaves the nice value the thread was created with (this thread's).
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nice);
    const int want = c.p == TThreadPriority::Normal ? base : c.nice;
    if (want < base && !mayRaise) continue;
    std::atomic<int> nice{100};
    TWorker w(
        [&] {
          errno = 0;
          nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        },
        true);
    w.SetPriority(c.p);
    ASSERT_TRUE(w.Start());
    w.WaitFor();
    EXPECT_EQ(nice.load(), want);
  }
  if (!mayRaise) GTEST_SKIP() << "raising a thread's priority is not permitted here; the raised classes were not checked";
}

TEST(Worker, DestroyWaitsForTheMethodAndSignalsTheEvent) {
  std::atomic<bool> inside{false}, done{false};
  TWorker* self = nullptr;
  auto w = std::make_unique<TWorker>(
      [&] {
        inside = true;
        // Returns once the destroying thread signals the event (bounded, in case it never does).
        bool got = false;
        for (int i = 0; i < 1000 && !got; ++i) got = self->Event.WaitFor(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = got;
      },
      true);
  self = w.get();
  ASSERT_TRUE(w->Start());
  ASSERT_TRUE(WaitUntil(10000, [&] { return inside.load(); }));
  w.reset();
  EXPECT_TRUE(done.load());  // the method had returned before the destructor did
}

TEST(Worker, DestroyedFromItsOwnThreadDetachesWithAnErrorLine) {
  sim::StdoutCapture cap;
  std::atomic<bool> finished{false};
  TWorker* holder = nullptr;
  holder = new TWorker(
      [&] {
        delete holder;  // no self-join: the worker is detached
        finished = true;
      },
      true);
  ASSERT_TRUE(holder->Start());
  ASSERT_TRUE(WaitUntil(10000, [&] { return finished.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> lines = cap.Lines();
  EXPECT_EQ(LinesWith(lines, "TWorker.Destroy: called on its own thread; the thread is detached"),
            1)
      << cap.Text();
}

}  // namespace
}  // namespace vt
