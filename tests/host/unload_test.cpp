// Unloading a plug-in that the host left open: the library's finalisation stops and joins every
// worker thread before its code goes away (the driver object itself is not freed).
#include <gtest/gtest.h>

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
