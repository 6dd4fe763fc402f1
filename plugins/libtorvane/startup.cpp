// Start-up and unload of libtorvane: the framework, the comm registry with the transports ("tcp:",
// "tcp6:", "unix:", "us1:", "usb1:", "ext:" in that order; the USB registration binds libusb), then
// the matrix detector unit. Both run in the one order of every plug-in (framework/startup.h).
#include "comm/comm.h"
#include "comm/commext.h"
#include "comm/comsock.h"
#include "comm/comusb1.h"
#include "drivers/detectors/kelvexmain2/kelvexmain2.h"
#include "framework/ad2005.h"

namespace {

void CommInit() {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::RegisterUsbTransport();
  vt::RegisterExtCommTransport();
}

constexpr vt::TPluginUnits kUnits{
    .FrameworkInit = vt::FrameworkInit,
    .CommInit = CommInit,
    .UnitInit = vt::kelvexmain2::RegisterUnit,
    .StopThreads = vt::StopInstrumentThreads,
    .CommFinalize = vt::FinalizeCommRegistry,
    .FrameworkFinalize = vt::FrameworkFinalize,
};

}  // namespace

__attribute__((constructor)) static void Startup() { vt::PluginStartup(kUnits); }

__attribute__((destructor)) static void Shutdown() { vt::PluginUnload(kUnits); }
