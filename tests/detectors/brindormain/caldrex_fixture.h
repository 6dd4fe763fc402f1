// The libcaldrex fixture: the plug-in loaded as the host loads it, one instrument on a simulated
// digitizer, and a channel-8 checker that compares every delivery with the simulator's pattern.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/digitizer/digsim.h"

namespace caldrex {

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::DevicePort;
using vt::sim::DigitizerSim;

constexpr long double kNoValue = -1000.0L;
const int32_t kDetector = ZoneId(2, 0);

inline void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

// Channel 8 checked in the callback: records 0 to 17 in order, each the pattern of one frame of
// the simulator's default pattern, frames one after another unless a gap is allowed.
struct FrameCheck {
  std::mutex mu;
  std::vector<int64_t> frames;  // the frame (mod 4096) of every complete set of 18 records
  int nextIndex = 0;
  int64_t current = -1;
  int errors = 0;
  int records = 0;
  std::string firstError;

  void Fail(const std::string& what) {
    if (errors++ == 0) firstError = what;
  }
  static void VT_STDCALL Cb(void* ctx, const void* data, int32_t count, uint32_t flags,
                            const vt::TDoubleInfo* info) {
    static_cast<FrameCheck*>(ctx)->Check(static_cast<const double*>(data), count, flags, info);
  }
  void Check(const double* v, int32_t count, uint32_t flags, const vt::TDoubleInfo* info) {
    std::lock_guard<std::mutex> g(mu);
    ++records;
    if (!info) return Fail("no info record");
    if (count != DigitizerSim::Samples) return Fail("count " + std::to_string(count));
    if (info->Size != 40 || info->Flags != 0x60000000u || info->RunNo != 0 || info->Sensor != 0 ||
        flags != 0)
      return Fail("info record");
    const int r = info->Index;
    if (r != nextIndex) Fail("record " + std::to_string(r) + " after " + std::to_string(nextIndex));
    nextIndex = (r + 1) % DigitizerSim::Records;
    if (r < 0 || r >= DigitizerSim::Records) return Fail("index " + std::to_string(r));
    const int64_t f = DigitizerSim::FrameOf(r, static_cast<uint16_t>(v[0]));
    if (r == 0)
      current = f;
    else if (f != current)
      Fail("record " + std::to_string(r) + " of frame " + std::to_string(f) + " in frame " +
           std::to_string(current));
    for (int i = 0; i < count; ++i)
      if (v[i] != DigitizerSim::DefaultValue(f, r, i))
        return Fail("frame " + std::to_string(f) + " record " + std::to_string(r) + " sample " +
                    std::to_string(i) + ": " + std::to_string(v[i]));
    if (r == DigitizerSim::Records - 1) frames.push_back(current);
  }
  size_t Frames() {
    std::lock_guard<std::mutex> g(mu);
    return frames.size();
  }
  // The error count and the first error's text (frames may still be arriving).
  int Errors() {
    std::lock_guard<std::mutex> g(mu);
    return errors;
  }
  std::string FirstError() {
    std::lock_guard<std::mutex> g(mu);
    return firstError;
  }
  std::vector<int64_t> Snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return frames;
  }
  // Frames strictly increasing (mod 4096 never wraps in these tests).
  bool Increasing() {
    std::lock_guard<std::mutex> g(mu);
    for (size_t i = 1; i < frames.size(); ++i)
      if (frames[i] <= frames[i - 1]) return false;
    return true;
  }
};

class Caldrex : public host::PluginTest {
 protected:
  Caldrex() : PluginTest("caldrex", "KELVEX2", OpenWith::InitializeEx) {}

  bool OpenSpectra(int32_t h, FrameCheck& check) {
    return plugin->drvOpenDoubleInfoChannel(h, &FrameCheck::Cb, &check, 8) != 0;
  }
  // How many of instrument 1's lines begin with text.
  int LinesStarting(const std::string& text) {
    return static_cast<int>(PluginTest::LinesStarting(text).size());
  }
  bool Set(int32_t h, int32_t pg, int32_t pi, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind, v) != 0;
  }
  long double Get(int32_t h, int32_t pg, int32_t pi, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind);
  }
  std::string Status(int32_t h) { return plugin->ZoneText(h, ZoneId(16384, 0), ZoneId(0, 0)); }
};

}  // namespace caldrex
