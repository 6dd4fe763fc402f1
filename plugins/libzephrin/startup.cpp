// Start-up and unload of libzephrin: the framework, then the laser unit (no transports). The
// control library is loaded only when an instrument opens.
#include "drivers/sources/lsmain/lsmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::lsmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() { vt::FrameworkFinalize(); }
