/*
 * Keeps, for each sensor, a pair of A and B quadratic coefficient records in two tables of equal
 * length, and moves them to and from a flat blob: the count, then all A records, then all B
 * records. Every setter goes through Grow or SetCount, which refuse indexes or counts at or beyond
 * MaxRecords and resize both tables together. Load builds new tables and swaps them in only after
 * every check has passed, so a rejected blob leaves the holder as it was.
 */
#include "drivers/detectors/tesmermain/disphld.h"

#include <cmath>
#include <cstring>

namespace vt::tesmermain {

namespace {
bool AllZeroBytes(const TDispCoeff& r) {
  // Compares raw bytes, so a coefficient of -0.0 counts as non-zero.
  static const TDispCoeff zero{};
  return std::memcmp(&r, &zero, sizeof r) == 0;
}
}  // namespace

// Starts with one zero record of each kind: Count is 1 and IsEmpty is true.
TDispHolder::TDispHolder() : A(1), B(1) {}

bool TDispHolder::IsZeroA(int32_t i) const {
  return i < 0 || i >= Count() || AllZeroBytes(A[static_cast<size_t>(i)]);
}

bool TDispHolder::IsEmpty() const {
  for (int32_t i = 0; i < Count(); ++i)
    if (!IsZeroA(i)) return false;
  return true;
}

bool TDispHolder::IsValid() const {
  // The probe point is x = |B.c0|, and the record passes when z = B(A(x)) lies within 10 % of x. A
  // non-finite step clears any earlier pass. Example: A = 2x and B = 1 give x = 1, y = 2 and z =
  // 1, a pass.
  bool result = false;
  for (size_t i = 0; i < A.size(); ++i) {
    const double x = std::fabs(B[i].c0);
    const double y = A[i].At(x);
    const double z = B[i].At(y);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
      result = false;  // the arithmetic error of this sensor
      continue;
    }
    if (!result) result = x != 0 && std::fabs(z - x) / x < 0.1;
  }
  return result;
}

bool TDispHolder::Save(int32_t& size, void* buf) const {
  const int64_t n = Count();
  const int64_t need = 4 + 48 * n;
  // need is computed in 64 bits. A short buffer or a null pointer writes nothing and leaves size
  // unchanged. One record of each kind needs 4 + 48 = 52 bytes.
  if (need > size || !buf) return false;
  auto* p = static_cast<uint8_t*>(buf);
  const int32_t count = static_cast<int32_t>(n);
  std::memcpy(p, &count, 4);
  if (n > 0) {
    std::memcpy(p + 4, A.data(), static_cast<size_t>(24 * n));
    std::memcpy(p + 4 + 24 * n, B.data(), static_cast<size_t>(24 * n));
  }
  size = static_cast<int32_t>(need);
  return true;
}

bool TDispHolder::Load(int32_t size, const void* buf) {
  // 52 bytes is the smallest blob with a record of each kind, yet a stored count of 0 still loads
  // if the blob is at least that long.
  if (size < 52 || !buf) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t count;
  std::memcpy(&count, p, 4);
  const int64_t n = count;
  // n is held in 64 bits, so 48 * n cannot overflow.
  if (n < 0 || n > MaxRecords || 4 + 48 * n > size) return false;
  TDispArray a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
  if (n > 0) {
    std::memcpy(a.data(), p + 4, static_cast<size_t>(24 * n));
    std::memcpy(b.data(), p + 4 + 24 * n, static_cast<size_t>(24 * n));
  }
  // The swap happens only after every check, so a failed Load keeps the old records.
  A.swap(a);
  B.swap(b);
  return true;
}

TDispCoeff TDispHolder::GetA(int32_t i) const {
  return i >= 0 && i < Count() ? A[static_cast<size_t>(i)] : TDispCoeff{};
}

TDispCoeff TDispHolder::GetB(int32_t i) const {
  return i >= 0 && i < Count() ? B[static_cast<size_t>(i)] : TDispCoeff{};
}

bool TDispHolder::Grow(int32_t i) {
  if (i < 0 || i >= MaxRecords) return false;
  if (i >= Count()) SetCount(static_cast<int64_t>(i) + 1);
  return true;
}

bool TDispHolder::SetA(int32_t i, const TDispCoeff& r) {
  if (!Grow(i)) return false;
  A[static_cast<size_t>(i)] = r;
  return true;
}

bool TDispHolder::SetB(int32_t i, const TDispCoeff& r) {
  if (!Grow(i)) return false;
  B[static_cast<size_t>(i)] = r;
  return true;
}

bool TDispHolder::SetCount(int64_t n) {
  if (n < 0 || n > MaxRecords) return false;
  A.resize(static_cast<size_t>(n));
  B.resize(static_cast<size_t>(n));
  return true;
}

void TDispHolder::Assign(const TDispHolder& source) {
  if (&source == this) return;
  A = source.A;
  B = source.B;
}

}  // namespace vt::tesmermain
