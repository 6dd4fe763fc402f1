// Raw stdcall calls of a plug-in's exports as the 32-bit host makes them (over the thunks of
// abi_i386.h): the argument words pushed, the answer taken from eax or st(0), and a check that the
// export removed exactly its own arguments. 32-bit x86 only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host/abi_i386.h"
#include "host/hostkit.h"

#if defined(__i386__)
namespace host::abi {

struct Raw {
  int32_t eax;
  int32_t delta;  // 0 when the export removed its arguments
  long double st0;
};

class Caller {
 public:
  explicit Caller(const host::Plugin& p) : p_(p) {}
  // Calls export name with the argument words; fpu: the answer comes back in st(0).
  Raw operator()(const char* name, std::vector<uint32_t> w, bool fpu = false) const {
    Raw r{};
    void* fn = p_.Symbol(name);
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return r;
    r.eax = abi_call(fn, w.data(), static_cast<int32_t>(w.size()), &r.delta, &r.st0, fpu ? 1 : 0);
    EXPECT_EQ(r.delta, 0) << name << " did not remove its " << 4 * w.size() << " argument bytes";
    return r;
  }

 private:
  const host::Plugin& p_;
};

inline uint32_t W(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
template <class F>
  requires std::is_function_v<F>
uint32_t W(F* fn) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}
inline uint32_t W(int32_t v) { return static_cast<uint32_t>(v); }
inline uint32_t W(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}
// words followed by an 80-bit value as its 12 stack bytes.
inline std::vector<uint32_t> With(std::vector<uint32_t> words, long double v) {
  uint32_t x[3] = {0, 0, 0};
  std::memcpy(x, &v, 10);
  words.insert(words.end(), x, x + 3);
  return words;
}

}  // namespace host::abi
#endif
