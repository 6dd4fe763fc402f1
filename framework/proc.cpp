/*
 * Parses and formats numbers without the process locale, makes hex dumps, converts UTF-16 to UTF-8
 * and answers questions about the host process through /proc, errno and the environment.
 * ParseIntSyntax and ParseFloatSyntax do all the number parsing; the Try*, *OrZero and HexToInt
 * functions are thin wrappers that differ only in type and in how they report failure.
 */
#include "framework/proc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "framework/strtools.h"

namespace vt {
namespace {

// Gives the value of a hex digit in either case, and -1 for anything else; the caller also rejects
// a digit that is not below the base, so "a" fails in decimal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Digits accumulate in the unsigned type of the same width, so a prefixed value may use every bit.
// For int32_t, "$FFFFFFFF" gives 0xFFFFFFFF, and the final cast makes it -1.
template <class S>
bool ParseIntSyntax(std::string_view s, S& out) {
  using U = std::make_unsigned_t<S>;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  bool neg = false;
  // The sign comes before any base prefix, so "-$10" parses as -16.
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  unsigned base = 10;
  if (i < n) {
    char c = s[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      ++i;
    } else if (c == '0' && i + 1 < n && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '%') {
      base = 2;
      ++i;
    } else if (c == '&') {
      base = 8;
      ++i;
    }
  }
  // A text that ends after blanks, a sign or a prefix has no digits and fails, and so does an
  // empty text.
  if (i >= n) return false;
  constexpr U kMax = std::numeric_limits<U>::max();
  U v = 0;
  for (; i < n; ++i) {
    int d = DigitValue(s[i]);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Checks overflow before multiplying, since v * base + d exceeds kMax exactly when v > (kMax -
    // d) / base. For an 8-bit type with v = 25, d = 6 and base 10: (255 - 6) / 10 = 24, so 256 is
    // refused, while d = 5 gives 25 and 255 passes.
    if (v > (kMax - static_cast<U>(d)) / base) return false;
    v = static_cast<U>(v * base + static_cast<U>(d));
  }
  if (base == 10) {
    constexpr U kPosMax = kMax / 2;  // the largest positive signed value
    // The negative side reaches one further than the positive side. For int32_t, "-2147483648"
    // passes with v = 2147483648, and "2147483648" fails.
    if (v > kPosMax + (neg ? 1 : 0)) return false;
  }
  // A prefixed value is the two's complement of its bit pattern.
  out = static_cast<S>(neg ? static_cast<U>(U(0) - v) : v);
  return true;
}

template <class F>
bool ParseFloatSyntax(std::string_view s, F& value) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && IsBlank(s[i])) ++i;
  std::string t;
  t.reserve(n - i);
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') t += '-';  // from_chars takes no "+"
    ++i;
  }
  size_t mantissaDigits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') t += s[i++], ++mantissaDigits;
  if (i < n && (s[i] == '.' || s[i] == ',')) {
    t += '.';
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') t += s[i++], ++mantissaDigits;
  }
  // Digits may stand on either side of the separator, so ".5" and "5." pass and a bare "." fails.
  if (mantissaDigits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    t += 'e';
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) t += s[i++];
    size_t expDigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') t += s[i++], ++expDigits;
    if (expDigits == 0) return false;
  }
  // Any character left over, including trailing blanks, fails the parse.
  if (i != n) return false;
  F v{};
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars reports a value beyond the range of F as result_out_of_range, which is refused
  // here.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  value = v;
  return true;
}

}  // namespace

std::string IntToStr(int32_t value) { return std::to_string(value); }

std::string IntToStrWidth(int32_t value, int width) {
  std::string s = std::to_string(value);
  // Pads with width - size spaces in front; for example, value 7 and width 3 give "  7".
  if (width > 0 && s.size() < static_cast<size_t>(width)) s.insert(0, width - s.size(), ' ');
  return s;
}

bool TryIntSyntax(std::string_view s, int32_t& value) { return ParseIntSyntax(s, value); }
bool TryInt64Syntax(std::string_view s, int64_t& value) { return ParseIntSyntax(s, value); }

int32_t IntOrZero(std::string_view s) {
  int32_t v = 0;
  return ParseIntSyntax(s, v) ? v : 0;
}

bool TryFloatSyntax(std::string_view s, long double& value) { return ParseFloatSyntax(s, value); }
bool TryFloatSyntax(std::string_view s, double& value) { return ParseFloatSyntax(s, value); }

double FloatOrZero(std::string_view s) {
  double v = 0;
  return ParseFloatSyntax(s, v) ? v : 0.0;
}

void GetToken(std::string& s, char delim, std::string& head) { GetTokenEx(s, delim, false, head); }

void GetTokenEx(std::string& s, char delim, bool skipRepeats, std::string& head) {
  CutToken(s, delim, head);
  // find_first_not_of gives npos when only delimiters remain, and the min turns that into
  // s.size(), which empties s.
  if (skipRepeats) s.erase(0, std::min(s.find_first_not_of(delim), s.size()));
}

char NibbleToHex(uint8_t v) { return "0123456789ABCDEF"[v & 0x0F]; }

std::string ByteToHex(uint8_t b) { return {NibbleToHex(b >> 4), NibbleToHex(b)}; }

void HexDump(const void* buffer, int32_t count, bool withCount, std::string& s) {
  s.clear();
  // The count is written even when no bytes follow, so a count of 0 still gives " 0:".
  if (withCount) s = IntToStrWidth(count, 2) + ":";
  if (!buffer || count <= 0) return;
  const auto* p = static_cast<const uint8_t*>(buffer);
  s.reserve(s.size() + static_cast<size_t>(count) * 3);
  for (int32_t i = 0; i < count; ++i) {
    s += ' ';
    s += NibbleToHex(p[i] >> 4);
    s += NibbleToHex(p[i]);
  }
}

std::string HexDump(const void* buffer, int32_t count, bool withCount) {
  std::string s;
  HexDump(buffer, count, withCount, s);
  return s;
}

// Turns each accepted form into a "$" text for the integer syntax. "0x1F" becomes "$1F", and a
// four-character text such as "00FF" becomes "$00FF" = 255. A text that does not parse gives 0
// through IntOrZero.
int32_t HexToInt(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '$') return IntOrZero(s);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return IntOrZero("$" + std::string(s.substr(2)));
  if (s.size() == 4) return IntOrZero("$" + std::string(s));
  return 0;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A high surrogate followed by a low one joins into one code point. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // Uses standard UTF-8 widths: one byte below 0x80, two below 0x800, three below 0x10000 and
    // four otherwise, with six payload bits in each continuation byte.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string ResString(const ResourceString* entry) noexcept {
  // The catch takes an allocation failure while the result is built, so noexcept holds and the
  // empty text is returned instead.
  try {
    if (entry && entry->text) return entry->text;
  } catch (...) {
  }
  return {};
}

std::string ResStringUtf8(const ResourceString* entry) noexcept {
  try {
    if (entry && entry->text) return Utf16ToUtf8(entry->text);
  } catch (...) {
  }
  return {};
}

std::string Process::ParamStr(int i) {
  if (i < 0) return {};
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  // /proc/self/cmdline holds the arguments, each ended by a NUL. The loop counts them in k until
  // it reaches i. An unreadable file leaves the text empty, and the answer is then empty too.
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = 0;
  for (int k = 0; start < all.size(); ++k) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (k == i) return all.substr(start, end - start);
    start = end + 1;
  }
  return {};
}

std::string Process::ExeName() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not add a NUL and cuts a long path short without saying so. A result that fills
  // the whole buffer may be cut, so only a shorter one is used.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  return ParamStr(0);
}

int Process::LastError() { return errno; }

namespace {
// strerror_r comes in two shapes; both are handled without knowing which one the C library has.
[[maybe_unused]] const char* ErrorResult(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* ErrorResult(const char* msg, const char*) { return msg; }
}  // namespace

std::string Process::ErrorText(int code) {
  char buf[256] = {};
  // Overload resolution on the return type of strerror_r picks the int form, where 0 means buf
  // holds the text, or the char* form, whose pointer may point somewhere other than buf.
  const char* msg = ErrorResult(strerror_r(code, buf, sizeof buf), buf);
  if (msg && *msg) return msg;
  return "Unknown error " + std::to_string(code);
}

std::string Process::LastErrorText() { return ErrorText(errno); }

std::string Process::GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable and a variable set to the empty text both give an empty string.
  return v ? v : std::string();
}

}  // namespace vt
