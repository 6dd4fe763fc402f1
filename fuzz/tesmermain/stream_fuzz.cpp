// Fuzzes the multisensor word stream: the same bytes fed in blocks of the sizes the input chooses
// and, as the reference, one at a time for the first 20 KiB (a sensor block and the probe word of
// the next) and whole after that, must give the same events, rows, position and countdown;
// nothing is written outside the rows. The input is repeated so that frames complete: up to
// 256 KiB a run, a frame of all twelve sensors (196608 bytes) and a third. Only the head goes a
// byte at a time, since a byte costs the assembler about as much as a whole word. The harness's
// own loops carry no coverage probes: only the assembler's branches guide the search.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/detectors/tesmermain/stream.h"

using vt::tesmermain::TStreamAssembler;
using vt::tesmermain::TStreamSink;

#define HARNESS __attribute__((no_sanitize("coverage")))

namespace {

constexpr size_t kBudget = 256 << 10;
constexpr size_t kOneByOne = 20 << 10;

struct Events : TStreamSink {
  const TStreamAssembler* rx = nullptr;
  std::vector<uint64_t> seen;  // a digest of each event
  void OnMark() override { seen.push_back(1); }
  void OnProbeWord(uint32_t w) override { seen.push_back(uint64_t{2} << 32 | w); }
  HARNESS void OnFrame() override {
    uint64_t h = 3;
    for (int s = 0; s < rx->Sensors(); ++s) {
      const int32_t* row = rx->Row(s);
      for (int p = 0; p < rx->PixelsKept(); ++p) h = h * 1099511628211ull ^ static_cast<uint32_t>(row[p]);
    }
    seen.push_back(h);
  }
};

HARNESS void Repeat(const uint8_t* body, size_t n, int repeats, std::vector<uint8_t>& stream) {
  stream.reserve(std::min(n * static_cast<size_t>(repeats), kBudget));
  for (int r = 0; r < repeats && stream.size() < kBudget; ++r)
    stream.insert(stream.end(), body, body + std::min(n, kBudget - stream.size()));
}

HARNESS void ByteByByteThenWhole(const std::vector<uint8_t>& stream, TStreamAssembler& a,
                                 Events& e) {
  const size_t head = std::min(stream.size(), kOneByOne);
  for (size_t i = 0; i < head; ++i) a.Feed(stream[i], e);
  if (head < stream.size()) a.Feed(stream.data() + head, stream.size() - head, e);
}

HARNESS void InBlocks(const std::vector<uint8_t>& stream, const uint8_t* body, size_t n,
                      TStreamAssembler& a, Events& e) {
  size_t i = 0, k = 0;
  while (i < stream.size()) {
    size_t piece = n > 0 ? 1 + body[k++ % n] * 37 % 70000 : stream.size();
    if (piece > stream.size() - i) piece = stream.size() - i;
    a.Feed(stream.data() + i, piece, e);
    i += piece;
  }
}

// Same events, rows, position and countdown; position in range; every count of 24 bits.
HARNESS bool Agree(const TStreamAssembler& one, const Events& e1, const TStreamAssembler& blocks,
                   const Events& e2, int sensors, int kept) {
  if (e1.seen != e2.seen || one.WordPos() != blocks.WordPos() ||
      one.CurPixel() != blocks.CurPixel() || one.CurSensor() != blocks.CurSensor() ||
      one.FrameCountdown != blocks.FrameCountdown)
    return false;
  if (one.CurPixel() < 0 || one.CurPixel() >= TStreamAssembler::BlockWords ||
      one.CurSensor() < 0 || one.CurSensor() >= sensors || one.WordPos() > 3)
    return false;
  for (int s = 0; s < sensors; ++s) {
    const int32_t* a = one.Row(s);
    const int32_t* b = blocks.Row(s);
    if (std::memcmp(a, b, static_cast<size_t>(kept) * 4) != 0) return false;
    uint32_t high = 0;
    for (int p = 0; p < kept; ++p) high |= static_cast<uint32_t>(a[p]) & 0xFF000000u;
    if (high != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int sensors = 1 + data[0] % 12;
  const int kept = 1 + (data[1] | data[2] << 8) % 4200;  // also more than a block holds
  const int repeats = 1 + data[3] % 64;
  const uint8_t* body = data + 4;
  const size_t n = size - 4;
  std::vector<uint8_t> stream;
  Repeat(body, n, repeats, stream);

  TStreamAssembler one, blocks;
  Events e1, e2;
  e1.rx = &one;
  e2.rx = &blocks;
  for (TStreamAssembler* a : {&one, &blocks}) {
    a->Configure(sensors, kept);
    a->FrameCountdown = 1 + data[3] % 3;
  }
  ByteByByteThenWhole(stream, one, e1);
  InBlocks(stream, body, n, blocks, e2);
  if (!Agree(one, e1, blocks, e2, sensors, kept)) std::abort();
  return 0;
}
