// Start-up and unload of libmerrowin: the framework, the comm registry with the transports ("tcp:",
// "tcp6:", "unix:", "tcb:", "ext:" in that order), then the multisensor detector unit. Both run in
// the one order of every plug-in (framework/startup.h).
#include "comm/bufsock.h"
#include "comm/comm.h"
#include "comm/commext.h"
#include "comm/comsock.h"
#include "drivers/detectors/tesmermain/tesmermain.h"
#include "framework/ad2005.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::RegisterBufSocketTransport();
  vt::RegisterExtCommTransport();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .CommInit = CommInit,
    .UnitInit = vt::tesmermain::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
