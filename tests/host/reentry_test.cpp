// A host that re-enters every shipped plug-in from inside the plug-in's own callbacks, as real
// hosts do: from inside a log line, a notification or a data delivery it reads a zone, changes
// the state and then closes the very instrument (or the whole driver, or another instrument; or
// two instruments' callbacks close each other, or one the driver). It does so on the thread that
// calls back, and, as a host with a user interface does, on its one main thread, to which every
// callback is handed and waits until it has run there while that thread makes calls of its own.
// Nothing may deadlock or abort, the call answers within the close's bounds, and the closed
// instrument is gone for every later call (a call with its handle answers the "no instrument"
// default) while its number opens again at once; once a close has answered, no callback carries
// what the host handed over with the instrument. One mechanism (Host) and one table of plug-ins
// (Rigs) with their simulated devices and settings; each plug-in runs as two CTest entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fake/libusb/fakeusb_client.h"
#include "host/hostkit.h"
#include "sim/corvale/corvsim.h"
#include "sim/digitizer/digsim.h"
#include "sim/drive/drivesim.h"
#include "sim/drovik/drovsim.h"
#include "sim/laser/lsfake_ctl.h"
#include "sim/matrix/matsim.h"
#include "sim/modulator/modsim.h"
#include "sim/monitor/monsim.h"
#include "sim/multisensor/mssim.h"
#include "sim/peer.h"
#include "sim/photometer/photsim.h"
#include "sim/scanspec/scansim.h"
#include "sim/spark/sparksim.h"
#include "sim/usbpeer.h"
#include "sim/vacuum/vacsim.h"

using host::Plugin;
using host::ZoneId;
using Link = vt::sim::DevicePort::Link;

namespace {

// Bound of the calls made from inside a callback (a close included); past it the callback is
// taken as deadlocked and the process ends with a message.
constexpr int kCallbackBoundS = 20;
// Bound of the wait for the callback the case acts in (a run under an emulator is slow).
constexpr int kCallbackComesS = 60;
// Bound of a whole case (opens with their detection waits, runs, closes).
constexpr int kCaseBoundS = 240;

// ---------------------------------------------------------------------------------------------
// Watchdog: ends the process with a message when it is not destroyed within its bound.

class Watchdog {
 public:
  Watchdog(std::string what, int seconds) : what_(std::move(what)) {
    thread_ = std::thread([this, seconds] {
      std::unique_lock<std::mutex> l(m_);
      if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; }))
        Fail(what_ + " did not end within " + std::to_string(seconds) + " s");
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> g(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "\nWATCHDOG: %s: deadlock or hang, the process ends here\n", why.c_str());
    std::fflush(stderr);
    std::abort();
  }

 private:
  std::string what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The host's main thread. A host with a user interface hands every callback that a plug-in thread
// makes to its one main thread and waits until it has run there, while that thread makes its own
// calls into the plug-in: the steps of the case, and between them zone and state reads.

class MainThread {
 public:
  MainThread() : thread_([this] { Loop(); }), id_(thread_.get_id()) {}
  ~MainThread() { Stop(); }
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool OnIt() const { return std::this_thread::get_id() == id_; }

  // Runs fn on the main thread and waits until it has run (at once on the main thread itself,
  // and on the calling thread once the main thread has stopped).
  void Run(const std::function<void()>& fn) {
    if (OnIt()) return fn();
    Task t{&fn};
    std::unique_lock<std::mutex> l(m_);
    if (stopped_) {
      l.unlock();
      return fn();
    }
    queue_.push_back(&t);
    cv_.notify_all();
    done_.wait(l, [&] { return t.done; });
  }
  template <class F>
  auto Call(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      Run([&] { fn(); });
    } else {
      std::optional<R> r;
      Run([&] { r.emplace(fn()); });
      return *r;
    }
  }
  // The calls the main thread makes whenever it has nothing else to do (about every 20 ms).
  void SetIdle(std::function<void()> idle) {
    std::lock_guard<std::mutex> g(m_);
    idle_ = std::move(idle);
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Task {
    const std::function<void()>* fn;
    bool done = false;
  };
  void Loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (!queue_.empty()) {
        Task* t = queue_.front();
        queue_.pop_front();
        l.unlock();
        (*t->fn)();
        l.lock();
        t->done = true;
        done_.notify_all();
        continue;
      }
      if (stopping_) {
        stopped_ = true;
        return;
      }
      if (idle_) {
        std::function<void()> idle = idle_;
        l.unlock();
        idle();
        l.lock();
        if (!queue_.empty() || stopping_) continue;
      }
      cv_.wait_for(l, std::chrono::milliseconds(20));
    }
  }

  std::mutex m_;
  std::condition_variable cv_, done_;
  std::deque<Task*> queue_;
  std::function<void()> idle_;
  bool stopping_ = false, stopped_ = false;
  std::thread thread_;
  const std::thread::id id_;
};

// ---------------------------------------------------------------------------------------------
// The re-entering host.

enum class Kind { Log, Notify, Data };
// What the acting callback closes last: nothing, its own instrument, the driver (drvClose), or the
// other instrument of the test (the callback is instrument 2's, the close is instrument 1's).
// Each: the state notices of both instruments act, each closing the other one; EachDriver: the
// same, but instrument 2's notice closes the driver instead.
enum class Close { None, Self, Driver, Other, Each, EachDriver };
// Where the host runs the plug-in's callbacks: on the plug-in's thread that calls back, or on the
// host's main thread, to which the callback is handed (it waits until it has run there).
enum class Mode { OwnThread, MainThread };

struct Plan {
  Kind kind = Kind::Log;
  int32_t event = 0;  // the notification to act on (0: any)
  Close close = Close::Self;
  int on = 1;  // the instrument whose callback acts (both for Each and EachDriver)
  int32_t zone = 0, param = 0, valueKind = 0;
  bool stop = false;  // a stop action written too (a detector's run)
  int32_t stopParam = 0;
  long double stopValue = 0;
};

// What an acting callback did, complete once done.
struct Outcome {
  long double zoneValue = 0;
  int32_t setState = 0;
  int32_t stopped = -1;
  int32_t closed = 0;
  int32_t stateAfter = 0;  // drvGetState of the target after the close, still inside
  int64_t closeMs = 0;     // how long the close took
  std::string trigger;     // the callback that acted
};

class Host {
 public:
  Host(Plugin& plugin, Mode mode, MainThread* main)
      : plugin_(plugin), mode_(mode), main_(main), testThread_(std::this_thread::get_id()) {
    driverCtx_ = NewCtx(0);
  }

  // The driver log's context (a new one after each drvClose that this host made).
  void* DriverContext() {
    std::lock_guard<std::mutex> g(m_);
    return driverCtx_;
  }
  void SetHandle(int no, int32_t h) { handle_[no].store(h); }
  int32_t Handle(int no) const { return handle_[no].load(); }

  static void VT_STDCALL LogCb(void* ctx, const char* msg) {
    auto* c = static_cast<Ctx*>(ctx);
    std::string line = msg ? msg : "<null>";
    c->self->Enter(c, "log \"" + line + "\"", [c, line](bool fromPlugin) {
      c->self->AddLog(line);
      c->self->Hit(c->no, Kind::Log, 0, "log \"" + line + "\"", fromPlugin);
    });
  }
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t handle) {
    auto* c = static_cast<Ctx*>(ctx);
    const std::string what = "notify " + std::to_string(event) + " of " + std::to_string(handle);
    c->self->Enter(c, what, [c, event, what](bool fromPlugin) {
      c->self->AddLog(what);
      c->self->AddNotice(c->no, event);
      c->self->Hit(c->no, Kind::Notify, event, "notify " + std::to_string(event), fromPlugin);
    });
  }
  static void VT_STDCALL DoubleCb(void* ctx, const void*, int32_t count, uint32_t) {
    auto* c = static_cast<Ctx*>(ctx);
    const std::string what = "data of " + std::to_string(count);
    c->self->Enter(c, what, [c, what](bool fromPlugin) {
      c->self->Hit(c->no, Kind::Data, 0, what, fromPlugin);
    });
  }
  static void VT_STDCALL DoubleInfoCb(void* ctx, const void*, int32_t count, uint32_t,
                                      const vt::TDoubleInfo*) {
    DoubleCb(ctx, nullptr, count, 0);
  }

  // Opens instrument no (its settings written) with this host's callbacks and a new context, by
  // whichever export the plug-in has.
  int32_t Open(int no) {
    Ctx* ctx;
    {
      std::lock_guard<std::mutex> g(m_);
      ctx = insCtx_[no] = NewCtx(no);
      chCtx_[no] = NewCtx(no);
    }
    int32_t h = 0;
    if (plugin_.fcbInitializeEx)
      h = plugin_.fcbInitializeEx(no, NotifyCb, LogCb, ctx);
    else if (plugin_.drvOpenInstrumentEx)
      h = plugin_.drvOpenInstrumentEx(no, NotifyCb, LogCb, ctx);
    else if (plugin_.fcbInitialize)
      h = plugin_.fcbInitialize(no, NotifyCb, ctx);
    SetHandle(no, h);
    return h;
  }
  bool OpenChannel(int no, int32_t ch, bool withInfo) {
    const int32_t h = handle_[no].load();
    Ctx* ctx;
    {
      std::lock_guard<std::mutex> g(m_);
      ctx = chCtx_[no];
    }
    if (withInfo) return plugin_.drvOpenDoubleInfoChannel(h, DoubleInfoCb, ctx, ch) != 0;
    return plugin_.drvOpenDoubleChannelEx(h, DoubleCb, ctx, ch) != 0;
  }
  // The host's own closes: once one has answered true, the host frees what it handed over with
  // the instrument (or with the driver), and a callback that still carries it is a fault.
  int32_t CloseInstrument(int no) {
    const int32_t r = plugin_.drvCloseInstrument(handle_[no].load());
    if (r) Forget(no);
    return r;
  }
  int32_t CloseDriver() {
    const int32_t r = plugin_.drvClose();
    if (r) ForgetDriver();
    return r;
  }
  // Callbacks that carried a context after the close that ended it had answered.
  std::vector<std::string> Stale() {
    std::lock_guard<std::mutex> g(m_);
    return stale_;
  }

  void Arm(const Plan& plan) {
    std::lock_guard<std::mutex> g(m_);
    plan_ = plan;
    armed_.store(true);
  }
  // The instruments whose callbacks act.
  std::vector<int> Actors() const {
    if (plan_.close == Close::Each || plan_.close == Close::EachDriver) return {1, 2};
    return {plan_.on};
  }
  // Waits until every acting callback that came has finished its calls (of two that act, the
  // first waits for the second to come before it closes).
  bool WaitDone(int timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] {
      bool any = false;
      for (int no : Actors()) {
        if (fired_[no].load() && !done_[no]) return false;
        any = any || done_[no];
      }
      return any;
    });
  }
  bool Fired(int no) const { return fired_[no].load(); }
  // Waits until the (first) armed callback has come and begun its calls.
  bool WaitFired(int timeoutMs) {
    return host::WaitUntil(timeoutMs, [this] {
      for (int no : Actors())
        if (fired_[no].load()) return true;
      return false;
    });
  }
  // Waits until a line containing text has been logged.
  bool WaitLog(const std::string& text, int timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& line : log_)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Waits until instrument no has notified event.
  bool WaitNotice(int no, int32_t event, int timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& [n, e] : notices_)
        if (n == no && e == event) return true;
      return false;
    });
  }
  Outcome Result(int no) {
    std::lock_guard<std::mutex> g(m_);
    return out_[no];
  }
  // The last lines of what the plug-in logged and notified (for a failure's message).
  std::string Tail(size_t n) {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (size_t i = log_.size() > n ? log_.size() - n : 0; i < log_.size(); ++i)
      s += "  " + log_[i] + "\n";
    return s;
  }

 private:
  struct Ctx {
    Host* self;
    int no;             // 0: the driver log; 1, 2: instruments
    bool dead = false;  // the host has freed it (guarded by the host's lock)
  };

  Ctx* NewCtx(int no) { return &ctxs_.emplace_back(Ctx{this, no}); }
  void Forget(int no) {
    std::lock_guard<std::mutex> g(m_);
    if (insCtx_[no]) insCtx_[no]->dead = true;
    if (chCtx_[no]) chCtx_[no]->dead = true;
  }
  void ForgetDriver() {
    std::lock_guard<std::mutex> g(m_);
    for (Ctx& c : ctxs_) c.dead = true;
    driverCtx_ = NewCtx(0);
  }

  // Every callback comes here first: a freed context is a fault (nothing of it is touched beyond
  // the check, as a host would crash there); then the callback runs, on the calling thread or
  // handed to the main thread.
  void Enter(Ctx* c, const std::string& what, const std::function<void(bool)>& body) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (c->dead) {
        stale_.push_back((c->no ? "instrument " + std::to_string(c->no) : std::string("driver")) +
                         ": " + what);
        return;
      }
    }
    if (mode_ == Mode::MainThread) {
      const bool fromPlugin = !main_->OnIt();
      main_->Run([&] { body(fromPlugin); });
    } else {
      body(std::this_thread::get_id() != testThread_);
    }
  }

  void AddNotice(int no, int32_t event) {
    std::lock_guard<std::mutex> g(m_);
    notices_.emplace_back(no, event);
    cv_.notify_all();
  }
  void AddLog(const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    log_.push_back(line);
    if (log_.size() > 5000) log_.pop_front();
    cv_.notify_all();
  }

  // Acts once per acting instrument: on the armed kind of callback, made by a thread of the
  // plug-in (a callback that the host's own call makes on its thread does not count). Log lines
  // count whichever log they reach: older plug-ins send an instrument's lines to the driver log.
  void Hit(int no, Kind kind, int32_t event, const std::string& what, bool fromPlugin) {
    if (!armed_.load() || !fromPlugin) return;
    Plan plan;
    {
      std::lock_guard<std::mutex> g(m_);
      plan = plan_;
    }
    if (kind != plan.kind) return;
    int actor = plan.on;
    if (plan.close == Close::Each || plan.close == Close::EachDriver) {
      if (no != 1 && no != 2) return;
      actor = no;
    } else if (kind != Kind::Log && no != plan.on) {
      return;
    }
    if (kind == Kind::Notify && plan.event != 0 && event != plan.event) return;
    if (fired_[actor].exchange(true)) return;
    Act(plan, actor, what);
  }

  void Act(const Plan& plan, int actor, const std::string& what) {
    const bool each = plan.close == Close::Each || plan.close == Close::EachDriver;
    int target = actor;
    if (plan.close == Close::Other) target = 1;
    if (plan.close == Close::Each) target = 3 - actor;
    if (plan.close == Close::EachDriver) target = actor == 1 ? 2 : 0;
    if (each) {
      // Both notices are inside their callbacks before either closes (bounded: one that never
      // comes lets the other go on alone).
      host::WaitUntil(5000, [&] { return fired_[3 - actor].load(); });
    }
    const int32_t h = handle_[target == 0 ? actor : target].load();
    Outcome o;
    o.trigger = what;
    if (!each) {
      o.zoneValue = plugin_.GetValue(h, plan.zone, plan.param, plan.valueKind);
      if (plan.stop) o.stopped = plugin_.SetValue(h, plan.zone, plan.stopParam, 2, plan.stopValue);
      o.setState = plugin_.drvSetState(h, 0);
    }
    const int64_t start = host::NowMs();
    switch (plan.close) {
      case Close::None:
        break;
      case Close::Self:
      case Close::Other:
      case Close::Each:
        o.closed = CloseInstrument(target);
        o.stateAfter = plugin_.drvGetState(h);
        break;
      case Close::Driver:
        o.closed = CloseDriver();
        o.stateAfter = plugin_.drvGetState(h);
        break;
      case Close::EachDriver:
        o.closed = target ? CloseInstrument(target) : CloseDriver();
        o.stateAfter = plugin_.drvGetState(h);
        break;
    }
    o.closeMs = host::NowMs() - start;
    std::lock_guard<std::mutex> g(m_);
    out_[actor] = o;
    done_[actor] = true;
    cv_.notify_all();
  }

  Plugin& plugin_;
  const Mode mode_;
  MainThread* const main_;
  const std::thread::id testThread_;
  std::deque<Ctx> ctxs_;  // kept while the host lives: a "freed" one is only marked dead
  Ctx* driverCtx_ = nullptr;
  Ctx* insCtx_[3] = {};
  Ctx* chCtx_[3] = {};
  std::atomic<int32_t> handle_[3] = {0, 0, 0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_[3] = {false, false, false};
  Plan plan_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_[3] = {false, false, false};
  Outcome out_[3];
  std::deque<std::string> log_;  // the latest lines
  std::vector<std::pair<int, int32_t>> notices_;
  std::vector<std::string> stale_;
};

// ---------------------------------------------------------------------------------------------
// The plug-ins: each one's simulated device, settings and the host steps that make it call back.

// One instrument's device: the lines of its settings section and what the test does to it.
struct Device {
  virtual ~Device() = default;
  virtual std::string Section() = 0;
  virtual void Fail() {}   // the device fails (the peer goes away, say): -666 follows
  virtual void Start() {}  // the device starts sending data
};

// A simulated device on a pty or a socket.
template <class Sim>
struct SimDevice : Device {
  template <class... A>
  explicit SimDevice(std::string more, A&&... args)
      : sim(std::forward<A>(args)...), more(std::move(more)) {}
  std::string Name() { return sim.CommName(); }
  std::string Section() override { return "ComName=" + Name() + "\n" + more; }
  void Fail() override { sim.peer().HangUp(); }
  Sim sim;
  std::string more;
};

// A stream device held until the test starts it; "tcb:" instead of "tcp:" when buffered.
template <class Sim>
struct HeldStream : SimDevice<Sim> {
  HeldStream(std::string more, bool buffered)
      : SimDevice<Sim>(std::move(more), Link::Tcp), buffered(buffered) {
    this->sim.SetStartOnConnect(false);
    this->sim.SetRate(20);
  }
  std::string Section() override {
    std::string n = this->sim.CommName();
    if (buffered) n = "tcb" + n.substr(3);
    return "ComName=" + n + "\n" + this->more;
  }
  void Start() override { this->sim.Start(); }
  bool buffered;
};

// A device that is only settings (an emulator, a library that stands in for the device).
struct SettingsOnly : Device {
  explicit SettingsOnly(std::string s) : s(std::move(s)) {}
  std::string Section() override { return s; }
  std::string s;
};

// The matrix detector behind the fake libusb.
const std::string kFakeUsb = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
vt::fakeusb::Api& FakeUsb() {
  static vt::fakeusb::Api api(kFakeUsb);
  return api;
}
struct UsbDevice : Device {
  UsbDevice() {
    FakeUsb().fake_usb_reset();
    auto peer = std::make_unique<vt::sim::UsbPeer>(kFakeUsb, 0x0403, 0x6001);
    usb = peer.get();
    const std::string name = peer->CommName();
    sim = std::make_unique<vt::sim::MatrixSim>(vt::sim::DevicePort(std::move(peer), name));
    sim->SetExposureMs(100);
  }
  std::string Section() override { return "ComName=" + sim->CommName() + "\nDebugLevel=4\n"; }
  void Fail() override { usb->Unplug(); }
  vt::sim::UsbPeer* usb = nullptr;
  std::unique_ptr<vt::sim::MatrixSim> sim;
};

// The photometer: the older generation reports no lost peer; a reading at a wavelength beyond its
// table is its failure (-666).
struct PhotDevice : SimDevice<vt::sim::PhotSim> {
  explicit PhotDevice(std::string more) : SimDevice(std::move(more), Link::Tcp) {}
  void Fail() override {
    sim.SendRaw(vt::sim::PhotSim::WavelengthReply(902));
    sim.SendRaw(vt::sim::PhotSim::MeasurementReply({1000, 0, 250, 0}));
  }
};

// The LVDS board: one board for every instrument of the test, its directory the working one.
struct BoardDevice : Device {
  BoardDevice() : dir(board.Dir()) {
    vt::lvds::TLvdsStatus s;
    s.ArraySize = 8;
    s.LineCount = 4;
    s.Nouts = 2;
    s.Nins = 3;
    board.SetStatus(s);
    board.SetPaceMs(20);
  }
  std::string Section() override { return "DebugLevel=4\n"; }
  vt::sim::CorvBoard board;
  vt::sim::WorkDir dir;
};

// The laser's fake control library: made before the plug-in loads it.
lsfake::Fake& LaserFake() {
  static lsfake::Fake* f = new lsfake::Fake;
  return *f;
}

using Step = std::function<void(Plugin&, int32_t h, Device&)>;

Step SetState(int32_t s) {
  return [s](Plugin& p, int32_t h, Device&) { p.drvSetState(h, s); };
}
Step Then(Step a, Step b) {
  return [a, b](Plugin& p, int32_t h, Device& d) {
    a(p, h, d);
    b(p, h, d);
  };
}
Step SetValues(int32_t zone, int32_t param, std::vector<std::pair<int32_t, long double>> values) {
  return [=](Plugin& p, int32_t h, Device&) {
    for (const auto& [kind, v] : values) p.SetValue(h, zone, param, kind, v);
  };
}
Step StartDevice() {
  return [](Plugin&, int32_t, Device& d) { d.Start(); };
}

struct Rig {
  std::string name;  // the plug-in
  std::function<std::unique_ptr<Device>(int no)> device;
  int32_t zone, param, valueKind;  // a zone the host reads
  // The state step and the notification it brings on the worker (a state change, a run's end).
  Step changeState = SetState(3);
  int32_t stateEvent = -3;
  // A data channel and what makes data flow on it (none: the plug-in makes no data calls).
  int32_t channel = -1;
  bool withInfo = false;
  Step startData;
  bool fails = true;         // the device can fail (-666)
  bool twoRuns = true;       // two instruments can run at once (the Each cases)
  bool keepMapped = true;    // false: each case loads the plug-in afresh
  bool workerLogs = true;    // false: it logs nothing on its own threads once open
  int32_t readyEvent = 0;    // a notification each instrument sends once it is ready
  // How many times a device of the rig has been released so far (none: not observed).
  std::function<size_t()> releases;
  // A stop action on the zone read (a detector's run, which writes to the device): param and
  // value of kind 2, written from inside the callback before the state change.
  bool stops = false;
  int32_t stopParam = 0;
  long double stopValue = 0;
  std::function<void()> before;  // once per process, before the plug-in loads
};

template <class S>
std::function<std::unique_ptr<Device>(int)> Sim(Link link, std::string more) {
  return [link, more](int) { return std::make_unique<SimDevice<S>>(more, link); };
}

constexpr long double kNoValue = -1000.0L;  // a zone read's "no instrument" answer
const int32_t kDetector = ZoneId(2, 0);
const int32_t kMono = ZoneId(6, 0), kMain = ZoneId(0, 0);

const std::vector<Rig>& Rigs() {
  static const std::vector<Rig> rigs = [] {
    std::vector<Rig> r;
    {  // the vacuum controller on a serial line: readings in PRERUN
      Rig x{"ulmarin", Sim<vt::sim::VacSim>(Link::Pty, "DebugLevel=5\n"), ZoneId(2, 0),
            ZoneId(1, 0), 0};
      x.channel = 0;
      x.startData = SetState(1);
      r.push_back(x);
    }
    r.push_back(Rig{"tambrel", Sim<vt::sim::MonSim>(Link::Tcp, "DebugLevel=4\n"), ZoneId(1, 0),
                    ZoneId(255, 0), 0});
    r.push_back(Rig{"vespral", Sim<vt::sim::ModSim>(Link::Tcp, "DebugLevel=5\n"), ZoneId(1, 0),
                    ZoneId(4, 0), 23});
    r.push_back(Rig{"rowvane", Sim<vt::sim::SparkSim>(Link::Pty, "DebugLevel=4\n"), ZoneId(1, 0),
                    ZoneId(0x102, 0), 2});
    for (const char* name : {"quintrel", "sorvex"}) {  // step-motor drives: a move, reported
      Rig x{name,
            name[0] == 'q' ? Sim<vt::sim::DrovSim>(Link::Tcp, "DebugLevel=5\n")
                           : Sim<vt::sim::DriveSim>(Link::Tcp, "DebugLevel=5\n"),
            kMono, kMain, 3};
      x.changeState = Then(SetState(3), SetValues(kMono, kMain, {{2, 510}}));
      x.stateEvent = name[0] == 'q' ? -1 : -4;
      r.push_back(x);
    }
    {  // the monochromator emulator: no device at all
      Rig x{"brackel", [](int) { return std::make_unique<SettingsOnly>("DebugLevel=4\n"); }, kMono,
            kMain, 3};
      x.fails = false;
      x.workerLogs = false;
      r.push_back(x);
    }
    {  // the scanning spectrometer: a scan's points on channel 0
      Rig x{"pavolt", Sim<vt::sim::ScanSim>(Link::Tcp, "DebugLevel=5\n"), kDetector, ZoneId(9, 0),
            2};
      x.channel = 0;
      x.startData =
          Then(SetValues(kDetector, ZoneId(9, 0), {{2, 400}, {15, 410}, {4, 1}, {1001, 40}}),
               Then(SetState(1), SetState(2)));
      r.push_back(x);
    }
    {  // the digitizer's frame stream on a socket
      Rig x{"caldrex",
            [](int) {
              return std::make_unique<HeldStream<vt::sim::DigitizerSim>>("DebugLevel=4\n", false);
            },
            kDetector, ZoneId(-1, 0), 8};
      x.channel = 8;
      x.withInfo = true;
      x.startData = StartDevice();
      x.stops = true;
      x.stopParam = ZoneId(255, 0);
      r.push_back(x);
    }
    {  // the multisensor detector on the buffered socket "tcb:", whose reader is a thread
      Rig x{"merrowin",
            [](int) {
              return std::make_unique<HeldStream<vt::sim::MultisensorSim>>("DebugLevel=4\n", true);
            },
            kDetector, ZoneId(-1, 0), 8};
      x.channel = 8;
      x.withInfo = true;
      x.startData = StartDevice();
      r.push_back(x);
    }
    {  // the matrix detector on USB: a series of two blocks, then the run's end
      Rig x{"torvane",
            [](int no) -> std::unique_ptr<Device> {
              if (no == 1) return std::make_unique<UsbDevice>();
              return std::make_unique<SimDevice<vt::sim::MatrixSim>>("DebugLevel=4\n", Link::Tcp);
            },
            kDetector, ZoneId(9, 0), 3006};
      x.channel = 8;
      x.withInfo = true;
      x.startData = Then(SetValues(kDetector, ZoneId(9, 0), {{3006, 2}}), SetState(2));
      x.changeState = x.startData;
      x.stops = true;
      x.stopParam = ZoneId(255, 0);
      x.stopValue = 1;
      r.push_back(x);
    }
    {  // the LVDS board: a run of two blocks, then the run's end
      Rig x{"yarvel",
            [](int no) -> std::unique_ptr<Device> {
              if (no == 1) return std::make_unique<BoardDevice>();
              return std::make_unique<SettingsOnly>("DebugLevel=4\n");  // the same board
            },
            kDetector, ZoneId(9, 0), 3006};
      x.channel = 8;
      x.withInfo = true;
      x.startData = Then(SetValues(kDetector, ZoneId(9, 0), {{3006, 2}}), SetState(2));
      x.changeState = x.startData;
      x.fails = false;
      x.twoRuns = false;  // one board: one run at a time
      x.keepMapped = false;
      x.stops = true;
      x.stopParam = ZoneId(255, 0);
      r.push_back(x);
    }
    {  // the laser unit behind its control library: READY after PRERUN (-4)
      Rig x{"zephrin",
            [](int no) {
              return std::make_unique<SettingsOnly>("DebugLevel=4\nComName=COM" +
                                                    std::to_string(no) + "\n");
            },
            ZoneId(1, 0), ZoneId(4, 0), 14};
      x.changeState = SetState(1);
      x.stateEvent = -4;
      x.fails = false;
      x.before = [] { LaserFake().Script(""); };
      x.releases = [] {
        size_t n = 0;
        for (const lsfake::Call& c : LaserFake().Calls()) n += c.name == "DisconnectFromLaser";
        return n;
      };
      r.push_back(x);
    }
    {  // the photometer on the older framework: a scan's values on channel 0, then its end
      Rig x{"warrix",
            [](int no) {
              return std::make_unique<PhotDevice>(
                  "DebugLevel=4\nBaseLine=" + host::SharedSettings().Path() + "/base" +
                  std::to_string(no) + ".bin\n");
            },
            ZoneId(2, 0), ZoneId(9, 0), 2};
      x.channel = 0;
      x.startData =
          Then(SetValues(ZoneId(2, 0), ZoneId(9, 0), {{2, 400}, {15, 404}, {4, 2}}), SetState(2));
      x.changeState = Then(SetState(2), SetState(3));  // START without a scan, then its end
      x.readyEvent = -4;                               // the first read's position
      r.push_back(x);
    }
    return r;
  }();
  return rigs;
}

// ---------------------------------------------------------------------------------------------
// The cases.

enum class Trigger { State, Fault, Data };

struct Case {
  const char* name;
  Kind kind;
  bool stateEvent;  // a notify case: the rig's state notification (else -666)
  Close close;
  Trigger trigger;
  // Also run with the callbacks handed to the host's main thread: one case per kind of callback,
  // each making all of the calls (a zone read, a stop written, a state change, the close).
  bool onMain;
};

const Case kCases[] = {
    {"LogReadsAndChangesState", Kind::Log, false, Close::None, Trigger::State, false},
    {"LogClosesItsInstrument", Kind::Log, false, Close::Self, Trigger::State, true},
    {"StateNoticeReadsAndChangesState", Kind::Notify, true, Close::None, Trigger::State, false},
    {"StateNoticeClosesItsInstrument", Kind::Notify, true, Close::Self, Trigger::State, true},
    {"FaultNoticeClosesItsInstrument", Kind::Notify, false, Close::Self, Trigger::Fault, true},
    {"DataReadsAndChangesState", Kind::Data, false, Close::None, Trigger::Data, false},
    {"DataClosesItsInstrument", Kind::Data, false, Close::Self, Trigger::Data, true},
    {"DataClosesTheDriver", Kind::Data, false, Close::Driver, Trigger::Data, false},
    {"StateNoticeClosesTheDriver", Kind::Notify, true, Close::Driver, Trigger::State, false},
    {"StateNoticeOfAnotherClosesThisOne", Kind::Notify, true, Close::Other, Trigger::State, false},
    {"EachStateNoticeClosesTheOther", Kind::Notify, true, Close::Each, Trigger::State, false},
    {"EachStateNoticeClosesTheOtherOrTheDriver", Kind::Notify, true, Close::EachDriver,
     Trigger::State, false},
};

struct Param {
  size_t rig;
  const Case* c;
  Mode mode;
};

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (Mode mode : {Mode::OwnThread, Mode::MainThread})
    for (size_t i = 0; i < Rigs().size(); ++i)
      for (const Case& c : kCases) {
        const Rig& r = Rigs()[i];
        if (mode == Mode::MainThread && !c.onMain) continue;
        if (c.trigger == Trigger::Fault && !r.fails) continue;
        if (c.trigger == Trigger::Data && !r.startData) continue;
        if (c.kind == Kind::Log && !r.workerLogs) continue;
        if ((c.close == Close::Each || c.close == Close::EachDriver) && !r.twoRuns) continue;
        out.push_back(Param{i, &c, mode});
      }
  return out;
}

std::string ParamName(const Param& p) {
  return Rigs()[p.rig].name + "_" + p.c->name + (p.mode == Mode::MainThread ? "_OnMainThread" : "");
}
void PrintTo(const Param& p, std::ostream* os) { *os << ParamName(p); }

class Reentry : public ::testing::TestWithParam<Param> {};

std::string SettingsOf(Device* d1, Device* d2) {
  std::string ini = "[I1]\n" + d1->Section();
  if (d2) ini += "[I2]\n" + d2->Section();
  return ini;
}

// A close from inside a callback, or one on the main thread while a callback waits for it,
// answers within the close's own bounds (3 s for other host calls, 1 s for the worker).
constexpr int64_t kCloseAnswersMs = 5000;

TEST_P(Reentry, FromInsideACallback) {
  const Rig& rig = Rigs()[GetParam().rig];
  const Case& c = *GetParam().c;
  const Mode mode = GetParam().mode;
  const std::string label = ParamName(GetParam());
  Watchdog whole(label, kCaseBoundS);
  if (rig.before) rig.before();

  const bool two = c.close == Close::Other || c.close == Close::Each ||
                   c.close == Close::EachDriver;
  const bool each = c.close == Close::Each || c.close == Close::EachDriver;
  std::unique_ptr<Device> d1 = rig.device(1);
  std::unique_ptr<Device> d2 = two ? rig.device(2) : nullptr;
  host::SharedSettings().Write("Vantrel.ini", SettingsOf(d1.get(), d2.get()));

  auto plugin = std::make_unique<Plugin>(host::PluginPath(rig.name), rig.keepMapped);
  ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
  std::unique_ptr<MainThread> main;
  if (mode == Mode::MainThread) main = std::make_unique<MainThread>();
  Host host(*plugin, mode, main.get());
  // The host's calls are made on its main thread in that mode, except for the opens: an open
  // waits for the new instrument's worker to open the device, and the worker logs meanwhile, so
  // the host opens on another thread while its main thread serves the callbacks.
  auto call = [&](auto fn) {
    if (main) return main->Call(fn);
    return fn();
  };
  // The driver goes before the host whose callbacks it calls, whichever way the case ends, and
  // the main thread serves callbacks until then.
  struct Closer {
    std::function<void()> f;
    ~Closer() { f(); }
  } closer{[&] {
    call([&] { return plugin->drvClose(); });
    if (main) main->Stop();
  }};
  ASSERT_EQ(plugin->drvOpenEx(Host::LogCb, host.DriverContext()), -1);
  const int32_t h1 = host.Open(1);
  ASSERT_NE(h1, 0) << host.Tail(30);
  int32_t h2 = 0;
  if (two) {
    h2 = host.Open(2);
    ASSERT_NE(h2, 0) << host.Tail(30);
  }
  if (rig.readyEvent) {
    ASSERT_TRUE(host.WaitNotice(1, rig.readyEvent, 10000)) << host.Tail(30);
    if (two) ASSERT_TRUE(host.WaitNotice(2, rig.readyEvent, 10000)) << host.Tail(30);
  }
  if (main) {
    // Between its steps the main thread reads a zone and the state of each instrument.
    main->SetIdle([&] {
      for (int no : {1, 2})
        if (const int32_t h = host.Handle(no)) {
          plugin->GetValue(h, rig.zone, rig.param, rig.valueKind);
          plugin->drvGetState(h);
        }
    });
  }
  const int on = two ? 2 : 1;
  const int32_t hOn = two ? h2 : h1;
  Device& dOn = two ? *d2 : *d1;
  if (c.trigger == Trigger::Data)
    ASSERT_TRUE(call([&] { return host.OpenChannel(on, rig.channel, rig.withInfo); }));
  const size_t releasesBefore = rig.releases ? rig.releases() : 0;

  Plan plan;
  plan.kind = c.kind;
  plan.event = c.kind != Kind::Notify ? 0 : c.stateEvent ? rig.stateEvent : -666;
  plan.close = c.close;
  plan.on = on;
  plan.zone = rig.zone;
  plan.param = rig.param;
  plan.valueKind = rig.valueKind;
  plan.stop = rig.stops;
  plan.stopParam = rig.stopParam;
  plan.stopValue = rig.stopValue;
  host.Arm(plan);
  call([&] {
    switch (c.trigger) {
      case Trigger::State:
        if (each) rig.changeState(*plugin, h1, *d1);
        rig.changeState(*plugin, hOn, dOn);
        break;
      case Trigger::Fault:
        dOn.Fail();
        break;
      case Trigger::Data:
        rig.startData(*plugin, hOn, dOn);
        break;
    }
  });

  ASSERT_TRUE(host.WaitFired(kCallbackComesS * 1000))
      << "no such callback came within " << kCallbackComesS << " s; last lines:\n"
      << host.Tail(30);
  if (!host.WaitDone(kCallbackBoundS * 1000))
    Watchdog::Fail(label + ": the calls from inside the callback did not return within " +
                   std::to_string(kCallbackBoundS) + " s; last lines:\n" + host.Tail(30));
  if (each) {
    ASSERT_TRUE(host.Fired(1) && host.Fired(2)) << "only one of the notices came; last lines:\n"
                                                << host.Tail(30);
  }
  if (each) {
    const Outcome o1 = host.Result(1), o2 = host.Result(2);
    EXPECT_LT(o1.closeMs, kCloseAnswersMs);
    EXPECT_LT(o2.closeMs, kCloseAnswersMs);
    if (c.close == Close::Each) {
      EXPECT_EQ(o1.closed, -1) << "instrument 1's callback closing instrument 2";
      EXPECT_EQ(o2.closed, -1) << "instrument 2's callback closing instrument 1";
    } else {
      EXPECT_EQ(o2.closed, -1) << "drvClose from instrument 2's callback";
      // Instrument 1's close of instrument 2 finds it, or finds it (or the driver) gone.
    }
    EXPECT_EQ(plugin->drvGetState(h1), -1);
    EXPECT_EQ(plugin->drvGetState(h2), -1);
    if (c.close == Close::EachDriver) {
      EXPECT_EQ(plugin->drvClose(), 0) << "the driver is still open";
      EXPECT_EQ(plugin->drvOpenEx(Host::LogCb, host.DriverContext()), -1);
    }
  } else {
    const Outcome o = host.Result(on);
    SCOPED_TRACE("acted in " + o.trigger);
    EXPECT_EQ(o.setState, -1);
    EXPECT_EQ(o.stopped, -1) << "the stop action inside the callback";
    EXPECT_LT(o.closeMs, kCloseAnswersMs) << "the close waited for the callback it is called from";
    call([&] {
      switch (c.close) {
        case Close::None:
          EXPECT_NE(plugin->drvGetState(h1), -1);
          EXPECT_EQ(host.CloseInstrument(1), -1);
          break;
        case Close::Self:
        case Close::Other:
          EXPECT_EQ(o.closed, -1);
          EXPECT_EQ(o.stateAfter, -1) << "the closed instrument still answers inside the callback";
          EXPECT_EQ(plugin->drvGetState(h1), -1) << "the closed instrument still answers";
          EXPECT_EQ(plugin->GetValue(h1, rig.zone, rig.param, rig.valueKind), kNoValue);
          EXPECT_EQ(plugin->drvCloseInstrument(h1), 0);
          if (two) {
            EXPECT_NE(plugin->drvGetState(h2), -1) << "the other instrument went too";
            EXPECT_EQ(host.CloseInstrument(2), -1);
          }
          break;
        case Close::Driver:
          EXPECT_EQ(o.closed, -1);
          EXPECT_EQ(o.stateAfter, -1);
          EXPECT_EQ(plugin->drvGetState(h1), -1);
          EXPECT_EQ(plugin->drvClose(), 0) << "the driver is still open";
          break;
        default:
          break;
      }
    });
  }
  if (c.close == Close::Driver)
    EXPECT_EQ(plugin->drvOpenEx(Host::LogCb, host.DriverContext()), -1);
  // The instrument's number opens again at once, on its device unless the device failed: the
  // open waits for the closed instrument's worker to let go of the device.
  if (c.trigger != Trigger::Fault) {
    const int32_t again = host.Open(1);
    EXPECT_NE(again, 0) << "instrument 1 does not open again at once; last lines:\n"
                        << host.Tail(30);
    if (again) {
      if (c.close != Close::Driver && c.close != Close::EachDriver) EXPECT_NE(again, h1);
      EXPECT_EQ(call([&] { return host.CloseInstrument(1); }), -1);
    }
    // The closed instrument has released its device (at the latest when the open freed what was
    // left of it), and so has the new one.
    if (rig.releases && c.close != Close::None)
      EXPECT_TRUE(host::WaitUntil(10000, [&] { return rig.releases() >= releasesBefore + 2; }))
          << "instrument 1 did not release its device; last lines:\n" << host.Tail(30);
  }
  // Once a close had answered true, no callback carried what the host handed over with the
  // instrument (or the driver).
  EXPECT_EQ(call([&] { return host.CloseDriver(); }), -1);
  const std::vector<std::string> stale = host.Stale();
  EXPECT_TRUE(stale.empty()) << stale.size() << " callbacks after their close answered, first: "
                             << stale.front();
}

INSTANTIATE_TEST_SUITE_P(Plugins, Reentry, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                           return ParamName(i.param);
                         });

}  // namespace
