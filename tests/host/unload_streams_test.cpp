// Unloading a plug-in whose transports own threads while they stream: the multisensor detector
// on "tcb:" (a reader thread per connection) and the matrix detector on USB behind the fake libusb
// (an event thread), unloaded without drvClose, or after a drvClose that had to keep an instrument
// for a host call. The unload joins every thread the plug-in started: once the simulated device
// is gone too, the process has the threads it had before the load, and nothing runs in the
// unmapped code.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fake/libusb/fakeusb_client.h"
#include "host/hostkit.h"
#include "sim/matrix/matsim.h"
#include "sim/multisensor/mssim.h"
#include "sim/usbpeer.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;

namespace {

int ThreadCount() {
  // A first thread, started and joined, lets a sanitizer start its own background thread now.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

std::atomic<int> g_blocks{0};
void VT_STDCALL CountBlocks(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
  ++g_blocks;
}

const int32_t kDetector = ZoneId(2, 0);

void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}

TEST(UnloadStreams, MultisensorOnTcbUnloadedWhileStreaming) {
  const int base = ThreadCount();
  {
    vt::sim::MultisensorSim sim(vt::sim::DevicePort::Link::Tcp);
    sim.SetStartOnConnect(false);
    const std::string tcb = "tcb" + sim.CommName().substr(3);  // "tcb:127.0.0.1:<port>"
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + tcb + "\n");
    Recorder rec;
    Plugin p(host::PluginPath("merrowin"), /*keepMapped=*/false);
    ASSERT_TRUE(p.Loaded()) << p.Error();
    ASSERT_EQ(p.drvOpenEx(Recorder::LogCb, rec.DriverLogContext()), -1);
    const int32_t h = p.fcbInitializeEx(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    ASSERT_NE(h, 0);
    g_blocks = 0;
    ASSERT_NE(p.drvOpenDoubleInfoChannel(h, CountBlocks, nullptr, 8), 0);
    sim.Start();
    ASSERT_TRUE(host::WaitUntil(20000, [] { return g_blocks.load() >= 24; }));
    EXPECT_GT(ThreadCount(), base);
    p.Unload();  // no drvClose
  }
  EXPECT_TRUE(host::WaitUntil(5000, [&] { return ThreadCount() == base; }))
      << ThreadCount() << " threads, " << base << " before the load";
}

TEST(UnloadStreams, MatrixDetectorOnUsbUnloadedWhileStreaming) {
  const std::string fakeUsb = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
  const int base = ThreadCount();
  {
    Recorder rec;
    Plugin p(host::PluginPath("torvane"), /*keepMapped=*/false);
    ASSERT_TRUE(p.Loaded()) << p.Error();
    vt::fakeusb::Api fake(fakeUsb);  // the copy the plug-in bound
    fake.fake_usb_reset();
    const int width = 2048, height = 3;
    auto peer = std::make_unique<vt::sim::UsbPeer>(fakeUsb, 0x0403, 0x6001);
    const std::string name = peer->CommName();
    vt::sim::MatrixSim sim(vt::sim::DevicePort(std::move(peer), name));
    sim.SetIdentity("DORVEL-2", width, height, 32);
    sim.SetVideo(true);
    sim.SetExposureMs(1);
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + name + "\nVideoMode=1\n");
    ASSERT_EQ(p.drvOpenEx(Recorder::LogCb, rec.DriverLogContext()), -1);
    const int32_t h = p.fcbInitializeEx(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    ASSERT_NE(h, 0);
    g_blocks = 0;
    ASSERT_NE(p.drvOpenDoubleInfoChannel(h, CountBlocks, nullptr, 8), 0);
    ASSERT_NE(p.fcbSetZoneValueEx(h, kDetector, ZoneId(9, 0), 21, 1), 0);  // video on
    ASSERT_TRUE(host::WaitUntil(20000, [] { return g_blocks.load() >= 3 * 4; }));
    EXPECT_GT(ThreadCount(), base);
    p.Unload();  // no drvClose
  }
  EXPECT_TRUE(host::WaitUntil(5000, [&] { return ThreadCount() == base; }))
      << ThreadCount() << " threads, " << base << " before the load";
}

// The host's log callback holds the one call of the holder thread that logs `text`, 3.5 s: a
// host call that outlasts the close's 3 s wait.
struct Holder {
  std::atomic<std::thread::id> thread{};
  std::atomic<bool> held{false};
  const char* text = "";
};
Holder g_holder;
void VT_STDCALL HoldingLog(void*, const char* msg) {
  if (std::this_thread::get_id() == g_holder.thread.load() && std::strstr(msg, g_holder.text) &&
      !g_holder.held.exchange(true))
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
}

// drvClose while a state request (which logs on the calling thread) is held in the log
// callback: the instrument is kept with its transport open, the call's exit frees it and closes
// the transport, and the unload that follows leaves no thread behind.
TEST(UnloadStreams, CallOutlastingDrvCloseThenUnload) {
  const std::string fakeUsb = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
  for (const bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "torvane on usb1:" : "merrowin on tcb:");
    const int base = ThreadCount();
    {
      Plugin p(host::PluginPath(usb ? "torvane" : "merrowin"), /*keepMapped=*/false);
      ASSERT_TRUE(p.Loaded()) << p.Error();
      std::unique_ptr<vt::sim::MatrixSim> matrix;
      std::unique_ptr<vt::sim::MultisensorSim> multi;
      if (usb) {
        vt::fakeusb::Api fake(fakeUsb);
        fake.fake_usb_reset();
        auto peer = std::make_unique<vt::sim::UsbPeer>(fakeUsb, 0x0403, 0x6001);
        const std::string name = peer->CommName();
        matrix = std::make_unique<vt::sim::MatrixSim>(vt::sim::DevicePort(std::move(peer), name));
        matrix->SetIdentity("DORVEL-2", 2048, 3, 32);
        matrix->SetVideo(true);
        matrix->SetExposureMs(1);
        host::SharedSettings().Write("Vantrel.ini",
                                     "[I1]\nComName=" + name + "\nVideoMode=1\nDebugLevel=2\n");
        g_holder.text = "Stopping detector";
      } else {
        multi = std::make_unique<vt::sim::MultisensorSim>(vt::sim::DevicePort::Link::Tcp);
        multi->SetStartOnConnect(false);
        host::SharedSettings().Write("Vantrel.ini",
                                     "[I1]\nComName=tcb" + multi->CommName().substr(3) + "\n");
        g_holder.text = ".SetState(3)";
      }
      g_holder.held = false;
      ASSERT_EQ(p.drvOpenEx(HoldingLog, nullptr), -1);
      const int32_t h = p.fcbInitializeEx(1, NoNotify, nullptr, nullptr);
      ASSERT_NE(h, 0);
      g_blocks = 0;
      ASSERT_NE(p.drvOpenDoubleInfoChannel(h, CountBlocks, nullptr, 8), 0);
      if (usb) {
        ASSERT_NE(p.fcbSetZoneValueEx(h, kDetector, ZoneId(9, 0), 21, 1), 0);  // video on
      } else {
        multi->Start();
      }
      ASSERT_TRUE(host::WaitUntil(20000, [] { return g_blocks.load() >= 12; }));
      std::thread holder([&] {
        g_holder.thread = std::this_thread::get_id();
        p.drvSetState(h, 3);
      });
      ASSERT_TRUE(host::WaitUntil(5000, [] { return g_holder.held.load(); }));
      EXPECT_EQ(p.drvClose(), -1);
      holder.join();
      g_holder.thread = std::thread::id();
      p.Unload();
    }
    EXPECT_TRUE(host::WaitUntil(5000, [&] { return ThreadCount() == base; }))
        << ThreadCount() << " threads, " << base << " before the load";
  }
}

}  // namespace
