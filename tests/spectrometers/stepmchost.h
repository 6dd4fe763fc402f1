// For the end-to-end tests of the step-motor plug-ins: a plug-in loaded through the host kit with
// its recorder and the settings sections of the instruments opened so far, and the waits these
// tests share, and the fixture of a suite that runs on one instrument opened for the whole suite.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "host/hostkit.h"

namespace stepmc_host {

constexpr int32_t kMono = host::ZoneId(6, 0);
constexpr int32_t kMain = host::ZoneId(0, 0);
constexpr int32_t kStatus = host::ZoneId(16384, 0);

// Bound of a command's round trip in slow configurations.
constexpr uint32_t kBoundMs = 3000;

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

// A suite on instrument h of the plug-in HostOf() loads, on the simulated device sim: the derived
// suite makes both in its SetUpTestSuite; this one closes and drops them after the last test.
// Every test starts with the device answering, the instrument settled and the records cleared.
template <class Sim, Host& (*HostOf)()>
class OneInstrument : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (h) HostOf().plugin->drvCloseInstrument(h);
    h = 0;
    delete sim;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(h, 0);
    sim->SetHold(false);
    ASSERT_TRUE(Settle()) << Status();
    sim->ClearCommands();
    HostOf().rec.Clear();
  }
  void TearDown() override { sim->SetHold(false); }

  static host::Plugin& P() { return *HostOf().plugin; }
  static host::Recorder& R() { return HostOf().rec; }
  static long double Get(int32_t param, int32_t kind, int32_t zone = kMono) {
    return P().fcbGetZoneValueEx(h, zone, param, kind);
  }
  static int32_t Set(int32_t param, int32_t kind, long double v, int32_t zone = kMono) {
    return P().fcbSetZoneValueEx(h, zone, param, kind, v);
  }
  static std::string Status() { return P().ZoneText(h, kStatus, 0); }
  static bool Settle() { return stepmc_host::Settle(P(), h, *sim, kBoundMs); }
  // Goes to x and waits until the device reported it.
  static void GoTo(double x) {
    ASSERT_EQ(Set(kMain, 2, x), -1);
    ASSERT_TRUE(WaitFor(kBoundMs, [x] { return Get(kMain, 3) == x; })) << Get(kMain, 3);
    ASSERT_TRUE(Settle());
  }

  static inline Sim* sim = nullptr;
  static inline int32_t h = 0;
};

}  // namespace stepmc_host
