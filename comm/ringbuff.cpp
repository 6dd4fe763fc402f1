/*
 * Implements both rings. TnewRbuff runs each operation under its mutex and copies in at most two
 * pieces around the end of the storage. After each change it brings the eventfd in line with the
 * stored bytes and the ended mark. A writer in WaitFreeSpace records the room it needs in
 * waitRoom_, and Read notifies only once that much is free, while Clear and Wake always notify.
 * TRingBuff takes no lock: each side stores only its own position.
 */
#include "comm/ringbuff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "comm/fdio.h"

namespace vt {

// The storage is not initialised: pages are touched only when bytes arrive.
TnewRbuff::TnewRbuff(uint32_t size)
    : Size(size), Buffer(new uint8_t[size ? size : 1]),
      eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TnewRbuff::~TnewRbuff() {
  if (eventFd_ >= 0) fdio::CloseOnce(eventFd_);
}

// Equal positions mean either empty or full, and full_ decides which. Example: Size 8, readPos_ 6,
// writePos_ 2 gives 8 + 2 - 6 = 4.
uint32_t TnewRbuff::CountLocked() const {
  if (writePos_ > readPos_) return writePos_ - readPos_;
  if (writePos_ < readPos_) return Size + writePos_ - readPos_;
  return full_ ? Size : 0;
}

uint32_t TnewRbuff::Count() {
  std::lock_guard<std::mutex> g(Lock);
  return CountLocked();
}

uint32_t TnewRbuff::FreeSpace() {
  std::lock_guard<std::mutex> g(Lock);
  return Size - CountLocked();
}

uint32_t TnewRbuff::Write(const void* src, uint32_t n) {
  std::lock_guard<std::mutex> g(Lock);
  n = MinCardinal(n, Size - CountLocked());
  if (n == 0 || !src) return 0;
  const auto* s = static_cast<const uint8_t*>(src);
  uint32_t first = MinCardinal(n, Size - writePos_);
  std::memcpy(Buffer.get() + writePos_, s, first);
  writePos_ = (writePos_ + first) % Size;
  if (first < n) {
    std::memcpy(Buffer.get(), s + first, n - first);
    writePos_ = (writePos_ + n - first) % Size;
  }
  // Only reached with n > 0, so positions that meet here mean the ring has filled up.
  if (writePos_ == readPos_) full_ = true;
  UpdateReadiness();
  return n;
}

uint32_t TnewRbuff::Read(void* dst, uint32_t n) {
  {
    std::lock_guard<std::mutex> g(Lock);
    n = MinCardinal(n, CountLocked());
    if (n == 0 || !dst) return 0;
    // Any nonzero read leaves room, so equal positions afterwards mean empty.
    full_ = false;
    auto* d = static_cast<uint8_t*>(dst);
    uint32_t first = MinCardinal(n, Size - readPos_);
    std::memcpy(d, Buffer.get() + readPos_, first);
    readPos_ = (readPos_ + first) % Size;
    if (first < n) {
      std::memcpy(d + first, Buffer.get(), n - first);
      readPos_ = (readPos_ + n - first) % Size;
    }
    UpdateReadiness();
    // A writer waiting for room is woken only once there is as much as it waits for.
    if (waitRoom_ == 0 || Size - CountLocked() < waitRoom_) return n;
  }
  // Notified outside the lock; the waiter rechecks its predicate under the lock anyway.
  room_.notify_one();
  return n;
}

uint32_t TnewRbuff::ReadPos() {
  std::lock_guard<std::mutex> g(Lock);
  return readPos_;
}

uint32_t TnewRbuff::WritePos() {
  std::lock_guard<std::mutex> g(Lock);
  return writePos_;
}

bool TnewRbuff::Full() {
  std::lock_guard<std::mutex> g(Lock);
  return full_;
}

void TnewRbuff::SetEnded() {
  std::lock_guard<std::mutex> g(Lock);
  ended_ = true;
  UpdateReadiness();
}

bool TnewRbuff::Ended() {
  std::lock_guard<std::mutex> g(Lock);
  return ended_;
}

void TnewRbuff::Clear() {
  {
    std::lock_guard<std::mutex> g(Lock);
    readPos_ = writePos_ = 0;
    full_ = false;
    ended_ = false;
    woken_ = false;
    UpdateReadiness();
  }
  room_.notify_all();
}

uint32_t TnewRbuff::WaitFreeSpace(uint32_t ms, uint32_t minRoom) {
  std::unique_lock<std::mutex> l(Lock);
  // A minRoom of 0 counts as 1, and one above Size is cut to Size, which an empty ring can
  // satisfy.
  minRoom = MinCardinal(minRoom == 0 ? 1 : minRoom, Size);
  waitRoom_ = minRoom;
  room_.wait_for(l, std::chrono::milliseconds(ms),
                 [this, minRoom] { return woken_ || Size - CountLocked() >= minRoom; });
  waitRoom_ = 0;
  // Both are reset for the next wait. A Wake with no writer waiting leaves woken_ set, so the next
  // WaitFreeSpace returns at once.
  woken_ = false;
  return Size - CountLocked();
}

void TnewRbuff::Wake() {
  {
    std::lock_guard<std::mutex> g(Lock);
    woken_ = true;
  }
  room_.notify_all();
}

void TnewRbuff::UpdateReadiness() {
  if (eventFd_ < 0) return;
  // The eventfd counter is kept at 0 or 1: one write of 1 when the ring becomes ready, and one
  // read that drains it when it stops being ready; signalled_ records which state holds.
  bool ready = ended_ || CountLocked() > 0;
  if (ready == signalled_) return;
  if (ready) {
    uint64_t one = 1;
    ssize_t r = ::write(eventFd_, &one, sizeof one);
    (void)r;
  } else {
    uint64_t v;
    ssize_t r = ::read(eventFd_, &v, sizeof v);
    (void)r;
  }
  signalled_ = ready;
}

// A size below 2 could hold nothing; it is kept as given and every write answers 0.
TRingBuff::TRingBuff(uint32_t size) : Size(size), Buffer(new uint8_t[size ? size : 1]) {}

// Example: Size 8, w 2, r 6 gives 8 - 6 + 2 = 4 stored bytes.
uint32_t TRingBuff::Count() const {
  if (Size == 0) return 0;
  const uint32_t w = writePos_.load(std::memory_order_acquire);
  const uint32_t r = readPos_.load(std::memory_order_acquire);
  return w >= r ? w - r : Size - r + w;
}

// One slot always stays empty so that equal positions mean empty; a Size of 1 gives no room at
// all.
uint32_t TRingBuff::FreeSpace() const { return Size ? Size - 1 - Count() : 0; }

uint32_t TRingBuff::Write(const void* data, uint32_t len) {
  if (len == 0 || len > FreeSpace()) return 0;
  const uint32_t w = writePos_.load(std::memory_order_relaxed);
  const uint32_t room = Size - w;
  const auto* src = static_cast<const uint8_t*>(data);
  // When len equals room, the else branch runs and the position wraps to 0 instead of reaching
  // Size. Example: Size 8, w 5, len 3 copies 3 bytes, then 0, and stores 0.
  if (len < room) {
    std::memcpy(Buffer.get() + w, src, len);
    writePos_.store(w + len, std::memory_order_release);
  } else {
    std::memcpy(Buffer.get() + w, src, room);
    std::memcpy(Buffer.get(), src + room, len - room);
    writePos_.store(len - room, std::memory_order_release);
  }
  return len;
}

uint32_t TRingBuff::Read(void* dest, uint32_t len) {
  const uint32_t n = MinCardinal(len, Count());
  if (n == 0) return 0;
  // This thread is the only one that stores readPos_, so a relaxed load of it is enough.
  const uint32_t r = readPos_.load(std::memory_order_relaxed);
  const uint32_t room = Size - r;
  auto* dst = static_cast<uint8_t*>(dest);
  if (n < room) {
    std::memcpy(dst, Buffer.get() + r, n);
    readPos_.store(r + n, std::memory_order_release);
  } else {
    std::memcpy(dst, Buffer.get() + r, room);
    std::memcpy(dst + room, Buffer.get(), n - room);
    readPos_.store(n - room, std::memory_order_release);
  }
  return n;
}

}  // namespace vt
