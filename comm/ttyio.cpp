// Only this file sees the kernel's terminal headers (they clash with the C library's termios).
#include "comm/ttyio.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <atomic>
#include <cstddef>
#include <cstring>

// The prototype of ioctl without <sys/ioctl.h>, whose C library types clash with the kernel's.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace vt::tty {

// Each header constant must equal the kernel's value; a mismatch stops the build instead of
// sending wrong flags to the port.
static_assert(kIGNBRK == IGNBRK && kBRKINT == BRKINT && kPARMRK == PARMRK && kISTRIP == ISTRIP &&
              kINLCR == INLCR && kIGNCR == IGNCR && kICRNL == ICRNL && kIXON == IXON &&
              kIXANY == IXANY && kIXOFF == IXOFF);
static_assert(kOPOST == OPOST);
static_assert(kISIG == ISIG && kICANON == ICANON && kECHO == ECHO && kECHONL == ECHONL &&
              kIEXTEN == IEXTEN);
static_assert(kCBAUD == CBAUD && kCSIZE == CSIZE && kCS5 == CS5 && kCS6 == CS6 && kCS7 == CS7 &&
              kCS8 == CS8 && kCSTOPB == CSTOPB && kCREAD == CREAD && kPARENB == PARENB &&
              kPARODD == PARODD && kHUPCL == HUPCL && kCLOCAL == CLOCAL && kBOTHER == BOTHER &&
              kCIBAUD == CIBAUD && kCRTSCTS == CRTSCTS && kIBSHIFT == IBSHIFT);
// NCCS 19 matches the size of the c_cc array in Termios2.
static_assert(kVTIME == VTIME && kVMIN == VMIN && NCCS == 19);
static_assert(sizeof(Termios2) == sizeof(struct termios2));
static_assert(offsetof(Termios2, c_cc) == offsetof(struct termios2, c_cc));
static_assert(offsetof(Termios2, c_ispeed) == offsetof(struct termios2, c_ispeed));
// The kernel's struct termios ends exactly where c_ispeed begins, so TCGETS and TCSETS read and
// write only the fields before the two speeds.
static_assert(sizeof(struct termios) == offsetof(Termios2, c_ispeed));

namespace {
// Atomic so that a test can install or remove the hook while another thread changes modem lines.
std::atomic<ModemLinesHook> g_modemHook{nullptr};
}

int GetAttr(int fd, Termios2& t) {
  // Zeroed first because TCGETS leaves the speed fields unwritten; they then read 0.
  std::memset(&t, 0, sizeof t);
  return ioctl(fd, TCGETS, &t);  // fills the first sizeof(struct termios) bytes
}

int SetAttr(int fd, const Termios2& t) { return ioctl(fd, TCSETS, &t); }

int GetAttr2(int fd, Termios2& t) {
  std::memset(&t, 0, sizeof t);
  return ioctl(fd, TCGETS2, &t);
}

int SetAttr2(int fd, const Termios2& t) { return ioctl(fd, TCSETS2, &t); }

int SetExclusive(int fd, bool on) { return ioctl(fd, on ? TIOCEXCL : TIOCNXCL); }

int InputQueue(int fd, int& count) {
  int n = 0;
  int r = ioctl(fd, FIONREAD, &n);
  // count is left unchanged when the ioctl fails.
  if (r == 0) count = n;
  return r;
}

int FlushBoth(int fd) { return ioctl(fd, TCFLSH, TCIOFLUSH); }

int ModemState(int fd, uint32_t& bits) {
  int v = 0;
  int r = ioctl(fd, TIOCMGET, &v);
  if (r == 0) bits = static_cast<uint32_t>(v);
  return r;
}

int ModemLines(int fd, bool raise, uint32_t bits) {
  // An installed hook replaces the ioctl entirely; the acquire load pairs with the release store
  // in SetModemLinesHook.
  if (ModemLinesHook hook = g_modemHook.load(std::memory_order_acquire))
    return hook(fd, raise, bits);
  int v = static_cast<int>(bits);
  return ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &v);
}

void MakeRaw(Termios2& t) {
  t.c_iflag &= ~(kIGNBRK | kBRKINT | kPARMRK | kISTRIP | kINLCR | kIGNCR | kICRNL | kIXON);
  t.c_oflag &= ~kOPOST;
  t.c_lflag &= ~(kECHO | kECHONL | kICANON | kISIG | kIEXTEN);
  // Eight data bits without parity; speed, stop bits, CREAD and CLOCAL are kept as they were.
  t.c_cflag &= ~(kCSIZE | kPARENB);
  t.c_cflag |= kCS8;
  // VMIN 1 and VTIME 0: a blocking read returns once at least one byte has arrived, with no
  // inter-byte timer.
  t.c_cc[kVMIN] = 1;
  t.c_cc[kVTIME] = 0;
}

void SetModemLinesHook(ModemLinesHook hook) {
  g_modemHook.store(hook, std::memory_order_release);
}

}  // namespace vt::tty
