// The board's records as plain code: the little-endian words of every record the access layer
// writes, the decoder of the 12-byte status record, and the view of a data frame (NPix sample
// words, then the frame's status word). No I/O and no state here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::lvds {

using TWords = std::vector<uint32_t>;

// The largest pixel count the board is ever told in an open record.
constexpr uint32_t MaxPixels = 4096;
// Bit 2 of a frame's status word marks the first frame of a block.
constexpr uint32_t FrameStartMark = 4;

// ModeFlags bits.
constexpr uint32_t ModeDump = 0x01;
constexpr uint32_t ModeExternal = 0x02;
constexpr uint32_t ModeSensorBit1 = 0x40;

struct TLvdsStatus {
  uint8_t Nibble0 = 0, Nibble1 = 0, Nibble2 = 0, Nouts = 0, Nins = 0, Nibble5 = 0;
  uint16_t ArraySize = 0;  // pixels per line
  uint16_t LineCount = 0;  // low 12 bits
  uint16_t Value8 = 0;
  uint16_t Value10 = 0;  // low 12 bits
};
constexpr size_t StatusBytes = 12;
constexpr size_t RegisterBytes = 8;

// Decodes the status record; b holds StatusBytes bytes.
TLvdsStatus DecodeStatus(const uint8_t* b);
// The 12 bytes a board answers with for s (the inverse of DecodeStatus; byte 3 is 0).
std::vector<uint8_t> EncodeStatus(const TLvdsStatus& s);

// The mode word of lvds_set: Ext non-zero sets the external bit, Mode bit 0 dump mode, Mode bit
// 1 bit 6.
uint32_t ModeFlagsOf(int32_t ext, int32_t mode);

TWords OpenRecord(uint32_t npix);
TWords StopRecord();
TWords GoRecord();
TWords ModeRecord(uint32_t modeFlags);
// The five records of a series of n frames, nsp spectra and integration code it.
std::vector<TWords> SeriesRecords(uint32_t modeFlags, int32_t n, int32_t nsp, int32_t it);
// The two records that follow a go in dump mode.
std::vector<TWords> DumpPulseRecords(uint32_t modeFlags);

// The little-endian bytes of words.
std::vector<uint8_t> WordBytes(const TWords& words);

// Sample word w of frame f in a buffer of frames of npix + 1 words.
inline uint32_t FrameWord(const uint32_t* frames, uint32_t npix, size_t f, size_t w) {
  return frames[f * (static_cast<size_t>(npix) + 1) + w];
}
inline uint32_t FrameStatus(const uint32_t* frames, uint32_t npix, size_t f) {
  return FrameWord(frames, npix, f, npix);
}
inline bool FrameMarked(const uint32_t* frames, uint32_t npix, size_t f) {
  return (FrameStatus(frames, npix, f) & FrameStartMark) != 0;
}

}  // namespace vt::lvds
