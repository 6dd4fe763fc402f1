// The fake libusb-1.0.so: the libusb entries the USB transport calls, with the installed
// header's types and the library's documented behaviour, over scripted devices (fakeusb.h).
#include "fakeusb.h"

#include <libusb-1.0/libusb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#define FAKE_API extern "C" __attribute__((visibility("default")))

struct libusb_context {
  int unused;
};

struct FakeDevice;

// A context's view of a scripted device.
struct libusb_device {
  FakeDevice* fd;
  libusb_context* ctx;
};

// One scripted device; each context that lists it gets a view of its own (libusb_device), as the
// real library makes a device object per context.
struct FakeDevice {
  fake_usb_device d{};
  std::string strings[3];
  int refs = 0;
  int handles = 0;
  bool unplugged = false;
  int opensBeforeFailure = -1;  // fake_usb_fail_open: opens that still succeed (-1: no failure)
  int openFailure = 0;
  struct InItem {
    int status;
    std::string bytes;
  };
  std::map<uint8_t, std::deque<InItem>> in;
  std::map<uint8_t, std::deque<std::pair<int, int>>> outResults;
  std::map<uint8_t, std::string> out;
  std::map<libusb_context*, std::unique_ptr<libusb_device>> views;
};

struct libusb_device_handle {
  libusb_device* dev;
  libusb_context* ctx;
  bool claimed = false;
};

namespace {
using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point submitted;
  uint64_t order = 0;       // submissions complete in the order they were made
  bool cancelled = false;
  bool sync = false;        // a synchronous transfer's own (not counted by fake_usb_pending)
  libusb_context* ctx = nullptr;  // only event handling on this context completes it
  // OUT: the device took the bytes at submission (as the hardware does, without event
  // handling); the completion waits for event handling, and a cancel no longer changes it.
  bool sent = false;
  int sentStatus = 0, sentCount = 0;
};

// Event handling of one context: one thread at a time handles events and runs callbacks; others
// that want events handled wait until it lets go or a transfer completes (as the library's
// waiters).
struct Events {
  std::condition_variable cv;  // the context's waiters and handler wait here
  bool held = false;
  std::thread::id owner;
  uint64_t handled = 0;  // passes of event handling that ended
  // Threads that have handled events on the context, with their ids for the log: each counts as
  // an event handler of the context until it ends (or the context is exited).
  std::map<std::thread::id, long> handlers;
};

std::mutex gLock;
uint64_t gWakes = 0;
uint64_t gOrder = 0;
std::map<libusb_context*, Events> gEvents;

// Wakes event handling of one context, or of every context (under gLock).
void Notify(libusb_context* ctx) {
  auto it = gEvents.find(ctx);
  if (it != gEvents.end()) it->second.cv.notify_all();
}
void NotifyAll() {
  for (auto& [ctx, ev] : gEvents) ev.cv.notify_all();
}
std::vector<std::unique_ptr<FakeDevice>> gDevices;
std::set<libusb_device_handle*> gHandles;  // open handles
std::vector<std::unique_ptr<libusb_device_handle>> gAllHandles;
std::map<libusb_transfer*, Pending> gPending;
std::vector<std::pair<std::string, long>> gLog;
int gInitStatus = 0, gListStatus = 0;
int gRefusals = 0;
std::vector<long> gCallbackTids;  // threads that ran callbacks since the last clear
fake_usb_out_handler gOutHandler = nullptr;
void* gOutUser = nullptr;

int gEventWaitMs = 0;  // fake_usb_set_event_wait_ms: replaces the caller's time limit when > 0
fake_usb_submit_handler gSubmitHandler = nullptr;
void* gSubmitUser = nullptr;

long Tid() {
  thread_local long tid = static_cast<long>(syscall(SYS_gettid));
  return tid;
}

// Takes the calling thread off every context's handlers when it ends.
struct HandlerExit {
  bool registered = false;
  ~HandlerExit() {
    if (!registered) return;
    std::lock_guard<std::mutex> g(gLock);
    for (auto& [ctx, ev] : gEvents) ev.handlers.erase(std::this_thread::get_id());
  }
};
thread_local HandlerExit tHandlerExit;

// Whether a caller's completion flag is set. It is written by callbacks (on whichever thread
// handles events) without this library's lock, so it is read as the atomic it is used as.
bool Completed(const int* completed) {
  return completed && __atomic_load_n(completed, __ATOMIC_ACQUIRE) != 0;
}

void Log(std::string entry) { gLog.emplace_back(std::move(entry), Tid()); }

int IndexOf(const FakeDevice* d) {
  for (size_t i = 0; i < gDevices.size(); ++i)
    if (gDevices[i].get() == d) return static_cast<int>(i);
  return -1;
}
int IndexOf(const libusb_device* d) { return d ? IndexOf(d->fd) : -1; }

FakeDevice* Dev(int i) {
  return i >= 0 && static_cast<size_t>(i) < gDevices.size() ? gDevices[i].get() : nullptr;
}

// A live handle's device, or null (the call is then answered with an error).
FakeDevice* Live(libusb_device_handle* h) {
  return gHandles.count(h) ? h->dev->fd : nullptr;
}

bool IsIn(uint8_t ep) { return (ep & 0x80) != 0; }

// The transfer status a scripted OUT result (a synchronous call's error code) stands for.
libusb_transfer_status OutStatus(int result) {
  switch (result) {
    case 0: return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW: return LIBUSB_TRANSFER_OVERFLOW;
    default: return LIBUSB_TRANSFER_ERROR;
  }
}

// A pending transfer that can complete now: its status and bytes (moved out of the queues). An
// OUT transfer completes at once: the device takes its bytes (or as many as scripted).
bool Ready(libusb_transfer* t, const Pending& p, Clock::time_point now) {
  if (p.sent) {
    t->actual_length = p.sentCount;
    t->status = static_cast<libusb_transfer_status>(p.sentStatus);
    return true;
  }
  FakeDevice* d = Live(t->dev_handle);
  if (!d || d->unplugged) {
    t->status = LIBUSB_TRANSFER_NO_DEVICE;
    t->actual_length = 0;
    return true;
  }
  if (p.cancelled) {
    t->status = LIBUSB_TRANSFER_CANCELLED;
    t->actual_length = 0;
    return true;
  }
  auto q = d->in.find(t->endpoint);
  if (q != d->in.end() && !q->second.empty()) {
    auto& item = q->second.front();
    const int n = static_cast<int>(std::min<size_t>(item.bytes.size(), t->length));
    if (n) std::memcpy(t->buffer, item.bytes.data(), n);
    t->actual_length = n;
    t->status = static_cast<libusb_transfer_status>(item.status);
    item.bytes.erase(0, n);
    if (item.bytes.empty()) q->second.pop_front();
    return true;
  }
  if (t->timeout && now >= p.submitted + std::chrono::milliseconds(t->timeout)) {
    t->status = LIBUSB_TRANSFER_TIMED_OUT;
    t->actual_length = 0;
    return true;
  }
  return false;
}

// What an OUT transfer's submission handed the device: the out handler gets the bytes.
struct OutDelivery {
  int dev = -1;
  uint8_t ep = 0;
  std::string bytes;
  fake_usb_out_handler handler = nullptr;
  void* user = nullptr;
};

// An OUT transfer's submission (under gLock): the device takes its bytes, or as many as
// scripted, and the transfer waits for event handling to complete it.
OutDelivery SendOut(libusb_transfer* t, Pending& p, FakeDevice* d) {
  int count = t->length;
  int result = 0;
  auto& rq = d->outResults[t->endpoint];
  if (!rq.empty()) {
    result = rq.front().first;
    if (rq.front().second >= 0) count = std::min(count, rq.front().second);
    rq.pop_front();
  }
  d->out[t->endpoint].append(reinterpret_cast<const char*>(t->buffer), count);
  p.sent = true;
  p.sentStatus = OutStatus(result);
  p.sentCount = count;
  OutDelivery o;
  o.dev = IndexOf(d);
  o.ep = t->endpoint;
  if (count > 0) o.bytes.assign(reinterpret_cast<const char*>(t->buffer), count);
  o.handler = gOutHandler;
  o.user = gOutUser;
  return o;
}

// Hands a submission's bytes to the out handler (without gLock).
void Deliver(const OutDelivery& o) {
  if (!o.bytes.empty() && o.handler)
    o.handler(o.user, o.dev, o.ep, reinterpret_cast<const uint8_t*>(o.bytes.data()),
              static_cast<int>(o.bytes.size()));
}

// Handles events of ctx until the time limit, a completion or *completed (libusb's
// handle_events_timeout_completed). The thread that gets the context's event-handling lock takes
// the completions off and runs their callbacks, still holding it (with *completed already set it
// handles nothing); a thread that finds it held waits until the holder lets go (or *completed is
// set, or the time is up) and returns.
int HandleEvents(libusb_context* ctx, const timeval* tv, int* completed) {
  std::vector<libusb_transfer*> done;
  std::unique_lock<std::mutex> g(gLock);
  using std::chrono::microseconds;
  const microseconds wait =
      gEventWaitMs > 0 ? std::chrono::milliseconds(gEventWaitMs)
      : tv             ? std::chrono::seconds(tv->tv_sec) + microseconds(tv->tv_usec)
                       : std::chrono::seconds(60);
  const auto limit = Clock::now() + wait;
  const uint64_t wakes = gWakes;
  Events& ev = gEvents[ctx];
  if (!ev.handlers.count(std::this_thread::get_id())) {
    ev.handlers[std::this_thread::get_id()] = Tid();
    tHandlerExit.registered = true;
  }
  if (ev.held) {
    if (ev.owner == std::this_thread::get_id()) return LIBUSB_ERROR_BUSY;  // from a callback
    const uint64_t handled = ev.handled;
    while (ev.held && ev.handled == handled && !Completed(completed) && gWakes == wakes &&
           Clock::now() < limit)
      ev.cv.wait_until(g, limit);
    return 0;
  }
  if (Completed(completed)) return 0;
  ev.held = true;
  ev.owner = std::this_thread::get_id();
  for (;;) {
    const auto now = Clock::now();
    auto next = limit;
    std::vector<std::pair<uint64_t, libusb_transfer*>> order;
    for (auto& [t, p] : gPending)
      if (p.ctx == ctx) order.emplace_back(p.order, t);
    std::sort(order.begin(), order.end());
    for (auto& [o, t] : order) {
      Pending& p = gPending[t];
      if (Ready(t, p, now)) {
        done.push_back(t);
        if (std::find(gCallbackTids.begin(), gCallbackTids.end(), Tid()) == gCallbackTids.end())
          gCallbackTids.push_back(Tid());
        gPending.erase(t);
      } else if (t->timeout) {
        next = std::min(next, p.submitted + std::chrono::milliseconds(t->timeout));
      }
    }
    if (!done.empty() || now >= limit || gWakes != wakes || Completed(completed)) break;
    ev.cv.wait_until(g, next);
  }
  g.unlock();
  for (libusb_transfer* t : done)
    if (t->callback) t->callback(t);
  g.lock();
  Events& after = gEvents[ctx];
  after.held = false;
  after.owner = std::thread::id();
  ++after.handled;
  after.cv.notify_all();
  return 0;
}

int SyncStatus(int transferStatus) {
  switch (transferStatus) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
  }
}
}  // namespace

// ---- libusb entries ----

FAKE_API int libusb_init(libusb_context** ctx) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_init");
  if (gInitStatus < 0) return gInitStatus;
  if (ctx) *ctx = new libusb_context{};
  return 0;
}

FAKE_API void libusb_exit(libusb_context* ctx) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_exit");
  gEvents.erase(ctx);
  for (auto& d : gDevices) d->views.erase(ctx);
  delete ctx;
}

FAKE_API const char* libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
  }
}

FAKE_API ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_get_device_list");
  if (gListStatus < 0) return gListStatus;
  std::vector<libusb_device*> v;
  for (auto& d : gDevices) {
    if (d->unplugged) continue;
    auto& view = d->views[ctx];
    if (!view) view.reset(new libusb_device{d.get(), ctx});
    v.push_back(view.get());
  }
  auto** arr = static_cast<libusb_device**>(std::calloc(v.size() + 1, sizeof(libusb_device*)));
  if (!arr) return LIBUSB_ERROR_NO_MEM;
  for (size_t i = 0; i < v.size(); ++i) {
    arr[i] = v[i];
    ++v[i]->fd->refs;
  }
  *list = arr;
  return static_cast<ssize_t>(v.size());
}

FAKE_API void libusb_free_device_list(libusb_device** list, int unref) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_free_device_list " + std::to_string(unref));
  if (!list) return;
  if (unref)
    for (libusb_device** p = list; *p; ++p) --(*p)->fd->refs;
  std::free(list);
}

FAKE_API libusb_device* libusb_ref_device(libusb_device* dev) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_ref_device " + std::to_string(IndexOf(dev)));
  ++dev->fd->refs;
  return dev;
}

#ifndef FAKE_USB_WITHOUT_UNREF
FAKE_API void libusb_unref_device(libusb_device* dev) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_unref_device " + std::to_string(IndexOf(dev)));
  if (dev) --dev->fd->refs;
}
#endif

FAKE_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_get_device_descriptor " + std::to_string(IndexOf(dev)));
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  const fake_usb_device& d = dev->fd->d;
  desc->bcdUSB = d.bcdUSB;
  desc->bMaxPacketSize0 = d.bMaxPacketSize0;
  desc->idVendor = d.idVendor;
  desc->idProduct = d.idProduct;
  desc->bcdDevice = d.bcdDevice;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  desc->iSerialNumber = 3;
  desc->bNumConfigurations = 1;
  return 0;
}

FAKE_API uint8_t libusb_get_bus_number(libusb_device* dev) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_get_bus_number " + std::to_string(IndexOf(dev)));
  return dev->fd->d.bus;
}

FAKE_API uint8_t libusb_get_port_number(libusb_device* dev) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_get_port_number " + std::to_string(IndexOf(dev)));
  return dev->fd->d.port;
}

FAKE_API int libusb_open(libusb_device* view, libusb_device_handle** handle) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_open " + std::to_string(IndexOf(view)));
  FakeDevice* dev = view->fd;
  if (dev->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  if (dev->d.open_status < 0) return dev->d.open_status;
  if (dev->opensBeforeFailure == 0) {
    dev->opensBeforeFailure = -1;
    return dev->openFailure;
  }
  if (dev->opensBeforeFailure > 0) --dev->opensBeforeFailure;
  gAllHandles.push_back(std::make_unique<libusb_device_handle>());
  libusb_device_handle* h = gAllHandles.back().get();
  h->dev = view;
  h->ctx = view->ctx;
  gHandles.insert(h);
  ++dev->refs;
  ++dev->handles;
  *handle = h;
  return 0;
}

// As the library does it: transfers still in flight on the handle are forgotten (never completed,
// their callbacks never run), so their memory is the caller's again.
FAKE_API void libusb_close(libusb_device_handle* h) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Live(h);
  Log("libusb_close " + std::to_string(d ? IndexOf(d) : -1));
  if (!d) return;
  int dropped = 0;
  for (auto it = gPending.begin(); it != gPending.end();) {
    if (it->first->dev_handle == h) {
      it->first->dev_handle = nullptr;
      it = gPending.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped) Log("libusb_close dropped " + std::to_string(dropped) + " in flight");
  gHandles.erase(h);
  --d->refs;
  --d->handles;
}

// The handle's device for a call that needs a present device: 0, or the error to answer.
static int Check(libusb_device_handle* h, FakeDevice** d) {
  *d = Live(h);
  if (!*d) return LIBUSB_ERROR_NOT_FOUND;
  if ((*d)->unplugged) return LIBUSB_ERROR_NO_DEVICE;
  return 0;
}

FAKE_API int libusb_claim_interface(libusb_device_handle* h, int itf) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  Log("libusb_claim_interface " + std::to_string(itf) + " " + std::to_string(d ? IndexOf(d) : -1));
  if (st) return st;
  h->claimed = true;
  return 0;
}

FAKE_API int libusb_release_interface(libusb_device_handle* h, int itf) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  Log("libusb_release_interface " + std::to_string(itf) + " " +
      std::to_string(d ? IndexOf(d) : -1));
  if (st) return st;
  if (!h->claimed) return LIBUSB_ERROR_NOT_FOUND;
  h->claimed = false;
  return 0;
}

FAKE_API int libusb_set_configuration(libusb_device_handle* h, int cfg) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  Log("libusb_set_configuration " + std::to_string(cfg) + " " +
      std::to_string(d ? IndexOf(d) : -1));
  if (st) return st;
  return h->claimed ? LIBUSB_ERROR_BUSY : 0;
}

FAKE_API int libusb_clear_halt(libusb_device_handle* h, unsigned char ep) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  char b[64];
  std::snprintf(b, sizeof b, "libusb_clear_halt %02x %d", ep, d ? IndexOf(d) : -1);
  Log(b);
  return st;
}

FAKE_API int libusb_reset_device(libusb_device_handle* h) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  Log("libusb_reset_device " + std::to_string(d ? IndexOf(d) : -1));
  return st;
}

FAKE_API libusb_transfer* libusb_alloc_transfer(int iso) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_alloc_transfer " + std::to_string(iso));
  if (iso < 0) return nullptr;
  void* p = std::calloc(1, sizeof(libusb_transfer) +
                               sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(iso));
  return static_cast<libusb_transfer*>(p);
}

FAKE_API void libusb_free_transfer(libusb_transfer* t) {
  std::lock_guard<std::mutex> g(gLock);
  Log(std::string("libusb_free_transfer") + (gPending.count(t) ? " pending" : ""));
  if (!t || gPending.count(t)) return;  // freeing an in-flight transfer would be a crash
  std::free(t);
}

namespace {
int gSubmitFailStatus = 0, gSubmitFailCount = 0;
}

FAKE_API void fake_usb_fail_submits(int status, int count) {
  std::lock_guard<std::mutex> g(gLock);
  gSubmitFailStatus = status;
  gSubmitFailCount = count;
}

FAKE_API int libusb_submit_transfer(libusb_transfer* t) {
  std::unique_lock<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(t->dev_handle, &d);
  char b[96];
  std::snprintf(b, sizeof b, "libusb_submit_transfer ep=%02x type=%d len=%d timeout=%u",
                t->endpoint, t->type, t->length, t->timeout);
  Log(b);
  if (st) return st == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_INVALID_PARAM : st;
  if (gPending.count(t)) return LIBUSB_ERROR_BUSY;
  if (gSubmitFailCount > 0) {
    --gSubmitFailCount;
    return gSubmitFailStatus;
  }
  if (t->type != LIBUSB_TRANSFER_TYPE_BULK || t->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  Pending& p = gPending[t] = Pending{Clock::now(), ++gOrder, false, false, t->dev_handle->ctx};
  OutDelivery out;
  if (!IsIn(t->endpoint)) out = SendOut(t, p, d);
  Notify(p.ctx);
  fake_usb_submit_handler handler = gSubmitHandler;
  void* user = gSubmitUser;
  const int dev = IndexOf(d);
  const uint8_t ep = t->endpoint;
  g.unlock();
  Deliver(out);
  if (handler) handler(user, dev, ep);
  return 0;
}

FAKE_API int libusb_cancel_transfer(libusb_transfer* t) {
  std::lock_guard<std::mutex> g(gLock);
  Log("libusb_cancel_transfer");
  auto it = gPending.find(t);
  if (it == gPending.end() || it->second.cancelled || it->second.sent)
    return LIBUSB_ERROR_NOT_FOUND;
  it->second.cancelled = true;
  Notify(it->second.ctx);
  return 0;
}

namespace {
// A synchronous transfer's completion flag, set by its callback inside event handling.
void SyncDone(libusb_transfer* t) {
  std::lock_guard<std::mutex> g(gLock);
  __atomic_store_n(static_cast<int*>(t->user_data), 1, __ATOMIC_RELEASE);
  if (t->dev_handle) Notify(t->dev_handle->ctx);
}
}  // namespace

// As the library does it: an asynchronous transfer of its own, then event handling until that
// transfer has completed, on this thread or by waiting while another thread handles events.
// Refused (LIBUSB_ERROR_BUSY, "refused" in the call log) while another thread handles events on
// the same context: the library then runs this transfer's callback on that thread and may free
// the transfer while the callback still uses it, and this thread's event handling runs other
// transfers' callbacks. A thread counts as handling events on a context from its first event
// handling there until it ends, so the refusal does not depend on timing.
FAKE_API int libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data,
                                  int length, int* transferred, unsigned int timeout) {
  int done = 0;
  libusb_context* ctx = nullptr;
  libusb_transfer* t = nullptr;
  OutDelivery out;
  {
    std::lock_guard<std::mutex> g(gLock);
    FakeDevice* d;
    int st = Check(h, &d);
    char b[96];
    std::snprintf(b, sizeof b, "libusb_bulk_transfer ep=%02x len=%d timeout=%u", ep, length,
                  timeout);
    Log(b);
    if (transferred) *transferred = 0;
    if (st) return st;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    ctx = h->ctx;
    Events& ev = gEvents[ctx];
    // From a callback: the real library would wait for itself for ever.
    if (ev.held && ev.owner == std::this_thread::get_id()) return LIBUSB_ERROR_BUSY;
    for (const auto& [id, tid] : ev.handlers) {
      if (id == std::this_thread::get_id()) continue;
      ++gRefusals;
      Log("libusb_bulk_transfer refused: thread " + std::to_string(tid) +
          " handles events on this context");
      std::fprintf(stderr,
                   "fake libusb: synchronous transfer on ep %02x refused: thread %ld handles "
                   "events on the same context\n",
                   ep, tid);
      return LIBUSB_ERROR_BUSY;
    }
    t = static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
    if (!t) return LIBUSB_ERROR_NO_MEM;
    libusb_fill_bulk_transfer(t, h, ep, data, length, &SyncDone, &done, timeout);
    Pending& p = gPending[t] = Pending{Clock::now(), ++gOrder, false, true, ctx};
    if (!IsIn(ep)) out = SendOut(t, p, d);
    Notify(ctx);
  }
  Deliver(out);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(gLock);
      if (done) break;
    }
    HandleEvents(ctx, nullptr, &done);
  }
  const int count = t->actual_length;
  const int result = t->status == LIBUSB_TRANSFER_COMPLETED ? 0 : SyncStatus(t->status);
  std::free(t);
  if (transferred) *transferred = count;
  return result;
}

FAKE_API int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index,
                                                unsigned char* data, int length) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d;
  int st = Check(h, &d);
  Log("libusb_get_string_descriptor_ascii " + std::to_string(index) + " " +
      std::to_string(d ? IndexOf(d) : -1));
  if (st) return st;
  if (index < 1 || index > 3 || length < 1) return LIBUSB_ERROR_INVALID_PARAM;
  if (d->d.string_status[index - 1] < 0) return d->d.string_status[index - 1];
  const std::string& s = d->strings[index - 1];
  const int n = static_cast<int>(std::min<size_t>(s.size(), length - 1));
  std::memcpy(data, s.data(), n);
  data[n] = 0;
  return n;
}

FAKE_API int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                    int* completed) {
  {
    std::lock_guard<std::mutex> g(gLock);
    Log("libusb_handle_events_timeout_completed");
  }
  return HandleEvents(ctx, tv, completed);
}

FAKE_API int libusb_handle_events(libusb_context* ctx) {
  {
    std::lock_guard<std::mutex> g(gLock);
    Log("libusb_handle_events");
  }
  return HandleEvents(ctx, nullptr, nullptr);
}

// ---- scripting ----

FAKE_API void fake_usb_reset(void) {
  std::lock_guard<std::mutex> g(gLock);
  gDevices.clear();
  gHandles.clear();
  gAllHandles.clear();
  gPending.clear();
  gLog.clear();
  gInitStatus = gListStatus = 0;
  gRefusals = 0;
  gCallbackTids.clear();
  gSubmitFailStatus = gSubmitFailCount = 0;
  gOutHandler = nullptr;
  gOutUser = nullptr;
  gSubmitHandler = nullptr;
  gSubmitUser = nullptr;
  gEventWaitMs = 0;
}

FAKE_API int fake_usb_add_device(const fake_usb_device* d) {
  std::lock_guard<std::mutex> g(gLock);
  auto dev = std::make_unique<FakeDevice>();
  dev->d = *d;
  for (int i = 0; i < 3; ++i) {
    dev->strings[i] = d->strings[i] ? d->strings[i] : "";
    dev->d.strings[i] = nullptr;
  }
  gDevices.push_back(std::move(dev));
  return static_cast<int>(gDevices.size()) - 1;
}

FAKE_API void fake_usb_fail_open(int dev, int after, int status) {
  std::lock_guard<std::mutex> g(gLock);
  if (FakeDevice* d = Dev(dev)) {
    d->opensBeforeFailure = after;
    d->openFailure = status;
  }
}

FAKE_API void fake_usb_set_init_status(int status) {
  std::lock_guard<std::mutex> g(gLock);
  gInitStatus = status;
}

FAKE_API void fake_usb_set_list_status(int status) {
  std::lock_guard<std::mutex> g(gLock);
  gListStatus = status;
}

FAKE_API void fake_usb_push_in(int dev, uint8_t ep, int status, const void* data, int len) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Dev(dev);
  if (!d || len < 0) return;
  d->in[ep].push_back({status, std::string(static_cast<const char*>(data), data ? len : 0)});
  NotifyAll();
}

FAKE_API int fake_usb_in_queued(int dev, uint8_t ep) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Dev(dev);
  if (!d) return 0;
  size_t n = 0;
  for (auto& item : d->in[ep]) n += item.bytes.size();
  return static_cast<int>(n);
}

FAKE_API void fake_usb_push_out_result(int dev, uint8_t ep, int status, int count) {
  std::lock_guard<std::mutex> g(gLock);
  if (FakeDevice* d = Dev(dev)) d->outResults[ep].push_back({status, count});
}

FAKE_API int fake_usb_out_data(int dev, uint8_t ep, void* buf, int max, int clear) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Dev(dev);
  if (!d) return 0;
  std::string& s = d->out[ep];
  const int n = static_cast<int>(s.size());
  if (buf && max > 0) std::memcpy(buf, s.data(), std::min(n, max));
  if (clear) s.clear();
  return n;
}

FAKE_API void fake_usb_set_out_handler(fake_usb_out_handler h, void* user) {
  std::lock_guard<std::mutex> g(gLock);
  gOutHandler = h;
  gOutUser = user;
}

FAKE_API void fake_usb_unplug(int dev) {
  std::lock_guard<std::mutex> g(gLock);
  if (FakeDevice* d = Dev(dev)) d->unplugged = true;
  NotifyAll();
}

FAKE_API int fake_usb_refs(int dev) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Dev(dev);
  return d ? d->refs : 0;
}

FAKE_API int fake_usb_open_handles(int dev) {
  std::lock_guard<std::mutex> g(gLock);
  FakeDevice* d = Dev(dev);
  return d ? d->handles : 0;
}

FAKE_API int fake_usb_pending(void) {
  std::lock_guard<std::mutex> g(gLock);
  int n = 0;
  for (auto& [t, p] : gPending) n += !p.sync;
  return n;
}

FAKE_API int fake_usb_log_count(void) {
  std::lock_guard<std::mutex> g(gLock);
  return static_cast<int>(gLog.size());
}

FAKE_API long fake_usb_log_entry(int i, char* buf, int max) {
  std::lock_guard<std::mutex> g(gLock);
  if (i < 0 || static_cast<size_t>(i) >= gLog.size()) return -1;
  if (buf && max > 0) {
    const std::string& s = gLog[i].first;
    const size_t n = std::min<size_t>(s.size(), max - 1);
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return gLog[i].second;
}

FAKE_API void fake_usb_log_clear(void) {
  std::lock_guard<std::mutex> g(gLock);
  gLog.clear();
}

FAKE_API void fake_usb_wake(void) {
  std::lock_guard<std::mutex> g(gLock);
  ++gWakes;
  NotifyAll();
}

FAKE_API void fake_usb_set_submit_handler(fake_usb_submit_handler h, void* user) {
  std::lock_guard<std::mutex> g(gLock);
  gSubmitHandler = h;
  gSubmitUser = user;
}

FAKE_API void fake_usb_set_event_wait_ms(int ms) {
  std::lock_guard<std::mutex> g(gLock);
  gEventWaitMs = ms;
  ++gWakes;
  NotifyAll();
}

FAKE_API int fake_usb_refusals(void) {
  std::lock_guard<std::mutex> g(gLock);
  return gRefusals;
}

FAKE_API int fake_usb_callback_threads(long* tids, int max, int clear) {
  std::lock_guard<std::mutex> g(gLock);
  const int n = static_cast<int>(gCallbackTids.size());
  for (int i = 0; tids && i < n && i < max; ++i) tids[i] = gCallbackTids[i];
  if (clear) gCallbackTids.clear();
  return n;
}
