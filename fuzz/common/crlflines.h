// For fuzz targets of the drivers whose replies end when both CR and LF were seen: feeds one byte
// to the line assembler and checks what it makes of it (a completed line is neither empty nor at
// the capacity and holds no control byte; an overflow leaves the buffer empty; the buffer never
// reaches the capacity), then hands each completed line to onLine.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/crlfline.h"

namespace vtfuzz {

template <class OnLine>
void FeedCrLf(vt::TCrLfLineAssembler& rx, uint8_t b, OnLine onLine) {
  switch (rx.Feed(b)) {
    case vt::TCrLfLineAssembler::lrLine: {
      const std::string line(rx.Line());
      if (line.empty() || line.size() >= vt::TCrLfLineAssembler::Capacity) abort();
      for (unsigned char c : line)
        if (c < 0x20) abort();  // control bytes never reach a line
      onLine(line);
      break;
    }
    case vt::TCrLfLineAssembler::lrOverflow:
      if (rx.Length() != 0) abort();
      break;
    default:
      if (rx.Length() < 0 || rx.Length() >= vt::TCrLfLineAssembler::Capacity) abort();
      break;
  }
}

}  // namespace vtfuzz
