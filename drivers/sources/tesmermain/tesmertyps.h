// The spectrometer monitor's queued packet: a record of the byte command queue with room for a
// whole request (a request's length byte is at most 255).
#pragma once
#include <cstdint>
#include <memory>

#include "comm/acmdlist.h"

namespace vt::tesmermon {

class TtesmerCmd : public TBasicCommand {
 public:
  static constexpr int32_t Size = 256;
  // Copies len bytes, clamped to 0..Size; the rest of the record stays zero. Bytes missing for a
  // positive count are refused: null.
  static std::unique_ptr<TBasicCommand> Create(const uint8_t* data, int32_t len);

  uint8_t Packet[Size] = {};
};

}  // namespace vt::tesmermon
