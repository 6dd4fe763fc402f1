// The byte command queue: the standard record's limits, order, ownership, the record class
// chosen at creation, and several producers against the one consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "comm/acmdlist.h"

namespace {

using vt::TBasicCommand;
using vt::TCmdList;
using vt::TCommand;

// Casts to TCommand, so it fits only queues made with the null class, and copies the Len bytes
// that the record holds.
std::vector<uint8_t> Bytes(const TBasicCommand* c) {
  auto* t = static_cast<const TCommand*>(c);
  return std::vector<uint8_t>(t->Data, t->Data + t->Len);
}

// Values wrap modulo 256 through the cast, so Seq(300) runs 1 to 255, then 0, 1 and onward.
std::vector<uint8_t> Seq(int n, uint8_t from = 1) {
  std::vector<uint8_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// A record of the device unit's own kind that counts its live objects.
struct TCounted : TBasicCommand {
  // Counts constructions minus destructions, so a test can check that every queued item was freed.
  static std::atomic<int> Live;
  explicit TCounted(int32_t tag) : Tag(tag) { ++Live; }
  ~TCounted() override { --Live; }
  // Has the item-class signature that TCmdList takes; returning nullptr makes Add refuse. Tag
  // holds the first byte, or -1 for an empty record.
  static std::unique_ptr<TBasicCommand> Create(const uint8_t* data, int32_t len) {
    if (len == 99) return nullptr;  // this class refuses 99
    return std::make_unique<TCounted>(len > 0 ? data[0] : -1);
  }
  int32_t Tag;
};
std::atomic<int> TCounted::Live{0};

TEST(Command, CountsOutsideTheRecordAreRefused) {
  // The whole 32-bit count is judged: 256 and 277 must not wrap to 0 and 21.
  struct Case {
    int32_t len;
    bool made;
  };
  // Counts 0 to 21 are made and 22 and up are refused, along with every negative count and both
  // 32-bit extremes.
  const Case cases[] = {{0, true},    {1, true},     {20, true},   {21, true},  {22, false},
                        {255, false}, {256, false},  {277, false}, {-1, false}, {INT32_MIN, false},
                        {INT32_MAX, false}};
  std::vector<uint8_t> src = Seq(300);
  for (const Case& c : cases) {
    auto cmd = TCommand::Create(src.data(), c.len);
    ASSERT_EQ(cmd != nullptr, c.made) << c.len;
    if (!cmd) continue;
    auto* t = static_cast<TCommand*>(cmd.get());
    EXPECT_EQ(t->Len, c.len);
    EXPECT_EQ(Bytes(t), std::vector<uint8_t>(src.begin(), src.begin() + c.len));
    // The record's bytes past Len, up to MaxLen, must be zero, so nothing of src beyond the count
    // leaks into it.
    for (int i = c.len; i < TCommand::MaxLen; ++i) EXPECT_EQ(t->Data[i], 0) << c.len << " " << i;
  }
  EXPECT_EQ(TCommand::Create(nullptr, 3), nullptr);  // no bytes to copy
  // A null source with count 0 is accepted, since there is nothing to copy.
  ASSERT_NE(TCommand::Create(nullptr, 0), nullptr);
}

TEST(CmdList, KeepsTheOrderOfAddingAndOwnsCopies) {
  TCmdList q;  // a null class: TCommand items
  EXPECT_EQ(q.First(), nullptr);
  q.Delete(0);  // on an empty queue: nothing
  std::vector<uint8_t> buf = {0xA5, 0x01, 0x02};
  ASSERT_NE(q.Add(buf.data(), 3), nullptr);
  buf[0] = 0x55;  // the caller's buffer is reusable at once
  ASSERT_NE(q.Add(buf.data(), 3), nullptr);
  ASSERT_NE(q.Add(buf.data(), 1), nullptr);
  ASSERT_NE(q.Add(buf.data(), 1), nullptr);  // equal bytes queue twice
  EXPECT_EQ(q.Add(buf.data(), 22), nullptr);  // refused: not queued
  EXPECT_EQ(q.Count(), 4);

  const std::vector<std::vector<uint8_t>> expected = {
      {0xA5, 0x01, 0x02}, {0x55, 0x01, 0x02}, {0x55}, {0x55}};
  for (const auto& e : expected) {
    TBasicCommand* first = q.First();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(q.First(), first);  // First leaves it in place
    EXPECT_EQ(Bytes(first), e);
    // Removing the head makes the next First show the next item in adding order.
    q.Delete(0);
  }
  EXPECT_EQ(q.First(), nullptr);
  EXPECT_EQ(q.Count(), 0);
}

TEST(CmdList, DeleteTakesOnlyAnIndexInRange) {
  struct Case {
    int32_t index;
    std::vector<int32_t> left;
  };
  // Indexes outside 0..2, the extremes included, leave all three tags; an index in range removes
  // just that item.
  const Case cases[] = {
      {-1, {1, 2, 3}}, {3, {1, 2, 3}}, {INT32_MAX, {1, 2, 3}}, {INT32_MIN, {1, 2, 3}},
      {0, {2, 3}},     {1, {1, 3}},    {2, {1, 2}},
  };
  for (const Case& c : cases) {
    // A new queue per case with TCounted items, so tags 1, 2 and 3 name the positions.
    TCmdList q(&TCounted::Create);
    for (uint8_t tag : {1, 2, 3}) q.Add(&tag, 1);
    q.Delete(c.index);
    std::vector<int32_t> left;
    // Draining through First and Delete(0) reads what is left in order and frees it, so Live is
    // back to 0 at the end.
    while (auto* f = q.First()) {
      left.push_back(static_cast<TCounted*>(f)->Tag);
      q.Delete(0);
    }
    EXPECT_EQ(left, c.left) << c.index;
  }
  EXPECT_EQ(TCounted::Live, 0);
}

TEST(CmdList, ItemsOfTheChosenClassAreFreedByDeleteClearAndDestruction) {
  // Set to a known start, since the counter is static and shared by the tests.
  TCounted::Live = 0;
  {
    TCmdList q(&TCounted::Create);
    EXPECT_EQ(q.ItemClass(), &TCounted::Create);
    uint8_t b = 7;
    TBasicCommand* item = q.Add(&b, 1);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(static_cast<TCounted*>(item)->Tag, 7);
    EXPECT_EQ(q.Add(&b, 99), nullptr);  // the class's own refusal
    EXPECT_EQ(q.Count(), 1);
    q.Add(&b, 1);
    q.Add(&b, 1);
    EXPECT_EQ(TCounted::Live, 3);
    // Deleting the middle item frees it at once: Live goes from 3 to 2.
    q.Delete(1);
    EXPECT_EQ(TCounted::Live, 2);
    q.Clear();
    EXPECT_EQ(TCounted::Live, 0);
    EXPECT_EQ(q.First(), nullptr);
    for (int i = 0; i < 5; ++i) q.Add(&b, 1);
    EXPECT_EQ(TCounted::Live, 5);
  }
  EXPECT_EQ(TCounted::Live, 0);  // destroyed with items still queued
}

TEST(CmdList, SeveralProducersAgainstOneConsumerLoseAndRepeatNothing) {
  constexpr int kProducers = 4, kEach = 3000;
  TCmdList q;
  std::atomic<int> producing{kProducers};
  std::vector<std::vector<uint8_t>> got;
  std::thread consumer([&] {
    for (;;) {
      TBasicCommand* c = q.First();
      if (c) {
        got.push_back(Bytes(c));
        q.Delete(0);
      } else if (producing.load() == 0) {
        if (!q.First()) break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, &producing, p] {
      for (int i = 0; i < kEach; ++i) {
        // Byte 0 names the producer and bytes 1-2 hold i big-endian; 3000 fits in 16 bits, so i =
        // 300 gives {p, 1, 44}.
        const uint8_t cmd[3] = {static_cast<uint8_t>(p), static_cast<uint8_t>(i >> 8),
                                static_cast<uint8_t>(i)};
        EXPECT_NE(q.Add(cmd, 3), nullptr);
      }
      --producing;
    });
  for (auto& t : producers) t.join();
  consumer.join();

  ASSERT_EQ(got.size(), static_cast<size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);  // each producer's commands arrive in its own order
  for (const auto& c : got) {
    ASSERT_EQ(c.size(), 3u);
    int p = c[0];
    ASSERT_LT(p, kProducers);
    // A lost or doubled command shows as a number that differs from next[p].
    EXPECT_EQ((c[1] << 8) | c[2], next[p]) << "producer " << p;
    // Resyncs on the number seen, so one fault does not report every later command too.
    next[p] = ((c[1] << 8) | c[2]) + 1;
  }
  // A producer whose last number, 2999, arrived leaves next at 3000, which shows that nothing at
  // the tail was lost.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

}  // namespace
