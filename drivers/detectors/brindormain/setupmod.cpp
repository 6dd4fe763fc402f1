#include "drivers/detectors/brindormain/setupmod.h"

#include <dlfcn.h>

#include <mutex>

#include "framework/anymod.h"

namespace vt::brindormain {

namespace {

// The entry uses the C calling convention (cdecl on i386), not the plug-in's stdcall.
using TSetupEntry = int32_t (*)(int32_t, const char*, const char*, const char*, void*, void*);

std::mutex g_setupLock;
void* g_setupModule = nullptr;       // SetupModule; kept loaded
TSetupEntry g_setupEntry = nullptr;  // SetupEntry; null until found

}  // namespace

bool SetupFound() {
  std::lock_guard<std::mutex> g(g_setupLock);
  return g_setupEntry != nullptr;
}

int32_t RunSetup(std::vector<TSetupLine>& lines) {
  std::lock_guard<std::mutex> g(g_setupLock);
  if (g_setupEntry) return -1;
  void* module = Module::Load(SetupModuleName);
  if (!module) {
    lines.push_back({std::string("Can not find ") + SetupModuleName, 1});
    lines.push_back({Module::LastError(), 1});
    return -1;
  }
  g_setupModule = module;
  lines.push_back({"BRINDOR setup start", 0});
  dlerror();
  auto entry = reinterpret_cast<TSetupEntry>(dlsym(module, "setup"));
  if (!entry) {
    lines.push_back({"can not find setup entry", 0});
    return -1;
  }
  g_setupEntry = entry;
  // The texts live only during the call.
  char self[] = "self";
  char a[] = "08";
  char b[] = "00";
  return entry(1, self, a, b, nullptr, nullptr);
}

}  // namespace vt::brindormain
