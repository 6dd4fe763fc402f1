// Fuzzes the matrix detector's byte path through the instrument: reply lines, identities, block
// starts, binary blocks and block ends, with a series running. The same stream is fed one byte at
// a time to one instrument and in read-sized pieces to another; both must deliver the same frames
// and end in the same state. AddressSanitizer catches any read or write past a buffer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/detectors/kelvexmain2/kelvexmain2.h"
#include "fuzz/common/splits.h"
#include "tests/fake/fakeclock.h"

namespace {

using vt::kelvexmain2::TkelvexInstrument;

struct Digest {
  std::vector<uint64_t> items;
  void Add(uint64_t v) { items.push_back(v); }
};

void VT_STDCALL Log(void* ctx, const char* msg) {
  uint64_t h = 1469598103934665603ull;
  for (const char* p = msg; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  static_cast<Digest*>(ctx)->Add(h);
}
void VT_STDCALL Notify(void* ctx, int32_t event, int32_t) {
  static_cast<Digest*>(ctx)->Add(0xABCD0000ull + static_cast<uint16_t>(event));
}
void VT_STDCALL Data(void* ctx, const void* data, int32_t count, uint32_t,
                     const vt::TDoubleInfo* info) {
  const bool sixteen = info && info->Flags == vt::DoubleInfoFlags16;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t n = static_cast<size_t>(count) * (sixteen ? 2 : 8);
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;  // reads every byte
  static_cast<Digest*>(ctx)->Add(h ^ static_cast<uint64_t>(info ? info->Index : -1) << 40);
}

class Ins : public TkelvexInstrument {
 public:
  Ins(Digest& d, int video) {
    InstrumentNo = 1;
    LogProc = &Log;
    NotifyProc = &Notify;
    Context = &d;
    DebugLevel = 6;
    VideoMode = video;
    AcquisitionDefaults();
    OpenChannel(reinterpret_cast<void*>(&Data), &d, vt::kelvexmain2::FrameChannel);
  }
  void Feed(const std::string& s) {
    ProcessBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
  }
  uint64_t State() {
    return static_cast<uint64_t>(GetBlocksLeft()) * 31 + GetFramesDone() * 7 + BinRemaining() +
           (static_cast<uint64_t>(GetCmdState()) << 48) + Frames().Position() * 131 +
           Rx.LineLength() * 977;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static vt::fake::FakeClock clock;
  static const char* const kIdentities[] = {
      "RDII KELVEX 16x3,16,32", "RDII KELVEX 16x3,16,16", "RDII KELVEX 4x1,4,16",
      "RDII KELVEX 2x9,2,32",   "RDII KELVEX",            "RDII KELVEX 8x2,8,24",
  };
  const std::string identity = std::string(kIdentities[data[0] % 6]) + "\r\n";
  const int video = data[0] / 6 % 2;
  const vtfuzz::Stream s = vtfuzz::StreamOf(data + 1, size - 1);

  Digest d1, d2;
  Ins one(d1, video), pieces(d2, video);
  for (Ins* ins : {&one, &pieces}) {
    ins->Feed(identity);
    ins->StartRun();
    ins->Poll();  // makes the frame buffers
  }
  for (size_t i = 0; i < s.size; ++i) one.ProcessByte(s.data[i]);
  vtfuzz::ForEachPiece(s, [&](const uint8_t* p, int32_t n) { pieces.ProcessBytes(p, n); });
  if (d1.items != d2.items || one.State() != pieces.State()) std::abort();
  return 0;
}
