// Start-up and unload of libzephrin: the framework, then the laser unit (no transports; the control
// library is loaded only when an instrument opens). Both run in the one order of every plug-in
// (framework/startup.h).
#include "drivers/sources/lsmain/lsmain.h"
#include "framework/ad2005.h"

namespace {

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .UnitInit = vt::lsmain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
