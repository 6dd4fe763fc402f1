/*
 * Converts between the board's records and plain values: status bytes to fields and back, lvds_set
 * arguments to a mode word, and commands to word lists that WordBytes turns into little-endian
 * bytes.
 */
#include "drivers/detectors/corvmain/LVDS_un/records.h"

namespace vt::lvds {

namespace {
// b[0] is the low byte.
uint16_t U16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
}  // namespace

TLvdsStatus DecodeStatus(const uint8_t* b) {
  TLvdsStatus s;
  // Byte 3 is never read.
  s.Nibble0 = b[0] & 0x0F;
  s.Nibble1 = b[0] >> 4;
  s.Nibble2 = b[1] & 0x0F;
  s.Nouts = b[1] >> 4;
  s.Nins = b[2] & 0x0F;
  s.Nibble5 = b[2] >> 4;
  s.ArraySize = U16(b + 4);
  // Only the low 12 bits are kept: 0xF123 gives 0x123.
  s.LineCount = U16(b + 6) & 0x0FFF;
  s.Value8 = U16(b + 8);
  s.Value10 = U16(b + 10) & 0x0FFF;
  return s;
}

std::vector<uint8_t> EncodeStatus(const TLvdsStatus& s) {
  std::vector<uint8_t> b(StatusBytes, 0);
  // The upper-nibble fields are not masked; the cast to uint8_t drops their bits above 8.
  b[0] = static_cast<uint8_t>((s.Nibble0 & 0x0F) | (s.Nibble1 << 4));
  b[1] = static_cast<uint8_t>((s.Nibble2 & 0x0F) | (s.Nouts << 4));
  b[2] = static_cast<uint8_t>((s.Nins & 0x0F) | (s.Nibble5 << 4));
  const uint16_t v[4] = {s.ArraySize, s.LineCount, s.Value8, s.Value10};
  for (size_t i = 0; i < 4; ++i) {
    b[4 + 2 * i] = static_cast<uint8_t>(v[i]);
    b[5 + 2 * i] = static_cast<uint8_t>(v[i] >> 8);
  }
  return b;
}

uint32_t ModeFlagsOf(int32_t ext, int32_t mode) {
  // Only bits 0 and 1 of mode count: ext 1 with mode 3 gives 0x43.
  uint32_t f = ext != 0 ? ModeExternal : 0;
  if (mode & 2) f |= ModeSensorBit1;
  if (mode & 1) f |= ModeDump;
  return f;
}

TWords OpenRecord(uint32_t npix) { return {npix, 0, 0}; }
TWords StopRecord() { return {0}; }
TWords GoRecord() { return {1}; }
TWords ModeRecord(uint32_t modeFlags) { return {0x12, modeFlags}; }

std::vector<TWords> SeriesRecords(uint32_t modeFlags, int32_t n, int32_t nsp, int32_t it) {
  // Negative arguments wrap to large unsigned values; some are then cut to 16 bits.
  const uint32_t un = static_cast<uint32_t>(n), usp = static_cast<uint32_t>(nsp),
                 uit = static_cast<uint32_t>(it);
  return {
      {0x13, 0xFF700000u | (uit & 0xFFFFu)},
      {0x10, uit},
      {0, (modeFlags & ModeDump) ? un : 0u, 0},
      {0x11, ((usp & 0xFFFFu) << 16) | (un & 0xFFFFu)},
      {0x14, un},
  };
}

std::vector<TWords> DumpPulseRecords(uint32_t modeFlags) {
  // With modeFlags 0x01 the words are 0x04 and then 0x00.
  return {{0x12, (modeFlags | 4u) ^ 1u}, {0x12, modeFlags ^ 1u}};
}

std::vector<uint8_t> WordBytes(const TWords& words) {
  std::vector<uint8_t> b;
  b.reserve(words.size() * 4);
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

}  // namespace vt::lvds
