// Start-up and unload of libtorvane: the framework, the comm registry with the transports
// ("tcp:", "tcp6:", "unix:", "us1:", "usb1:", "ext:" in that order; the USB registration binds
// libusb), then the matrix detector unit; unloading in reverse.
#include "comm/comm.h"
#include "comm/commext.h"
#include "comm/comsock.h"
#include "comm/comusb1.h"
#include "drivers/detectors/kelvexmain2/kelvexmain2.h"
#include "framework/ad2005.h"

__attribute__((constructor)) static void Startup() {
  vt::FrameworkInit();
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::RegisterUsbTransport();
  vt::RegisterExtCommTransport();
  vt::kelvexmain2::RegisterUnit();
}

__attribute__((destructor)) static void Shutdown() {
  vt::FrameworkFinalize();
  vt::FinalizeCommRegistry();
}
