// libzephrin's 13 exports called as the 32-bit host calls them: raw stdcall calls with the
// argument words of the host API; each export removes exactly its own arguments and answers in
// eax or st(0), without a driver its default, with one its answer for a connected laser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/abi_caller.h"
#include "sources/lsmain/zephrin_fixture.h"

namespace {

#if defined(__i386__)
using namespace host::abi;
#endif

// With no driver open, each export is called on handle 1 and expected to give its default; then a
// driver and instrument 1 are opened and the same exports are expected to answer for the connected
// laser.
TEST(ZephrinAbi, EveryExportIsStdcallWithItsOwnArguments) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  // An empty script leaves the fake on its defaults, which the connected answers below rely on:
  // model #7 and 140 for unit 1's delay.
  lstest::TheFake().Script("");
  host::Plugin p(host::PluginPath("zephrin"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  Caller call(p);
  const uint32_t laser = W(lstest::kLaser), unit = W(lstest::Unit(0));
  char buf[64];
  // size goes in as the buffer's 64 bytes; the answer is later read back as exactly size bytes.
  int32_t size = sizeof buf;
  const struct {
    const char* name;
    std::vector<uint32_t> args;
    bool fpu;
    int32_t eax;
    // Each row checks just one of eax and st0, chosen by fpu, since fcbGetZoneValueEx answers in
    // st(0).
    long double st0;
  } noDriver[] = {
      {"drvClose", {}, false, 0, 0},
      {"fcbInitialize", {1, W(&abi_notify_callback), 0}, false, 0, 0},
      {"fcbInitializeEx", {1, W(&abi_notify_callback), W(&abi_log_callback), 0}, false, 0, 0},
      {"drvCloseInstrument", {1}, false, 0, 0},
      {"drvSetState", {1, 1}, false, 0, 0},
      {"drvGetState", {1}, false, -1, 0},
      {"drvUpdate", {1, 1}, false, 0, 0},
      {"drvGetZoneInfo", {1, laser, unit, W(buf), W(&size)}, false, 0, 0},
      {"fcbSetZoneValueEx", With({1, laser, unit, 23}, 2.5L), false, 0, 0},
      {"fcbGetZoneValueEx", {1, laser, unit, 23}, true, 0, -1000.0L},
      {"fcbCheckReadZoneValue", {1, laser, unit, 23}, false, 0, 0},
      {"fcbCheckWriteZoneValue", {1, laser, unit, 23}, false, 0, 0},
  };
  for (const auto& c : noDriver) {
    Raw r = call(c.name, c.args, c.fpu);
    if (c.fpu) {
      EXPECT_EQ(r.st0, c.st0) << c.name;
    } else {
      EXPECT_EQ(r.eax, c.eax) << c.name;
    }
  }

  // Instrument 1's settings are written before the driver opens, so its connection uses COM4.
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=COM4\n");
  abi_log_calls = 0;
  EXPECT_EQ(call("drvOpenEx", {W(&abi_log_callback), 0}).eax, -1);
  // Unlike the no-driver row, the log callback word is 0 here, yet log lines still arrive through
  // drvOpenEx's callback; 0 in eax would mean no instrument.
  const int32_t h = call("fcbInitializeEx", {1, W(&abi_notify_callback), 0, 0}).eax;
  ASSERT_NE(h, 0);
  EXPECT_GT(abi_log_calls, 0);  // instrument lines went to the driver's stdcall log callback
  const uint32_t hw = W(h);
  EXPECT_EQ(call("drvGetZoneInfo", {hw, laser, unit, W(buf), W(&size)}).eax, -1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "LASER model #7");
  EXPECT_EQ(call("fcbSetZoneValueEx", With({hw, laser, unit, 23}, 37.5L)).eax, -1);
  EXPECT_EQ(call("fcbGetZoneValueEx", {hw, laser, unit, 23}, true).st0, 37.5L);
  // Unit 1 with kind 14 reads the second delay, 140, though nothing wrote it.
  EXPECT_EQ(call("fcbGetZoneValueEx", {hw, laser, W(lstest::Unit(1)), 14}, true).st0, 140.0L);
  EXPECT_EQ(call("fcbCheckReadZoneValue", {hw, laser, unit, 3019}).eax, -1);
  EXPECT_EQ(call("fcbCheckWriteZoneValue", {hw, W(host::ZoneId(2, 0)), unit, 23}).eax, 0);
  EXPECT_EQ(call("drvUpdate", {hw, 0x1FF}).eax, -1);
  EXPECT_EQ(call("drvSetState", {hw, 3}).eax, -1);
  // drvSetState only requests the state, so drvGetState is polled for up to 5 seconds.
  EXPECT_TRUE(lstest::WaitUntil(5000, [&] { return call("drvGetState", {hw}).eax == 3; }));
  // The older fcbInitialize takes three argument words instead of four.
  const int32_t h2 = call("fcbInitialize", {2, W(&abi_notify_callback), 0}).eax;
  EXPECT_NE(h2, 0);
  EXPECT_EQ(call("drvCloseInstrument", {W(h2)}).eax, -1);
  EXPECT_EQ(call("drvCloseInstrument", {hw}).eax, -1);
  EXPECT_EQ(call("drvClose", {}).eax, -1);
#endif
}

}  // namespace
