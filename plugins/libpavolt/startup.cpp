// Start-up and unload of the plug-in: the framework, the comm registry with the socket
// transports, then the scanning spectrometer unit; unloading stops the
// instruments' threads, then finalises in reverse.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::pavoltmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::StopInstrumentThreads();  // no worker runs while the units below are finalised
  vt::FinalizeCommRegistry();
  vt::FrameworkFinalize();
}
