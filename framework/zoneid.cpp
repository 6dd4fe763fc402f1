/*
 * Splits the host's packed zone and parameter identifiers into their 16-bit halves and copies zone
 * text into the host's buffer.
 */
#include "framework/zoneid.h"

#include <cstring>

namespace vt {

TZoneSplit SplitZoneId(int32_t zone, int32_t param) {
  TZoneSplit s{};
  if (zone < 0) {
    s.ZoneType = s.ZoneIndex = -1;
  } else {
    // For example, zone 0x00030002 gives type 3 and index 2.
    s.ZoneType = zone >> 16;
    s.ZoneIndex = zone & 0xFFFF;
  }
  if (param < 0) {
    s.ParamGroup = s.ParamItem = -1;
  } else {
    s.ParamGroup = param >> 16;
    s.ParamItem = param & 0xFFFF;
  }
  return s;
}

void CopyZoneText(const std::string& text, char* buf, int32_t* bufSize) {
  const int32_t capacity = *bufSize;
  int64_t n = static_cast<int64_t>(text.size());
  // Longer text fills the whole capacity; otherwise *bufSize becomes the text length.
  if (n > capacity) {
    n = capacity;  // cut to the capacity (even inside a character); BufSize keeps it
  } else {
    *bufSize = static_cast<int32_t>(n);
  }
  if (n > 0) {
    std::memcpy(buf, text.data(), static_cast<size_t>(n));
  } else if (text.empty() && capacity >= 1) {
    buf[0] = 0;
  }
}

}  // namespace vt
