// Reads and sets the terminal settings of a pseudo-terminal from the test side, through the
// kernel's own ioctls (independent of the code under test).
#pragma once
#include <cstdint>

namespace vt::probe {

struct TtyState {
  uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  uint32_t ispeed = 0, ospeed = 0;  // TCGETS2 only
};

// TCGETS; false with errno when it fails.
bool Get(int fd, TtyState& s);
// TCGETS2 (exact speeds); false with errno when it fails (qemu-user may lack it).
bool Get2(int fd, TtyState& s);
// TCSETS of the four flag words (speeds from cflag).
bool Set(int fd, const TtyState& s);

// Kernel constants the tests compare with.
extern const uint32_t kCBAUD, kCIBAUD, kBOTHER, kCSIZE, kCS5, kCS6, kCS7, kCS8, kCSTOPB,
    kPARENB, kPARODD, kCREAD, kCLOCAL, kHUPCL, kCRTSCTS, kIXON, kIXOFF, kIXANY, kOPOST,
    kICANON, kECHO;
extern const uint32_t kB1200;

}  // namespace vt::probe
