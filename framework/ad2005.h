// The driver framework: exports, driver object and instrument base.
#pragma once
#include "framework/ad2005/driver.h"
#include "framework/ad2005/instrument.h"

namespace vt {
// Start-up and unload steps of the framework, called by each plug-in's start-up routine.
// Unload runs in reverse: StopInstrumentThreads first (a driver the host left open keeps its
// instruments, but their worker threads are stopped and joined, so none outlives the code or uses
// a unit being finalised), then the units' finalisations, FrameworkFinalize last (it stops any
// thread still running too).
void FrameworkInit();
void StopInstrumentThreads();
void FrameworkFinalize();
}  // namespace vt
