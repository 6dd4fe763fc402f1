// The driver framework: exports, driver object and instrument base.
#pragma once
#include "framework/ad2005/driver.h"
#include "framework/ad2005/instrument.h"

namespace vt {
// Start-up and unload steps of the framework, called by each plug-in's start-up routine.
void FrameworkInit();
void FrameworkFinalize();
}  // namespace vt
