// The older driver framework: exports, driver object and instrument base.
#pragma once
#include "legacy/ad2001/driver.h"
#include "legacy/ad2001/instrument.h"

namespace vt::legacy {
// Start-up and unload steps of the older framework, called by the plug-in's start-up routine.
void LegacyInit();
void LegacyFinalize();
}  // namespace vt::legacy
