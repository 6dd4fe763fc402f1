// libzephrin loaded as the host loads it, with the fake control library of this process's
// LD_LIBRARY_PATH steered through its files: settings per instrument, instrument log lines,
// worker thread ids, and bounded waits on the fake's record.
#pragma once
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/laser/lsfake_ctl.h"

namespace lstest {

constexpr int32_t kLaser = host::ZoneId(1, 0);
inline int32_t Unit(int item) { return host::ZoneId(4, item); }
constexpr int32_t vkDelay = 14, vkLampPower = 23, vkReady = 3019;

inline lsfake::Fake& TheFake() {
  static lsfake::Fake* f = new lsfake::Fake;  // before the plug-in loads the library
  return *f;
}

inline bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline long ThisTid() { return static_cast<long>(syscall(SYS_gettid)); }

class Zephrin : public host::PluginTest {
 protected:
  Zephrin() : PluginTest("zephrin", "FENMARK LS", OpenWith::InitializeEx) {}

  void SetUp() override {
    TheFake().Script("");
    PluginTest::SetUp();
  }

  // Writes the settings file (sections as given) and opens instrument no.
  int32_t Open(int no, const std::string& sections) {
    settings.Write("Vantrel.ini", sections);
    return OpenNo(no);
  }
  // Instrument no's log lines without the prefix "FENMARK LS: I<no>: ".
  std::vector<std::string> Lines(int no) {
    const std::string prefix = LineHead(no);
    std::vector<std::string> out;
    for (const std::string& l : rec.AllLog())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  bool HasLine(int no, const std::string& text) {
    for (const std::string& l : Lines(no))
      if (l == text) return true;
    return false;
  }
  // The worker thread of instrument no, from its "ThreadID <tid> created" line (DebugLevel 4).
  long WorkerTid(int no) {
    for (const std::string& l : Lines(no))
      if (l.rfind("ThreadID ", 0) == 0) return std::stol(l.substr(9));
    return -1;
  }
  int Count(size_t mark, const std::string& brief, long tid = 0) {
    int n = 0;
    for (const lsfake::Call& c : TheFake().Calls(mark))
      n += c.Brief() == brief && (tid == 0 || c.tid == tid);
    return n;
  }
  bool WaitCalls(size_t mark, const std::string& brief, int count, long tid = 0,
                 int timeoutMs = 5000) {
    return WaitUntil(timeoutMs, [&] { return Count(mark, brief, tid) >= count; });
  }
  long double Get(int32_t h, int item, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kLaser, Unit(item), kind);
  }
  int32_t Set(int32_t h, int item, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kLaser, Unit(item), kind, v);
  }
  bool WaitState(int32_t h, int32_t state) {
    return WaitUntil(5000, [&] { return plugin->drvGetState(h) == state; });
  }
};

}  // namespace lstest
