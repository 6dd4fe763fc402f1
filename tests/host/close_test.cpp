// Closing as a real host does it, on both driver generations (the test device plug-ins): from
// inside a callback that the instrument's own worker makes (a notification, a data block, a log
// line), from a callback of another instrument while the host closes that one, while a host call
// outlasts the close's wait, and drvClose while an open or a close is under way. Instrument 30
// stands for a device on a port that only one instrument can hold at a time, so a re-open shows
// whether the device was closed.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/threads.h"

using host::Plugin;
using host::ZoneId;

namespace {


// The two test devices: plug-in, log prefix, and the zones that make the worker call back.
struct Generation {
  const char* plugin;
  const char* prefix;
  int notifyZone, dataZone, logZone;
  bool older;
};
const Generation kCurrent{"testdev", "TESTDEV: ", 71, 72, 73, false};
const Generation kOlder{"legacydev", "LEGACYDEV: ", 72, 73, 74, true};

enum class Via { Notify, Data, Log };

void VT_STDCALL NotifyCb(void*, int32_t event, int32_t);

// What the host does inside the callback: close the instrument (or the driver), then look the
// handle up again.
struct Closer {
  Plugin* p = nullptr;
  Via via = Via::Notify;
  int32_t event = 0;  // the notification that triggers
  int32_t handle = 0;
  const char* line = "worker line";  // the log line that triggers
  bool drvClose = false;
  int32_t reopenNo = 0;  // opened again from inside the callback, after the close
  std::atomic<int32_t> reopened{-1};
  std::atomic<bool> armed{false};
  std::atomic<bool> fired{false};
  std::atomic<int32_t> answer{0};
  std::atomic<int32_t> stateAfter{0};
  std::atomic<int> tid{0};
  std::mutex logLock;
  std::vector<std::string> log;

  void Fire() {
    if (!armed.exchange(false)) return;
    tid = static_cast<int>(syscall(SYS_gettid));
    answer = drvClose ? p->drvClose() : p->drvCloseInstrument(handle);
    stateAfter = p->drvGetState(handle);
    if (reopenNo) reopened = p->fcbInitialize(reopenNo, NotifyCb, nullptr);
    fired = true;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> g(logLock);
    log.clear();
  }
  int CountLog(const std::string& text) {
    std::lock_guard<std::mutex> g(logLock);
    int n = 0;
    for (auto& l : log) n += l.find(text) != std::string::npos;
    return n;
  }
};
Closer* g_closer = nullptr;

void VT_STDCALL NotifyCb(void*, int32_t event, int32_t) {
  if (g_closer->via == Via::Notify && event == g_closer->event) g_closer->Fire();
}
void VT_STDCALL InfoCb(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
  if (g_closer->via == Via::Data) g_closer->Fire();
}
void VT_STDCALL DoubleCb(void*, const void*, int32_t, uint32_t) {
  if (g_closer->via == Via::Data) g_closer->Fire();
}
void VT_STDCALL LogCb(void*, const char* msg) {
  {
    std::lock_guard<std::mutex> g(g_closer->logLock);
    g_closer->log.emplace_back(msg);
  }
  if (g_closer->via == Via::Log && std::strstr(msg, g_closer->line)) g_closer->Fire();
}

class Close : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SharedSettings().Write("Vantrel.ini", "");
    g_closer = &closer;
  }
  void TearDown() override { g_closer = nullptr; }

  std::unique_ptr<Plugin> Load(const Generation& g) {
    closer.ClearLog();
    auto p = std::make_unique<Plugin>(host::TestPluginPath(g.plugin));
    EXPECT_TRUE(p->Loaded()) << p->Error();
    closer.p = p.get();
    return p;
  }
  static int32_t Open(Plugin& p, int32_t no) { return p.fcbInitialize(no, NotifyCb, nullptr); }

  Closer closer;
};

// A close from inside a callback that the instrument's own worker makes answers true at once, the
// handle is gone at once, the worker ends once the callback has returned and the device closes:
// the port opens again at once (the open waits for the closed worker to let go of it), but not
// from inside the closing callback itself, where the closing worker still has it ("port busy").
// drvClose from such a callback likewise frees the driver.
TEST_F(Close, FromInsideTheWorkersOwnCallback) {
  struct Case {
    Via via;
    int32_t event;
    bool drvClose;
    bool reopenInside;
  } cases[] = {{Via::Notify, -666, false, false}, {Via::Notify, -3, false, false},
               {Via::Data, 0, false, false},      {Via::Log, 0, false, false},
               {Via::Notify, -666, true, false},  {Via::Data, 0, true, false},
               {Via::Log, 0, true, false},        {Via::Notify, -3, false, true},
               {Via::Data, 0, false, true}};
  for (const Generation* g : {&kCurrent, &kOlder}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(g->plugin) + " via " + std::to_string(static_cast<int>(c.via)) +
                   " event " + std::to_string(c.event) + (c.drvClose ? " drvClose" : " close") +
                   (c.reopenInside ? ", reopened inside" : ""));
      auto p = Load(*g);
      ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
      const int base = host::ThreadCount();
      int32_t h = Open(*p, 30);
      ASSERT_NE(h, 0);
      if (c.via == Via::Data) {
        ASSERT_NE(g->older ? p->drvOpenDoubleChannelEx(h, DoubleCb, nullptr, 0)
                           : p->drvOpenDoubleInfoChannel(h, InfoCb, nullptr, 0),
                  0);
      }
      closer.via = c.via;
      closer.event = c.event;
      closer.handle = h;
      closer.drvClose = c.drvClose;
      closer.reopenNo = c.reopenInside ? 30 : 0;
      closer.reopened = -1;
      closer.fired = false;
      closer.armed = true;
      const int zone = c.via == Via::Notify ? g->notifyZone
                       : c.via == Via::Data ? g->dataZone
                                            : g->logZone;
      ASSERT_EQ(p->SetValue(h, ZoneId(zone, 0), 0, 2, c.event), -1);
      ASSERT_TRUE(host::WaitUntil(3000, [&] { return closer.fired.load(); }));
      EXPECT_EQ(closer.answer.load(), -1);
      EXPECT_EQ(closer.stateAfter.load(), -1) << "the handle left the table at once";
      if (c.reopenInside) {
        EXPECT_EQ(closer.reopened.load(), 0) << "opened inside the callback of its closing worker";
        EXPECT_EQ(closer.CountLog("port busy"), 1);
        closer.ClearLog();
      }
      if (c.drvClose) {
        ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
      }
      // At once: no wait for the closed instrument's worker.
      int32_t again = Open(*p, 30);
      EXPECT_NE(again, 0) << "the port was not released";
      EXPECT_EQ(closer.CountLog("port busy"), 0);
      // The worker that ran the callback ends (the open waited only until it let go of the port).
      EXPECT_TRUE(host::WaitUntil(3000, [&] { return !host::ThreadAlive(closer.tid.load()); }))
          << "the worker that ran the callback still runs";
      if (again) {
        EXPECT_EQ(p->drvCloseInstrument(again), -1);
      }
      EXPECT_EQ(p->drvClose(), -1);
      EXPECT_TRUE(host::ThreadCountIs(base))
          << host::ThreadCount() << " threads, " << base << " before the open";
    }
  }
}

// Instrument A's worker closes instrument B from inside its callback while the host closes A on
// another thread: an ordinary close of B that neither waits for the other close nor is waited for
// by it.
TEST_F(Close, OtherInstrumentFromACallbackWhileTheHostClosesTheCaller) {
  for (const Generation* g : {&kCurrent, &kOlder}) {
    SCOPED_TRACE(g->plugin);
    auto p = Load(*g);
    ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
    const int base = host::ThreadCount();
    int32_t b = Open(*p, 2);
    ASSERT_NE(b, 0);
    std::atomic<bool> inCallback{false}, hostClosing{false};
    std::atomic<int32_t> closedB{0}, stateB{0}, stateA{0};
    closer.via = Via::Notify;
    closer.event = -1;
    closer.armed = false;
    // The callback waits until the host's close of A has started, then closes B.
    struct Hook {
      static void VT_STDCALL Cb(void* ctx, int32_t event, int32_t handle) {
        auto* self = static_cast<Hook*>(ctx);
        if (event != -1 || handle != self->a) return;
        self->inCallback->store(true);
        host::WaitUntil(3000, [&] { return self->hostClosing->load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        self->closedB->store(self->p->drvCloseInstrument(self->b));
        self->stateB->store(self->p->drvGetState(self->b));
        self->stateA->store(self->p->drvGetState(self->a));
      }
      Plugin* p;
      int32_t a, b;
      std::atomic<bool>* inCallback;
      std::atomic<bool>* hostClosing;
      std::atomic<int32_t>*closedB, *stateB, *stateA;
    } hook{p.get(), 0, b, &inCallback, &hostClosing, &closedB, &stateB, &stateA};
    int32_t a = p->fcbInitialize(3, Hook::Cb, &hook);
    ASSERT_NE(a, 0);
    hook.a = a;
    ASSERT_EQ(p->SetValue(a, ZoneId(g->notifyZone, 0), 0, 2, -1), -1);
    ASSERT_TRUE(host::WaitUntil(3000, [&] { return inCallback.load(); }));
    std::atomic<bool> done{false};
    std::atomic<int32_t> closedA{0};
    std::thread hostThread([&] {
      hostClosing = true;
      closedA = p->drvCloseInstrument(a);
      done = true;
    });
    if (!host::WaitUntil(10000, [&] { return done.load(); })) {
      std::fprintf(stderr, "%s: the two closes wait for each other\n", g->plugin);
      std::_Exit(1);  // the threads are stuck for good
    }
    hostThread.join();
    EXPECT_EQ(closedA.load(), -1);
    EXPECT_EQ(closedB.load(), -1);
    EXPECT_EQ(stateB.load(), -1);
    EXPECT_EQ(stateA.load(), -1) << "A left the table when its close began";
    EXPECT_EQ(p->drvGetState(a), -1);
    EXPECT_EQ(p->drvClose(), -1);
    EXPECT_TRUE(host::ThreadCountIs(base));
  }
}

// A host call that outlasts the close's 3 s wait: the close answers true and the handle is gone;
// the device stays open under the call, and the call's own exit closes it and frees the object,
// so the same port opens again as soon as the call has returned. With drvClose instead, the call
// that returns after the driver is gone touches nothing freed (ASan) and no thread is left.
TEST_F(Close, CallThatOutlastsTheCloseWait) {
  for (const Generation* g : {&kCurrent, &kOlder}) {
    for (bool drvClose : {false, true}) {
      SCOPED_TRACE(std::string(g->plugin) + (drvClose ? " drvClose" : " close"));
      closer.via = Via::Notify;
      closer.armed = false;
      auto p = Load(*g);
      ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
      const int base = host::ThreadCount();
      int32_t h = Open(*p, 30);
      ASSERT_NE(h, 0);
      std::atomic<int32_t> answer{0};
      std::thread holder([&] { answer = p->SetValue(h, ZoneId(51, 0), 0, 2, 3500); });
      ASSERT_TRUE(host::WaitUntil(3000, [&] { return closer.CountLog("slow call started") > 0; }));
      if (drvClose) {
        EXPECT_EQ(p->drvClose(), -1);
      } else {
        EXPECT_EQ(p->drvCloseInstrument(h), -1);
        EXPECT_EQ(p->drvGetState(h), -1);
      }
      EXPECT_EQ(closer.CountLog("is still in use and is not freed"), 1);
      EXPECT_EQ(closer.CountLog("slow call done"), 0) << "the close did not wait";
      holder.join();
      EXPECT_EQ(answer.load(), -1);
      // Once the close has answered, the instrument's lines (the call's own, the device's close
      // at the call's exit) no longer reach the host's callback.
      EXPECT_EQ(closer.CountLog("slow call done"), 0);
      EXPECT_EQ(closer.CountLog("close device"), 0);
      if (drvClose) ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
      // At once: the call's exit closed the device.
      int32_t again = Open(*p, 30);
      EXPECT_NE(again, 0) << "the port is still held by the kept instrument";
      EXPECT_EQ(closer.CountLog("port busy"), 0);
      EXPECT_EQ(p->drvClose(), -1);
      EXPECT_TRUE(host::ThreadCountIs(base));
    }
  }
}

// The older generation names instruments by number: a number stays taken while its close waits
// for a call in flight (the port is still in use), and opens again once the close has ended.
TEST_F(Close, OlderNumberStaysTakenWhileItsCloseWaits) {
  auto p = Load(kOlder);
  ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
  int32_t h = Open(*p, 5);
  ASSERT_NE(h, 0);
  std::thread holder([&] { p->SetValue(h, ZoneId(51, 0), 0, 2, 1500); });
  ASSERT_TRUE(host::WaitUntil(3000, [&] { return closer.CountLog("slow call started") > 0; }));
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    EXPECT_EQ(p->drvCloseInstrument(h), -1);
    closed = true;
  });
  ASSERT_TRUE(host::WaitUntil(3000, [&] { return p->drvGetState(h) == -1; }));  // closing now
  if (!closed) {
    EXPECT_EQ(Open(*p, 5), 0) << "opened while its close still waits";
  }
  closing.join();
  holder.join();
  EXPECT_EQ(closer.CountLog("is still in use"), 0);
  int32_t again = Open(*p, 5);
  EXPECT_NE(again, 0);
  EXPECT_GE(p->drvGetState(again), 0);
  EXPECT_EQ(p->drvClose(), -1);
}

// drvClose while an open is under way: from another thread while the open waits for its slow
// device, or from inside the open's own callback (the current generation's "End create" line,
// the older one's notification from OpenDevice). The open answers 0 and frees its instrument
// (ASan), no thread of it is left, and the same number (its port) opens again.
TEST_F(Close, DrvCloseDuringAnOpen) {
  enum class From { OtherThread, OpenLine };
  struct Case {
    const Generation* g;
    From from;
    int32_t no;
  } cases[] = {{&kCurrent, From::OtherThread, 300},
               {&kOlder, From::OtherThread, 800},
               {&kCurrent, From::OpenLine, 30},
               {&kOlder, From::OpenLine, 700}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.g->plugin) + " " + std::to_string(c.no) +
                 (c.from == From::OtherThread ? " from another thread" : " from the open's line"));
    auto p = Load(*c.g);
    ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
    const int base = host::ThreadCount();
    std::atomic<int32_t> opened{-1};
    if (c.from == From::OtherThread) {
      closer.armed = false;
      std::thread opener([&] { opened = Open(*p, c.no); });
      ASSERT_TRUE(host::WaitUntil(3000, [&] { return closer.CountLog("open device slowly") > 0; }));
      EXPECT_EQ(p->drvClose(), -1);
      opener.join();
    } else {
      closer.via = c.g->older ? Via::Notify : Via::Log;
      closer.event = 1;
      closer.line = "End create";
      closer.drvClose = true;
      closer.reopenNo = 0;
      closer.fired = false;
      closer.armed = true;
      opened = Open(*p, c.no);
      EXPECT_TRUE(closer.fired.load());
      EXPECT_EQ(closer.answer.load(), -1);
    }
    EXPECT_EQ(opened.load(), 0) << "an open that finished after drvClose answered a handle";
    EXPECT_TRUE(host::WaitUntil(3000, [&] { return host::ThreadCountIs(base); }))
        << host::ThreadCount() << " threads, " << base << " before the open";
    EXPECT_EQ(p->drvGetState(opened.load()), -1);
    // The number (its port) opens again.
    ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
    closer.ClearLog();
    const int32_t again = Open(*p, c.no);
    EXPECT_NE(again, 0);
    EXPECT_EQ(closer.CountLog("port busy"), 0);
    EXPECT_EQ(p->drvClose(), -1);
    EXPECT_TRUE(host::ThreadCountIs(base));
  }
}

// drvClose while a close is under way (it waits for a host call in flight): both answer true,
// nothing of the instrument or the driver is touched after it was freed (ASan), no thread is
// left, and the number (its port) opens again once the call has returned.
TEST_F(Close, DrvCloseDuringAClose) {
  for (const Generation* g : {&kCurrent, &kOlder}) {
    SCOPED_TRACE(g->plugin);
    closer.armed = false;
    auto p = Load(*g);
    ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
    const int base = host::ThreadCount();
    const int32_t h = Open(*p, 30);
    ASSERT_NE(h, 0);
    std::atomic<int32_t> call{0}, closed{0};
    std::thread holder([&] { call = p->SetValue(h, ZoneId(51, 0), 0, 2, 1000); });
    ASSERT_TRUE(host::WaitUntil(3000, [&] { return closer.CountLog("slow call started") > 0; }));
    std::thread closing([&] { closed = p->drvCloseInstrument(h); });
    ASSERT_TRUE(host::WaitUntil(3000, [&] { return p->drvGetState(h) == -1; }));  // closing now
    EXPECT_EQ(p->drvClose(), -1);
    closing.join();
    holder.join();
    EXPECT_EQ(closed.load(), -1);
    EXPECT_EQ(call.load(), -1);
    EXPECT_TRUE(host::WaitUntil(3000, [&] { return host::ThreadCountIs(base); }))
        << host::ThreadCount() << " threads, " << base << " before the open";
    ASSERT_EQ(p->drvOpenEx(LogCb, nullptr), -1);
    closer.ClearLog();
    const int32_t again = Open(*p, 30);
    EXPECT_NE(again, 0) << "the port is still held";
    EXPECT_EQ(closer.CountLog("port busy"), 0);
    EXPECT_EQ(p->drvClose(), -1);
    EXPECT_TRUE(host::ThreadCountIs(base));
  }
}

}  // namespace
