#include "framework/startup.h"

namespace vt {

namespace {
void Run(void (*step)()) {
  if (!step) return;
  try {
    step();
  } catch (...) {
    // a library constructor or destructor lets no exception out
  }
}
}  // namespace

void PluginStartup(const TPluginUnits& units) {
  Run(units.FrameworkInit);
  Run(units.CommInit);
  Run(units.UnitInit);
}

void PluginUnload(const TPluginUnits& units) {
  Run(units.StopThreads);
  Run(units.UnitFinalize);
  Run(units.CommFinalize);
  Run(units.FrameworkFinalize);
}

}  // namespace vt
