// libvespral's 13 exports called as the 32-bit host calls them: raw stdcall calls with the
// argument words of the host API, checking that each export removes exactly its own arguments,
// answers in eax or st(0) and, without a driver, gives its default answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/abi_caller.h"
#include "host/hostkit.h"
#include "sim/modulator/modsim.h"

namespace {

TEST(VespralAbi, EveryExportIsStdcallWithItsOwnArguments) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  using host::abi::W;
  using host::abi::With;
  host::Plugin p(host::PluginPath("vespral"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  host::abi::Caller call(p);
  const int32_t zone = host::ZoneId(1, 0), unit = host::ZoneId(4, 0);
  const int32_t reset = host::ZoneId(255, 6);
  char buf[32];
  int32_t size = sizeof buf;

  // Without a driver every export answers its default.
  EXPECT_EQ(call("drvClose", {}).eax, 0);
  EXPECT_EQ(call("fcbInitialize", {1, W(&abi_notify_callback), 0}).eax, 0);
  EXPECT_EQ(call("fcbInitializeEx", {1, W(&abi_notify_callback), W(&abi_log_callback), 0}).eax, 0);
  EXPECT_EQ(call("drvCloseInstrument", {1}).eax, 0);
  EXPECT_EQ(call("drvSetState", {1, 1}).eax, 0);
  EXPECT_EQ(call("drvGetState", {1}).eax, -1);
  EXPECT_EQ(call("drvUpdate", {1, 1}).eax, 0);
  EXPECT_EQ(call("drvGetZoneInfo", {1, W(zone), W(reset), W(buf), W(&size)}).eax, 0);
  EXPECT_EQ(call("fcbSetZoneValueEx", With({1, W(zone), W(unit), 23}, 0.5L)).eax, 0);
  EXPECT_EQ(call("fcbGetZoneValueEx", {1, W(zone), W(unit), 23}, true).st0, -1000.0L);
  EXPECT_EQ(call("fcbCheckReadZoneValue", {1, W(zone), W(unit), 23}).eax, 0);
  EXPECT_EQ(call("fcbCheckWriteZoneValue", {1, W(zone), W(unit), 23}).eax, 0);

  // With a driver and an instrument on the simulated controller.
  vt::sim::ModSim sim(vt::sim::ModSim::Link::Tcp);
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() +
                                                  "\n[I2]\nComName=/nonexistent/ttyQ9\n");
  abi_log_calls = 0;
  EXPECT_EQ(call("drvOpenEx", {W(&abi_log_callback), 0}).eax, -1);
  int32_t h = call("fcbInitialize", {1, W(&abi_notify_callback), 0}).eax;
  ASSERT_NE(h, 0);
  EXPECT_GT(abi_log_calls, 0);  // instrument lines went to the driver's stdcall log callback
  uint32_t hw = W(h);
  EXPECT_EQ(call("fcbInitializeEx", {2, W(&abi_notify_callback), W(&abi_log_callback), 0}).eax,
            0);  // instrument 2's port does not exist

  EXPECT_EQ(call("fcbSetZoneValueEx", With({hw, W(zone), W(unit), 23}, 0.5L)).eax, -1);
  EXPECT_EQ(call("fcbGetZoneValueEx", {hw, W(zone), W(unit), 23}, true).st0, 0.5L);
  EXPECT_EQ(call("fcbCheckReadZoneValue", {hw, W(zone), W(unit), 14}).eax, -1);
  EXPECT_EQ(call("fcbCheckWriteZoneValue", {hw, W(zone), W(reset), 2}).eax, 0);
  EXPECT_EQ(call("drvGetZoneInfo", {hw, W(zone), W(reset), W(buf), W(&size)}).eax, -1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81");
  EXPECT_EQ(call("drvUpdate", {hw, 1}).eax, -1);
  EXPECT_EQ(call("drvUpdate", {hw, 0}).eax, -1);
  EXPECT_EQ(call("drvSetState", {hw, 1}).eax, -1);
  EXPECT_TRUE(sim.WaitCommand("MDCF Y", 5000));
  EXPECT_EQ(call("drvGetState", {hw}).eax, 1);
  EXPECT_EQ(call("drvCloseInstrument", {hw}).eax, -1);
  EXPECT_EQ(call("drvClose", {}).eax, -1);
#endif
}

}  // namespace
