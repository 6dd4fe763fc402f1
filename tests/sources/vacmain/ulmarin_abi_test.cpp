// libulmarin's 17 exports called as the 32-bit host calls them: raw stdcall calls with the
// argument words of the host API, checking that each export removes exactly its own arguments,
// answers in eax or st(0) and, without a driver, gives its default answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/abi_caller.h"
#include "host/hostkit.h"
#include "sim/vacuum/vacsim.h"

namespace {

#if defined(__i386__)
using host::abi::Caller;
using host::abi::W;
using host::abi::With;
#endif

TEST(UlmarinAbi, EveryExportIsStdcallWithItsOwnArguments) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  host::Plugin p(host::PluginPath("ulmarin"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  Caller call(p);
  const int32_t range = host::ZoneId(2, 0), rangeParam = host::ZoneId(1, 0);
  char buf[32];
  int32_t size = sizeof buf;
  host::TChannelInfo info{};
  host::Recorder rec;

  // Without a driver every export answers its default.
  EXPECT_EQ(call("drvClose", {}).eax, 0);
  EXPECT_EQ(call("drvOpenInstrument", {1, W(&abi_notify_callback), 0}).eax, 0);
  EXPECT_EQ(call("drvOpenInstrumentEx", {1, W(&abi_notify_callback), W(&abi_log_callback), 0}).eax, 0);
  EXPECT_EQ(call("drvCloseInstrument", {1}).eax, 0);
  EXPECT_EQ(call("drvSetState", {1, 1}).eax, 0);
  EXPECT_EQ(call("drvGetState", {1}).eax, -1);
  EXPECT_EQ(call("drvGetZoneInfo", {1, W(-1), W(host::ZoneId(6, 0)), W(buf), W(&size)}).eax, 0);
  EXPECT_EQ(call("drvOpenDoubleChannelEx", {1, W(&host::Recorder::DoubleCb), 0, 0}).eax, 0);
  EXPECT_EQ(call("drvCloseChannelEx", {1, 0}).eax, 0);
  EXPECT_EQ(call("drvGetChannelInfo", {1, 0, W(&info)}).eax, 0);
  EXPECT_EQ(call("drvGetChannelFrequency", {1, 0}, true).st0, 0.0L);
  EXPECT_EQ(call("drvSetChannelFrequency", {1, 0, W(5.0f)}, true).st0, 0.0L);
  EXPECT_EQ(call("drvSetZoneValue", With({1, W(range), W(rangeParam), 0}, 0.5L)).eax, 0);
  EXPECT_EQ(call("drvGetZoneValue", {1, W(range), W(rangeParam), 0}, true).st0, -1000.0L);
  EXPECT_EQ(call("drvCheckReadZoneValue", {1, W(range), W(rangeParam), 0}).eax, 0);
  EXPECT_EQ(call("drvCheckWriteZoneValue", {1, W(range), W(rangeParam), 0}).eax, 0);

  // With a driver and an instrument on the simulated controller.
  vt::sim::VacSim sim(vt::sim::VacSim::Link::Tcp);
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() +
                                                  "\n[I2]\nComName=/nonexistent/ttyQ9\n");
  abi_log_calls = 0;
  EXPECT_EQ(call("drvOpenEx", {W(&abi_log_callback), 0}).eax, -1);
  int32_t h = call("drvOpenInstrument", {1, W(&abi_notify_callback), 0}).eax;
  ASSERT_NE(h, 0);
  EXPECT_GT(abi_log_calls, 0);  // instrument lines went to the driver's stdcall log callback
  // The controller's status reply sets the range and notifies -1; a range written before it
  // would be overwritten by the device's values.
  for (int i = 0; i < 500 && __atomic_load_n(&abi_last_event, __ATOMIC_ACQUIRE) != -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(__atomic_load_n(&abi_last_event, __ATOMIC_ACQUIRE), -1);
  uint32_t hw = W(h);
  EXPECT_EQ(call("drvOpenInstrumentEx", {2, W(&abi_notify_callback), W(&abi_log_callback), 0}).eax,
            0);  // instrument 2's port does not exist

  EXPECT_EQ(call("drvSetZoneValue", With({hw, W(range), W(rangeParam), 0}, 0.5L)).eax, -1);
  EXPECT_EQ(call("drvGetZoneValue", {hw, W(range), W(rangeParam), 0}, true).st0, 0.5L);
  EXPECT_EQ(call("drvCheckReadZoneValue", {hw, W(range), W(rangeParam), 1}).eax, -1);
  EXPECT_EQ(call("drvCheckWriteZoneValue", {hw, W(range), W(rangeParam), 5}).eax, 0);
  EXPECT_EQ(call("drvGetZoneInfo", {hw, W(-1), W(host::ZoneId(6, 1)), W(buf), W(&size)}).eax, -1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "Pb,kPa");
  EXPECT_EQ(call("drvGetChannelInfo", {hw, 3, W(&info)}).eax, -1);
  EXPECT_EQ(info.Kind, 1);
  EXPECT_EQ(call("drvOpenDoubleChannelEx",
                 {hw, W(&host::Recorder::DoubleCb), W(rec.ChannelContext(0)), 0})
                .eax,
            -1);
  EXPECT_EQ(call("drvGetChannelFrequency", {hw, 0}, true).st0, 10.0L);
  EXPECT_EQ(call("drvSetChannelFrequency", {hw, 0, W(4.0f)}, true).st0, 4.0L);
  EXPECT_EQ(call("drvSetState", {hw, 1}).eax, -1);
  EXPECT_TRUE(rec.WaitData(1, 5000));  // a stdcall data callback with records of two doubles
  EXPECT_EQ(call("drvGetState", {hw}).eax, 1);
  EXPECT_EQ(call("drvCloseChannelEx", {hw, 0}).eax, -1);
  EXPECT_EQ(call("drvCloseInstrument", {hw}).eax, -1);
  EXPECT_EQ(call("drvClose", {}).eax, -1);
#endif
}

}  // namespace
