// The kernel's terminal interface, reached through raw ioctls on the kernel's own structure, so
// that the serial port sees exact speed codes and exact rates whatever the C library does with
// its termios speed fields. The C library's <termios.h> and the kernel's <asm/termbits.h> cannot
// share a translation unit; only ttyio.cpp includes the latter.
#pragma once
#include <cstdint>

namespace vt::tty {

// struct termios2 of the kernel (44 bytes on i386 and x86_64). TCGETS/TCSETS use its first 36
// bytes, the structure without the two speed fields.
struct Termios2 {
  uint32_t c_iflag;
  uint32_t c_oflag;
  uint32_t c_cflag;
  uint32_t c_lflag;
  uint8_t c_line;
  uint8_t c_cc[19];
  uint32_t c_ispeed;
  uint32_t c_ospeed;
};
static_assert(sizeof(Termios2) == 44, "kernel termios2 layout");

// Flag values of the kernel on x86 (checked against the kernel headers in ttyio.cpp).
inline constexpr uint32_t kIGNBRK = 0000001, kBRKINT = 0000002, kPARMRK = 0000010,
                          kISTRIP = 0000040, kINLCR = 0000100, kIGNCR = 0000200,
                          kICRNL = 0000400, kIXON = 0002000, kIXANY = 0004000,
                          kIXOFF = 0010000;
inline constexpr uint32_t kOPOST = 0000001;
inline constexpr uint32_t kISIG = 0000001, kICANON = 0000002, kECHO = 0000010,
                          kECHONL = 0000100, kIEXTEN = 0100000;
inline constexpr uint32_t kCBAUD = 0010017, kCSIZE = 0000060, kCS5 = 0000000, kCS6 = 0000020,
                          kCS7 = 0000040, kCS8 = 0000060, kCSTOPB = 0000100, kCREAD = 0000200,
                          kPARENB = 0000400, kPARODD = 0001000, kHUPCL = 0002000,
                          kCLOCAL = 0004000, kBOTHER = 0010000, kCIBAUD = 002003600000,
                          kCRTSCTS = 020000000000;
inline constexpr int kIBSHIFT = 16;
inline constexpr int kVTIME = 5, kVMIN = 6;
// Modem-line bits.
inline constexpr uint32_t kTIOCM_DTR = 0x002, kTIOCM_RTS = 0x004;

// Each returns the ioctl's result: 0, or -1 with errno set.
int GetAttr(int fd, Termios2& t);         // TCGETS; the speed fields are left 0
int SetAttr(int fd, const Termios2& t);   // TCSETS (applies at once)
int GetAttr2(int fd, Termios2& t);        // TCGETS2
int SetAttr2(int fd, const Termios2& t);  // TCSETS2 (applies at once)
int SetExclusive(int fd, bool on);        // TIOCEXCL / TIOCNXCL
int InputQueue(int fd, int& count);       // FIONREAD
int FlushBoth(int fd);                    // TCFLSH with TCIOFLUSH
int ModemState(int fd, uint32_t& bits);   // TIOCMGET
// Raises (TIOCMBIS) or lowers (TIOCMBIC) the given modem-line bits.
int ModemLines(int fd, bool raise, uint32_t bits);

// The raw set-up of the C library's cfmakeraw on the kernel structure.
void MakeRaw(Termios2& t);

// Test seam: replaces the modem-line ioctls (nullptr restores them). Terminals without modem
// lines (pseudo-terminals) refuse them, so tests observe the calls through this hook.
using ModemLinesHook = int (*)(int fd, bool raise, uint32_t bits);
void SetModemLinesHook(ModemLinesHook hook);

}  // namespace vt::tty
