// The digitizer's setup module: "./drv/stcpcfg.so", loaded by that name (it resolves against the
// host process's working directory), its C entry `setup` called once per load of the plug-in as
// setup(1, "self", "08", "00", NULL, NULL). Until the entry has been found, every transport the
// instruments configure tries again; after that, never again. The module is never unloaded.
//
// Threads: the flag, the load, the lookup and the call run under one process-wide mutex, so
// instruments opening together call the entry once; the log lines are handed back and written by
// the caller after the mutex is released.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vt::brindormain {

constexpr const char* SetupModuleName = "./drv/stcpcfg.so";

struct TSetupLine {
  std::string Text;
  uint8_t Level;
};

// One try; lines receives what to log. Answers the entry's result, or -1 when it was not called.
int32_t RunSetup(std::vector<TSetupLine>& lines);
// Whether the entry has been found in this load of the plug-in.
bool SetupFound();

}  // namespace vt::brindormain
