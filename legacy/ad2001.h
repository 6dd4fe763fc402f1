// The older driver framework: exports, driver object and instrument base.
#pragma once
#include "legacy/ad2001/driver.h"
#include "legacy/ad2001/instrument.h"
#include "framework/startup.h"

namespace vt::legacy {
// Start-up and unload steps of the older framework, called by the plug-in's start-up routine.
void LegacyInit();
// Unload: StopInstrumentThreads first, the units' finalisations, LegacyFinalize last (it stops
// any thread still running too).
void StopInstrumentThreads();
void LegacyFinalize();
}  // namespace vt::legacy
