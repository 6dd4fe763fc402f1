// The formatter of Pascal-style format texts, half-to-even rounding and UTF-8 repair.
//
// Directive: "%" [index ":"] ["-"] [width] ["." precision] type, where width and precision may
// be "*" (taken from the next argument, which must be an integer) and type is one of
// d u x e f g n p s (either case) or "%" for a literal percent sign.
//
// Choices made here:
// - Reals are converted with std::to_chars, which is independent of the process locale, and
//   rounded correctly from the exact binary value; an exact tie (only dyadic values such as
//   0.125) goes to the even digit, like %d of a real.
// - Width and precision count code points, not bytes, so UTF-8 text lines up; a precision on
//   %s never cuts a multi-byte sequence.
// - A width or precision above 65536 is refused as a malformed format (it would only ever come
//   from a fault and could otherwise allocate without bound).
// - A negative "*" width left-justifies; a negative "*" precision means "no precision".
// - Infinities and NaN print as "INF", "-INF" and "NAN"; a real that rounds to zero prints
//   without a sign.
// - %g with a precision p gives at most p significant digits and switches to the exponent form
//   once the integer part would need more than p digits.
#include "framework/textfmt.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "framework/base.h"

namespace vt {
namespace {

constexpr int kMaxWidth = 65536;

[[noreturn]] void Bad(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// Number of code points in s (continuation bytes are not counted).
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte length of the first n code points of s.
size_t PrefixBytes(std::string_view s, size_t n) {
  size_t i = 0, cps = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cps == n) break;
      ++cps;
    }
    ++i;
  }
  return i;
}

void Pad(std::string& out, std::string_view body, int width, bool left) {
  size_t len = CodePoints(body);
  size_t fill = width > 0 && static_cast<size_t>(width) > len ? width - len : 0;
  if (!left) out.append(fill, ' ');
  out.append(body);
  if (left) out.append(fill, ' ');
}

std::string Digits(unsigned long long v, int base) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (base == 16)
    for (char& c : s)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Sign and digits of an integer with at least prec digits (zeros go after the sign).
std::string IntBody(bool neg, const std::string& digits, int prec) {
  std::string s;
  if (neg) s += '-';
  if (prec > 0 && static_cast<size_t>(prec) > digits.size()) s.append(prec - digits.size(), '0');
  s += digits;
  return s;
}

// The magnitude of a negative integer as its two's complement: 32 bits when it fits, else 64.
unsigned long long TwosComplement(long long v) {
  if (v >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<unsigned long long>(v);
}

bool NonFinite(long double v, std::string& body) {
  if (std::isnan(v)) {
    body = "NAN";
    return true;
  }
  if (std::isinf(v)) {
    body = v < 0 ? "-INF" : "INF";
    return true;
  }
  return false;
}

// Scientific digits of |v| rounded to sig significant digits: the digit string (no point)
// and the decimal exponent of the first digit. v must be finite.
void SciDigits(long double v, int sig, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                         sig - 1);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  int x = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), x);
  exp10 = x;
}

bool AllZero(std::string_view s) { return s.find_first_not_of("0.,") == std::string_view::npos; }

// Fixed notation of v with prec decimals, optionally with "," thousands separators.
std::string FixedBody(long double v, int prec, bool thousands) {
  std::string body;
  if (NonFinite(v, body)) return body;
  int e2 = 0;
  std::frexp(v, &e2);
  size_t cap = static_cast<size_t>(e2 > 0 ? e2 * 0.30103 + 4 : 4) + prec + 8;
  std::vector<char> buf(cap);
  auto r = std::to_chars(buf.data(), buf.data() + cap, std::fabs(v), std::chars_format::fixed,
                         prec);
  if (r.ec != std::errc()) throw EConvertError("real value too long to format");
  std::string_view s(buf.data(), r.ptr - buf.data());
  std::string_view intPart = s.substr(0, s.find('.'));
  std::string_view frac = s.substr(intPart.size());
  bool neg = std::signbit(v) && !AllZero(s);
  if (neg) body += '-';
  if (thousands) {
    for (size_t i = 0; i < intPart.size(); ++i) {
      if (i > 0 && (intPart.size() - i) % 3 == 0) body += ',';
      body += intPart[i];
    }
  } else {
    body += intPart;
  }
  body += frac;
  return body;
}

std::string ExpBody(long double v, int prec) {
  std::string body;
  if (NonFinite(v, body)) return body;
  int sig = prec < 0 ? 15 : prec < 1 ? 1 : prec > 18 ? 18 : prec;
  std::string digits;
  int x = 0;
  SciDigits(v, sig, digits, x);
  if (v == 0) x = 0;
  if (std::signbit(v) && v != 0) body += '-';
  body += digits[0];
  if (digits.size() > 1) {
    body += '.';
    body.append(digits, 1);
  }
  body += 'E';
  body += x < 0 ? '-' : '+';
  std::string ed = std::to_string(x < 0 ? -x : x);
  if (ed.size() < 3) body.append(3 - ed.size(), '0');
  body += ed;
  return body;
}

std::string GeneralBody(long double v, int prec) {
  std::string body;
  if (NonFinite(v, body)) return body;
  if (v == 0) return "0";
  int sig = prec < 0 ? 15 : prec < 1 ? 1 : prec > 18 ? 18 : prec;
  std::string digits;
  int x = 0;
  SciDigits(v, sig, digits, x);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (v < 0) body += '-';
  // Fixed notation while the integer part has no more digits than the precision (15 by
  // default) and |v| >= 1e-5; so "%.5g" of 123456.7 is "1.2346E5", not a rounded "123460".
  if (x >= -5 && x < sig) {
    if (x < 0) {
      body += "0.";
      body.append(static_cast<size_t>(-x - 1), '0');
      body += digits;
    } else if (static_cast<size_t>(x) + 1 >= digits.size()) {
      body += digits;
      body.append(x + 1 - digits.size(), '0');
    } else {
      body.append(digits, 0, x + 1);
      body += '.';
      body.append(digits, x + 1);
    }
  } else {
    body += digits[0];
    if (digits.size() > 1) {
      body += '.';
      body.append(digits, 1);
    }
    body += 'E';
    if (x < 0) body += '-';
    body += std::to_string(x < 0 ? -x : x);
  }
  return body;
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  const FmtArg* argv = args.begin();
  const size_t argc = args.size();
  size_t next = 0;
  auto take = [&]() -> const FmtArg& {
    if (next >= argc) Bad(fmt);
    return argv[next++];
  };
  auto takeInt = [&]() -> long long {
    const FmtArg& a = take();
    if (a.kind == FmtArg::Kind::Int) return a.i;
    if (a.kind == FmtArg::Kind::UInt) return a.u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(a.u);
    Bad(fmt);
  };

  std::string out;
  out.reserve(fmt.size() + 16);
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = n;
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= n) Bad(fmt);
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // A number here is either the index ("%1:d") or the width.
    auto readNum = [&](int& v) -> bool {
      if (i < n && fmt[i] == '*') {
        ++i;
        long long a = takeInt();
        if (a > kMaxWidth || a < -kMaxWidth) Bad(fmt);
        v = static_cast<int>(a);
        return true;
      }
      if (i >= n || fmt[i] < '0' || fmt[i] > '9') return false;
      long long a = 0;
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        a = a * 10 + (fmt[i] - '0');
        if (a > kMaxWidth) Bad(fmt);
        ++i;
      }
      v = static_cast<int>(a);
      return true;
    };
    bool left = false;
    int width = 0, prec = -1;
    int num = 0;
    bool haveNum = readNum(num);
    if (haveNum && i < n && fmt[i] == ':') {
      if (num < 0) Bad(fmt);
      next = static_cast<size_t>(num);
      ++i;
      haveNum = false;
    }
    if (!haveNum) {
      if (i < n && fmt[i] == '-') {
        left = true;
        ++i;
      }
      haveNum = readNum(num);
    }
    if (haveNum) {
      width = num;
      if (width < 0) {
        left = true;
        width = -width;
      }
    }
    if (i < n && fmt[i] == '.') {
      ++i;
      int p = 0;
      if (readNum(p)) prec = p < 0 ? -1 : p;
      else prec = 0;
    }
    if (i >= n) Bad(fmt);
    char type = fmt[i++];
    if (type >= 'a' && type <= 'z') type = static_cast<char>(type - 'a' + 'A');

    std::string body;
    switch (type) {
      case 'D': {
        const FmtArg& a = take();
        if (a.kind == FmtArg::Kind::Int) {
          bool neg = a.i < 0;
          unsigned long long m = neg ? 0ULL - static_cast<unsigned long long>(a.i) : a.i;
          body = IntBody(neg, Digits(m, 10), prec);
        } else if (a.kind == FmtArg::Kind::UInt) {
          body = IntBody(false, Digits(a.u, 10), prec);
        } else if (a.kind == FmtArg::Kind::Float) {
          int64_t r = RoundHalfEven(a.f);
          bool neg = r < 0;
          unsigned long long m = neg ? 0ULL - static_cast<unsigned long long>(r) : r;
          body = IntBody(neg, Digits(m, 10), prec);
        } else {
          Bad(fmt);
        }
        break;
      }
      case 'U':
      case 'X': {
        const FmtArg& a = take();
        unsigned long long m;
        if (a.kind == FmtArg::Kind::Int) m = a.i < 0 ? TwosComplement(a.i) : a.i;
        else if (a.kind == FmtArg::Kind::UInt) m = a.u;
        else Bad(fmt);
        body = IntBody(false, Digits(m, type == 'X' ? 16 : 10), prec);
        break;
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N': {
        const FmtArg& a = take();
        if (a.kind != FmtArg::Kind::Float) Bad(fmt);
        if (type == 'E') body = ExpBody(a.f, prec);
        else if (type == 'G') body = GeneralBody(a.f, prec);
        else body = FixedBody(a.f, prec < 0 ? 2 : prec, type == 'N');
        break;
      }
      case 'S': {
        const FmtArg& a = take();
        if (a.kind != FmtArg::Kind::Str) Bad(fmt);
        std::string_view s = a.s;
        if (prec >= 0) s = s.substr(0, PrefixBytes(s, prec));
        Pad(out, s, width, left);
        continue;
      }
      case 'P': {
        const FmtArg& a = take();
        if (a.kind != FmtArg::Kind::Ptr) Bad(fmt);
        std::string d = Digits(reinterpret_cast<uintptr_t>(a.p), 16);
        body.assign(sizeof(void*) * 2 - d.size(), '0');
        body += d;
        break;
      }
      default:
        Bad(fmt);
    }
    Pad(out, body, width, left);
  }
  return out;
}

int64_t RoundHalfEven(long double v) {
  if (std::isnan(v) || std::isinf(v))
    throw EConvertError("cannot round a non-finite value to an integer");
  long double fl = std::floor(v);
  long double diff = v - fl;  // exact: the fractional part of a floating value is representable
  long double r = fl;
  if (diff > 0.5L) r = fl + 1;
  else if (diff == 0.5L && std::fmod(fl, 2.0L) != 0) r = fl + 1;
  constexpr long double kTwo63 = 9223372036854775808.0L;
  if (!(r >= -kTwo63 && r < kTwo63)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    throw EConvertError("value out of integer range: " + std::string(buf, res.ptr));
  }
  return static_cast<int64_t>(r);
}

// Invalid input follows the "maximal subpart" practice: each longest prefix of a well-formed
// sequence that breaks off, and each byte that cannot start one, becomes one U+FFFD. Overlong
// forms, surrogates and values above U+10FFFF are ruled out by the second-byte ranges.
std::string Utf8Repair(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      unsigned char c = static_cast<unsigned char>(s[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(s.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace vt
