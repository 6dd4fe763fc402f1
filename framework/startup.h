// The one start-up and unload routine of every plug-in, of both driver generations. Each
// plug-in's startup.cpp names its steps and calls PluginStartup from its library constructor and
// PluginUnload from its library destructor.
//
// Start-up: the framework, the comm registry and the transports' registrations in their listed
// order, the device unit last. Unload, in this order:
//   1. StopThreads: every thread the plug-in started is joined (instruments' workers, and with
//      their devices closed the transports' reader and event threads) while every unit is intact;
//   2. the device unit's finalisation;
//   3. the transports' registry;
//   4. the framework, last.
#pragma once

namespace vt {

struct TPluginUnits {
  void (*FrameworkInit)() = nullptr;
  void (*CommInit)() = nullptr;  // the registry and the transports; null without transports
  void (*UnitInit)() = nullptr;
  void (*StopThreads)() = nullptr;
  void (*UnitFinalize)() = nullptr;  // null when the unit has nothing to finalise
  void (*CommFinalize)() = nullptr;  // null without transports
  void (*FrameworkFinalize)() = nullptr;
};

void PluginStartup(const TPluginUnits& units);
void PluginUnload(const TPluginUnits& units);

}  // namespace vt
