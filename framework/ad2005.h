// The driver framework: exports, driver object and instrument base.
#pragma once
#include "framework/ad2005/driver.h"
#include "framework/ad2005/instrument.h"
#include "framework/startup.h"

namespace vt {
// Start-up and unload steps of the framework, run by PluginStartup and PluginUnload
// (framework/startup.h) in the one order of every plug-in. Unload: StopInstrumentThreads first
// (closed instruments waiting to be freed are freed; a driver the host left open keeps its
// instruments, but their worker threads are stopped and joined and their devices closed, so that
// no thread outlives the code or uses a unit being finalised), then the device unit's
// finalisation, the transports' registry, FrameworkFinalize last (it stops any thread still
// running too).
void FrameworkInit();
void StopInstrumentThreads();
void FrameworkFinalize();
}  // namespace vt
