// Byte rings. TnewRbuff: a fixed-size ring guarded by a lock, for one thread that writes and one
// that reads (the buffered socket's reader and the instrument's worker). It takes partial writes
// (what does not fit is not taken) and holds up to Size bytes (Full tells a full ring from an
// empty one when the positions are equal).
//
// Besides the ring itself it keeps a readiness descriptor (an eventfd, readable while the ring
// holds bytes or its writer has ended) for a reader that waits with poll() on several
// descriptors, and lets a writer facing a full ring wait until a Read makes room.
#pragma once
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

}  // namespace vt
