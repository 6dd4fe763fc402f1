// The setup module through libcaldrex: each case runs in a process of its own (the found-flag
// lives as long as the plug-in stays loaded), in a temporary working directory where the test
// places a variant of the stand-in module as drv/stcpcfg.so.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "detectors/brindormain/caldrex_fixture.h"

namespace caldrex {
namespace {

// A file that does not exist gives an empty string, which the tests read as no call made.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Setup : public Caldrex {
 protected:
  // Runs before the base set-up so the working directory and the log variable already exist when
  // the plug-in is loaded.
  void SetUp() override {
    char tmpl[] = "/tmp/caldrex-setup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/drv").c_str(), 0755), 0);
    // The module is searched for relative to the working directory, as `./drv/stcpcfg.so`.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    calls = dir + "/calls.log";
    // The placed module appends a line to this file for each call it gets; `Calls()` reads it
    // back.
    setenv("STCPCFG_LOG", calls.c_str(), 1);
    Caldrex::SetUp();
  }
  // The base tear-down runs first. The directory is left before it is removed.
  void TearDown() override {
    Caldrex::TearDown();
    std::remove(calls.c_str());
    std::remove((dir + "/drv/stcpcfg.so").c_str());
    rmdir((dir + "/drv").c_str());
    if (chdir("/") == 0) rmdir(dir.c_str());
  }
  // Copies the chosen variant over any module placed earlier, because the output is truncated.
  void Place(const char* variant) {
    std::ifstream in(std::string(VT_STCPCFG_DIR) + "/" + variant + "/stcpcfg.so", std::ios::binary);
    ASSERT_TRUE(in.good()) << variant;
    std::ofstream out(dir + "/drv/stcpcfg.so", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  // Writes an ini naming this instrument's simulator port, then opens it. A handle of 0 means the
  // open failed.
  int32_t OpenNo(int32_t no, DigitizerSim& sim) {
    settings.Write("Vantrel.ini", Ini(no, sim));
    return plugin->fcbInitializeEx(no, Recorder::NotifyCb, nullptr, rec.NotifyContext());
  }
  static std::string Ini(int32_t no, DigitizerSim& sim) {
    return "[I" + std::to_string(no) + "]\nComName=" + sim.CommName() + "\n";
  }
  // Counts the line under either instrument's log prefix.
  int Count(const std::string& line) {
    int n = 0;
    for (const std::string& l : rec.AllLog()) n += l == "KELVEX2: I1: " + line || l == "KELVEX2: I2: " + line;
    return n;
  }
  std::string Calls() { return ReadFile(calls); }

  std::string dir, calls;
  // The exact call log left by one call.
  static constexpr const char* kCall = "1 self 08 00 null null\n";
};

TEST_F(Setup, OneCallWithTheSixArgumentsAndNoneForASecondInstrument) {
  Place("complete");
  DigitizerSim a(DevicePort::Link::Tcp), b(DevicePort::Link::Tcp);
  a.SetFrameLimit(0);
  b.SetFrameLimit(0);
  const int32_t h1 = OpenNo(1, a);
  ASSERT_NE(h1, 0);
  EXPECT_EQ(Calls(), kCall);
  EXPECT_EQ(Count("BRINDOR setup start"), 1);
  // A second instrument opening does not call the module again.
  const int32_t h2 = OpenNo(2, b);
  ASSERT_NE(h2, 0);
  EXPECT_EQ(Calls(), kCall);
  EXPECT_EQ(Count("BRINDOR setup start"), 1);
  plugin->drvCloseInstrument(h1);
  plugin->drvCloseInstrument(h2);
  // Not even after both closed.
  const int32_t h3 = OpenNo(1, a);
  ASSERT_NE(h3, 0);
  EXPECT_EQ(Calls(), kCall);
  plugin->drvCloseInstrument(h3);
}

TEST_F(Setup, AMissingModuleIsLoggedAndTriedAgainAtTheNextOpen) {
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  int32_t h = OpenNo(1, sim);
  ASSERT_NE(h, 0);  // the open goes on without it
  const std::vector<std::string> log = rec.AllLog();
  // The not-found line must be followed by a line naming the module, which is the loader's reason.
  auto it = std::find(log.begin(), log.end(), "KELVEX2: I1: Can not find ./drv/stcpcfg.so");
  ASSERT_NE(it, log.end());
  ASSERT_NE(it + 1, log.end());
  EXPECT_NE((it + 1)->find("stcpcfg.so"), std::string::npos) << *(it + 1);  // the loader's reason
  EXPECT_EQ(Count("BRINDOR setup start"), 0);
  EXPECT_EQ(Calls(), "");
  plugin->drvCloseInstrument(h);

  // Placing the module now lets the next open find it and call it once.
  Place("complete");
  h = OpenNo(1, sim);
  ASSERT_NE(h, 0);
  EXPECT_EQ(Calls(), kCall);
  // The not-found line stays at one, so the second open did find the module.
  EXPECT_EQ(Count("Can not find ./drv/stcpcfg.so"), 1);
  EXPECT_EQ(Count("BRINDOR setup start"), 1);
  plugin->drvCloseInstrument(h);
}

TEST_F(Setup, AModuleWithoutTheEntryIsLoggedAndTriedAgain) {
  Place("noentry");
  DigitizerSim sim(DevicePort::Link::Tcp);
  sim.SetFrameLimit(0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int32_t h = OpenNo(1, sim);
    ASSERT_NE(h, 0);
    // With no entry found, each open tries the module again, so both log lines grow by one per
    // round.
    EXPECT_EQ(Count("BRINDOR setup start"), round);
    EXPECT_EQ(Count("can not find setup entry"), round);
    plugin->drvCloseInstrument(h);
  }
  const std::vector<std::string> log = rec.AllLog();
  auto it = std::find(log.begin(), log.end(), "KELVEX2: I1: BRINDOR setup start");
  ASSERT_NE(it, log.end());
  ASSERT_NE(it + 1, log.end());
  EXPECT_EQ(*(it + 1), "KELVEX2: I1: can not find setup entry");
  EXPECT_EQ(Calls(), "");
}

TEST_F(Setup, TwoInstrumentsOpeningTogetherCallItOnce) {
  Place("slow");
  DigitizerSim a(DevicePort::Link::Tcp), b(DevicePort::Link::Tcp);
  a.SetFrameLimit(0);
  b.SetFrameLimit(0);
  settings.Write("Vantrel.ini", Ini(1, a) + Ini(2, b));
  int32_t h[2] = {0, 0};
  // Both opens run at once on two threads against the slow variant. Between them they must still
  // make exactly one call.
  std::thread t1([&] { h[0] = plugin->fcbInitializeEx(1, Recorder::NotifyCb, nullptr, rec.NotifyContext()); });
  std::thread t2([&] { h[1] = plugin->fcbInitializeEx(2, Recorder::NotifyCb, nullptr, rec.NotifyContext()); });
  t1.join();
  t2.join();
  ASSERT_NE(h[0], 0);
  ASSERT_NE(h[1], 0);
  EXPECT_EQ(Calls(), kCall);
  EXPECT_EQ(Count("BRINDOR setup start"), 1);
  plugin->drvCloseInstrument(h[0]);
  plugin->drvCloseInstrument(h[1]);
}

}  // namespace
}  // namespace caldrex
