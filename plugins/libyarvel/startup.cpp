// Start-up and unload of libyarvel: the framework, the board access layer, then the LVDS detector
// unit (no transports). Unloading runs in reverse: the instruments' workers stop (closing their
// devices), the unit lets go of its active instrument, the access layer empties the callback and
// joins its wait thread before the event and the files go, and the framework is last.
#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::lvds::InitUnit();
  vt::corvmain::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::StopInstrumentThreads();
  vt::corvmain::FinalizeUnit();
  vt::lvds::FinalizeUnit();
  vt::FrameworkFinalize();
}
