// The digitizer's frame parser on byte strings made by the simulator's frame builder: framing,
// desyncs and the byte search, bad lengths, any split of the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/detectors/brindormain/brindormain.h"
#include "drivers/detectors/brindormain/frame.h"
#include "sim/digitizer/digsim.h"

using vt::brindormain::TFrameParser;
using vt::brindormain::TFrameSink;
using vt::brindormain::TLogThrottle;
using vt::sim::DigitizerSim;
using Shape = DigitizerSim::Shape;

namespace {

// One callback of the parser as the test sees it; desyncs keep the defaults 0, 0 and -1, so
// `{'D'}` compares equal to any recorded desync.
struct Event {
  char kind;  // 'F' frame, 'D' desync
  int32_t dataLength = 0, extraLength = 0;
  int64_t frame = -1;  // the default pattern's frame number of a full frame
  // All four fields take part, so a frame also has to carry the right frame number, not just the
  // right lengths.
  bool operator==(const Event& o) const {
    return kind == o.kind && dataLength == o.dataLength && extraLength == o.extraLength &&
           frame == o.frame;
  }
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << "(" << e.dataLength << "," << e.extraLength << ",f" << e.frame << ")";
}

struct Events : TFrameSink {
  std::vector<Event> seen;
  void OnFrame(const uint8_t* data, int32_t dataLength, int32_t extraLength) override {
    Event e{'F', dataLength, extraLength};
    // Only a data part at least as long as the full one is decoded: record 0's first sample gives
    // the frame number through the simulator's `FrameOf`. Shorter frames keep -1.
    if (dataLength >= static_cast<int32_t>(DigitizerSim::FullData)) {
      // Room for one record's 1024 converted samples (see the last index checked in
      // `RecordsConvertTheLow12BitsInOrder`).
      double v[1024];
      vt::brindormain::ConvertRecord(data, 0, v);
      e.frame = DigitizerSim::FrameOf(0, static_cast<uint16_t>(v[0]));
    }
    seen.push_back(e);
  }
  void OnDesync(const uint8_t*) override { seen.push_back({'D'}); }
  int Desyncs() const {
    int n = 0;
    for (const Event& e : seen) n += e.kind == 'D';
    return n;
  }
  std::vector<Event> Frames() const {
    std::vector<Event> f;
    for (const Event& e : seen)
      if (e.kind == 'F') f.push_back(e);
    return f;
  }
};

// A frame with the full 37080-byte data part, the given frame number and the given extra length.
Event Full(int64_t f, int32_t extra = 0) { return {'F', 37080, extra, f}; }

// Hands the whole string to `Feed` in one call. This overload takes the parser so a test can reuse
// one and compare it against byte-wise feeding.
std::vector<Event> FeedWhole(const std::string& s, TFrameParser& p) {
  Events e;
  p.Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  return e.seen;
}
std::vector<Event> FeedWhole(const std::string& s) {
  auto p = std::make_unique<TFrameParser>();
  return FeedWhole(s, *p);
}

TEST(FrameParser, FramesAndTheirParts) {
  std::string twoFrames = DigitizerSim::Frame(0) + DigitizerSim::Frame(1);
  Shape extra;
  extra.extraLength = 16;
  const struct {
    const char* what;
    std::string stream;
    std::vector<Event> expect;
  } cases[] = {
      {"one frame", DigitizerSim::Frame(0), {Full(0)}},
      {"two frames", twoFrames, {Full(0), Full(1)}},
      {"extra 16 bytes", DigitizerSim::Frame(3, extra) + DigitizerSim::Frame(4), {Full(3, 16), Full(4)}},
      // The extra part is awaited: without it the trailer is not complete.
      {"extra part missing", DigitizerSim::Frame(3, extra).substr(0, 37112), {}},
      {"a frame one byte short", DigitizerSim::Frame(0).substr(0, 37111), {}},
      {"24 garbage bytes first", DigitizerSim::Garbage(24) + DigitizerSim::Frame(5), {{'D'}, Full(5)}},
  };
  // Each case starts on a fresh parser, so no state leaks from one stream into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FeedWhole(c.stream), c.expect);
  }
}

TEST(FrameParser, TenBytesOffIsNotFoundThereButLaterFramesAre) {
  std::string s = DigitizerSim::Garbage(10);
  for (int f = 0; f < 4; ++f) s += DigitizerSim::Frame(f);
  auto p = std::make_unique<TFrameParser>();
  Events e;
  p->Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  // Blockwise the frames never line up (a frame is 8 bytes off the 24-byte grid); after 65536
  // bytes of desyncs the byte search finds frame 2.
  EXPECT_EQ(e.Frames(), (std::vector<Event>{Full(2), Full(3)}));
  // 65536 bytes looked at in 24-byte steps before the byte search starts: 65536 / 24 = 2730.67,
  // rounded up to 2731 desyncs.
  EXPECT_EQ(e.Desyncs(), (65536 + 23) / 24);
}

// In the table a header is valid exactly when its data length is at least 1 and data plus extra is
// at most 65504. For example, 1 + 65503 passes and 1 + 65504 fails; 0 + 16 fails on the zero data
// length.
TEST(FrameParser, BadLengthsAreDesyncsAndTheNextFrameIsFound) {
  const uint32_t kMax = 0xFFFFFFFFu;
  const struct {
    uint32_t dataLength;
    uint16_t extraLength;
    bool valid;
  } cases[] = {
      {0, 0, false},      {1, 0, true},        {37079, 0, true},      {37080, 0, true},
      {37080, 1, true},   {65504, 0, true},    {65504, 1, false},     {65505, 0, false},
      {kMax, 0, false},   {37080, 65535, false}, {0, 16, false},     {28496, 65535 - 28496 - 32 + 32, false},
      {1, 65503, true},   {1, 65504, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dataLength) + " + " + std::to_string(c.extraLength));
    Shape bad;
    bad.dataLength = c.dataLength;
    bad.extraLength = c.extraLength;
    // A valid shape gets its body written. An invalid one gets none, so the following frame is not
    // hidden behind body bytes.
    bad.dataBytes = c.valid ? c.dataLength : 0;
    std::string s = DigitizerSim::Frame(0, bad);
    // The stream goes on right after the rejected header, so frame 1 has to be found at once.
    if (!c.valid) s.resize(24);  // only the header
    s += DigitizerSim::Frame(1) + DigitizerSim::Frame(2);
    std::vector<Event> expect;
    // A valid frame reports its own lengths. It carries frame 0's number only when its data
    // reaches the full length, as `Events` decodes it.
    if (c.valid)
      expect.push_back({'F', static_cast<int32_t>(c.dataLength), c.extraLength,
                        c.dataLength >= 37080 ? 0 : -1});
    else
      expect.push_back({'D'});
    expect.push_back(Full(1));
    expect.push_back(Full(2));
    EXPECT_EQ(FeedWhole(s), expect);
  }
}

// The zero-length header is rejected, but the body written after it is scanned as if it were new
// headers. Only the first few frames may be lost.
TEST(FrameParser, DataLengthZeroFollowedByItsBodyCostsAFewFramesOnly) {
  Shape zero;
  zero.dataLength = 0;
  std::string s = DigitizerSim::Frame(0, zero);
  for (int f = 1; f < 6; ++f) s += DigitizerSim::Frame(f);
  Events e;
  auto p = std::make_unique<TFrameParser>();
  p->Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  const std::vector<Event> frames = e.Frames();
  ASSERT_FALSE(frames.empty());
  // Frame 0 is lost to the bad header, and at most frames 1 and 2 besides.
  EXPECT_LE(frames.front().frame, 3);
  EXPECT_EQ(frames.back(), Full(5));
  // Once resynchronised, no frame is skipped.
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].frame, frames[i - 1].frame + 1);
}

TEST(FrameParser, AMegabyteOfGarbageThenFrames) {
  // Far more than 65536 bytes of garbage, yet the desync count below matches the 10-byte case. The
  // count depends only on the bytes before the search starts.
  std::string s = DigitizerSim::Garbage(1 << 20, 7);
  for (int f = 0; f < 3; ++f) s += DigitizerSim::Frame(f);
  Events e;
  auto p = std::make_unique<TFrameParser>();
  p->Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  EXPECT_EQ(e.Frames(), (std::vector<Event>{Full(0), Full(1), Full(2)}));
  EXPECT_EQ(e.Desyncs(), (65536 + 23) / 24);  // then the search drops the rest silently
}

TEST(FrameParser, ALostByteCostsAFewFrames) {
  std::string s;
  for (int f = 0; f < 6; ++f) s += DigitizerSim::Frame(f);
  // 37112 is one default frame's length (a prefix of 37111 yields nothing), so the lost byte is
  // 500 bytes into frame 1. That is past the 24-byte header and past record 0's first sample, so
  // frame 1 still decodes as number 1.
  s.erase(37112 + 500, 1);  // a byte of frame 1's data
  Events e;
  auto p = std::make_unique<TFrameParser>();
  p->Feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  const std::vector<Event> frames = e.Frames();
  // Frame 1 completes on the first byte of frame 2, whose header is then one byte off.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0], Full(0));
  EXPECT_EQ(frames[1], Full(1));
  EXPECT_EQ(frames.back(), Full(5));
  for (size_t i = 2; i < frames.size(); ++i) {
    // Frame 2's header is read one byte off, so frame 2 is never delivered.
    EXPECT_GT(frames[i].frame, 2);
    EXPECT_GT(frames[i].frame, frames[i - 1].frame);
  }
}

TEST(FrameParser, ResyncDropsTheFrameInProgressAndSearchesWithoutAPendingPart) {
  const std::string f0 = DigitizerSim::Frame(0), f1 = DigitizerSim::Frame(1);
  auto p = std::make_unique<TFrameParser>();
  Events e;
  // 20000 bytes leave frame 0 unfinished, so part of it is held.
  p->Feed(reinterpret_cast<const uint8_t*>(f0.data()), 20000, e);
  EXPECT_GT(p->PartCountShown.load(), 0);
  p->Resync();
  EXPECT_EQ(p->PartCountShown.load(), 0);
  // The rest of frame 0 (misaligned by any amount) is skipped; frame 1 is found.
  p->Feed(reinterpret_cast<const uint8_t*>(f0.data()) + 20003, f0.size() - 20003, e);
  EXPECT_TRUE(p->Searching());
  EXPECT_EQ(p->PartCountShown.load(), 0);
  p->Feed(reinterpret_cast<const uint8_t*>(f1.data()), f1.size(), e);
  EXPECT_EQ(e.seen, (std::vector<Event>{Full(1)}));
  EXPECT_FALSE(p->Searching());
  // Reset leaves the search too.
  p->Resync();
  // `Reset` after `Resync` returns the parser to idle with the search ended.
  p->Reset();
  EXPECT_FALSE(p->Searching());
  EXPECT_EQ(p->StreamState(), TFrameParser::stIdle);
}

// The parser's output must not depend on where the input is cut.
TEST(FrameParser, AnySplitGivesTheSameResult) {
  Shape extra;
  extra.extraLength = 16;
  const std::string frame = DigitizerSim::Frame(9, extra);
  const std::vector<Event> whole = FeedWhole(frame);
  ASSERT_EQ(whole, (std::vector<Event>{Full(9, 16)}));
  auto p = std::make_unique<TFrameParser>();
  // Every cut into two pieces.
  for (size_t k = 0; k <= frame.size(); ++k) {
    Events e;
    // One parser is reused for every cut, so it has to be reset each time.
    p->Reset();
    const auto* d = reinterpret_cast<const uint8_t*>(frame.data());
    p->Feed(d, k, e);
    p->Feed(d + k, frame.size() - k, e);
    // Stops at the first bad cut rather than reporting thousands of them.
    if (e.seen != whole) {
      ADD_FAILURE() << "cut at " << k;
      break;
    }
  }
  // A byte at a time through garbage, the search and bad headers, against one block.
  Shape zero;
  zero.dataLength = 0;
  // 70000 bytes of garbage are enough to reach the byte search. After that come a zero-length
  // header, 10 bytes of garbage mid-stream, and frames.
  std::string s = DigitizerSim::Garbage(70000, 3) + DigitizerSim::Frame(0, zero) +
                  DigitizerSim::Frame(1) + DigitizerSim::Garbage(10) + DigitizerSim::Frame(2) +
                  DigitizerSim::Frame(3) + DigitizerSim::Frame(4);
  p->Reset();
  const std::vector<Event> block = FeedWhole(s, *p);
  p->Reset();
  Events bytes;
  // The single-byte `Feed` overload must give the same events as one block.
  for (char c : s) p->Feed(static_cast<uint8_t>(c), bytes);
  EXPECT_EQ(bytes.seen, block);
  EXPECT_EQ(block.back(), Full(4));
}

// The pattern makes record r, sample i hold r*100+i, so every converted value can be predicted.
TEST(FrameParser, RecordsConvertTheLow12BitsInOrder) {
  DigitizerSim::Pattern p = [](int64_t, int r, int i) { return static_cast<uint16_t>(r * 100 + i); };
  std::string f = DigitizerSim::Frame(0, Shape{}, p);
  auto* d = reinterpret_cast<uint8_t*>(f.data()) + 24;
  // Little-endian bytes 0x23 then 0xF1 form 0xF123. Only its low 12 bits, 0x123 = 291, should come
  // out.
  d[5 * 2060 + 8] = 0x23;  // record 5, sample 0: $F123
  d[5 * 2060 + 9] = 0xF1;
  double v[1024];
  vt::brindormain::ConvertRecord(d, 5, v);
  EXPECT_EQ(v[0], 291.0);
  EXPECT_EQ(v[1], 501.0);
  // 500 + 1023 = 1523 is below 4096, so the mask leaves it as is.
  EXPECT_EQ(v[1023], static_cast<double>((500 + 1023) & 0xFFF));
  vt::brindormain::ConvertRecord(d, 17, v);
  EXPECT_EQ(v[0], 1700.0);
  // The start cell read from the frame matches the one the simulator wrote for record 17.
  EXPECT_EQ(vt::brindormain::StartCell(d, 17), DigitizerSim::StartCell(0, 17));
}

TEST(LogThrottle, FirstAtOnceThenOncePerSecondWithTheCountHeldBack) {
  TLogThrottle t;
  // The first call is due at once. After that a call is due when at least 1000 ms have passed
  // since the last due one (1999 is not due, 2000 is), and it reports how many calls were held
  // back in between: three at 2000 (1001, 1500, 1999), one at 9000 and one at 10000.
  const struct {
    uint64_t now;
    bool due;
    int64_t more;
  } steps[] = {
      {1000, true, 0}, {1001, false, 0}, {1500, false, 0}, {1999, false, 0},
      {2000, true, 3}, {2100, false, 0}, {9000, true, 1}, {9999, false, 0}, {10000, true, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    // Starts at -1 so a due call that fails to set the count shows up. The count is checked only
    // on due calls.
    int64_t more = -1;
    EXPECT_EQ(t.Due(s.now, more), s.due);
    if (s.due) {
      EXPECT_EQ(more, s.more);
    }
  }
}

}  // namespace
