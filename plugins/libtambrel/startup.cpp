// Start-up and unload of libtambrel: the framework, the comm registry with the socket
// transports, then the spectrometer monitor unit.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/sources/tesmermain/tesmermain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::tesmermon::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::StopInstrumentThreads();  // no worker runs while the units below are finalised
  vt::FinalizeCommRegistry();
  vt::FrameworkFinalize();
}
