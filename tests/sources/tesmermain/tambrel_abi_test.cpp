// libtambrel's 17 exports called as the 32-bit host calls them: raw stdcall calls with the
// argument words of the host API, checking that each export removes exactly its own arguments,
// answers in eax or st(0) and, without a driver, gives its default answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "host/abi_caller.h"
#include "host/hostkit.h"
#include "sim/monitor/monsim.h"

namespace {

#if defined(__i386__)
using host::abi::Caller;
using host::abi::W;
using host::abi::With;
#endif

TEST(TambrelAbi, EveryExportIsStdcallWithItsOwnArguments) {
#if !defined(__i386__)
  GTEST_SKIP() << "stdcall and the 12-byte extended value exist only on 32-bit x86";
#else
  host::Plugin p(host::PluginPath("tambrel"));
  ASSERT_TRUE(p.Loaded()) << p.Error();
  Caller call(p);
  const int32_t source = host::ZoneId(1, 0), limit = host::ZoneId(258, 0);
  const int32_t heatingOn = host::ZoneId(255, 4);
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
  EXPECT_EQ(call("drvGetZoneInfo", {1, W(source), W(heatingOn), W(buf), W(&size)}).eax, 0);
  EXPECT_EQ(call("drvOpenDoubleChannelEx", {1, W(&host::Recorder::DoubleCb), 0, 0}).eax, 0);
  EXPECT_EQ(call("drvCloseChannelEx", {1, 0}).eax, 0);
  EXPECT_EQ(call("drvGetChannelInfo", {1, 0, W(&info)}).eax, 0);
  EXPECT_EQ(call("drvGetChannelFrequency", {1, 0}, true).st0, 0.0L);
  EXPECT_EQ(call("drvSetChannelFrequency", {1, 0, W(5.0f)}, true).st0, 0.0L);
  EXPECT_EQ(call("drvSetZoneValue", With({1, W(source), W(heatingOn), 2}, 1.0L)).eax, 0);
  EXPECT_EQ(call("drvGetZoneValue", {1, W(source), W(limit), 1}, true).st0, -1000.0L);
  EXPECT_EQ(call("drvCheckReadZoneValue", {1, W(source), W(limit), 1}).eax, 0);
  EXPECT_EQ(call("drvCheckWriteZoneValue", {1, W(source), W(limit), 1}).eax, 0);

  // With a driver and an instrument on the simulated unit.
  vt::sim::MonSim sim(vt::sim::MonSim::Link::Tcp);
  host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + sim.CommName() +
                                                  "\nDebugLevel=4\n[I2]\nComName=/nonexistent/ttyQ9\n");
  abi_log_calls = 0;
  EXPECT_EQ(call("drvOpenEx", {W(&abi_log_callback), 0}).eax, -1);
  int32_t h = call("drvOpenInstrument", {1, W(&abi_notify_callback), 0}).eax;
  ASSERT_NE(h, 0);
  EXPECT_GT(abi_log_calls, 0);  // instrument lines went to the driver's stdcall log callback
  uint32_t hw = W(h);
  EXPECT_EQ(call("drvOpenInstrumentEx", {2, W(&abi_notify_callback), W(&abi_log_callback), 0}).eax,
            0);  // instrument 2's port does not exist

  EXPECT_EQ(call("drvSetZoneValue", With({hw, W(source), W(heatingOn), 0}, 0.0L)).eax, -1);
  EXPECT_EQ(call("drvGetZoneValue", {hw, W(source), W(heatingOn), 7}, true).st0, 1.0L);
  EXPECT_EQ(call("drvGetZoneValue", {hw, W(source), W(limit), 3}, true).st0, 2000.0L);
  EXPECT_EQ(call("drvCheckReadZoneValue", {hw, W(source), W(limit), 1}).eax, -1);
  EXPECT_EQ(call("drvCheckWriteZoneValue", {hw, W(source), W(limit), 2}).eax, 0);
  EXPECT_EQ(call("drvGetZoneInfo", {hw, W(source), W(heatingOn), W(buf), W(&size)}).eax, -1);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "Heating ON");
  EXPECT_EQ(call("drvGetChannelInfo", {hw, 3, W(&info)}).eax, -1);
  EXPECT_EQ(info.Kind, 1);
  EXPECT_EQ(call("drvOpenDoubleChannelEx",
                 {hw, W(&host::Recorder::DoubleCb), W(rec.ChannelContext(0)), 0})
                .eax,
            -1);
  EXPECT_EQ(call("drvGetChannelFrequency", {hw, 0}, true).st0, 10.0L);
  EXPECT_EQ(call("drvSetChannelFrequency", {hw, 0, W(4.0f)}, true).st0, 4.0L);
  EXPECT_EQ(call("drvSetState", {hw, 2}).eax, -1);
  // The state change reaches the stdcall notify callback as -2.
  for (int i = 0; i < 500 && __atomic_load_n(&abi_last_event, __ATOMIC_ACQUIRE) != -2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(__atomic_load_n(&abi_last_event, __ATOMIC_ACQUIRE), -2);
  EXPECT_EQ(call("drvGetState", {hw}).eax, 2);
  EXPECT_EQ(call("drvCloseChannelEx", {hw, 0}).eax, -1);
  EXPECT_EQ(call("drvCloseInstrument", {hw}).eax, -1);
  EXPECT_EQ(call("drvClose", {}).eax, -1);
  // The heating-on packet went out.
  bool sent = false;
  for (const auto& r : sim.Requests()) sent |= r.bytes == std::string("\xA5\x01\x08\x11\xC8\x03\x52\x24", 8);
  EXPECT_TRUE(sent);
#endif
}

}  // namespace
