// Start-up and unload of libvespral: the framework, the comm registry with the socket
// transports, then the laser modulator unit; unloading runs them in reverse.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/sources/modmain/modmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::modmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::modmain::FinalizeUnit();
  vt::FinalizeCommRegistry();
  vt::FrameworkFinalize();
}
