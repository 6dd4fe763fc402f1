// Start-up and unload of libmerrowin: the framework, the comm registry with the transports
// ("tcp:", "tcp6:", "unix:", "tcb:", "ext:" in that order), then the multisensor detector unit;
// unloading in reverse.
#include "comm/bufsock.h"
#include "comm/comm.h"
#include "comm/commext.h"
#include "comm/comsock.h"
#include "drivers/detectors/tesmermain/tesmermain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::RegisterBufSocketTransport();
  vt::RegisterExtCommTransport();
  vt::tesmermain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::FrameworkFinalize();
  vt::FinalizeCommRegistry();
}
