// Start-up and unload of librowvane: the framework, the comm registry with the socket transports
// ("tcp:", "tcp6:", "unix:"), then the spark generator unit; unloading stops the instruments'
// threads, then finalises in reverse.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "drivers/sources/sgmain/sgmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::sgmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::StopInstrumentThreads();  // no worker runs while the units below are finalised
  vt::FinalizeCommRegistry();
  vt::FrameworkFinalize();
}
