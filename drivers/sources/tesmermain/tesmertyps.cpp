/*
 * Builds a queued packet record by copying at most Size bytes into a fresh, zero-filled
 * TtesmerCmd.
 */
#include "drivers/sources/tesmermain/tesmertyps.h"

#include <algorithm>

namespace vt::tesmermon {

std::unique_ptr<TBasicCommand> TtesmerCmd::Create(const uint8_t* data, int32_t len) {
  int32_t n = std::clamp(len, 0, Size);
  if (n > 0 && !data) return nullptr;
  auto c = std::make_unique<TtesmerCmd>();
  std::copy(data, data + n, c->Packet);
  return c;
}

}  // namespace vt::tesmermon
