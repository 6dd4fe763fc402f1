// Start-up and unload of the step-motor monochromator plug-in: the framework, the comm registry and
// the socket transports, then the device unit. Both run in the one order of every plug-in
// (framework/startup.h).
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/spectrometers/drovikmain/drovikmain.h"
#include "framework/ad2005.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .CommInit = CommInit,
    .UnitInit = vt::drovikmain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
