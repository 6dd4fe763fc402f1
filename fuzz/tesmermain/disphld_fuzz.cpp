// Fuzzes TDispHolder::Load with arbitrary blobs: a loaded holder never holds more than 170
// records, saves back to the same bytes, and its checks run on any coefficients.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/detectors/tesmermain/disphld.h"

using vt::tesmermain::TDispHolder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TDispHolder h;
  const int32_t n = size > 16384 ? 16384 : static_cast<int32_t>(size);
  std::vector<uint8_t> blob(data, data + n);
  if (!h.Load(n, blob.data())) {
    if (h.Count() != 1) std::abort();  // a refused blob leaves the holder as it was
    return 0;
  }
  const int32_t count = h.Count();
  if (count < 0 || count > TDispHolder::MaxRecords) std::abort();
  std::vector<uint8_t> out(TDispHolder::BlobLimit);
  int32_t outSize = static_cast<int32_t>(out.size());
  if (!h.Save(outSize, out.data())) std::abort();
  if (outSize != 4 + 48 * count || outSize > n) std::abort();
  if (std::memcmp(out.data(), blob.data(), static_cast<size_t>(outSize)) != 0) std::abort();
  (void)h.IsValid();
  (void)h.IsEmpty();
  if (count > 0 && h.SetCount(count - 1) && h.Count() != count - 1) std::abort();
  return 0;
}
