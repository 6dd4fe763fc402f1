/*
 * Pacing follows the port's dynamic type: a TComm gets one-byte writes, each followed by a 1 ms
 * sleep; any other transport gets a single write.
 */
#include "comm/pacedline.h"

#include "comm/comm.h"
#include "framework/ticks.h"

namespace vt {

bool WritePacedLine(TCommModule& port, std::string_view line) {
  auto writeLock = port.LockWrite();
  if (dynamic_cast<TComm*>(&port)) {
    for (char c : line) {
      if (port.Write(&c, 1) != 1) return false;
      SleepMs(1);
    }
    return true;
  }
  const auto len = static_cast<int32_t>(line.size());
  return port.Write(line.data(), len) == len;
}

}  // namespace vt
