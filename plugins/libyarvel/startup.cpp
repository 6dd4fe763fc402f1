// Start-up and unload of libyarvel: the framework, the board access layer, then the LVDS detector
// unit (no transports). Both run in the one order of every plug-in (framework/startup.h): at
// unload the instruments' workers stop (closing their devices), then the unit lets go of its
// active instrument and the access layer empties the callback and joins its wait thread before
// the event and the files go, and the framework is last.
#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "framework/ad2005.h"

namespace {

void UnitInit() {
  vt::lvds::InitUnit();
  vt::corvmain::RegisterUnit();
}

void UnitFinalize() {
  vt::corvmain::FinalizeUnit();
  vt::lvds::FinalizeUnit();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .UnitInit = UnitInit,
    .StopThreads = vt::StopInstrumentThreads,
    .UnitFinalize = UnitFinalize,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
