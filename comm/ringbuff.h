// Byte rings. TnewRbuff: a fixed-size ring guarded by a lock, for one thread that writes and one
// that reads (the buffered socket's reader and the instrument's worker). It takes partial writes
// (what does not fit is not taken) and holds up to Size bytes (Full tells a full ring from an
// empty one when the positions are equal).
//
// Besides the ring itself it keeps a readiness descriptor (an eventfd, readable while the ring
// holds bytes or its writer has ended) for a reader that waits with poll() on several
// descriptors, and lets a writer facing a full ring wait until a Read makes room.
//
// TRingBuff: a ring without a lock for exactly one writer thread and one reader thread (the USB
// transport's event thread and the instrument's worker). It holds at most Size - 1 bytes (equal
// positions mean empty) and stores a write whole or not at all. Only Write moves WritePos and
// only Read moves ReadPos, each after its bytes are copied (release store, acquire load on the
// other side), so neither side ever sees a position that covers bytes not yet copied.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vt {

// The smaller of A and B.
constexpr uint32_t MinCardinal(uint32_t a, uint32_t b) { return a < b ? a : b; }

class TnewRbuff {
 public:
  explicit TnewRbuff(uint32_t size);
  ~TnewRbuff();
  TnewRbuff(const TnewRbuff&) = delete;
  TnewRbuff& operator=(const TnewRbuff&) = delete;

  const uint32_t Size;

  // Stored bytes and room left (each under the lock).
  uint32_t Count();
  uint32_t FreeSpace();
  // Stores at most FreeSpace of the n bytes; answers how many were taken.
  uint32_t Write(const void* src, uint32_t n);
  // Takes at most Count bytes; answers how many.
  uint32_t Read(void* dst, uint32_t n);

  // Positions and flag, for tests.
  uint32_t ReadPos();
  uint32_t WritePos();
  bool Full();

  // The readiness descriptor (-1 when the system gave none).
  int EventFd() const { return eventFd_; }
  // The writer has ended: the descriptor stays readable from now on, even with the ring empty.
  void SetEnded();
  bool Ended();
  // Empties the ring and clears the ended mark.
  void Clear();
  // Waits at most ms milliseconds until at least minRoom bytes are free (a Wake ends the wait
  // early); answers FreeSpace.
  uint32_t WaitFreeSpace(uint32_t ms, uint32_t minRoom = 1);
  // Ends a WaitFreeSpace early.
  void Wake();

 private:
  uint32_t CountLocked() const;
  // Makes the descriptor readable exactly while bytes are stored or the writer has ended.
  void UpdateReadiness();

  std::mutex Lock;
  std::condition_variable room_;
  std::unique_ptr<uint8_t[]> Buffer;
  uint32_t readPos_ = 0;
  uint32_t writePos_ = 0;
  bool full_ = false;
  bool ended_ = false;
  bool signalled_ = false;
  bool woken_ = false;
  uint32_t waitRoom_ = 0;  // the room a waiting writer waits for (0: none waits)
  int eventFd_ = -1;
};

class TRingBuff {
 public:
  explicit TRingBuff(uint32_t size);
  TRingBuff(const TRingBuff&) = delete;
  TRingBuff& operator=(const TRingBuff&) = delete;

  const uint32_t Size;

  // Stored bytes; from either side at most stale: never too large for the reader, never too
  // small for the writer.
  uint32_t Count() const;
  // Room for a write: Size - 1 - Count.
  uint32_t FreeSpace() const;
  // Writer side: stores all len bytes and answers len, or stores nothing and answers 0.
  uint32_t Write(const void* data, uint32_t len);
  // Reader side: takes up to len bytes; answers how many.
  uint32_t Read(void* dest, uint32_t len);

  // Positions, for tests.
  uint32_t WritePos() const { return writePos_.load(std::memory_order_acquire); }
  uint32_t ReadPos() const { return readPos_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<uint8_t[]> Buffer;
  std::atomic<uint32_t> writePos_{0};
  std::atomic<uint32_t> readPos_{0};
};

}  // namespace vt
