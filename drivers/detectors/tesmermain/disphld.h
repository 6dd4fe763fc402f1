// The dispersion holder of the multisensor detector: for every sensor a pair of quadratic
// polynomials A and B (c0 + c1 x + c2 x^2) that the host sets and reads through ramps, a
// plausibility check, and the settings blob "DispHolderD": a 32-bit count n, then n A records and
// n B records of three little-endian 64-bit floats each (4 + 48 n bytes).
//
// The holder never holds more than MaxRecords records, the most an 8192-byte blob carries: larger
// counts from a blob or a ramp are refused and leave it as it was. It has no lock of its own; the
// instrument keeps it under its mutex.
#pragma once
#include <cstdint>
#include <vector>

namespace vt::tesmermain {

struct TDispCoeff {
  double c0 = 0, c1 = 0, c2 = 0;
  double At(double x) const { return c0 + c1 * x + c2 * x * x; }
};
static_assert(sizeof(TDispCoeff) == 24);

using TDispArray = std::vector<TDispCoeff>;

class TDispHolder {
 public:
  static constexpr int32_t MaxRecords = 170;
  static constexpr int32_t BlobLimit = 8192;

  TDispHolder();  // one zero record of each kind

  int32_t Count() const { return static_cast<int32_t>(A.size()); }
  // True when i is outside 0 to Count - 1 or A[i] is 24 zero bytes.
  bool IsZeroA(int32_t i) const;
  // True when Count is 0 or every A record is all zero (B is not looked at).
  bool IsEmpty() const;
  // True when some sensor's B polynomial, applied after its A polynomial at the probe point
  // |c0 of B|, comes back within 10 % of it, and no later sensor's evaluation fails (a value that
  // is not finite).
  bool IsValid() const;
  // Writes the blob when it fits Size bytes: Size becomes its length. False: nothing written.
  bool Save(int32_t& size, void* buf) const;
  // Reads a blob of Size bytes: at least one record of each kind, a count that fits the blob and
  // MaxRecords. False: the holder keeps its records.
  bool Load(int32_t size, const void* buf);
  // Record i; zeros when i is outside 0 to Count - 1.
  TDispCoeff GetA(int32_t i) const;
  TDispCoeff GetB(int32_t i) const;
  // Stores R as record i, both tables first growing to i + 1 records (new ones zero). False for
  // a negative i or one at or beyond MaxRecords: nothing changes.
  bool SetA(int32_t i, const TDispCoeff& r);
  bool SetB(int32_t i, const TDispCoeff& r);
  // Both tables get n records, the first ones kept, new ones zero. False for n outside 0 to
  // MaxRecords: nothing changes.
  bool SetCount(int64_t n);
  void Assign(const TDispHolder& source);

 private:
  bool Grow(int32_t i);
  TDispArray A, B;
};

}  // namespace vt::tesmermain
