// For fuzz targets of drivers whose parser takes whole reads (ProcessBytes) as well as single bytes
// (ProcessByte): the same stream cut into pieces the way reads may deliver it. The first input byte
// chooses the cuts, the rest is the stream; feed one parser per byte and another piece by piece,
// then compare what they made of it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vtfuzz {

struct Stream {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t seed = 0;
};

// The stream of a fuzz input (its first byte seeds the cuts).
inline Stream StreamOf(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data + 1, size - 1, data[0] * 2654435761u + 1u};
}

// Calls piece(pointer, length) for consecutive pieces covering the whole stream; lengths run
// from 1 byte to a few kilobytes, small ones more often.
template <class Piece>
void ForEachPiece(const Stream& s, Piece piece) {
  uint32_t state = s.seed;
  size_t at = 0;
  while (at < s.size) {
    state = state * 1664525u + 1013904223u;
    const uint32_t r = state >> 8;
    size_t len = (r & 3) == 0 ? 1 + (r >> 2) % 4096 : 1 + (r >> 2) % 16;
    if (len > s.size - at) len = s.size - at;
    piece(s.data + at, static_cast<int32_t>(len));
    at += len;
  }
}

}  // namespace vtfuzz
