// The dispersion holder: blobs that load or are refused (counts from the settings file taken in
// 64 bits and bounded), the save size, the plausibility check, growth and the record limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "drivers/detectors/tesmermain/disphld.h"

namespace {

using vt::tesmermain::TDispCoeff;
using vt::tesmermain::TDispHolder;

// A blob of size bytes announcing count records, its records numbered 1, 2, ... in order.
std::vector<uint8_t> Blob(int32_t count, size_t size) {
  std::vector<uint8_t> b(size, 0);
  if (size >= 4) std::memcpy(b.data(), &count, 4);
  for (size_t off = 4, k = 1; off + 8 <= size; off += 8, ++k) {
    const double v = static_cast<double>(k);
    std::memcpy(b.data() + off, &v, 8);
  }
  return b;
}

TEST(DispHolder, BlobsLoadOnlyWhenTheCountFitsTheBlobAndTheLimit) {
  const struct {
    int32_t count;
    size_t size;
    bool loads;
    int32_t countAfter;
  } cases[] = {
      {1, 52, true, 1},      {0, 4, false, 1},       {0, 52, true, 0},
      {2, 100, true, 2},     {3, 100, false, 1},     {1, 51, false, 1},
      {-1, 100, false, 1},   {44739243, 8192, false, 1},  // 48 n wraps in 32 bits
      {89478486, 8192, false, 1},                          // 48 n = 32 modulo 2^32
      {INT32_MIN, 8192, false, 1},
      {170, 8164, true, 170}, {171, 8212, false, 1},  // more than a saved blob can hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " records in " + std::to_string(c.size) + " bytes");
    TDispHolder h;
    h.SetA(0, {7, 8, 9});
    const std::vector<uint8_t> b = Blob(c.count, c.size);
    EXPECT_EQ(h.Load(static_cast<int32_t>(b.size()), b.data()), c.loads);
    EXPECT_EQ(h.Count(), c.countAfter);
    if (!c.loads) {
      EXPECT_EQ(h.GetA(0).c0, 7.0);  // a refused blob leaves the records
    }
  }
  TDispHolder h;
  EXPECT_FALSE(h.Load(100, nullptr));
}

TEST(DispHolder, LoadTakesTheARecordsThenTheBRecords) {
  TDispHolder h;
  const std::vector<uint8_t> b = Blob(2, 100);
  ASSERT_TRUE(h.Load(100, b.data()));
  EXPECT_EQ(h.GetA(0).c0, 1.0);
  EXPECT_EQ(h.GetA(1).c2, 6.0);
  EXPECT_EQ(h.GetB(0).c0, 7.0);
  EXPECT_EQ(h.GetB(1).c2, 12.0);
  EXPECT_EQ(h.GetB(2).c0, 0.0);   // outside: zeros
  EXPECT_EQ(h.GetA(-1).c0, 0.0);
}

TEST(DispHolder, SaveWritesTheBlobWhenItFitsAndItReadsBack) {
  TDispHolder h;
  ASSERT_TRUE(h.SetCount(170));
  h.SetA(169, {1.5, -2.5, 3.5});
  h.SetB(3, {4, 5, 6});
  std::vector<uint8_t> buf(8192);
  int32_t size = 8163;
  EXPECT_FALSE(h.Save(size, buf.data()));
  EXPECT_EQ(size, 8163);
  size = 8192;
  ASSERT_TRUE(h.Save(size, buf.data()));
  EXPECT_EQ(size, 8164);
  TDispHolder back;
  ASSERT_TRUE(back.Load(size, buf.data()));
  EXPECT_EQ(back.Count(), 170);
  EXPECT_EQ(back.GetA(169).c1, -2.5);
  EXPECT_EQ(back.GetB(3).c2, 6.0);
}

TEST(DispHolder, RecordsGrowBothTablesUpToTheLimit) {
  TDispHolder h;
  EXPECT_EQ(h.Count(), 1);
  EXPECT_TRUE(h.SetA(5, {1, 2, 3}));
  EXPECT_EQ(h.Count(), 6);
  EXPECT_EQ(h.GetB(5).c0, 0.0);
  EXPECT_TRUE(h.SetA(0, {9, 0, 0}));
  EXPECT_TRUE(h.SetCount(3));
  EXPECT_EQ(h.Count(), 3);
  EXPECT_EQ(h.GetA(0).c0, 9.0);  // the first ones kept
  // Beyond what a blob can hold, or negative: refused, nothing changes.
  EXPECT_FALSE(h.SetA(170, {1, 1, 1}));
  EXPECT_FALSE(h.SetB(-1, {1, 1, 1}));
  EXPECT_FALSE(h.SetCount(171));
  EXPECT_FALSE(h.SetCount(-1));
  EXPECT_FALSE(h.SetCount(static_cast<int64_t>(INT32_MAX) + 1));
  EXPECT_EQ(h.Count(), 3);
  EXPECT_TRUE(h.SetB(169, {1, 1, 1}));
  EXPECT_EQ(h.Count(), 170);
}

TEST(DispHolder, EmptyLooksAtTheBytesOfTheARecordsOnly) {
  TDispHolder h;
  EXPECT_TRUE(h.IsEmpty());
  h.SetB(2, {5, 5, 5});
  EXPECT_TRUE(h.IsEmpty());
  EXPECT_TRUE(h.IsZeroA(1));
  EXPECT_TRUE(h.IsZeroA(9));
  h.SetA(1, {-0.0, 0, 0});  // a negative zero is not 24 zero bytes
  EXPECT_FALSE(h.IsZeroA(1));
  EXPECT_FALSE(h.IsEmpty());
  h.SetCount(0);
  EXPECT_TRUE(h.IsEmpty());
}

TEST(DispHolder, ValidWhenSomeSensorComesBackWithinTenPercentAndNoLaterOneFails) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Pair {
    TDispCoeff a, b;
  };
  const Pair good{{-20, 2, 0}, {10, 0.5, 0}};  // x = 10, y = 0, z = 10
  const Pair off{{0, 1, 0}, {10, 2, 0}};       // x = 10, y = 10, z = 30
  const Pair zeroProbe{{1, 1, 1}, {0, 1, 0}};  // x = 0
  const Pair overflow{{0, 1e300, 1e300}, {1e10, 1, 0}};
  const Pair nanCoeff{{nan, 0, 0}, {10, 1, 0}};
  const Pair infProbe{{0, 1, 0}, {-inf, 1, 0}};
  const struct {
    std::vector<Pair> sensors;
    bool valid;
  } cases[] = {
      {{good}, true},
      {{off}, false},
      {{zeroProbe}, false},
      {{off, good}, true},
      {{good, off}, true},
      {{good, overflow}, false},  // a later failure resets it
      {{overflow, good}, true},
      {{good, nanCoeff}, false},
      {{good, infProbe}, false},
      {{}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TDispHolder h;
    h.SetCount(static_cast<int64_t>(cases[i].sensors.size()));
    for (size_t s = 0; s < cases[i].sensors.size(); ++s) {
      h.SetA(static_cast<int32_t>(s), cases[i].sensors[s].a);
      h.SetB(static_cast<int32_t>(s), cases[i].sensors[s].b);
    }
    EXPECT_EQ(h.IsValid(), cases[i].valid);
  }
}

TEST(DispHolder, AssignCopiesBothTables) {
  TDispHolder a, b;
  a.SetA(3, {1, 2, 3});
  a.SetB(3, {4, 5, 6});
  b.Assign(a);
  EXPECT_EQ(b.Count(), 4);
  EXPECT_EQ(b.GetB(3).c1, 5.0);
  b.Assign(b);
  EXPECT_EQ(b.Count(), 4);
}

}  // namespace
