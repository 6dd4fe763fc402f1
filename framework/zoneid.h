// Host-boundary helpers shared by both driver generations: splitting the host's zone and
// parameter identifiers, and copying a zone text into the host's buffer.
#pragma once
#include <cstdint>
#include <string>

namespace vt {

struct TZoneSplit {
  int32_t ZoneType, ZoneIndex, ParamGroup, ParamItem;
};
// Splits the host's zone and parameter identifiers into their 16-bit halves (-1, -1 when negative).
TZoneSplit SplitZoneId(int32_t zone, int32_t param);

// Copies a zone text (UTF-8) into the host buffer: no terminating zero, cut to the capacity.
void CopyZoneText(const std::string& text, char* buf, int32_t* bufSize);

}  // namespace vt
