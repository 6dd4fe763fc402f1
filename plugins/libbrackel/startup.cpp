// Start-up and unload of the monochromator emulator plug-in: the framework, then the device unit
// (the emulator has no transports). Both run in the one order of every plug-in
// (framework/startup.h).
#include "drivers/spectrometers/stmain/stmain.h"
#include "framework/ad2005.h"

namespace {

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .UnitInit = vt::stmain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
