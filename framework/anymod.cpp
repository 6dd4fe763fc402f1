#include "framework/anymod.h"

#include <dlfcn.h>

namespace vt {
namespace {
thread_local std::string tLastError;
}

void* Module::Load(const std::string& name) {
  try {
    tLastError.clear();
    if (name.empty()) {  // the loader would answer the main program for an empty name
      tLastError = "empty module name";
      return nullptr;
    }
    if (name.find('\0') != std::string::npos) {  // the loader would see a shorter name
      tLastError = "module name contains a NUL character";
      return nullptr;
    }
    dlerror();  // drop a message left by an earlier call
    void* h = dlopen(name.c_str(), RTLD_LAZY);
    if (!h) {
      const char* e = dlerror();
      tLastError = e ? e : "dlopen failed";
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

std::string Module::LastError() { return tLastError; }

}  // namespace vt
