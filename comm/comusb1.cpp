#include "comm/comusb1.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "comm/fdio.h"
#include "framework/proc.h"
#include "framework/strutils.h"
#include "framework/ticks.h"

namespace vt {
namespace {
constexpr uint32_t SyncMs = 100;      // connection test and plain writes
constexpr uint32_t StopMs = 10;       // stop request and ping
constexpr int StopReapMs = 1000;      // longest wait for a cancelled transfer to complete
constexpr int32_t PadChunk = 512;     // padded writes go in pieces of at most this

void Line(std::string_view fmt, std::initializer_list<FmtArg> args, int32_t level) {
  WriteMsgFmt(fmt, args, level, MsgKindError);
}

// libusb's name of an error or status code.
std::string ErrName(int code) {
  const char* n = Libusb.libusb_error_name ? Libusb.libusb_error_name(code) : nullptr;
  return n ? n : "";
}

// The status a synchronous transfer answers for a transfer that ended with status st.
int SyncStatus(int st) {
  switch (st) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    default: return LIBUSB_ERROR_IO;
  }
}

// The transport whose event loop runs on this thread (its own transfers it completes itself).
thread_local const TlibusbComm* tEventLoopOf = nullptr;

// The tokens of s cut at every ":" and ";"; empty tokens count.
std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> t(1);
  for (char c : s) {
    if (c == ':' || c == ';') t.emplace_back();
    else t.back() += c;
  }
  return t;
}

// Splits a token at every "=": the first part is the key, the second the value. False without "=".
bool KeyValue(const std::string& tok, std::string& key, std::string& value) {
  size_t eq = tok.find('=');
  if (eq == std::string::npos) return false;
  key = tok.substr(0, eq);
  size_t next = tok.find('=', eq + 1);
  value = tok.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
  return true;
}
}  // namespace

// One transfer of Transact. The record outlives its transfer's flight: its waiter, or once given
// up the transport (orphans_), frees it only after the callback ran or the handle was closed.
struct TlibusbComm::TXfer {
  TlibusbComm* owner = nullptr;
  libusb_transfer* transfer = nullptr;
  std::unique_ptr<uint8_t[]> data;  // the bytes the library reads or fills
  // Set by the callback: the completion flag of the waiter's own event handling (atomic_ref).
  alignas(std::atomic_ref<int>::required_alignment) int completed = 0;
  bool done = false;  // set by the callback under owner->xferLock_
  ~TXfer() {
    if (transfer) Libusb.libusb_free_transfer(transfer);
  }
};

TlibusbComm::TlibusbComm()
    : TCommModule("TlibusbComm"), Ring(std::make_unique<TRingBuff>(RingSize)),
      readyFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TlibusbComm::~TlibusbComm() {
  try {
    TlibusbComm::Close();
    if (Context) {
      Libusb.libusb_exit(Context);
      Context = nullptr;
    }
  } catch (...) {
  }
  if (readyFd_ >= 0) fdio::CloseOnce(readyFd_);
}

const TCommClass& TlibusbComm::Class() {
  static constexpr TCommClass cls{"TlibusbComm",
                                  [] { return std::unique_ptr<TCommModule>(new TlibusbComm); }};
  return cls;
}

bool TlibusbComm::ParseCommName() {
  std::vector<std::string> t = Tokens(Name);
  if (t.size() < 3 || (t[0] != "us1" && t[0] != "usb1")) return false;
  std::string key, value;
  for (int i = 1; i <= 2; ++i) {
    if (KeyValue(t[i], key, value)) {
      if (key == "vid") VendorId = HexToInt(value);
      else if (key == "pid") ProductId = HexToInt(value);
    } else {
      (i == 1 ? VendorId : ProductId) = HexToInt(t[i]);
    }
  }
  for (size_t i = 3; i < t.size(); ++i) {
    if (!KeyValue(t[i], key, value)) continue;
    if (key.find("man") != std::string::npos) ManufacturerFilter = value;
    else if (key.find("prod") != std::string::npos) ProductFilter = value;
    else if (key.find("bus") != std::string::npos) BusFilter = static_cast<uint8_t>(IntOrZero(value));
    else if (key.find("port") != std::string::npos) PortFilter = static_cast<uint8_t>(IntOrZero(value));
    else if (key.rfind("in", 0) == 0) SetReadEndpoint(static_cast<uint8_t>(IntOrZero("$" + value)));
    else if (key.rfind("out", 0) == 0) SetWriteEndpoint(static_cast<uint8_t>(IntOrZero("$" + value)));
  }
  return true;
}

void TlibusbComm::SetReadEndpoint(uint8_t ep) {
  ReadEndpoint.store(ep);
  Line("RD endpoint 0x%.02x", {ep}, 0);
}

void TlibusbComm::SetWriteEndpoint(uint8_t ep) {
  WriteEndpoint.store(ep);
  Line("WR endpoint 0x%.02x", {ep}, 0);
}

bool TlibusbComm::Open() {
  auto lock = LockWrite();
  return OpenLocked();
}

bool TlibusbComm::OpenLocked() {
  CloseLocked();
  if (!ParseCommName()) {
    Line("problem parsing commname=\"%s\"", {Name}, -1);
    return false;
  }
  if (!LoadLibusb()) {
    Line("problem loading library \"%s\"\r\nverify that file or symlink exists",
         {"libusb-1.0.so"}, -1);
    WriteMsg(LibusbLoadError(), -1, MsgKindError);
    return false;
  }
  LastSeq = 0;
  StopEvents.store(false);
  ended_.store(false);
  std::atomic_ref<int>(completed_).store(0);
  recovering_ = false;
  stallsInRow_ = 0;
  RecoverFlag.store(0);
  holding_.store(false);
  eventsRunning_.store(false);
  // The ring keeps its bytes across a reopen; its descriptor says so again.
  DrainReady();
  if (Ring->Count() > 0) SignalReady();

  if (!Context) {
    int st = Libusb.libusb_init(&Context);
    if (st < 0) {
      Context = nullptr;
      WriteMsg("libusb_init() status: " + ErrName(st), 0, MsgKindError);
      return false;
    }
  }
  Device = nullptr;
  libusb_device** list = nullptr;
  ssize_t n = Libusb.libusb_get_device_list(Context, &list);
  if (n < 0) {
    WriteMsg("libusb_get_device_list() status: " + ErrName(static_cast<int>(n)), 0,
             MsgKindError);
    return false;
  }
  Line("Got %d USB devices", {static_cast<int64_t>(n)}, 0);
  for (ssize_t i = 0; i < n; ++i) {
    if (MatchDevice(list[i])) {
      Device = Libusb.libusb_ref_device(list[i]);
      break;
    }
  }
  Libusb.libusb_free_device_list(list, 1);
  if (!Device) {
    Line("No matching device found %.04x:%.04x %s/%s bus=%.02x port=%.02x",
         {VendorId, ProductId, ManufacturerFilter, ProductFilter, BusFilter, PortFilter}, 0);
    return false;
  }
  libusb_device_handle* h = nullptr;
  int st = Libusb.libusb_open(Device, &h);
  if (st < 0 || !h) {
    WriteMsg("libusb_open() status: " + ErrName(st), 0, MsgKindError);
    if (h && st >= 0) Libusb.libusb_close(h);
    DropDevice();
    return false;
  }
  DevHandle.store(h);
  // Reported, not fatal; S is the status of the last of the four.
  auto report = [](const char* fmt, int status) {
    if (status < 0) WriteMsg(Format(fmt, {status}) + ErrName(status), 0, MsgKindError);
    return status;
  };
  report("libusb: libusb_claim_interface %d ", Libusb.libusb_claim_interface(h, 0));
  report("libusb: libusb_set_configuration %d ", Libusb.libusb_set_configuration(h, 0));
  report("libusb: libusb_clear_halt RD %d ", Libusb.libusb_clear_halt(h, ReadEndpoint.load()));
  int s = report("libusb: libusb_clear_halt WR %d ",
                 Libusb.libusb_clear_halt(h, WriteEndpoint.load()));
  if (PacketMode.load()) {
    // The connection test: the device must answer "iird". A short write fails like no answer;
    // the line gives the status of the transfer that failed.
    static const char kTest[] = "iird\r\n";
    bool passed = false;
    if (WriteSync(kTest, 6, SyncMs) == 6) {
      std::unique_ptr<uint8_t[]> scratch(new uint8_t[ReadBufferSize]);
      passed = ReadSync(scratch.get(), ReadBufferSize, SyncMs) > 0;
    }
    if (!passed) {
      s = LastStatus.load();
      WriteMsg(Format("-- Error test connect: no respond %.04d: ", {s}) + ErrName(s), -1,
               MsgKindError);
      WriteMsg("   Reset Usb", 1, MsgKindError);
      ResetDevice();
      DropDevice();
      SleepMs(100);
      if (RetryCount == 0) {
        RetryCount = 1;
        bool ok = OpenLocked();
        RetryCount = 0;
        return ok;
      }
      RetryCount = 0;
      return false;
    }
    RetryCount = 0;
  }
  (void)s;
  Transfer = Libusb.libusb_alloc_transfer(0);
  if (!Transfer) {
    WriteMsg("libusb_alloc_transfer() failed", -1, MsgKindError);
    ResetDevice();
    DropDevice();
    return false;
  }
  Transfer->user_data = this;
  if (!EventThread) {
    // From here on writes are completed by the event thread.
    eventsRunning_.store(true);
    EventThread = std::make_unique<TWorker>([this] { EventLoop(); }, true);
    if (!EventThread->Start()) {
      EventThread.reset();
      eventsRunning_.store(false);
      Libusb.libusb_free_transfer(Transfer);
      Transfer = nullptr;
      ResetDevice();
      DropDevice();
      return false;
    }
  }
  SubmitRead();
  Handle.store(1);
  return true;
}

bool TlibusbComm::MatchDevice(libusb_device* dev) {
  libusb_device_descriptor desc{};
  int st = Libusb.libusb_get_device_descriptor(dev, &desc);
  if (st < 0) {
    WriteMsg("libusb_get_device_descriptor_() status: " + ErrName(st), 0, MsgKindError);
    return false;
  }
  const int bus = Libusb.libusb_get_bus_number(dev);
  const int port = Libusb.libusb_get_port_number(dev);
  Line("Found: %.04x:%.04x dev=%.04x usb=%.04x bus=%.02x port=%.02x bMaxPacketSize0=%d",
       {desc.idVendor, desc.idProduct, desc.bcdDevice, desc.bcdUSB, bus, port,
        desc.bMaxPacketSize0},
       0);
  libusb_device_handle* h = nullptr;
  st = Libusb.libusb_open(dev, &h);
  if (st < 0 || !h) {
    WriteMsg("libusb_open() status: " + ErrName(st), 0, MsgKindError);
    if (h && st >= 0) Libusb.libusb_close(h);
    return false;
  }
  std::string text[3];
  {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[ReadBufferSize]);
    const uint8_t index[3] = {desc.iManufacturer, desc.iProduct, desc.iSerialNumber};
    for (int i = 0; i < 3; ++i) {
      int n = Libusb.libusb_get_string_descriptor_ascii(h, index[i], buf.get(), ReadBufferSize);
      if (n > 0) {
        text[i].assign(reinterpret_cast<const char*>(buf.get()),
                       static_cast<size_t>(n < ReadBufferSize ? n : ReadBufferSize));
      } else {
        text[i] = "unknown";
        WriteMsg("libusb_get_string_descriptor_() status: " + ErrName(n), 0, MsgKindError);
      }
    }
  }
  Line("Checked: man=\"%s\" prod=\"%s\" sn=\"%s\"", {text[0], text[1], text[2]}, 0);
  Libusb.libusb_close(h);
  if (desc.idVendor != VendorId || desc.idProduct != ProductId) return false;
  bool all = true;
  auto matched = [&all](bool b) {
    all = all && b;
    return std::string(b ? "matched" : "NOT matched");
  };
  if (!ManufacturerFilter.empty())
    WriteMsg("Manufacturer \"" + text[0] + "\" " + matched(text[0] == ManufacturerFilter), 0,
             MsgKindError);
  if (!ProductFilter.empty())
    WriteMsg("Product \"" + text[1] + "\" " + matched(text[1] == ProductFilter), 0,
             MsgKindError);
  if (!SerialFilter.empty())
    WriteMsg("Serial " + matched(text[2] == SerialFilter), 0, MsgKindError);
  if (BusFilter != 0) Line("Bus %.02x %s", {BusFilter, matched(BusFilter == bus)}, 0);
  if (PortFilter != 0) Line("Port %.02x %s", {PortFilter, matched(PortFilter == port)}, 0);
  return all;
}

void TlibusbComm::ResetDevice() {
  if (libusb_device_handle* h = DevHandle.exchange(nullptr)) {
    Libusb.libusb_release_interface(h, 0);
    Libusb.libusb_reset_device(h);
    Libusb.libusb_close(h);
  }
}

void TlibusbComm::DropDevice() {
  if (libusb_device_handle* h = DevHandle.exchange(nullptr)) Libusb.libusb_close(h);
  // The handle is closed: libusb has forgotten whatever was still in flight on it.
  FreeOrphans(true);
  if (Device) {
    Libusb.libusb_unref_device(Device);
    Device = nullptr;
  }
}

bool TlibusbComm::Close() {
  auto lock = LockWrite();
  return CloseLocked();
}

bool TlibusbComm::CloseLocked() {
  StopEvents.store(true);
  {
    std::lock_guard<std::mutex> g(roomLock_);
  }
  room_.notify_all();
  {
    std::lock_guard<std::mutex> g(submitLock_);
    if (Transfer && inFlight_.load()) {
      int st = Libusb.libusb_cancel_transfer(Transfer);
      if (st < 0) WriteMsg("-- error libusb_cancel_transfer " + ErrName(st), -1, MsgKindError);
    }
  }
  // The event thread reaps the cancelled transfer before it ends; a thread stopped before it
  // ever ran leaves that to this thread (bounded like the event thread's own reaping).
  EventThread.reset();
  eventsRunning_.store(false);
  auto inFlight = [this] { return (Transfer && inFlight_.load()) || xfersInFlight_.load() > 0; };
  if (inFlight() && Context) {
    const uint64_t start = GetTickMs();
    while (inFlight() && GetTickMs() - start <= static_cast<uint64_t>(StopReapMs)) {
      timeval tv{0, EventWaitMs * 1000};
      Libusb.libusb_handle_events_timeout_completed(Context, &tv, nullptr);
    }
  }
  WriteMsg("   TusbComm.Release", 1, MsgKindError);
  if (!Device) {
    FreeTransfer();
    return false;
  }
  libusb_device_handle* h = DevHandle.load();
  if (h && PacketMode.load()) {
    // The event thread has ended: these transfers are completed on this thread.
    char stop[] = "stop\r\n";
    int sent = 0;
    Transact(WriteEndpoint.load(), stop, 6, StopMs, &sent);
    if (sent < 6)
      Line("-- Error TusbComm.Release stop: out length %.04d:%.04d", {sent, 6}, -1);
    unsigned char buf[256];
    int got = 0;
    int st = Transact(ReadEndpoint.load(), buf, sizeof buf, StopMs, &got);
    if (st < 0)
      Line("-- Error TusbComm.Release stop read: in length %.04d:%.04d", {got, 256}, -1);
  }
  ResetDevice();
  FreeTransfer();
  DropDevice();
  Handle.store(0);
  WriteMsg("   usb_close( udev )", 5, MsgKindError);
  return true;
}

void TlibusbComm::FreeTransfer() {
  // A transfer still in flight on an open handle (a library that never completed the cancel) is
  // left alone: freeing it would let the library write into freed memory. Once the handle is
  // closed, libusb has forgotten it.
  if (Transfer && (!inFlight_.load() || !DevHandle.load())) {
    inFlight_.store(false);
    Libusb.libusb_free_transfer(Transfer);
    Transfer = nullptr;
  }
}

int32_t TlibusbComm::ReadSync(void* buf, int32_t len, uint32_t ms) {
  int got = 0;
  int st = Transact(ReadEndpoint.load(), buf, len, ms, &got);
  LastStatus.store(st);
  if (st < 0) Line("-- Error read: size=%.04d read=%.04d", {len, got}, -1);
  return got;
}

int32_t TlibusbComm::WriteSync(const void* buf, int32_t len, uint32_t ms) {
  int sent = 0;
  int st = Transact(WriteEndpoint.load(), const_cast<void*>(buf), len, ms, &sent);
  LastStatus.store(st);
  if (sent != len) Line("-- Error write: size=%.04d written=%.04d", {len, sent}, -1);
  return sent;
}

int32_t TlibusbComm::Write(const void* buf, int32_t len) {
  auto lock = LockWrite();
  libusb_device_handle* h = DevHandle.load();
  if (!h || !buf || len <= 0) return 0;
  const auto* data = static_cast<const uint8_t*>(buf);
  if (PadWrites.load()) {
    // Pieces of at most 512 bytes, each padded with zeros to a multiple of 8.
    int32_t total = 0;
    for (int32_t off = 0; off < len;) {
      const int32_t piece = len - off < PadChunk ? len - off : PadChunk;
      const int32_t padded = (piece + 7) / 8 * 8;
      uint8_t scratch[PadChunk] = {};
      std::memcpy(scratch, data + off, piece);
      const int32_t sent = SendBlock(h, scratch, padded);
      total += sent;
      if (sent != padded) break;
      off += piece;
    }
    return total;
  }
  return SendBlock(h, data, len);
}

int32_t TlibusbComm::SendBlock(libusb_device_handle*, const uint8_t* data, int32_t len) {
  int sent = 0;
  int st = Transact(WriteEndpoint.load(), const_cast<uint8_t*>(data), len, SyncMs, &sent);
  if (sent != len) WriteMsg(Format("..WriteDevice %d = %d: ", {len, sent}) + ErrorText(st), -1,
                            MsgKindError);
  return sent;
}

int32_t TlibusbComm::Read(void* buf, int32_t len) {
  if (!buf || len <= 0) return 0;
  if (Ring->Count() == 0) {
    DrainReady();
    if (Ring->Count() == 0) {
      if (ended_.load() || !IsOpen()) {
        if (ended_.load()) SignalReady();
        return 0;
      }
      // Pause until bytes arrive, at most Timeout (at least 1 ms).
      const int32_t t = Timeout.load();
      pollfd p{readyFd_, POLLIN, 0};
      int r;
      do {
        r = poll(&p, 1, t < 1 ? 1 : t);
      } while (r < 0 && errno == EINTR);
    }
  }
  const uint32_t n = Ring->Read(buf, static_cast<uint32_t>(len));
  if (n > 0) {
    if (holding_.load()) {
      std::lock_guard<std::mutex> g(roomLock_);
      room_.notify_all();
    }
    if (Ring->Count() == 0) {
      DrainReady();
      if (Ring->Count() > 0 || ended_.load()) SignalReady();
    } else {
      SignalReady();
    }
  } else if (Ring->Count() > 0 || ended_.load()) {
    SignalReady();
  }
  return static_cast<int32_t>(n);
}

int32_t TlibusbComm::InQueue() { return static_cast<int32_t>(Ring->Count()); }

int32_t TlibusbComm::Purge() { return 0; }

int32_t TlibusbComm::LastError() {
  return ended_.load() && Ring->Count() == 0 ? EPIPE : 0;
}

int32_t TlibusbComm::SetFlags(int32_t flags) {
  const uint32_t f = static_cast<uint32_t>(flags);
  SetReadEndpoint(static_cast<uint8_t>(f & 0xFF));
  SetWriteEndpoint(static_cast<uint8_t>((f >> 8) & 0xFF));
  PacketMode.store((f & 0x80000000u) != 0);
  PadWrites.store((f & 0x40000000u) != 0);
  return 0;
}

std::string TlibusbComm::ErrorText(int32_t code) {
  if (code == EPIPE) return SystemErrorText(code);  // reception has ended
  return ErrName(code);
}

bool TlibusbComm::SubmitRead() {
  if (LastSeq == 0) {
    libusb_fill_bulk_transfer(Transfer, DevHandle.load(), ReadEndpoint.load(), ReadBuffer,
                              ReadBufferSize, &TransferCallback, this,
                              static_cast<unsigned>(Timeout.load() < 0 ? 0 : Timeout.load()));
    HaltBudget = 2;
    NeedSubmit = true;
  }
  if (!NeedSubmit) return false;
  // Close sets StopEvents and then cancels what is in flight under this lock: a submission is
  // either seen and cancelled there, or not made, never left pending after the transport closed.
  std::lock_guard<std::mutex> g(submitLock_);
  if (StopEvents.load()) return false;
  // Set before the submission: the completion may run on the event thread at once.
  NeedSubmit = false;
  inFlight_.store(true);
  int st = Libusb.libusb_submit_transfer(Transfer);
  if (st < 0) {
    inFlight_.store(false);
    NeedSubmit = true;
    WriteMsg("-- error submit_async" + ErrName(st), -1, MsgKindError);
    EndReception();
    return false;
  }
  return true;
}

void TlibusbComm::TransferCallback(libusb_transfer* t) {
  // Runs inside the library's event handling, on whichever thread handles events: it only
  // records the completion for the event loop (a wait here would hold every synchronous
  // transfer of every thread).
  auto* self = t ? static_cast<TlibusbComm*>(t->user_data) : nullptr;
  if (!self || self->Transfer != t) return;
  self->doneStatus_ = static_cast<int>(t->status);
  self->doneLength_ = t->actual_length;
  self->doneEndpoint_ = t->endpoint;
  std::atomic_ref<int>(self->completed_).store(1, std::memory_order_release);
  self->inFlight_.store(false, std::memory_order_release);
}

bool TlibusbComm::HandleCompletion() {
  if (!std::atomic_ref<int>(completed_).exchange(0, std::memory_order_acq_rel)) return false;
  try {
    ReadCompleted(doneStatus_, doneLength_, doneEndpoint_);
  } catch (const std::exception& e) {
    WriteMsg(std::string("TlibusbComm.ReadCompleted ") + e.what(), -1, MsgKindError);
  } catch (...) {
  }
  return true;
}

void TlibusbComm::EndReception() {
  ended_.store(true, std::memory_order_release);
  SignalReady();
}

bool TlibusbComm::StoreOrHold(uint32_t n, bool packet, int32_t length) {
  if (n > 0) {
    if (Ring->Write(ReadBuffer, n) == 0) {
      // Not resubmitted until stored: USB flow control holds the device meanwhile.
      held_.n = n;
      held_.packet = packet;
      held_.length = length;
      holding_.store(true);
      return false;
    }
    SignalReady();
  }
  FinishStored(packet, length);
  return true;
}

void TlibusbComm::FinishStored(bool packet, int32_t length) {
  if (packet) Line("++ read pack=%.04dd sz=%.04dd", {LastSeq, length}, 0);
  NeedSubmit = true;
  SubmitRead();
  if (packet && LastSeq == 255) LastSeq = 0;
}

bool TlibusbComm::RetryHeld() {
  if (!holding_.load(std::memory_order_relaxed)) return true;
  if (Ring->Write(ReadBuffer, held_.n) == 0) return false;
  holding_.store(false);
  SignalReady();
  FinishStored(held_.packet, held_.length);
  return true;
}

void TlibusbComm::WaitForRoom() {
  if (xfersInFlight_.load() > 0) {
    // A write waits for its completion: handle events meanwhile.
    timeval tv{0, RoomWaitMs * 1000};
    Libusb.libusb_handle_events_timeout_completed(Context, &tv, nullptr);
    FreeOrphans(false);
    return;
  }
  std::unique_lock<std::mutex> g(roomLock_);
  room_.wait_for(g, std::chrono::milliseconds(RoomWaitMs), [this] {
    return StopEvents.load() || xfersInFlight_.load() > 0 || Ring->FreeSpace() >= held_.n;
  });
}

void TlibusbComm::ReadCompleted(int status, int32_t length, uint8_t endpoint) {
  if (StopEvents.load()) return;
  const bool packets = PacketMode.load();
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      break;
    case LIBUSB_TRANSFER_ERROR:
      Line("-- Error %d", {LastStatus.load()}, -1);
      EndReception();
      return;
    case LIBUSB_TRANSFER_TIMED_OUT: {
      WriteMsg("-- Timeout", 3, MsgKindError);
      const int32_t n = length < 0 ? 0 : length > ReadBufferSize ? ReadBufferSize : length;
      if (n > 0) stallsInRow_ = 0;
      // Plain mode keeps what the timed-out transfer carried; a packet is incomplete.
      StoreOrHold(packets ? 0 : static_cast<uint32_t>(n), false, length);
      return;
    }
    case LIBUSB_TRANSFER_CANCELLED:
      WriteMsg("-- cancelled", 0, MsgKindError);
      EndReception();
      return;
    case LIBUSB_TRANSFER_STALL:
      WriteMsg("-- Stall!", -1, MsgKindError);
      if (++stallsInRow_ >= 3) {
        EndReception();
        return;
      }
      ClearHalt(endpoint);
      NeedSubmit = true;
      SubmitRead();
      return;
    case LIBUSB_TRANSFER_NO_DEVICE:
      WriteMsg("-- no device", 0, MsgKindError);
      EndReception();
      return;
    case LIBUSB_TRANSFER_OVERFLOW:
      WriteMsg("-- overflow", 0, MsgKindError);
      EndReception();
      return;
    default:
      EndReception();
      return;
  }
  if (endpoint != ReadEndpoint.load()) {
    EndReception();
    return;
  }
  int32_t n = length;
  if (n < 0 || n > ReadBufferSize) n = 0;
  if (n > 0) stallsInRow_ = 0;
  if (!packets) {
    StoreOrHold(static_cast<uint32_t>(n), false, length);
    return;
  } else {
    if (n == 0) {
      EndReception();
      return;
    }
    uint8_t seq = ReadBuffer[n - 1];
    if (seq == 0) {
      --n;
      seq = n > 0 ? ReadBuffer[n - 1] : 0;
    }
    if (seq == 0) {
      EndReception();
      return;
    }
    bool resend = false;
    if (recovering_ && seq == LastSeq) {
      resend = true;  // the device sent the last accepted packet again
    } else if (LastSeq != 0 && static_cast<uint8_t>(seq - LastSeq) != 1) {
      RecoverFlag.store(1);
      Line("packet %.04dd out of order", {seq}, 0);
      return;
    }
    recovering_ = false;
    LastSeq = seq;
    StoreOrHold(resend ? 0 : static_cast<uint32_t>(n - 1), true, length);
  }
}

void TlibusbComm::ClearHalt(uint8_t ep) {
  if (HaltBudget <= 0) return;
  int st = Libusb.libusb_clear_halt(DevHandle.load(), ep);
  Line("libusb: libusb_clear_halt %.02x %d", {ep, st}, 7);
  --HaltBudget;
}

void TlibusbComm::EventLoop() {
  tEventLoopOf = this;
  uint64_t stopSeen = 0;
  for (;;) {
    if (StopEvents.load()) {
      // Stopping: only a cancelled read (or a given-up transfer) is still reaped, for a bounded
      // time; a held completion is dropped.
      if (!inFlight_.load() && xfersInFlight_.load() == 0) break;
      const uint64_t now = GetTickMs();
      if (!stopSeen) stopSeen = now;
      else if (now - stopSeen > static_cast<uint64_t>(StopReapMs)) break;
    } else if (!RetryHeld()) {
      WaitForRoom();
      continue;
    }
    HandleEvents();
    // A completion is handled here, outside the library.
    HandleCompletion();
    FreeOrphans(false);
    if (StopEvents.load()) continue;
    if (PacketMode.load() && RecoverFlag.load() == 1) Recover();
  }
  FreeOrphans(false);
  tEventLoopOf = nullptr;
}

void TlibusbComm::Recover() {
  WriteMsg("Start recover1", 0, MsgKindError);
  RecoverFlag.store(0);
  SendPing(0xFE);
  recovering_ = true;
  NeedSubmit = true;
  SubmitRead();
}

void TlibusbComm::HandleEvents() {
  if (!Context || !Device) return;
  try {
    timeval tv{0, EventWaitMs * 1000};
    Libusb.libusb_handle_events_timeout_completed(Context, &tv, &completed_);
  } catch (const std::exception& e) {
    WriteMsg(std::string("TlibusbComm.HandleEvents ") + e.what(), -1, MsgKindError);
  }
}

bool TlibusbComm::SendPing(uint8_t code) {
  unsigned char ping[2] = {code, LastSeq};
  int sent = 0;
  int st = Transact(WriteEndpoint.load(), ping, 2, StopMs, &sent);
  if (st < 0 || sent < 2) {
    WriteMsg(Format("/////// Error send ping 0x%x = %d - %d", {LastSeq * 256 + code, st, LastSeq}) +
                 ErrName(st),
             -1, MsgKindError);
    return false;
  }
  return true;
}

int TlibusbComm::Transact(uint8_t ep, void* buf, int32_t len, uint32_t ms, int* done) {
  *done = 0;
  libusb_device_handle* h = DevHandle.load();
  if (!h || !Context) return LIBUSB_ERROR_NO_DEVICE;
  if (len < 0 || (len > 0 && !buf)) return LIBUSB_ERROR_INVALID_PARAM;
  auto x = std::make_unique<TXfer>();
  x->owner = this;
  x->transfer = Libusb.libusb_alloc_transfer(0);
  if (!x->transfer) return LIBUSB_ERROR_NO_MEM;
  const bool in = (ep & LIBUSB_ENDPOINT_IN) != 0;
  x->data.reset(new uint8_t[len > 0 ? len : 1]);
  if (!in && len > 0) std::memcpy(x->data.get(), buf, static_cast<size_t>(len));
  libusb_fill_bulk_transfer(x->transfer, h, ep, x->data.get(), len, &XferCallback, x.get(), ms);
  // The event thread completes it, unless none runs or this is the event thread.
  const bool self = !eventsRunning_.load() || tEventLoopOf == this;
  xfersInFlight_.fetch_add(1);
  const int st = Libusb.libusb_submit_transfer(x->transfer);
  if (st < 0) {
    xfersInFlight_.fetch_sub(1);
    return st;
  }
  if (!self && holding_.load()) {
    // The event thread waits for room: it handles events while a transfer is in flight.
    std::lock_guard<std::mutex> g(roomLock_);
    room_.notify_all();
  }
  using Clock = std::chrono::steady_clock;
  bool completed = AwaitXfer(*x, Clock::now() + std::chrono::milliseconds(ms + XferSlackMs), self);
  if (!completed) {
    Libusb.libusb_cancel_transfer(x->transfer);
    completed = AwaitXfer(*x, Clock::now() + std::chrono::milliseconds(XferSlackMs), self);
  }
  if (!completed) {
    std::lock_guard<std::mutex> g(xferLock_);
    if (!x->done) {
      // Its memory must outlive the flight: the transport frees it later.
      WriteMsg("-- transfer not completed after cancel, left to the close", -1, MsgKindError);
      orphans_.push_back(std::move(x));
      orphanCount_.store(static_cast<int>(orphans_.size()));
      return LIBUSB_ERROR_TIMEOUT;
    }
  }
  const libusb_transfer& t = *x->transfer;
  const int n = t.actual_length < 0 ? 0 : t.actual_length < len ? t.actual_length : len;
  if (in && n > 0) std::memcpy(buf, x->data.get(), static_cast<size_t>(n));
  *done = n;
  return SyncStatus(t.status);
}

bool TlibusbComm::AwaitXfer(TXfer& x, std::chrono::steady_clock::time_point deadline, bool self) {
  using Clock = std::chrono::steady_clock;
  if (!self) {
    std::unique_lock<std::mutex> g(xferLock_);
    return xferDone_.wait_until(g, deadline, [&x] { return x.done; });
  }
  std::atomic_ref<int> completed(x.completed);
  while (!completed.load(std::memory_order_acquire)) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    const long us = left.count() < EventWaitMs * 1000L ? static_cast<long>(left.count())
                                                        : EventWaitMs * 1000L;
    timeval tv{0, us};
    Libusb.libusb_handle_events_timeout_completed(Context, &tv, &x.completed);
  }
  return true;
}

void TlibusbComm::XferCallback(libusb_transfer* t) {
  // Records and returns: the waiter (or the transport) goes on outside the library.
  auto* x = t ? static_cast<TXfer*>(t->user_data) : nullptr;
  if (!x || !x->owner) return;
  TlibusbComm* self = x->owner;
  {
    std::lock_guard<std::mutex> g(self->xferLock_);
    x->done = true;
    std::atomic_ref<int>(x->completed).store(1, std::memory_order_release);
    self->xfersInFlight_.fetch_sub(1);
  }
  // x may be freed from here on.
  self->xferDone_.notify_all();
}

void TlibusbComm::FreeOrphans(bool all) {
  if (orphanCount_.load() == 0) return;
  std::vector<std::unique_ptr<TXfer>> gone;
  {
    std::lock_guard<std::mutex> g(xferLock_);
    for (auto it = orphans_.begin(); it != orphans_.end();) {
      if (all || (*it)->done) {
        if (!(*it)->done) xfersInFlight_.fetch_sub(1);  // forgotten with the handle
        gone.push_back(std::move(*it));
        it = orphans_.erase(it);
      } else {
        ++it;
      }
    }
    orphanCount_.store(static_cast<int>(orphans_.size()));
  }
  // Freed outside the lock (libusb_free_transfer).
}

void TlibusbComm::SignalReady() {
  if (readyFd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = write(readyFd_, &one, sizeof one);
  (void)r;
}

void TlibusbComm::DrainReady() {
  uint64_t v;
  while (readyFd_ >= 0 && read(readyFd_, &v, sizeof v) > 0) {
  }
}

void RegisterUsbTransport() {
  LoadLibusb();
  RegisterCommClass("us1:", "", TlibusbComm::Class());
  RegisterCommClass("usb1:", "", TlibusbComm::Class());
}

}  // namespace vt
