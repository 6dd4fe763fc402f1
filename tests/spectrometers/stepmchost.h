// For the end-to-end tests of the step-motor plug-ins: a plug-in loaded through the host kit with
// its recorder and the settings sections of the instruments opened so far, and the waits these
// tests share.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "host/hostkit.h"

namespace stepmc_host {

struct Host {
  host::Recorder rec;
  std::unique_ptr<host::Plugin> plugin;
  std::map<int, std::string> sections;

  explicit Host(const std::string& name) {
    plugin = std::make_unique<host::Plugin>(host::PluginPath(name));
    if (plugin->Loaded()) plugin->drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext());
  }
  ~Host() {
    if (plugin->Loaded()) plugin->drvClose();
  }
  // Writes the settings of every instrument opened so far with this one's section, then opens it.
  int32_t Open(int no, const std::string& section) {
    sections[no] = section;
    std::string ini;
    for (auto& [n, s] : sections) ini += "[I" + std::to_string(n) + "]\n" + s;
    host::SharedSettings().Write("Vantrel.ini", ini);
    return plugin->fcbInitializeEx(no, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
  }
  int CountEvent(int32_t event) {
    int n = 0;
    for (auto& x : rec.Notifications()) n += x.event == event;
    return n;
  }
};

inline bool WaitFor(int timeoutMs, const std::function<bool()>& done) {
  int64_t end = host::NowMs() + timeoutMs;
  while (!done()) {
    if (host::NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until instrument h has no command outstanding and the simulated device received none for
// a while (a reply may queue a follow-up command just after it released the last one).
template <class Sim>
bool Settle(host::Plugin& p, int32_t h, const Sim& sim, int boundMs) {
  auto status = [&] { return p.ZoneText(h, host::ZoneId(16384, 0), 0); };
  int64_t end = host::NowMs() + boundMs;
  size_t last = static_cast<size_t>(-1);
  while (host::NowMs() < end) {
    size_t n = sim.Commands().size();
    if (status() == "OK" && n == last) return true;
    last = status() == "OK" ? n : static_cast<size_t>(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  return false;
}

}  // namespace stepmc_host
