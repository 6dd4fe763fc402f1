// The word stream assembler on byte strings: counts, markers, the kept and dropped words of a
// block, the probe word, the frame countdown, any split of the same bytes, and a lost byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drivers/detectors/tesmermain/stream.h"

namespace {

using vt::tesmermain::ConvertRow;
using vt::tesmermain::TStreamAssembler;
using vt::tesmermain::TStreamSink;

constexpr int32_t kSensors = 12, kKept = 3693, kBlock = 4096;
constexpr size_t kFrameBytes = size_t{kSensors} * kBlock * 4;

struct Events : TStreamSink {
  std::vector<std::string> seen;
  TStreamAssembler* rx = nullptr;
  std::vector<int32_t> frameFirstCounts;  // sensor 0, pixel 0 at every hand-over
  void OnMark() override { seen.push_back("mark"); }
  void OnProbeWord(uint32_t w) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "probe %08X", w);
    seen.push_back(buf);
  }
  void OnFrame() override {
    seen.push_back("frame");
    frameFirstCounts.push_back(rx->Row(0)[0]);
  }
};

void PutWord(std::vector<uint8_t>& s, uint32_t count, uint8_t filler = 0xA5) {
  s.push_back(filler);
  s.push_back(static_cast<uint8_t>(count >> 16));
  s.push_back(static_cast<uint8_t>(count >> 8));
  s.push_back(static_cast<uint8_t>(count));
}
void PutMarker(std::vector<uint8_t>& s) { s.insert(s.end(), 4, 0x99); }

// Frame f as the simulated device sends it: count (f mod 256) << 16 | sensor << 12 | pixel.
std::vector<uint8_t> Frame(int f) {
  std::vector<uint8_t> s;
  s.reserve(kFrameBytes);
  for (int sensor = 0; sensor < kSensors; ++sensor)
    for (int p = 0; p < kBlock; ++p)
      PutWord(s, static_cast<uint32_t>((f % 256) << 16 | sensor << 12 | p));
  return s;
}

struct Fixture {
  TStreamAssembler rx;
  Events ev;
  Fixture(int32_t countdown = 1) {
    rx.Configure(kSensors, kKept);
    rx.FrameCountdown = countdown;
    ev.rx = &rx;
  }
  void Feed(const std::vector<uint8_t>& s) { rx.Feed(s.data(), s.size(), ev); }
};

TEST(Stream, CountsAreTheBigEndianBytes1To3) {
  Fixture f;
  f.Feed({0x00, 0x00, 0x01, 0x02, 0xFF, 0x12, 0x34, 0x56, 0x01, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(f.rx.Row(0)[0], 258);
  EXPECT_EQ(f.rx.Row(0)[1], 0x123456);
  EXPECT_EQ(f.rx.Row(0)[2], 0xFFFFFF);
  EXPECT_EQ(f.rx.CurPixel(), 3);
}

TEST(Stream, AMarkerIsLoggedAndTakesNoPosition) {
  Fixture f;
  std::vector<uint8_t> s;
  PutWord(s, 7);
  PutMarker(s);
  PutWord(s, 8);
  PutWord(s, 0x999999, 0x98);  // almost a marker: a count
  f.Feed(s);
  EXPECT_EQ(f.ev.seen, std::vector<std::string>{"mark"});
  EXPECT_EQ(f.rx.Row(0)[0], 7);
  EXPECT_EQ(f.rx.Row(0)[1], 8);
  EXPECT_EQ(f.rx.Row(0)[2], 0x999999);
  EXPECT_EQ(f.rx.CurPixel(), 3);
}

TEST(Stream, WordsBeyondTheKeptPixelsAreReadAndDropped) {
  Fixture f;
  std::vector<uint8_t> s;
  for (int p = 0; p < kBlock; ++p) PutWord(s, static_cast<uint32_t>(p + 1));
  PutWord(s, 0xABCDEF);  // sensor 1, pixel 0
  f.Feed(s);
  EXPECT_EQ(f.rx.Row(0)[kKept - 1], kKept);  // pixel 3692
  EXPECT_EQ(f.rx.Row(1)[0], 0xABCDEF);       // the next block starts after word 4095
  EXPECT_EQ(f.rx.Row(1)[1], 0);
  EXPECT_EQ(f.rx.CurSensor(), 1);
  EXPECT_EQ(f.rx.CurPixel(), 1);
}

TEST(Stream, TheProbeWordAtSensor1Pixel0IsTheLittleEndianWord) {
  Fixture f;
  std::vector<uint8_t> s(size_t{kBlock} * 4, 0x01);
  s.insert(s.end(), {0x00, 0xAB, 0xCD, 0xEF});
  f.Feed(s);
  EXPECT_EQ(f.ev.seen, std::vector<std::string>{"probe EFCDAB00"});
}

TEST(Stream, TheCountdownHandsOverAtZeroThenEveryFrameAndNeverWhenNegative) {
  const struct {
    int32_t countdown;
    int frames;
    std::vector<int32_t> handedFrames;  // frame numbers whose end hands over
  } cases[] = {
      {1, 3, {0, 1, 2}},
      {3, 5, {2, 3, 4}},
      {0, 3, {}},  // after a stop
      {-5, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.countdown);
    Fixture f(c.countdown);
    for (int i = 0; i < c.frames; ++i) f.Feed(Frame(i));
    std::vector<int32_t> expected;
    for (int32_t fr : c.handedFrames) expected.push_back(fr << 16);
    EXPECT_EQ(f.ev.frameFirstCounts, expected);
    EXPECT_EQ(f.rx.CurSensor(), 0);
    EXPECT_EQ(f.rx.CurPixel(), 0);
  }
}

TEST(Stream, AnySplitOfTheSameBytesGivesTheSameResult) {
  std::vector<uint8_t> s = Frame(5);
  // markers on word boundaries, and a partial second frame
  s.insert(s.begin() + 4 * 100, 4, 0x99);
  s.insert(s.begin() + 4 * 20000, 4, 0x99);
  std::vector<uint8_t> more = Frame(6);
  s.insert(s.end(), more.begin(), more.begin() + 4 * 5000 + 3);

  Fixture whole;
  whole.Feed(s);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4097}, size_t{65536}}) {
    SCOPED_TRACE(piece);
    Fixture split;
    for (size_t i = 0; i < s.size(); i += piece)
      split.rx.Feed(s.data() + i, std::min(piece, s.size() - i), split.ev);
    EXPECT_EQ(split.ev.seen, whole.ev.seen);
    EXPECT_EQ(split.rx.WordPos(), whole.rx.WordPos());
    EXPECT_EQ(split.rx.CurPixel(), whole.rx.CurPixel());
    for (int sensor = 0; sensor < kSensors; ++sensor)
      ASSERT_EQ(0, std::memcmp(split.rx.Row(sensor), whole.rx.Row(sensor), kKept * 4)) << sensor;
  }
  EXPECT_EQ(whole.rx.WordPos(), 3);
  EXPECT_EQ(whole.rx.CurPixelShown.load(), whole.rx.CurPixel());
}

TEST(Stream, ALostByteShiftsEveryLaterWord) {
  Fixture f;
  std::vector<uint8_t> s = Frame(1);
  s.erase(s.begin() + 10);  // a byte of word 2
  for (int fr : {2, 3}) {
    std::vector<uint8_t> next = Frame(fr);
    s.insert(s.end(), next.begin(), next.end());
  }
  f.Feed(s);
  // Frame 1 ends one byte into frame 2; from there every word is read one byte late: bytes 1 to
  // 3 of a word and byte 0 (the filler A5) of the next.
  EXPECT_EQ(f.ev.frameFirstCounts, (std::vector<int32_t>{0x010000, 0x0000A5}));
  EXPECT_EQ(f.rx.Row(0)[1], 0x0001A5);
  EXPECT_EQ(f.rx.WordPos(), 3);  // the last word is still short of a byte
}

TEST(Stream, ConvertMasksTo24BitsAndFlipsThePixelOrder) {
  const int32_t row[4] = {1, 0x7F000002, -1, 4};
  double out[4];
  ConvertRow(row, 4, out, false);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(out[2], 16777215.0);
  ConvertRow(row, 4, out, true);
  EXPECT_EQ(out[0], 4.0);
  EXPECT_EQ(out[3], 1.0);
}

}  // namespace
