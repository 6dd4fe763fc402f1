// Unloading a plug-in that the host left open: the library's finalisation stops and joins every
// worker thread before its code goes away (the driver object itself is not freed).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "host/hostkit.h"

TEST(Unload, StopsWorkerThreadsOfAnOpenDriver) {
  host::SharedSettings().Write("Vantrel.ini", "");
  host::Recorder rec;
  for (int round = 0; round < 3; ++round) {
    host::Plugin p(host::TestPluginPath("testdev"), /*keepMapped=*/false);
    ASSERT_TRUE(p.Loaded()) << p.Error();
    ASSERT_EQ(p.drvOpenEx(nullptr, nullptr), -1);
    for (int no = 1; no <= 3; ++no) ASSERT_NE(p.fcbInitialize(no, nullptr, nullptr), 0);
    // An instrument whose worker raises and pauses is stopped as well.
    ASSERT_NE(p.fcbInitialize(250, nullptr, nullptr), 0);
    p.Unload();  // no drvClose: the workers would otherwise run in unmapped code
  }
  SUCCEED();
}

// The host unloads the plug-in, without drvClose, while a host call runs on an instrument (2 s,
// within the close's 3 s wait): the unload waits for the call before it stops the worker and
// closes the device, so the call finishes on a live object in mapped code; afterwards no thread of
// the plug-in is left. Both generations.
TEST(Unload, WaitsForACallInFlight) {
  host::SharedSettings().Write("Vantrel.ini", "");
  for (const char* name : {"testdev", "legacydev"}) {
    SCOPED_TRACE(name);
    auto threads = [] {
      int n = 0;
      for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += !e.path().empty();
      return n;
    };
    std::thread([] {}).join();  // a sanitizer starts its own background thread now
    const int base = threads();
    host::Recorder rec;
    host::Plugin p(host::TestPluginPath(name), /*keepMapped=*/false);
    ASSERT_TRUE(p.Loaded()) << p.Error();
    ASSERT_EQ(p.drvOpenEx(host::Recorder::LogCb, rec.DriverLogContext()), -1);
    const int32_t h = p.fcbInitialize(1, nullptr, nullptr);
    ASSERT_NE(h, 0);
    std::atomic<int32_t> answer{0};
    std::thread holder([&] { answer = p.fcbSetZoneValueEx(h, host::ZoneId(51, 0), 0, 2, 2000); });
    ASSERT_TRUE(rec.WaitLog("slow call started", 3000));
    p.Unload();  // no drvClose
    holder.join();
    EXPECT_EQ(answer.load(), -1);
    EXPECT_EQ(rec.CountLog("slow call done"), 1);
    EXPECT_EQ(threads(), base);
  }
}
