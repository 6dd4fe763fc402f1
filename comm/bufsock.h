// The buffered socket "tcb:<host>[:<port>]": a "tcp:" connection whose incoming bytes a reader
// thread of its own drains into an 8 MiB ring, so the socket's receive queue does not fill while
// the instrument's worker is busy; the worker reads from the ring.
//
// Nothing is dropped: the reader takes at most the ring's free space from the socket and, with
// the ring full, waits for room, so TCP flow control holds the sender. On end of file or a
// receive error the reader stores the error (end of file: EPIPE), marks the ring ended and stops;
// LastError reports that error once every byte received before it has been read.
//
// Threads: the worker reads (Read, Purge, LastError, InQueue); host threads may write. Open and
// Close, with the reader's start and stop, run under the write lock. The reader never closes the
// transport, takes the write lock or frees anything. The ring lives as long as the transport;
// Close and a reconnect inside Write empty it instead of freeing it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/anywork.h"
#include "comm/comsock.h"
#include "comm/ringbuff.h"

namespace vt {

class TBufSocket : public TSocket {
 public:
  static constexpr uint32_t RingSize = 8388608;
  static constexpr int32_t ReaderChunk = 20480;  // bytes per socket read at most
  static constexpr uint32_t ReaderWaitMs = 5;    // the reader's wait for input or for room

  // ringSize: a test seam; the registry makes the 8 MiB ring.
  explicit TBufSocket(uint32_t ringSize = RingSize);
  ~TBufSocket() override;
  static const TCommClass& Class();

  std::atomic<bool> StopFlag{false};
  const std::unique_ptr<TnewRbuff> Ring;
  std::unique_ptr<TWorker> Reader;

  // Every "tcb:" in any letter case becomes "tcp:", then the "tcp:" rules apply.
  void SetName(const std::string& name) override;
  // Connects; on success the read time-out becomes 5 ms and the reader starts on an empty ring
  // with no stored error.
  bool Open() override;
  // Stops the reader, empties the ring, closes the socket.
  bool Close() override;
  // From the ring: at most len bytes; with the ring empty after a pause of Timeout div 4 ms.
  // 0 when closed.
  int32_t Read(void* buf, int32_t len) override;
  // With the reader ended and the ring empty: the reader's error once, EPIPE after that; else the
  // socket's own stored error.
  int32_t LastError() override;
  // The ring's readiness descriptor: readable while the ring holds bytes or the reader has ended.
  int PollFd() const override { return Ring->EventFd(); }

 private:
  void StartReader();
  void StopReader();
  void ReaderLoop();
  std::atomic<int32_t> readerError_{0};
  std::atomic<bool> readerErrorTaken_{false};
};

// Registers "tcb:" (the plug-in's start-up routine).
void RegisterBufSocketTransport();

}  // namespace vt
