#include "framework/anymod.h"

#include <dlfcn.h>

#include <cstring>

namespace vt {
namespace {
// A plain buffer: a thread-local object with a destructor would keep the plug-in loaded for as
// long as a thread that once loaded a module lives (the C library defers the unload for it).
thread_local char tLastError[512];

void SetLastError(const char* text) {
  std::strncpy(tLastError, text, sizeof tLastError - 1);
  tLastError[sizeof tLastError - 1] = 0;
}
}  // namespace

void* Module::Load(const std::string& name) {
  try {
    tLastError[0] = 0;
    if (name.empty()) {  // the loader would answer the main program for an empty name
      SetLastError("empty module name");
      return nullptr;
    }
    if (name.find('\0') != std::string::npos) {  // the loader would see a shorter name
      SetLastError("module name contains a NUL character");
      return nullptr;
    }
    dlerror();  // drop a message left by an earlier call
    // Immediate binding: a module with a function that does not resolve fails here, with the
    // loader's reason, instead of ending the process when that function is first called.
    void* h = dlopen(name.c_str(), RTLD_NOW);
    if (!h) {
      const char* e = dlerror();
      SetLastError(e ? e : "dlopen failed");
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

std::string Module::LastError() { return std::string(tLastError); }

}  // namespace vt
