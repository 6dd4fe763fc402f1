/*
 * Turns the detector's received bytes into reply lines and binary runs, and builds and parses the
 * text exchanged with it. TKelvexRx::Feed sends each byte either to the CR/LF line assembler or,
 * while BinRemaining is positive, straight to the sink's OnBinary, so a sink that calls
 * BeginBinary from OnLine switches the very next byte to binary. Replies are cut by SplitReply,
 * named by ClassifyReply and their parameters split by SplitFields. ParseIdentity applies the
 * identity reply to a TIdentity, whose frame size TFrameStore later allocates and fills from the
 * binary runs. Command lines are formatted from a TConfig, with their floating values rounded by
 * RoundHalfEven.
 */
#include "drivers/detectors/kelvexmain2/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "framework/proc.h"
#include "framework/strtools.h"
#include "framework/textfmt.h"

namespace vt::kelvexmain2 {

// ---- the byte path

void TKelvexRx::Feed(const uint8_t* data, int32_t n, TRxSink& sink) {
  int32_t i = 0;
  while (i < n) {
    // Read again on every pass because OnLine, called for the previous byte, may have started a
    // binary block.
    const int32_t remaining = BinRemaining.load(std::memory_order_relaxed);
    if (remaining > 0) {
      // Takes at most what the block still needs: with 10 bytes remaining and 25 left in data, 10
      // go to OnBinary and the other 15 go back through the line path.
      const int32_t take = std::min(remaining, n - i);
      // The count is lowered before OnBinary is called, so the sink already sees the reduced
      // count.
      BinRemaining.store(remaining - take, std::memory_order_relaxed);
      sink.OnBinary(data + i, take);
      i += take;
      continue;
    }
    // Bytes enter the line assembler one at a time, so a BeginBinary made from OnLine takes effect
    // from the byte right after the one that completed the line.
    switch (Lines.Feed(data[i++])) {
      case TCrLfLineAssembler::lrLine:
        sink.OnLine(Lines.Line());
        break;
      case TCrLfLineAssembler::lrOverflow:
        sink.OnOverflow();
        break;
      default:
        break;
    }
  }
}

void TKelvexRx::Reset() {
  Lines.Reset();
  BinRemaining.store(0);
}

// ---- replies

TReply SplitReply(std::string_view line) {
  TReply r;
  // Position 4, the separator between Dev and the parameters, is skipped: "RDII 640,..." gives Op
  // "RD", Dev "II" and Params "640,...". Params is empty unless the line has more than 5
  // characters.
  r.Op = line.substr(0, 2);
  r.Dev = line.substr(2, 2);
  r.Params = line.size() > 5 ? line.substr(5) : std::string_view();
  return r;
}

TReplyKind ClassifyReply(const TReply& r) {
  struct TRow {
    const char* Op;
    const char* Dev;
    TReplyKind Kind;
  };
  // Exact Op and Dev pairs are tried first. A reply matching none of them falls to the Dev-only
  // rules for OL, IL and TS, whatever its Op, and anything else is Ignored.
  static constexpr TRow kExact[] = {
      {"RD", "II", TReplyKind::Identity},     {"GO", "LD", TReplyKind::ExposureDone},
      {"TE", "ST", TReplyKind::ExposureDone}, {"RD", "MD", TReplyKind::Ignored},
      {"RD", "LD", TReplyKind::Ignored},      {"CF", "LD", TReplyKind::ConfigOk},
      {"AB", "LD", TReplyKind::Aborted},      {"EN", "YR", TReplyKind::BlockEnd},
      {"EN", "SR", TReplyKind::BlockEnd},     {"SB", "YR", TReplyKind::BlockStart},
      {"SB", "SR", TReplyKind::BlockStart},
  };
  for (const TRow& row : kExact)
    if (r.Op == row.Op && r.Dev == row.Dev) return row.Kind;
  if (r.Dev == "OL") return TReplyKind::Outputs;
  if (r.Dev == "IL") return TReplyKind::Inputs;
  if (r.Dev == "TS") return TReplyKind::Temperature;
  return TReplyKind::Ignored;
}

int32_t SplitFields(std::string_view params, TStrLst& fields) {
  return SplitString(params, ",", fields, 0);
}

bool StrictDecimal(std::string_view s, int64_t& v) {
  // A lone "-" is refused before parsing. from_chars takes no '+' or leading spaces, fails on
  // values beyond int64, and the p == last test rejects trailing text such as "12a".
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '-' && s.size() == 1) return false;
  auto [p, ec] = std::from_chars(first, last, v, 10);
  return ec == std::errc() && p == last;
}

uint8_t ApplyInputs(uint8_t inputs, std::string_view params) {
  TStrLst f;
  // Fewer than two fields leave the bits as they were. Example: inputs 0x05 with "1,1" sets bit 1,
  // giving 0x07, and "0,0" clears bit 0, giving 0x04. Any value other than 1 clears the bit, and a
  // bit outside 0 to 7 changes nothing.
  if (SplitFields(params, f) < 2) return inputs;
  const int32_t bit = IntOrZero(f[0]);
  const int32_t value = IntOrZero(f[1]);
  if (bit < 0 || bit > 7) return inputs;
  const uint8_t mask = static_cast<uint8_t>(1u << bit);
  return value == 1 ? static_cast<uint8_t>(inputs | mask) : static_cast<uint8_t>(inputs & ~mask);
}

// ---- identity

namespace {

bool FrameFits(int64_t width, int64_t height, int64_t bytesPerPoint) {
  // Each factor is at most 2^31, so the product of the first two fits; the third is at most 4.
  return width * height <= MaxFrameBytes / std::max<int64_t>(bytesPerPoint, 1);
}

void Refuse(std::vector<std::string>& refused, const char* name, long long value) {
  refused.push_back(Format("Identity value out of range: %s=%d", {name, value}));
}

}  // namespace

void ParseIdentity(std::string_view params, uint8_t protMode, TIdentity& id, bool& setProtMode1,
                   std::vector<std::string>& refused) {
  // Cleared first, so it reports only what this call found.
  setProtMode1 = false;
  TStrLst f;
  const size_t n = static_cast<size_t>(SplitFields(params, f));
  // Fields past the part count are not touched, so a short reply keeps the earlier values.
  if (n >= 1) id.DeviceName = f[0];
  if (n >= 2) {
    const int32_t w = IntOrZero(f[1]);
    // The width is checked against the height and point size already in id, before this reply's
    // height is read.
    if (w >= 1 && FrameFits(w, id.Height, id.BytesPerPoint))
      id.Width = w;
    else
      Refuse(refused, "Width", w);
  }
  // BlockCount is set to 3 on every identity reply, whatever the fields.
  id.BlockCount = 3;
  // The height comes from the device name, not from a field. The second space-separated word is
  // split at 'x', and its second part must be a strict decimal, so "ABC 512x256" gives 256. The
  // search starts at position 1, and a name without such an 'x' keeps the old height.
  if (id.DeviceName.find('x', 1) != std::string::npos) {
    TStrLst words, parts;
    if (SplitString(id.DeviceName, " ", words, 0) >= 2) {
      int64_t h;
      if (SplitString(words[1], "x", parts, 0) >= 2 && StrictDecimal(parts[1], h)) {
        // h is range-checked in 64 bits before it is narrowed. A value out of range, or one that
        // makes the frame too large, is refused and the old height kept.
        if (h >= 1 && h <= INT32_MAX && FrameFits(id.Width, h, id.BytesPerPoint))
          id.Height = static_cast<int32_t>(h);
        else
          Refuse(refused, "Height", h);
      }
    }
  }
  // Only protMode 255 lets the reply choose the point size. Field 3 is divided by 8: 16 gives 2
  // bytes and sets setProtMode1, 32 gives 4, and any value from 8 to 15 gives 1, which is promoted
  // to 4. Others, such as 24 giving 3, are refused.
  if (n >= 3 && protMode == 255) {
    int32_t size = IntOrZero(f[2]) / 8;
    if (size == 1) size = 4;
    if ((size == 2 || size == 4) && FrameFits(id.Width, id.Height, size)) {
      id.BytesPerPoint = size;
      setProtMode1 = size == 2;
    } else {
      Refuse(refused, "BytesPerPoint", size);
    }
  }
  if (n >= 4) id.ElWidth = IntOrZero(f[3]) / 1000.0;
  if (n >= 5) id.MaxSp = IntOrZero(f[4]);
  // The fields at index 5 and 6 are not read here.
  if (n >= 8) id.HasModelG = f[7].find('G') != std::string_view::npos;
  if (n >= 9)
    id.HasTempSensor =
        f[8].find('T') != std::string_view::npos || f[8].find('Y') != std::string_view::npos;
  if (n >= 10) id.DevMin = FloatOrZero(f[9]);
  if (n >= 11) id.DevMax = FloatOrZero(f[10]);
}

std::string DeviceFoundLine(const TIdentity& id, uint8_t protMode, int32_t videoMode) {
  // protMode passes through int8_t, so 255 prints as -1.
  return Format(
      "Device \"%s\" found array=%d ptsize=%d maxsp=%d elwidth=%.5g devmin=%.1f devmax=%.1f "
      "protocol=%d videomode=%d",
      {id.DeviceName, id.Width, id.BytesPerPoint, id.MaxSp, id.ElWidth, id.DevMin, id.DevMax,
       static_cast<int>(static_cast<int8_t>(protMode)), videoMode});
}

// ---- commands

namespace {

const char* NoiseLetter(uint8_t mode) {
  static const char* const kLetters[] = {"N", "Y", "B", "S"};
  // Modes 0 to 3 map to a letter, and any other mode sends an empty field.
  return mode < 4 ? kLetters[mode] : "";
}

long long R(long double v) { return static_cast<long long>(RoundHalfEven(v)); }

// a + b and a * b, held at the int64 limits.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Only a positive b can overflow upward, so its sign picks the limit.
  return b > 0 ? INT64_MAX : INT64_MIN;
}
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // An overflowing product goes to INT64_MAX when the signs agree, else to INT64_MIN.
  return (a > 0) == (b > 0) ? INT64_MAX : INT64_MIN;
}
// Rounded, held at the int64 limits (a value that cannot be sent is refused before it gets here).
int64_t SatRound(long double v) {
  // NaN gives 0, and values at the limits near plus or minus 2^63 are clamped before RoundHalfEven
  // sees them.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18L) return INT64_MAX;
  if (v <= -9.2233720368547758e18L) return INT64_MIN;
  return RoundHalfEven(v);
}

}  // namespace

std::string ConfigLine(const TConfig& c) {
  // Param3012 == 1 takes precedence: B, else M when Param3013 is set, else S. The fifth field is
  // always N.
  const char* mode = c.Param3012 == 1 ? "B" : c.Param3013 ? "M" : "S";
  return "LDCF " +
         Format("%d,%d,%d,%d,%s,%s,%d,%s,%d",
                {R(c.StartDelayMs), R(c.Param1016), R(c.FramePauseMs), c.Accumulations, "N",
                 mode, c.Param1004, NoiseLetter(c.NoiseMode), static_cast<int>(c.AcqMode)});
}

std::string PulseLine(const TConfig& c) {
  // Times are scaled by 100000 before rounding, so a StartDelayMs of 1.5 is sent as 150000.
  return Format("PGWR %d,%d,%d", {R(c.Param1017), R(100000.0L * c.StartDelayMs),
                                  R(100000.0L * c.IntegrationMs)});
}

std::string BlockRequestLine(uint8_t protMode, int32_t n) {
  // n - 1 is computed in 64 bits. With protMode 1 and n = 4 the line is "SRSB 0,3", and n = 0
  // gives "0,-1".
  return Format("%sRSB %d,%d",
                {protMode == 1 ? "S" : "Y", 0, static_cast<long long>(n) - 1});
}

bool Sendable(long double v) {
  // Uses the same limit as SatRound's clamp.
  return std::isfinite(v) && std::fabs(v) < 9.2233720368547758e18L;
}

int64_t RunEndEstimate(uint64_t sentAt, const TConfig& c) {
  // The sum is sentAt + StartDelay + (Accumulations - 1) x FramePause + Accumulations x (30 +
  // IntegrationMs) + 1500, saturating at each step. Example: sentAt 1000, delay 5, 3
  // accumulations, pause 10 and integration 20 give 1000 + 5 + 20 + 150 + 1500 = 2675.
  const int64_t acc = c.Accumulations;
  // A sentAt above INT64_MAX is held at INT64_MAX before the sums.
  int64_t t = sentAt > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(sentAt);
  t = SatAdd(t, SatRound(c.StartDelayMs));
  t = SatAdd(t, SatMul(acc - 1, SatRound(c.FramePauseMs)));
  t = SatAdd(t, SatMul(acc, SatRound(30.0L + c.IntegrationMs)));
  return SatAdd(t, 1500);
}

// ---- frames

void TFrameStore::Allocate(int64_t bytes, bool reference, int32_t blockCount) {
  // A negative or oversized request allocates no frame, so Store then counts and drops the bytes.
  if (bytes < 0 || bytes > MaxFrameBytes) bytes = 0;
  FrameBuf.assign(static_cast<size_t>(bytes), 0);
  BinPos = 0;
  // Without reference, the existing reference frames stay. Store and Reference pass over any whose
  // size no longer matches the frame.
  if (reference) {
    RefFrames.assign(static_cast<size_t>(std::max(blockCount, 0)),
                     std::vector<uint8_t>(static_cast<size_t>(bytes), 0));
  }
}

int32_t TFrameStore::Store(const uint8_t* data, int32_t n, bool record, int32_t refIndex) {
  const int64_t size = static_cast<int64_t>(FrameBuf.size());
  // Without a frame, the position still advances by the bytes seen.
  if (size == 0) {
    BinPos += n;  // counted and dropped
    return 0;
  }
  std::vector<uint8_t>* ref = nullptr;
  // Records only into a reference frame of exactly the frame's size.
  if (record && refIndex >= 0 && refIndex < ReferenceCount() &&
      RefFrames[static_cast<size_t>(refIndex)].size() == FrameBuf.size())
    ref = &RefFrames[static_cast<size_t>(refIndex)];
  int32_t completed = 0;
  while (n > 0) {
    // Keeps the copy inside the buffer whatever BinPos held.
    if (BinPos < 0 || BinPos >= size) BinPos = 0;
    const int32_t take = static_cast<int32_t>(std::min<int64_t>(n, size - BinPos));
    std::memcpy(FrameBuf.data() + BinPos, data, static_cast<size_t>(take));
    if (ref) std::memcpy(ref->data() + BinPos, data, static_cast<size_t>(take));
    BinPos += take;
    data += take;
    n -= take;
    // Each wrap counts one completed frame. With a 1000-byte frame, BinPos 900 and 2300 bytes in,
    // the copies are 100, 1000, 1000 and 200, giving 3 completions and BinPos 200.
    if (BinPos == size) {
      BinPos = 0;
      ++completed;
    }
  }
  return completed;
}

const uint8_t* TFrameStore::Reference(int32_t i) const {
  if (i < 0 || i >= ReferenceCount()) return nullptr;
  const std::vector<uint8_t>& r = RefFrames[static_cast<size_t>(i)];
  // A reference that is empty or differs in size from the frame is reported as absent.
  return r.size() == FrameBuf.size() && !r.empty() ? r.data() : nullptr;
}

void SubtractReference(uint8_t* frame, const uint8_t* reference, int32_t samples) {
  // Samples are 16-bit in host byte order, read with memcpy so that no alignment is needed. The
  // absolute difference avoids unsigned wrap: 100 against 250 gives 150.
  for (int32_t k = 0; k < samples; ++k) {
    uint16_t a, b;
    std::memcpy(&a, frame + 2 * k, 2);
    std::memcpy(&b, reference + 2 * k, 2);
    const uint16_t d = static_cast<uint16_t>(a > b ? a - b : b - a);
    std::memcpy(frame + 2 * k, &d, 2);
  }
}

void Convert32(const uint8_t* p, int32_t count, double* out) {
  for (int32_t i = 0; i < count; ++i) {
    // The bytes are assembled little-endian whatever the host order, then read as signed, so FF FF
    // FF FF gives -1.
    const uint32_t u = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                       static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                       static_cast<uint32_t>(p[4 * i + 3]) << 24;
    out[i] = static_cast<double>(static_cast<int32_t>(u));
  }
}

}  // namespace vt::kelvexmain2
