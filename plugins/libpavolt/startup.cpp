// Start-up and unload of libpavolt: the framework, the comm registry with the socket transports,
// then the scanning spectrometer unit. Both run in the one order of every plug-in
// (framework/startup.h).
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "framework/ad2005.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .CommInit = CommInit,
    .UnitInit = vt::pavoltmain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
