/*
 * Encodes go-to commands as keypad key bytes and decodes the device's replies. TReplyParser::Feed
 * collects data bytes until a terminator-class byte arrives. A completing terminator hands the
 * collected bytes to DecodeReply, which turns them into text, counts the field separators and
 * picks the reply kind from that count. Wavelength and measurement fields are reversed before
 * ParseWavelength or ParseField reads them, because their digits arrive least significant first.
 * The parser's buffer, count and TermSeen are its only state, and Reply_ is overwritten at each
 * completion.
 */
#include "legacy/helmarostrin/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "framework/proc.h"
#include "framework/textfmt.h"

namespace vt::legacy::helmarostrin {

bool GoToCommand(long double w, std::vector<uint8_t>& out) {
  if (!std::isfinite(w) || w < 0) return false;
  // Anything at or above 10^18 rounds there; the check comes before the integer conversion.
  if (w >= 1e18L) return false;
  // Halves round to even: 450.5 gives 450 and 451.5 gives 452.
  const int64_t n = RoundHalfEven(w);
  if (n < 0 || n > MaxGoToTarget) return false;
  const std::string digits = std::to_string(n);
  // The output is cleared only after every check has passed, so a refused value leaves it as it
  // was.
  out.clear();
  out.reserve(digits.size() + 3);
  out.push_back(0x0E);
  out.push_back(0x05);
  // The digits come from a non-negative number, so each index lies in 0..9. For example, 450
  // becomes 0E 05, DigitKeys[4], DigitKeys[5], DigitKeys[0], 07, which is six bytes.
  for (char c : digits) out.push_back(DigitKeys[c - '0']);
  out.push_back(0x07);
  return true;
}

std::string HexBytes(const uint8_t* data, size_t count) {
  std::string s;
  s.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) s += ByteToHex(data[i]);
  return s;
}

bool ParseWavelength(const std::string& text, double& value) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  size_t e = text.find_last_not_of(' ');
  int dots = 0, digits = 0;
  // The bound is inclusive, and e is never below b because a non-blank character was found.
  for (size_t i = b; i <= e; ++i) {
    const char c = text[i];
    if (c == '.') {
      if (++dots > 1) return false;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const char* first = text.data() + b;
  const char* last = text.data() + e + 1;
  std::string tmp;
  // For example, ".5" is parsed as "0.5".
  if (*first == '.') {  // from_chars wants a digit before the point
    tmp = "0" + std::string(first, last);
    first = tmp.data();
    last = tmp.data() + tmp.size();
  }
  // The fixed format rejects exponents, and p == last requires the whole trimmed text to be
  // consumed.
  auto [p, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  return ec == std::errc() && p == last && std::isfinite(value);
}

bool ParseField(const std::string& text, int32_t& value) {
  // At most 8 hex digits fit in 32 bits, so the shift never loses a digit.
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else
      return false;
    v = (v << 4) | d;
  }
  // The bits are taken as two's complement: "FFFFFFFF" gives -1 and "80000000" gives INT32_MIN.
  value = static_cast<int32_t>(v);
  return true;
}

namespace {
std::string Reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

void Drop(TReply& r, const char* reason) {
  r.Kind = TReplyKind::Dropped;
  r.LogLine = std::string("Reply dropped (") + reason + "): " + r.Text;
}
}  // namespace

void DecodeReply(const uint8_t* data, int32_t count, TReply& r) {
  r = TReply{};
  int32_t separators = 0;
  r.Text.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    uint8_t c = data[i];
    // 3A..3F become 41..46, the ASCII letters A..F, so the text reads as hex digits.
    if (c >= 0x3A && c <= 0x3F) c = static_cast<uint8_t>(c + 7);
    if (c == 0x0A) {
      c = ' ';
      ++separators;
    }
    r.Text += static_cast<char>(c);
  }
  switch (separators) {
    case 0: {
      // The first two collected bytes, the first one low; a missing second byte counts 0.
      const int v = data[0] | ((count > 1 ? data[1] : 0) << 8);
      r.Kind = TReplyKind::Special;
      r.LogLine = Format("Special response: %.04x", {v});
      return;
    }
    case 1: {
      // The whole text is reversed, blank included. ParseWavelength trims blanks only at the ends,
      // so a blank in the middle drops the reply.
      r.Fields.push_back(Reversed(r.Text));
      if (!ParseWavelength(r.Fields[0], r.Wavelength)) return Drop(r, "not a number");
      r.Kind = TReplyKind::Wavelength;
      return;
    }
    case 4: {
      r.WasMeasurement = true;
      // Split at blanks, keeping empty parts; the first four parts are the fields.
      size_t at = 0;
      // With four separators there are five parts, and the fifth is ignored. Clamping at to the
      // text size keeps substr in range.
      for (int k = 0; k < 4; ++k) {
        size_t sp = r.Text.find(' ', at);
        if (sp == std::string::npos) sp = r.Text.size();
        r.Fields.push_back(Reversed(r.Text.substr(at, sp - at)));
        at = std::min(sp + 1, r.Text.size());
      }
      for (int k = 0; k < 4; ++k)
        if (!ParseField(r.Fields[static_cast<size_t>(k)], r.Raw[k])) return Drop(r, "not a number");
      // The subtraction is done in 64 bits, so even INT32_MAX - INT32_MIN cannot overflow.
      r.Ref = int64_t{r.Raw[0]} - r.Raw[1];
      r.Meas = int64_t{r.Raw[2]} - r.Raw[3];
      // Ref is the divisor of the measurement ratio, so a zero reference is dropped here.
      if (r.Ref == 0) return Drop(r, "zero reference");
      r.Kind = TReplyKind::Measurement;
      return;
    }
    default:
      r.Kind = TReplyKind::Other;
      // This covers two, three, five or more separators.
      r.LogLine = Format("Buffer cb=%d ndiv=%d:", {count, separators}) + r.Text;
      return;
  }
}

TFeed TReplyParser::Feed(uint8_t b) {
  if (IsTerminator(b)) {
    TermSeen = true;
    // TermSeen is set before the byte is classified. For example, C0 completes a reply, while C3
    // and FF discard the collected bytes.
    if (b == 0xFF || (b & 0x0F) != 0) {
      RxCount = 0;
      return TFeed::Discard;
    }
    // A completing terminator with nothing collected, such as the attention answer, decodes
    // nothing and leaves Reply_ unchanged.
    if (RxCount == 0) return TFeed::Empty;
    Complete();
    return TFeed::Complete;
  }
  // Data beyond 256 bytes is dropped silently, and the reply still completes with its first 256
  // bytes.
  if (RxCount < BufSize) RxBuf[RxCount++] = b;
  return TFeed::None;
}

void TReplyParser::Complete() {
  // Every completed reply empties the buffer, whatever it held.
  const int32_t n = RxCount;
  RxCount = 0;
  DecodeReply(RxBuf, n, Reply_);
}

// Reply_ is left as it was; only the buffer and TermSeen are cleared.
void TReplyParser::Reset() {
  RxCount = 0;
  TermSeen = false;
}

}  // namespace vt::legacy::helmarostrin
