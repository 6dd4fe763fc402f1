// The USB transport "usb1:"/"us1:": one device on bulk endpoints through libusb-1.0 (bound at
// run time, comm/usblib.h).
//
// Name: cut at every ":" and ";" (empty tokens count); at least three tokens, the first exactly
// "us1" or "usb1"; then vendor and product (hexadecimal by HexToInt, or vid=/pid=), then filters
// key=value: a key containing "man", "prod", "bus" or "port", or beginning with "in" or "out"
// (endpoint, hexadecimal without prefix). Parsing never clears a field the name does not mention.
//
// Open selects the first device of libusb's list whose identifiers and filters match, claims
// interface 0 and starts an event thread that keeps one asynchronous bulk IN transfer pending
// and pours what arrives into a 1 MiB ring; the worker reads from the ring. The transfer's
// callback runs inside libusb's event handling (on any thread that handles events, one doing a
// synchronous transfer included) and only records the completion; the event thread handles it
// once the library has returned. Nothing is dropped: a completion that does not fit waits there,
// outside the library, until Read has made room, while USB flow control holds the device and
// writes go on. When reception ends (a status that is not resubmitted, a failed submission, the
// wrong endpoint, a packet without sequence, a third stall in a row) LastError answers EPIPE
// once the ring is drained, so the instrument closes.
//
// Packet mode (SetFlags bit 31): each IN packet ends in a sequence byte (1..255, optionally
// followed by a zero byte); a packet out of order makes the event thread ping the device (0xFE,
// the last accepted sequence); a resend of that sequence is then accepted without storing its
// payload again.
//
// Threads: the worker reads (Read, InQueue, LastError, Purge); host threads may write. Open,
// Close and Write hold the write lock. The event thread is the ring's only writer and, while it
// runs, the only thread touching the transfer and the packet state. Close stops it within about
// 100 ms: it handles events with a 100 ms limit and checks StopEvents in between.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/anywork.h"
#include "comm/comm.h"
#include "comm/ringbuff.h"
#include "comm/usblib.h"

namespace vt {

class TlibusbComm : public TCommModule {
 public:
  static constexpr uint32_t RingSize = 1048576;
  static constexpr int32_t ReadBufferSize = 10240;
  static constexpr int EventWaitMs = 100;  // one event handling at most
  static constexpr int RoomWaitMs = 10;    // a held completion checks StopEvents this often

  TlibusbComm();
  ~TlibusbComm() override;
  static const TCommClass& Class();

  int32_t VendorId = 0;
  int32_t ProductId = 0;
  std::atomic<uint8_t> ReadEndpoint{0};
  std::atomic<uint8_t> WriteEndpoint{0};
  std::string ManufacturerFilter;
  std::string ProductFilter;
  std::string SerialFilter;  // no name key sets it
  uint8_t BusFilter = 0;
  uint8_t PortFilter = 0;
  std::atomic<bool> PacketMode{false};
  std::atomic<bool> PadWrites{false};
  std::atomic<bool> StopEvents{false};
  libusb_context* Context = nullptr;
  std::atomic<libusb_device_handle*> DevHandle{nullptr};
  libusb_device* Device = nullptr;
  int32_t RetryCount = 0;
  std::atomic<int32_t> LastStatus{0};
  std::atomic<uint8_t> RecoverFlag{0};
  const std::unique_ptr<TRingBuff> Ring;
  uint8_t LastSeq = 0;
  libusb_transfer* Transfer = nullptr;
  bool NeedSubmit = false;
  uint8_t ReadBuffer[ReadBufferSize] = {};
  int32_t HaltBudget = 0;
  std::unique_ptr<TWorker> EventThread;

  // Cuts the name into the fields (see above); true with three tokens or more, the first "us1"
  // or "usb1".
  bool ParseCommName();
  bool Open() override;
  // Stops the event thread (a pending transfer cancelled and reaped), sends the packet-mode stop
  // request, releases, resets and closes the device, frees the transfer and the device
  // reference. False when nothing was open.
  bool Close() override;
  int32_t Write(const void* buf, int32_t len) override;
  int32_t Read(void* buf, int32_t len) override;
  int32_t Purge() override;
  int32_t LastError() override;
  int32_t SetFlags(int32_t flags) override;
  std::string ErrorText(int32_t code) override;
  int32_t InQueue() override;
  // The ring's readiness descriptor: readable while the ring holds bytes or reception has ended.
  int PollFd() const override { return readyFd_; }

  bool MatchDevice(libusb_device* dev);
  void SetReadEndpoint(uint8_t ep);
  void SetWriteEndpoint(uint8_t ep);
  void ResetDevice();
  int32_t ReadSync(void* buf, int32_t len, uint32_t ms);
  int32_t WriteSync(const void* buf, int32_t len, uint32_t ms);
  bool SubmitRead();
  // Handles a completion of the asynchronous read (event thread): stores its bytes (waiting for
  // room), resubmits, or ends reception.
  void ReadCompleted(int status, int32_t length, uint8_t endpoint);
  // Handles the completion the callback recorded, if any; true when there was one.
  bool HandleCompletion();
  void ClearHalt(uint8_t ep);
  void EventLoop();
  void HandleEvents();
  bool SendPing(uint8_t code);
  // Packet mode, after a packet out of order (event thread): pings the device with the last
  // accepted sequence and reads again; a resend of that sequence is accepted without storing it.
  void Recover();
  // Whether reception has ended (see above) since the last Open.
  bool ReceptionEnded() const { return ended_.load(std::memory_order_acquire); }

 private:
  static void TransferCallback(libusb_transfer* t);
  bool OpenLocked();
  bool CloseLocked();
  // Gives up a half-opened device: closes the handle, unreferences the device.
  void DropDevice();
  void EndReception();
  // Stores a completion's bytes whole, waiting for room while the event thread may.
  bool StoreWhole(const uint8_t* data, uint32_t n);
  void SignalReady();
  void DrainReady();
  int32_t SendBlock(libusb_device_handle* h, const uint8_t* data, int32_t len);
  void FreeTransfer();

  int readyFd_ = -1;
  std::atomic<bool> ended_{false};
  std::atomic<bool> inFlight_{false};  // the asynchronous transfer is submitted
  // The completion recorded by the callback (published by completed_, 1) for the event loop.
  // completed_ is also the completion flag of the event loop's event handling, which returns at
  // once when it is set: a completion recorded on a thread doing a synchronous transfer does not
  // wait for that handling's time limit. Accessed as an atomic (std::atomic_ref).
  alignas(std::atomic_ref<int>::required_alignment) int completed_ = 0;
  int doneStatus_ = 0;
  int32_t doneLength_ = 0;
  uint8_t doneEndpoint_ = 0;
  std::mutex submitLock_;              // a submission and Close's cancel, one at a time
  bool recovering_ = false;            // event thread: a ping was sent, a resend may follow
  int stallsInRow_ = 0;                // event thread
  std::mutex roomLock_;
  std::condition_variable room_;
};

// Registers "us1:" and "usb1:" (the plug-in's start-up routine, after "unix:", before "ext:"),
// binding the library (its result is ignored here; every Open binds again).
void RegisterUsbTransport();

}  // namespace vt
