// Basic conventions shared by every unit: the host calling convention, the 32-bit Boolean,
// NoValue and the exception classes whose class names and messages reach the logs.
#pragma once
#include <cstdint>
#include <exception>
#include <string>

#if defined(__i386__)
#define VT_STDCALL __attribute__((stdcall))
#define VT_CDECL __attribute__((cdecl))
#else
#define VT_STDCALL
#define VT_CDECL
#endif
#define VT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vt {

using Bool32 = int32_t;  // host Boolean: -1 true, 0 false
constexpr Bool32 HostTrue = -1;
constexpr Bool32 HostFalse = 0;
inline Bool32 ToHost(bool b) { return b ? HostTrue : HostFalse; }

constexpr long double NoValue = -1000.0L;

// Base of the exceptions the code raises on purpose. ClassName() is what log lines print.
class Exception : public std::exception {
 public:
  explicit Exception(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string msg_;
};

#define VT_EXCEPTION_CLASS(Name, Base)                                   \
  class Name : public Base {                                             \
   public:                                                               \
    using Base::Base;                                                    \
    const char* ClassName() const noexcept override { return #Name; }    \
  };

VT_EXCEPTION_CLASS(EAbort, Exception)          // silent abort ("Operation aborted")
VT_EXCEPTION_CLASS(EAbstractError, Exception)  // an abstract operation was called
VT_EXCEPTION_CLASS(EConvertError, Exception)   // bad number, format or conversion
VT_EXCEPTION_CLASS(EInOutError, Exception)     // file or device failure
VT_EXCEPTION_CLASS(EThread, Exception)         // thread creation failed

// Class name of any caught exception, for log lines.
inline const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* x = dynamic_cast<const Exception*>(&e)) return x->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "EOutOfMemory";
  return "Exception";
}

[[noreturn]] inline void Abort() { throw EAbort("Operation aborted"); }
[[noreturn]] inline void AbstractError() { throw EAbstractError("Abstract Error"); }

}  // namespace vt
