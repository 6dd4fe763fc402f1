// Reading from a transport in tests: every loop is bounded in time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "framework/ticks.h"

namespace vt {

// The chunks read within boundMs, until want bytes arrived.
inline std::vector<std::string> ReadChunks(TCommModule& c, size_t want, uint32_t boundMs) {
  std::vector<std::string> chunks;
  size_t total = 0;
  uint64_t t0 = GetTickMs();
  char buf[256];
  while (total < want && ElapsedMs(t0) < boundMs) {
    int32_t n = c.Read(buf, sizeof buf);
    if (n > 0) {
      chunks.emplace_back(buf, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
  }
  return chunks;
}

// The bytes read within boundMs, until want bytes arrived.
inline std::string ReadFor(TCommModule& c, size_t want, uint32_t boundMs) {
  std::string s;
  for (const std::string& chunk : ReadChunks(c, want, boundMs)) s += chunk;
  return s;
}

}  // namespace vt
