// The board's platform objects in their Linux form. The names are the board driver's own, used
// as file names relative to the working directory:
//   device file  "\\.\CorvDev" (number appended for devices other than 0): opened read/write,
//                following links, taken only when it is a character device (a board's node, or a
//                terminal linked there);
//   event        a FIFO "CORVALE_EVENT" (number appended likewise), made with mode 0600 when
//                missing and never removed, taken only when it is a FIFO; one or more bytes
//                written to it are one signal; O_RDWR keeps it from reporting a hang-up when a
//                writer closes;
//   dump file    "K:\image.bin" ("K:\image<n>.bin" for devices above 0), created anew with mode
//                0600, never through a link, used only when it is a regular file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un/records.h"

namespace vt::lvds::platform {

std::string DeviceFileName(int32_t n);
std::string EventName(int32_t n);
std::string DumpFileName(int32_t ndev);

// The outcome of an open: the descriptor, or -1 with the cause (an errno value, or 0 when the
// object is there but of the wrong type).
struct TOpened {
  int fd = -1;
  int err = 0;
};
TOpened OpenDeviceFile(const std::string& name);
TOpened OpenEventFifo(const std::string& name);
TOpened CreateDumpFile(const std::string& name);

// One record: a single write of its little-endian words, finished when the descriptor takes
// them in parts. err is 0 when everything was written.
bool WriteRecord(int fd, const TWords& words, int& err);
// Reads len bytes, waiting at most timeoutMs in all; answers the bytes read.
size_t ReadExact(int fd, void* buf, size_t len, int timeoutMs, int& err);
// Appends len bytes to a file.
bool AppendBytes(int fd, const void* buf, size_t len, int& err);
// Empties the event FIFO (a reset of the auto-reset event, or the wake of a wait); answers
// whether any byte was there.
bool DrainEvent(int fd);
void CloseFd(int& fd);

// Data reads of whole frames. A read waits up to FirstByteMs for a first byte, takes the whole
// frames that came (at most maxBytes), and waits up to RestMs at a time for the rest of a frame it
// began, never longer than ReadLimitMs in all (a board that trickles does not hold the read and
// the locks around it); bytes of a frame that is still unfinished are kept for the next read.
class TFrameReader {
 public:
  static constexpr int FirstByteMs = 100;
  static constexpr int RestMs = 100;
  static constexpr int ReadLimitMs = 500;
  // Answers the bytes of whole frames placed at buf.
  size_t Read(int fd, uint8_t* buf, size_t maxBytes, size_t frameBytes, int& err);
  // Forgets a kept partial frame (a new frame size).
  void Reset() { carry_.clear(); }
  size_t Kept() const { return carry_.size(); }

 private:
  std::vector<uint8_t> carry_;
};

}  // namespace vt::lvds::platform
