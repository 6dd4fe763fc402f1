// The number paths of the formatter under a process locale with a decimal comma: format texts of
// %d %u %x %f %e %g %n directives with flags, widths, precisions and "*" taken from the input,
// over six arguments of any kind and value. A mismatch raises vt::EConvertError, which is
// expected; any other fault is not.
//
// Checks on every call that returns: a directive's output is at least as wide as its width, and
// reals use "." whatever the locale. For single directives the result is also checked against
// the value: "%d" of an integer is its decimal text, and "%.<p>f" / "%.<p>e" of a finite double
// read back within half a unit of the last printed digit.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "framework/base.h"
#include "framework/textfmt.h"

namespace {

void Check(bool ok, const char* what, const std::string& fmt, const std::string& out) {
  if (ok) return;
  std::fprintf(stderr, "format_fuzz: %s\n  format: '%s'\n  output: '%s'\n", what, fmt.c_str(),
               out.c_str());
  std::abort();
}

// A long double with every exponent of the extended range, built from its parts so that it is
// always a canonical encoding.
long double ExtendedFrom(FuzzedDataProvider& in) {
  uint64_t mantissa = in.ConsumeIntegral<uint64_t>();
  int exp = in.ConsumeIntegralInRange<int>(-16445, 16384);
  long double v = std::ldexp(static_cast<long double>(mantissa), exp - 64);
  return in.ConsumeBool() ? -v : v;
}

double DoubleFrom(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return in.ConsumeBool() ? HUGE_VAL : -HUGE_VAL;
    case 2: return in.ConsumeBool() ? 0.0 : -0.0;
    case 3: return std::numeric_limits<double>::denorm_min() * in.ConsumeIntegral<uint16_t>();
    case 4: return in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
    case 5: return static_cast<double>(in.ConsumeIntegral<int32_t>()) + 0.5;  // ties
    default: return in.ConsumeFloatingPoint<double>();
  }
}

vt::FmtArg ArgFrom(FuzzedDataProvider& in, std::string& text) {
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return vt::FmtArg(in.ConsumeIntegral<int>());
    case 1: return vt::FmtArg(in.ConsumeIntegral<long long>());
    case 2: return vt::FmtArg(in.ConsumeIntegral<unsigned>());
    case 3: return vt::FmtArg(in.ConsumeIntegral<unsigned long long>());
    case 4: return vt::FmtArg(in.ConsumeIntegralInRange<int>(-80, 80));  // for "*"
    case 5: return vt::FmtArg(static_cast<float>(DoubleFrom(in)));
    case 6: return vt::FmtArg(ExtendedFrom(in));
    case 7:
      text = in.ConsumeRandomLengthString(16);
      return vt::FmtArg(text);
    default: return vt::FmtArg(DoubleFrom(in));
  }
}

// One directive: "%" [index ":"] ["-"] [width | "*"] ["." [precision | "*"]] type; width is
// the fixed width written into it (-1 when none).
std::string DirectiveFrom(FuzzedDataProvider& in, int& width) {
  static const char kTypes[] = "dDuxXfFeEgGnN";
  std::string d = "%";
  width = -1;
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) d += std::to_string(in.ConsumeIntegralInRange<int>(0, 6)) + ":";
  if (in.ConsumeBool()) d += '-';
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: break;
    case 1: d += '*'; break;
    case 2: width = in.ConsumeIntegralInRange<int>(0, 70000); d += std::to_string(width); break;
    default: width = in.ConsumeIntegralInRange<int>(0, 40); d += std::to_string(width); break;
  }
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: break;
    case 1: d += '.'; break;
    case 2: d += ".*"; break;
    default: d += '.' + std::to_string(in.ConsumeIntegralInRange<int>(0, 40)); break;
  }
  d += kTypes[in.ConsumeIntegralInRange<size_t>(0, sizeof kTypes - 2)];
  return d;
}

double ReadBack(const std::string& s) {
  std::string t;
  for (char c : s)
    if (c != ' ') t += c;
  double r = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), r);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nan("");
  return r;
}

// Single directives with a known answer.
void CheckKnown(FuzzedDataProvider& in) {
  long long i = in.ConsumeIntegral<long long>();
  std::string out = vt::Format("%d", {i});
  Check(out == std::to_string(i), "%d of an integer is not its decimal text", "%d", out);

  double v = in.ConsumeFloatingPointInRange<double>(-1e12, 1e12);
  int p = in.ConsumeIntegralInRange<int>(0, 12);
  std::string fmt = "%." + std::to_string(p) + "f";
  out = vt::Format(fmt, {v});
  double r = ReadBack(out);
  double tolerance = 0.5 * std::pow(10.0, -p) + std::fabs(v) * 1e-15 + 1e-300;
  Check(std::fabs(r - v) <= tolerance, "%f does not read back within half a digit", fmt, out);
  Check(out.find('.') != std::string::npos || p == 0, "%f without its decimal point", fmt, out);

  p = in.ConsumeIntegralInRange<int>(1, 17);
  fmt = "%." + std::to_string(p) + "e";
  v = in.ConsumeFloatingPoint<double>();
  if (std::isfinite(v) && v != 0 && std::fabs(v) < 1e307) {  // rounding up may leave the double range
    out = vt::Format(fmt, {v});
    r = ReadBack(out);
    double relative = std::fabs((r - v) / v);
    // Half a unit of the last digit, plus the rounding of the read-back itself.
    Check(relative <= 0.5 * std::pow(10.0, 1 - p) * 1.0000001 + 4.5e-16,
          "%e does not read back within half a digit", fmt, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host may set a locale with a decimal comma; the formatter must not follow it.
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) std::setlocale(LC_ALL, "de_DE.utf8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  try {
    CheckKnown(in);
  } catch (const vt::EConvertError&) {
    Check(false, "a valid single directive raised", "", "");
  }

  std::string fmt;
  int directives = in.ConsumeIntegralInRange<int>(1, 4);
  int lastWidth = -1;
  bool literalPercent = false;  // literal text with "%" changes how the directives parse
  for (int k = 0; k < directives; ++k) {
    if (in.ConsumeBool()) {
      std::string literal = in.ConsumeRandomLengthString(6);
      literalPercent = literalPercent || literal.find('%') != std::string::npos;
      fmt += literal;
    }
    fmt += DirectiveFrom(in, lastWidth);
  }
  std::string t[6];
  vt::FmtArg a0 = ArgFrom(in, t[0]), a1 = ArgFrom(in, t[1]), a2 = ArgFrom(in, t[2]);
  vt::FmtArg a3 = ArgFrom(in, t[3]), a4 = ArgFrom(in, t[4]), a5 = ArgFrom(in, t[5]);
  std::string out;
  try {
    out = vt::Format(fmt, {a0, a1, a2, a3, a4, a5});
  } catch (const vt::EConvertError&) {
    return 0;  // a mismatch or a malformed format
  }
  if (lastWidth > 0 && !literalPercent) Check(out.size() >= static_cast<size_t>(lastWidth), "output narrower than its width", fmt, out);
  bool plain = fmt.find_first_of("nNsS") == std::string::npos;
  for (char c : fmt)
    if (c == ',') plain = false;
  for (const auto& s : t)
    if (s.find(',') != std::string::npos) plain = false;
  if (plain) Check(out.find(',') == std::string::npos, "a decimal comma from the locale", fmt, out);
  return 0;
}
