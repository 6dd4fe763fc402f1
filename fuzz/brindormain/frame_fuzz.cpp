// Fuzzes the digitizer's frame parser: the same stream fed one byte at a time and in read-sized
// pieces must give the same frames and desyncs; every frame handed over had a valid header and
// fits the buffer; the parser's counts stay in range. A valid frame built from the input is
// appended so that the path through a whole frame is taken too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/detectors/brindormain/frame.h"
#include "fuzz/common/splits.h"

using namespace vt::brindormain;

namespace {

struct Events : TFrameSink {
  std::vector<uint64_t> seen;  // a digest of each event
  void OnFrame(const uint8_t* data, int32_t dataLength, int32_t extraLength) override {
    if (dataLength <= 0 || int64_t{HeaderBytes} + dataLength + extraLength + TrailerBytes > RxBufSize)
      std::abort();
    const THeader h = ReadHeader(data - HeaderBytes);
    if (!HeaderValid(h) || static_cast<int32_t>(h.DataLength) != dataLength ||
        h.ExtraLength != extraLength)
      std::abort();
    uint64_t d = 1469598103934665603ull;
    for (int32_t i = 0; i < dataLength; ++i) d = (d ^ data[i]) * 1099511628211ull;
    if (dataLength >= FullDataLength) {
      double v[RecordSamples];
      for (int32_t r = 0; r < RecordCount; ++r) {
        ConvertRecord(data, r, v);
        for (double x : v)
          if (!(x >= 0 && x <= 4095)) std::abort();
      }
    }
    seen.push_back(d ^ static_cast<uint64_t>(dataLength) << 32 ^ static_cast<uint64_t>(extraLength));
  }
  void OnDesync(const uint8_t* header) override {
    if (HeaderValid(ReadHeader(header))) std::abort();
    seen.push_back(1);
  }
};

void CheckRange(const TFrameParser& p) {
  if (p.RxLen() < 0 || p.RxLen() > RxBufSize || p.PartCount() < 0 || p.PartCount() > RxBufSize)
    std::abort();
  if (p.Searching() && p.PartCount() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vtfuzz::Stream s = vtfuzz::StreamOf(data, size);
  if (s.size == 0) return 0;
  // The input, then a frame with its lengths taken from the input's first bytes.
  std::vector<uint8_t> stream(s.data, s.data + s.size);
  // Mostly small frames (fast runs); now and then (one input in 32) a full one, so the records
  // get converted: fed byte by byte it costs as much as a few hundred small inputs.
  const uint32_t dataLength = (s.data[0] & 0xF8) == 0xF8
                                  ? static_cast<uint32_t>(FullDataLength)
                                  : 1 + (s.data[0] | (s.size > 1 ? s.data[1] << 8 : 0)) % 2048;
  const uint16_t extra = s.size > 2 ? s.data[2] % 64 : 0;
  std::vector<uint8_t> frame(HeaderBytes + dataLength + extra + TrailerBytes, 0x5A);
  const uint32_t magic = FrameMagic;
  std::memcpy(frame.data(), &magic, 4);
  std::memcpy(frame.data() + 8, &dataLength, 4);
  std::memcpy(frame.data() + 20, &extra, 2);
  stream.insert(stream.end(), frame.begin(), frame.end());

  auto one = std::make_unique<TFrameParser>();
  auto pieces = std::make_unique<TFrameParser>();
  Events e1, e2;
  for (uint8_t b : stream) {
    one->Feed(b, e1);
    CheckRange(*one);
  }
  const vtfuzz::Stream whole{stream.data(), stream.size(), s.seed};
  vtfuzz::ForEachPiece(whole, [&](const uint8_t* p, int32_t n) {
    pieces->Feed(p, static_cast<size_t>(n), e2);
    CheckRange(*pieces);
  });
  if (e1.seen != e2.seen || one->RxLen() != pieces->RxLen() ||
      one->PartCount() != pieces->PartCount() || one->StreamState() != pieces->StreamState() ||
      one->Searching() != pieces->Searching())
    std::abort();
  return 0;
}
