// Start-up and unload of libwarrix: the older framework, the comm registry with the socket
// transports ("tcp:", "tcp6:", "unix:"), then the photometer unit.
#include "comm/comm.h"
#include "comm/comsock.h"
#include "legacy/ad2001.h"
#include "legacy/helmarostrin/helmarostrin.h"

__attribute__((constructor)) static void Startup() {
  vt::legacy::LegacyInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::legacy::helmarostrin::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::legacy::LegacyFinalize();  // stops every worker before the units below go
  vt::FinalizeCommRegistry();
}
