// Start-up and unload of the step-motor drive plug-in: the framework, the comm registry and the
// socket transports, then the device unit.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/spectrometers/smdmain/smdmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::smdmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::StopInstrumentThreads();  // no worker runs while the units below are finalised
  vt::FinalizeCommRegistry();
  vt::FrameworkFinalize();
}
