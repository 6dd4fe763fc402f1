// Start-up and unload of libwarrix: the older framework, the comm registry with the socket
// transports ("tcp:", "tcp6:", "unix:"), then the photometer unit. Both run in the one order of
// every plug-in (framework/startup.h).
#include "comm/comm.h"
#include "comm/comsock.h"
#include "legacy/ad2001.h"
#include "legacy/helmarostrin/helmarostrin.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::legacy::LegacyInit,
    .CommInit = CommInit,
    .UnitInit = vt::legacy::helmarostrin::RegisterUnit,
    .StopThreads = vt::legacy::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::legacy::LegacyFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
