// The one formatter of the system's format texts (Pascal-style rules), half-to-even rounding
// and the UTF-8 repair of outside text. Every formatted log line and device command goes
// through Format; "." is the decimal separator whatever the process locale.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vt {

class FmtArg {
 public:
  enum class Kind { Int, UInt, Float, Str, Ptr };
  FmtArg(int v) : kind(Kind::Int), i(v) {}
  FmtArg(long v) : kind(Kind::Int), i(v) {}
  FmtArg(long long v) : kind(Kind::Int), i(v) {}
  FmtArg(unsigned v) : kind(Kind::UInt), u(v) {}
  FmtArg(unsigned long v) : kind(Kind::UInt), u(v) {}
  FmtArg(unsigned long long v) : kind(Kind::UInt), u(v) {}
  FmtArg(float v) : kind(Kind::Float), f(v) {}
  FmtArg(double v) : kind(Kind::Float), f(v) {}
  FmtArg(long double v) : kind(Kind::Float), f(v) {}
  FmtArg(const char* v) : kind(Kind::Str), s(v ? v : "") {}
  FmtArg(const std::string& v) : kind(Kind::Str), s(v) {}
  FmtArg(std::string_view v) : kind(Kind::Str), s(v) {}
  FmtArg(const void* v) : kind(Kind::Ptr), p(v) {}

  Kind kind;
  long long i = 0;
  unsigned long long u = 0;
  long double f = 0;
  std::string_view s;
  const void* p = nullptr;
};

// Formats fmt with args: %d %u %x %s %f %e %g %n %p %% with optional "-", width and precision
// ("*" takes an integer argument). A mismatch between a directive and its argument, or too few
// arguments, raises EConvertError. %d of a real argument rounds it half to even.
std::string Format(std::string_view fmt, std::initializer_list<FmtArg> args);

// Rounds to the nearest integer, halves to even. NaN, infinities and values outside int64 raise
// EConvertError.
int64_t RoundHalfEven(long double v);

// Valid UTF-8 for the host: every byte that is not part of a well-formed sequence becomes U+FFFD.
std::string Utf8Repair(std::string_view s);

}  // namespace vt
