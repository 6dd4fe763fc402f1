// The locked ring: counts, partial writes, the full flag, wrapping, the exact end; its readiness
// descriptor and the wait for room; and one writer and one reader thread streaming through it.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/ringbuff.h"

namespace vt {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// One step: write (W) or read (R) n bytes of the running pattern, and the ring afterwards.
struct Step {
  char op;
  uint32_t n;
  uint32_t result;
  uint32_t count, readPos, writePos;
  bool full;
};

TEST(Ring, TableOfWritesAndReads) {
  struct Case {
    const char* what;
    uint32_t size;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"partial write", 8, {{'W', 4, 4, 4, 0, 4, false}, {'W', 10, 4, 8, 0, 0, true}}},
      {"full then one read", 4,
       {{'W', 4, 4, 4, 0, 0, true}, {'W', 1, 0, 4, 0, 0, true}, {'R', 1, 1, 3, 1, 0, false}}},
      {"wrap", 8,
       {{'W', 6, 6, 6, 0, 6, false}, {'R', 5, 5, 1, 5, 6, false}, {'W', 5, 5, 6, 5, 3, false},
        {'R', 6, 6, 0, 3, 3, false}}},
      {"exact end", 8,
       {{'W', 5, 5, 5, 0, 5, false}, {'R', 5, 5, 0, 5, 5, false}, {'W', 3, 3, 3, 5, 0, false},
        {'R', 3, 3, 0, 0, 0, false}}},
      {"read more than stored, nothing from empty", 8,
       {{'R', 3, 0, 0, 0, 0, false}, {'W', 2, 2, 2, 0, 2, false}, {'R', 9, 2, 0, 2, 2, false},
        {'W', 0, 0, 0, 2, 2, false}}},
      {"wrap to full", 8,
       {{'W', 7, 7, 7, 0, 7, false}, {'R', 4, 4, 3, 4, 7, false}, {'W', 9, 5, 8, 4, 4, true},
        {'R', 8, 8, 0, 4, 4, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TnewRbuff ring(c.size);
    std::string written, read;
    uint8_t next = 1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      std::vector<uint8_t> buf(s.n + 1);
      if (s.op == 'W') {
        for (auto& b : buf) b = next++;
        uint32_t got = ring.Write(buf.data(), s.n);
        EXPECT_EQ(got, s.result);
        written.append(reinterpret_cast<char*>(buf.data()), got);
        next = static_cast<uint8_t>(next - (s.n + 1 - got));  // untaken bytes come again
      } else {
        uint32_t got = ring.Read(buf.data(), s.n);
        EXPECT_EQ(got, s.result);
        read.append(reinterpret_cast<char*>(buf.data()), got);
      }
      EXPECT_EQ(ring.Count(), s.count);
      EXPECT_EQ(ring.FreeSpace(), c.size - s.count);
      EXPECT_EQ(ring.ReadPos(), s.readPos);
      EXPECT_EQ(ring.WritePos(), s.writePos);
      EXPECT_EQ(ring.Full(), s.full);
      EXPECT_EQ(Readable(ring.EventFd()), s.count > 0);
    }
    EXPECT_EQ(read, written.substr(0, read.size()));
  }
}

TEST(Ring, ReadinessFollowsContentAndTheEndMark) {
  TnewRbuff ring(16);
  ASSERT_GE(ring.EventFd(), 0);
  EXPECT_FALSE(Readable(ring.EventFd()));
  ring.SetEnded();
  EXPECT_TRUE(Readable(ring.EventFd()));  // ended and empty: the reader must look
  EXPECT_TRUE(ring.Ended());
  ring.Write("ab", 2);
  char b[4];
  ring.Read(b, 4);
  EXPECT_TRUE(Readable(ring.EventFd()));
  ring.Clear();
  EXPECT_FALSE(ring.Ended());
  EXPECT_FALSE(Readable(ring.EventFd()));
  ring.Write("abc", 3);
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0u);
  EXPECT_FALSE(Readable(ring.EventFd()));
}

TEST(Ring, AWriterWaitingForRoomWakesOnARead) {
  TnewRbuff ring(4);
  ring.Write("abcd", 4);
  std::atomic<uint32_t> room{0};
  std::thread t([&] { room = ring.WaitFreeSpace(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  char b[3];
  ring.Read(b, 3);
  t.join();
  EXPECT_EQ(room.load(), 3u);
  // Wake ends the wait with the ring still full.
  ring.Write("xyz", 3);
  std::thread t2([&] { room = ring.WaitFreeSpace(60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ring.Wake();
  t2.join();
  EXPECT_EQ(room.load(), 0u);
  // A writer that waits for room for a whole read is woken only once there is that much.
  TnewRbuff big(8);
  big.Write("abcdefgh", 8);
  std::atomic<bool> back{false};
  std::thread t3([&] {
    room = big.WaitFreeSpace(60000, 4);
    back = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  big.Read(b, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(back.load());
  big.Read(b, 2);
  t3.join();
  EXPECT_EQ(room.load(), 4u);
  EXPECT_EQ(MinCardinal(3, 7), 3u);
  EXPECT_EQ(MinCardinal(0xFFFFFFFFu, 7), 7u);
}

// One writer thread and one reader (this thread) stream 8 MiB through a ring of an odd size in
// pieces of changing length: every byte arrives once and in order. A write that is refused or
// cut short is retried with the rest after onFull().
template <class Ring, class OnFull>
void StreamThrough(Ring& ring, bool wholeWrites, OnFull onFull) {
  constexpr uint32_t kTotal = 8u << 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    uint8_t buf[1500];
    uint32_t sent = 0, piece = 1;
    while (sent < kTotal && std::chrono::steady_clock::now() < end) {
      uint32_t n = std::min<uint32_t>(piece, kTotal - sent);
      for (uint32_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((sent + i) * 7u);
      uint32_t got = ring.Write(buf, n);
      if (wholeWrites && got != 0 && got != n) bad = true;
      sent += got;
      if (got == 0) onFull();
      else piece = piece % 1499 + 1;
    }
  });
  uint8_t buf[2000];
  uint32_t received = 0, piece = 3;
  while (received < kTotal && std::chrono::steady_clock::now() < end) {
    uint32_t n = ring.Read(buf, piece);
    for (uint32_t i = 0; i < n; ++i)
      if (buf[i] != static_cast<uint8_t>((received + i) * 7u)) bad = true;
    received += n;
    piece = piece % 1999 + 1;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_FALSE(bad.load());
  EXPECT_EQ(ring.Count(), 0u);
}

TEST(Ring, TwoThreadStream) {
  TnewRbuff ring(4093);
  StreamThrough(ring, false, [&] { ring.WaitFreeSpace(5); });
}

// The unlocked ring: one slot stays free, writes are whole or nothing, positions wrap to 0 at the
// exact end of the storage.
TEST(UnlockedRing, TableOfWritesAndReads) {
  struct Op {
    char op;  // 'W' or 'R'
    uint32_t n, result, count, readPos, writePos;
  };
  struct Case {
    const char* what;
    uint32_t size;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"size 8 holds 7, a further byte is refused, a read of 10 takes 7", 8,
       {{'W', 7, 7, 7, 0, 7}, {'W', 1, 0, 7, 0, 7}, {'R', 10, 7, 0, 7, 7}}},
      {"a write of exactly Size into an empty ring stores nothing", 8, {{'W', 8, 0, 0, 0, 0}}},
      {"a write larger than the room stores nothing, a fitting one then does", 8,
       {{'W', 5, 5, 5, 0, 5}, {'W', 3, 0, 5, 0, 5}, {'W', 2, 2, 7, 0, 7}}},
      {"a write and a read ending at the end of storage leave the positions at 0", 8,
       {{'W', 5, 5, 5, 0, 5}, {'R', 5, 5, 0, 5, 5}, {'W', 3, 3, 3, 5, 0}, {'R', 3, 3, 0, 0, 0}}},
      {"a write and a read crossing the end are split and keep the order", 8,
       {{'W', 6, 6, 6, 0, 6}, {'R', 5, 5, 1, 5, 6}, {'W', 5, 5, 6, 5, 3}, {'R', 6, 6, 0, 3, 3}}},
      {"read of 0 and read of an empty ring move nothing; a write of 0 answers 0", 8,
       {{'R', 4, 0, 0, 0, 0}, {'W', 3, 3, 3, 0, 3}, {'R', 0, 0, 3, 0, 3}, {'W', 0, 0, 3, 0, 3}}},
      {"full after wrapping", 8,
       {{'W', 6, 6, 6, 0, 6}, {'R', 4, 4, 2, 4, 6}, {'W', 5, 5, 7, 4, 3}, {'W', 1, 0, 7, 4, 3},
        {'R', 7, 7, 0, 3, 3}}},
      {"the largest length refuses without overflow", 8, {{'W', 0xFFFFFFFFu, 0, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRingBuff ring(c.size);
    std::string written, read;
    uint8_t next = 1;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      SCOPED_TRACE(i);
      const Op& o = c.ops[i];
      if (o.op == 'W') {
        std::string data;
        for (uint32_t k = 0; k < std::min<uint32_t>(o.n, 64); ++k) data += char(next + k);
        uint32_t got = ring.Write(data.data(), o.n);
        EXPECT_EQ(got, o.result);
        if (got) {
          written += data.substr(0, got);
          next = static_cast<uint8_t>(next + got);
        }
      } else {
        std::string buf(64, '\0');
        uint32_t got = ring.Read(buf.data(), o.n);
        EXPECT_EQ(got, o.result);
        read += buf.substr(0, got);
      }
      EXPECT_EQ(ring.Count(), o.count);
      EXPECT_EQ(ring.ReadPos(), o.readPos);
      EXPECT_EQ(ring.WritePos(), o.writePos);
      EXPECT_EQ(ring.FreeSpace(), c.size - 1 - o.count);
    }
    EXPECT_EQ(read, written.substr(0, read.size()));
  }
}

// The unlocked ring (run under ThreadSanitizer too): writes are whole or refused.
TEST(UnlockedRing, TwoThreadStream) {
  TRingBuff ring(4093);
  StreamThrough(ring, true, [] { std::this_thread::yield(); });
}

}  // namespace
}  // namespace vt
