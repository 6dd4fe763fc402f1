// Fuzzes the multisensor word stream: the same bytes fed one at a time and in blocks of the sizes
// the input chooses must give the same events, rows, position and countdown; nothing is written
// outside the rows. The input is repeated so that frames complete (a frame is 196608 bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/detectors/tesmermain/stream.h"

using vt::tesmermain::TStreamAssembler;
using vt::tesmermain::TStreamSink;

namespace {

struct Events : TStreamSink {
  const TStreamAssembler* rx = nullptr;
  std::vector<uint64_t> seen;  // a digest of each event
  void OnMark() override { seen.push_back(1); }
  void OnProbeWord(uint32_t w) override { seen.push_back(uint64_t{2} << 32 | w); }
  void OnFrame() override {
    uint64_t h = 3;
    for (int s = 0; s < rx->Sensors(); ++s) {
      const int32_t* row = rx->Row(s);
      for (int p = 0; p < rx->PixelsKept(); ++p) h = h * 1099511628211ull ^ static_cast<uint32_t>(row[p]);
    }
    seen.push_back(h);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int sensors = 1 + data[0] % 12;
  const int kept = 1 + (data[1] | data[2] << 8) % 4200;  // also more than a block holds
  const int repeats = 1 + data[3] % 64;
  const uint8_t* body = data + 4;
  const size_t n = size - 4;
  std::vector<uint8_t> stream;
  stream.reserve(n * static_cast<size_t>(repeats));
  for (int r = 0; r < repeats; ++r) stream.insert(stream.end(), body, body + n);

  TStreamAssembler one, blocks;
  Events e1, e2;
  e1.rx = &one;
  e2.rx = &blocks;
  for (TStreamAssembler* a : {&one, &blocks}) {
    a->Configure(sensors, kept);
    a->FrameCountdown = 1 + data[3] % 3;
  }
  for (uint8_t b : stream) one.Feed(b, e1);
  size_t i = 0, k = 0;
  while (i < stream.size()) {
    size_t piece = n > 0 ? 1 + body[k++ % n] * 37 % 70000 : stream.size();
    if (piece > stream.size() - i) piece = stream.size() - i;
    blocks.Feed(stream.data() + i, piece, e2);
    i += piece;
  }
  if (e1.seen != e2.seen || one.WordPos() != blocks.WordPos() ||
      one.CurPixel() != blocks.CurPixel() || one.CurSensor() != blocks.CurSensor() ||
      one.FrameCountdown != blocks.FrameCountdown)
    std::abort();
  for (int s = 0; s < sensors; ++s)
    if (std::memcmp(one.Row(s), blocks.Row(s), static_cast<size_t>(kept) * 4) != 0) std::abort();
  if (one.CurPixel() < 0 || one.CurPixel() >= TStreamAssembler::BlockWords ||
      one.CurSensor() < 0 || one.CurSensor() >= sensors || one.WordPos() > 3)
    std::abort();
  for (int s = 0; s < sensors; ++s)
    for (int p = 0; p < kept; ++p)
      if (one.Row(s)[p] < 0 || one.Row(s)[p] > 0xFFFFFF) std::abort();
  return 0;
}
