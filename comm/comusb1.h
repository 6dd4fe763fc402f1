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
// callback runs inside libusb's event handling and only records the completion; the event thread
// handles it once the library has returned. Nothing is dropped: a completion that does not fit is
// held, outside the library, until Read has made room, while USB flow control holds the device
// and the event thread goes on completing writes. When reception ends (a status that is not resubmitted, a failed submission, the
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
//
// No synchronous libusb transfer is made: libusb 1.0.26 can free a synchronous transfer while its
// callback still uses it when another thread handles events, and a synchronous transfer runs
// other transfers' callbacks on its caller's thread. Every write, the ping, the connection test
// and the stop request is an asynchronous transfer of its own (TXfer) with its own copy of the
// bytes. While the event thread runs, it alone handles events, so every callback runs there: a
// writer submits, then waits for its record's completion on a condition variable, outside
// libusb, at most the transfer's time-out plus XferSlackMs; a transfer not completed by then is
// cancelled and, should even the cancellation not complete, left to the transport, which frees it
// once its callback has run or the device handle is closed (libusb then forgets it). Without the
// event thread (Open's connection test, Close's stop request) the caller handles events itself,
// the only thread that does.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  static constexpr int RoomWaitMs = 10;    // a held completion checks for room this often
  static constexpr int XferSlackMs = 100;  // a transfer's completion is awaited this much longer
                                           // than its time-out, and as long again after a cancel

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
  // One bulk transfer of len bytes on ep with time-out ms as an asynchronous transfer of its own,
  // completed as described above; answers the status a synchronous transfer would (0 or a
  // LIBUSB_ERROR code) and the bytes moved in *done (for IN, copied into buf).
  int Transact(uint8_t ep, void* buf, int32_t len, uint32_t ms, int* done);
  bool SubmitRead();
  // Handles a completion of the asynchronous read (event thread): stores its bytes (or holds them
  // until there is room), resubmits, or ends reception.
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
  struct TXfer;
  static void TransferCallback(libusb_transfer* t);
  static void XferCallback(libusb_transfer* t);
  // Waits for x's completion until deadline: on the record (self false: the event thread
  // completes it), else handling events on this thread. True when its callback ran.
  bool AwaitXfer(TXfer& x, std::chrono::steady_clock::time_point deadline, bool self);
  // Frees the given-up transfers whose callbacks have run (all of them once the device handle is
  // closed).
  void FreeOrphans(bool all);
  bool OpenLocked();
  bool CloseLocked();
  // Gives up a half-opened device: closes the handle, unreferences the device.
  void DropDevice();
  void EndReception();
  // Stores the first n bytes of ReadBuffer whole and goes on with the completion (FinishStored);
  // when the ring lacks room, holds them for RetryHeld instead (false).
  bool StoreOrHold(uint32_t n, bool packet, int32_t length);
  // After a completion's bytes are stored: the packet line, the resubmission, the sequence wrap.
  void FinishStored(bool packet, int32_t length);
  // Stores a held completion if there is room now; true when none is held any more.
  bool RetryHeld();
  // Event thread, a completion held: completes writes meanwhile, or waits for room (Read) or a
  // write (Transact) at most RoomWaitMs.
  void WaitForRoom();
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
  // A completion held for room (event thread; holding_ tells Read to wake it).
  struct {
    uint32_t n = 0;
    bool packet = false;
    int32_t length = 0;
  } held_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> eventsRunning_{false};  // writes are completed by the event thread
  std::atomic<int> xfersInFlight_{0};       // TXfer transfers submitted, callback not yet run
  std::mutex xferLock_;                     // TXfer::done and abandoned, orphans_
  std::condition_variable xferDone_;
  std::vector<std::unique_ptr<TXfer>> orphans_;  // given up by their waiters
  std::atomic<int> orphanCount_{0};              // orphans_.size(), read without the lock
};

// Registers "us1:" and "usb1:" (the plug-in's start-up routine, after "unix:", before "ext:"),
// binding the library (its result is ignored here; every Open binds again).
void RegisterUsbTransport();

}  // namespace vt
