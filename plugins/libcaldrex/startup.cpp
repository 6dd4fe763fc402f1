// Start-up and unload of libcaldrex: the framework, the comm registry with the socket transports
// ("tcp:", "tcp6:", "unix:" in that order), then the four-channel digitizer unit. Both run in the
// one order of every plug-in (framework/startup.h).
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/detectors/brindormain/brindormain.h"
#include "framework/ad2005.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .CommInit = CommInit,
    .UnitInit = vt::brindormain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
