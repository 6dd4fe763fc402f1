// Start-up and unload of the monochromator emulator plug-in: the framework, then the device
// unit (the emulator has no transports).
#include "drivers/spectrometers/stmain/stmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::stmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() { vt::FrameworkFinalize(); }
