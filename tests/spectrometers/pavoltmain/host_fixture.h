// End-to-end fixture: the libpavolt plug-in loaded through the host kit, instruments opened on
// simulated controllers, and helpers for zone values, notifications and the commands the
// simulator received.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "sim/scanspec/scansim.h"

namespace pavolt_host {

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::ScanSim;
using Lines = std::vector<std::string>;

// Bounds of waits; generous for the emulated 32-bit configuration.
constexpr int kReplyBoundMs = 5000;
constexpr int kOpenBoundMs = 15000;

constexpr int32_t kLamp = ZoneId(1, 0);
constexpr int32_t kDetector = ZoneId(2, 0);
constexpr int32_t kStatus = ZoneId(16384, 0);
constexpr int32_t Mono(int n) { return ZoneId(6, n); }
constexpr int32_t kMain = -1;  // ParamGroup -1, ParamItem -1
constexpr int32_t kSettings = ZoneId(9, 0);
constexpr int32_t Group(int g, int item = 0) { return ZoneId(g, item); }

// Polls done every 5 ms and returns true as soon as it holds. It checks done before the clock, so
// a condition already true returns without sleeping. It returns false only once host::NowMs() has
// passed the start time plus timeoutMs.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const int64_t end = host::NowMs() + timeoutMs;
  while (!done()) {
    if (host::NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Sentinel meaning "not given" for ZoneCase::readParam and readKind. A readKind of kNoRead skips
// the read-back, and a readParam of kNoRead reuses the written param.
constexpr int32_t kNoRead = std::numeric_limits<int32_t>::min();

// One write checked three ways: the value returned by fcbSetZoneValueEx, the exact ordered command
// texts the simulator receives, and, optionally, a value read back afterwards.
struct ZoneCase {
  const char* name;
  int32_t zone, param, kind;
  long double value;
  int32_t answer;
  Lines commands;  // what the device receives for the write, in order
  int32_t readParam = kNoRead;  // a value read back afterwards (param, kind, value)
  int32_t readKind = kNoRead;
  long double readValue = 0;
};

struct ReadCase {
  int32_t zone, param, kind;
  long double value;
};

// The marker write queued after each case: its command closes the case's commands.
constexpr long double kMarkerValue = 33.3L;
// Must equal the text the simulator records for the marker write in CommandsFor. If it differs,
// the marker is never found and every CommandsFor call waits out kReplyBoundMs.
const char* const kMarker = "LSWR 33.3";

class PavoltHost : public ::testing::Test {
 protected:
  // sim is owned here. no names both the settings section and the log tag. An h of 0 means the
  // instrument is not open.
  struct Ins {
    std::unique_ptr<ScanSim> sim;
    int no = 0;
    int32_t h = 0;
  };

  // An ASSERT failure inside this helper returns only from Load, not from the calling test or
  // set-up. drvOpenEx must answer -1 for the plug-in to count as opened.
  static void Load() {
    rec = new Recorder;
    rec->echo = getenv("PAVOLT_ECHO") != nullptr;
    plugin = new Plugin(host::PluginPath("pavolt"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec->DriverLogContext()), -1);
  }
  // drvClose runs only on a loaded plug-in. Both pointers are reset so that a later Unload or Load
  // starts from null.
  static void Unload() {
    if (plugin && plugin->Loaded()) plugin->drvClose();
    delete plugin;
    delete rec;
    plugin = nullptr;
    rec = nullptr;
  }
  // Writes the instrument's settings section (ComName from its simulator) and opens it.
  static int32_t Open(Ins& ins, int no, const std::string& extra = "", int debugLevel = 5) {
    ins.no = no;
    // The section is written before fcbInitializeEx so it is in place when the instrument is
    // opened. For example, no 3 with no extra gives "[I3]\nComName=<sim name>\nDebugLevel=5\n".
    host::SharedSettings().Write(
        "Vantrel.ini", "[I" + std::to_string(no) + "]\nComName=" + ins.sim->CommName() +
                           "\nDebugLevel=" + std::to_string(debugLevel) + "\n" + extra);
    ins.h = plugin->fcbInitializeEx(no, Recorder::NotifyCb, nullptr, rec->NotifyContext());
    return ins.h;
  }
  static void Close(Ins& ins) {
    // A zero handle is skipped. Resetting to 0 makes a second Close do nothing.
    if (ins.h) plugin->drvCloseInstrument(ins.h);
    ins.h = 0;
  }

  static int32_t Set(const Ins& i, int32_t zone, int32_t param, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(i.h, zone, param, kind, v);
  }
  static long double Get(const Ins& i, int32_t zone, int32_t param, int32_t kind) {
    return plugin->fcbGetZoneValueEx(i.h, zone, param, kind);
  }
  static std::string Text(const Ins& i, int32_t zone, int32_t param) {
    return plugin->ZoneText(i.h, zone, param);
  }
  static bool WaitValue(const Ins& i, int32_t zone, int32_t param, int32_t kind, long double v) {
    // Compares with exact long double equality, so v must match the returned value bit for bit.
    return WaitUntil([&] { return Get(i, zone, param, kind) == v; }, kReplyBoundMs);
  }
  static std::vector<int32_t> Events(const Ins& i) {
    std::vector<int32_t> out;
    // Keeps only notifications whose handle is this instrument's, in the order the recorder holds
    // them.
    for (auto& n : rec->Notifications())
      if (n.handle == i.h) out.push_back(n.event);
    return out;
  }
  static int CountEvents(const Ins& i, int32_t event) {
    int n = 0;
    for (int32_t e : Events(i)) n += e == event;
    return n;
  }
  // Log lines of the instrument that contain text.
  static int CountLog(const Ins& i, const std::string& text) {
    // Both the tag, e.g. "I2: ", and text may appear anywhere in the line; they need not be
    // adjacent.
    const std::string tag = "I" + std::to_string(i.no) + ": ";
    int n = 0;
    for (auto& l : rec->AllLog())
      n += l.find(tag) != std::string::npos && l.find(text) != std::string::npos;
    return n;
  }
  static bool WaitLog(const Ins& i, const std::string& text, int timeoutMs, int count = 1) {
    return WaitUntil([&] { return CountLog(i, text) >= count; }, timeoutMs);
  }
  static void OpenChannels(const Ins& i) {
    // Opens channels 0 to 5, each with its own recorder context. Each open must answer -1.
    for (int ch = 0; ch < 6; ++ch)
      ASSERT_EQ(plugin->drvOpenDoubleChannelEx(i.h, Recorder::DoubleCb, rec->ChannelContext(ch), ch),
                -1);
  }
  static void CloseChannels(const Ins& i) {
    for (int ch = 0; ch < 6; ++ch) plugin->drvCloseChannelEx(i.h, ch);
  }

  // Runs action, then queues the marker, and answers the commands the device received between.
  static Lines CommandsFor(Ins& d, const std::function<void()>& action) {
    // Commands already received before the action are excluded from the result.
    const size_t before = d.sim->Commands().size();
    action();
    // The marker write follows the action, so the commands between the earlier count and the
    // marker's text are the action's own.
    EXPECT_EQ(Set(d, kLamp, Group(4), 2, kMarkerValue), -1);
    Lines got;
    bool seen = WaitUntil(
        [&] {
          Lines all = d.sim->CommandTexts();
          // Takes the first marker after the start index. An action that sends nothing yields an
          // empty list.
          for (size_t k = before; k < all.size(); ++k) {
            if (all[k] == kMarker) {
              got.assign(all.begin() + static_cast<long>(before), all.begin() + static_cast<long>(k));
              return true;
            }
          }
          return false;
        },
        kReplyBoundMs);
    // On timeout got stays empty, so the caller's comparison also fails.
    EXPECT_TRUE(seen) << "the marker command never arrived";
    return got;
  }
  static void RunCases(Ins& d, const std::vector<ZoneCase>& cases) {
    for (const ZoneCase& c : cases) {
      int32_t answer = 0;
      // The write and its optional read-back both run inside the action, so commands caused by the
      // read-back polling are captured too.
      Lines cmds = CommandsFor(d, [&] {
        answer = Set(d, c.zone, c.param, c.kind, c.value);
        if (c.readKind != kNoRead) {
          int32_t param = c.readParam == kNoRead ? c.param : c.readParam;
          EXPECT_TRUE(WaitValue(d, c.zone, param, c.readKind, c.readValue))
              << c.name << ": reads " << static_cast<double>(Get(d, c.zone, param, c.readKind));
        }
      });
      EXPECT_EQ(answer, c.answer) << c.name;
      EXPECT_EQ(cmds, c.commands) << c.name;
    }
  }
  static void CheckReads(Ins& d, const std::vector<ReadCase>& reads) {
    for (const ReadCase& r : reads)
      EXPECT_EQ(Get(d, r.zone, r.param, r.kind), r.value)
          << "zone " << std::hex << r.zone << " param " << r.param << std::dec << " kind " << r.kind;
  }

  // Shared by every test in the process. Load must run before any helper uses them.
  static inline Recorder* rec = nullptr;
  static inline Plugin* plugin = nullptr;
};

// A suite with one instrument (number No) on one simulated controller, opened once for its tests.
template <int No>
class OneDeviceSuite : public PavoltHost {
 protected:
  // The order matters: the plug-in is loaded, then the simulator is built and scripted, and only
  // then is the instrument opened, so the script is in force when the plug-in first talks to it.
  static void SetUpDevice(ScanSim::Link link, const std::string& extraSettings = "",
                          const std::function<void(ScanSim&)>& script = {}) {
    Load();
    dev.sim = std::make_unique<ScanSim>(link);
    if (script) script(*dev.sim);
    Open(dev, No, extraSettings);
  }
  // Tears down in reverse: the instrument is closed while its simulator still exists, and the
  // plug-in is unloaded last.
  static void TearDownTestSuite() {
    Close(dev);
    dev.sim.reset();
    Unload();
  }
  void SetUp() override {
    ASSERT_NE(dev.h, 0) << "the instrument did not open";
    // Each test waits until the simulator has seen 7 commands before it starts, so start-up
    // traffic has arrived before the test counts commands.
    ASSERT_TRUE(dev.sim->WaitCommandCount(7, kReplyBoundMs)) << "the start-up queries";
  }
  // One per template instantiation, so suites with different No get separate instruments and
  // simulators.
  static inline Ins dev;
};

}  // namespace pavolt_host
