/*
 * Reads and writes a terminal's settings through the kernel's own termios and termios2 layouts and
 * ioctl requests. Get and Set use TCGETS and TCSETS; Get2 uses TCGETS2, which also reports the
 * exact input and output speeds. The kernel constants are exported as variables, so tests can
 * compare flags without including the kernel headers.
 */
#include "ttyprobe.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace vt::probe {

const uint32_t kCBAUD = CBAUD, kCIBAUD = CIBAUD, kBOTHER = BOTHER, kCSIZE = CSIZE, kCS5 = CS5,
               kCS6 = CS6, kCS7 = CS7, kCS8 = CS8, kCSTOPB = CSTOPB, kPARENB = PARENB,
               kPARODD = PARODD, kCREAD = CREAD, kCLOCAL = CLOCAL, kHUPCL = HUPCL,
               kCRTSCTS = CRTSCTS, kIXON = IXON, kIXOFF = IXOFF, kIXANY = IXANY, kOPOST = OPOST,
               kICANON = ICANON, kECHO = ECHO;
const uint32_t kB1200 = B1200;

bool Get(int fd, TtyState& s) {
  struct termios t;
  std::memset(&t, 0, sizeof t);
  if (ioctl(fd, TCGETS, &t) != 0) return false;
  // Plain TCGETS reports no separate speeds, so ispeed and ospeed stay 0; the rate sits in cflag's
  // CBAUD bits.
  s = TtyState{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, 0, 0};
  return true;
}

bool Get2(int fd, TtyState& s) {
  struct termios2 t;
  std::memset(&t, 0, sizeof t);
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  s = TtyState{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_ispeed, t.c_ospeed};
  return true;
}

bool Set(int fd, const TtyState& s) {
  struct termios t;
  std::memset(&t, 0, sizeof t);
  // Reading the current settings first keeps every field outside the four flag words, such as the
  // control characters and the line discipline, unchanged by TCSETS.
  if (ioctl(fd, TCGETS, &t) != 0) return false;
  t.c_iflag = s.iflag;
  t.c_oflag = s.oflag;
  t.c_cflag = s.cflag;
  t.c_lflag = s.lflag;
  return ioctl(fd, TCSETS, &t) == 0;
}

}  // namespace vt::probe
