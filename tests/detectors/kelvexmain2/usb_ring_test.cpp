// libtorvane over USB with a full ring: a slow channel callback lets the video stream fill the
// transport's ring, so a completion waits for room; a host Stop or Reset, a zone write whose
// configuration the worker then sends, and the close must still complete, and every frame
// delivered is whole and in order. The fake libusb (first on LD_LIBRARY_PATH) completes
// synchronous transfers only through event handling, as the real library does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake/libusb/fakeusb_client.h"
#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/matrix/matsim.h"
#include "sim/peer.h"
#include "sim/usbpeer.h"

using host::DataCall;
using host::Recorder;
using host::ZoneId;
using vt::sim::MatrixSim;

namespace {

const int32_t kDetector = ZoneId(2, 0);
const std::string kFakeUsb = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";

vt::fakeusb::Api& Fake() {
  static vt::fakeusb::Api api(kFakeUsb);
  return api;
}

std::atomic<int> gSlowMs{0};
void VT_STDCALL SlowDoubleInfoCb(void* ctx, const void* data, int32_t count, uint32_t flags,
                                 const vt::TDoubleInfo* info) {
  Recorder::DoubleInfoCb(ctx, data, count, flags, info);
  if (const int ms = gSlowMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs f on a host thread and waits for it at most ms. A call still stuck then is a deadlock no
// test thread can undo: the process ends with a failure instead of hanging.
void Bounded(const char* what, int ms, const std::function<void()>& f) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  if (!host::WaitUntil(ms, [&] { return done.load(); })) {
    gSlowMs = 0;
    if (!host::WaitUntil(ms, [&] { return done.load(); })) {
      std::fprintf(stderr, "%s did not complete: the instrument is deadlocked\n", what);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    ADD_FAILURE() << what << " completed only once the channel callback sped up";
  }
  t.join();
}

class TorvaneUsbRing : public host::PluginTest {
 protected:
  TorvaneUsbRing() : PluginTest("torvane", "KELVEX2", OpenWith::InitializeEx) {}
  bool Set(int32_t h, int32_t pg, int32_t pi, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind, v) != 0;
  }
};

// The host's Stop (STOP) or Reset (ESC and STOP, one hold of the write lock) while the ring is
// full, then a zone write whose configuration the worker sends, then the close.
TEST_F(TorvaneUsbRing, WritesAndCloseCompleteWhileTheRingIsFull) {
  const struct {
    const char* what;
    int32_t action;  // the action item: 0 Stop, 1 Reset
    std::vector<std::string> sent;
  } cases[] = {{"Stop", 0, {"STOP"}}, {"Reset", 1, {"<ESC>", "STOP"}}};
  const int width = 2048, height = 3;  // frames of 24576 bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec.Clear();
    Fake().fake_usb_reset();
    auto owned = std::make_unique<vt::sim::UsbPeer>(kFakeUsb, 0x0403, 0x6001);
    vt::sim::UsbPeer* usb = owned.get();
    const std::string name = usb->CommName();
    MatrixSim sim(vt::sim::DevicePort(std::move(owned), name));
    sim.SetIdentity("DORVEL-2", width, height, 32);
    sim.SetVideo(true);
    sim.SetExposureMs(1);
    const int32_t h = Open(sim.CommName(), "VideoMode=1\n");
    ASSERT_NE(h, 0);
    gSlowMs = 20;
    ASSERT_NE(plugin->drvOpenDoubleInfoChannel(h, SlowDoubleInfoCb, rec.ChannelContext(8), 8), 0);
    ASSERT_TRUE(Set(h, 9, 0, 21, 1));
    // The ring is full and the device held back at its endpoint.
    ASSERT_TRUE(host::WaitUntil(60000, [&] {
      return Fake().fake_usb_in_queued(usb->DeviceIndex(), 0x81) >= 65536;
    }));
    Bounded(c.what, 20000, [&] { EXPECT_TRUE(Set(h, 255, c.action, 2, 1)); });
    for (const std::string& cmd : c.sent) EXPECT_TRUE(sim.WaitCommand(cmd, 20000)) << cmd;
    // The configuration goes out from the worker once it has read what the device sent before.
    Bounded("the configuration write", 20000, [&] { EXPECT_TRUE(Set(h, 9, 0, 18, 1)); });
    EXPECT_TRUE(host::WaitUntil(60000, [&] {
      for (const std::string& cmd : sim.Commands())
        if (cmd.rfind("LDCF ", 0) == 0) return true;
      return false;
    }));
    Bounded("the close", 20000, [&] { EXPECT_EQ(plugin->drvCloseInstrument(h), -1); });
    gSlowMs = 0;
    // What was delivered came whole and in order: lines i % height of the device's frames, the
    // first run's from its first frame on. The zone write starts a new run ("NDGO"); the stopped
    // run's frames still in the ring are dropped, so the new run's frames may follow after one gap
    // in the device's count (which goes on across runs, modulo 64 in the samples).
    const std::vector<DataCall> d = rec.Data();
    EXPECT_GT(d.size(), 0u);
    int64_t frameSeq = -1;
    int gaps = 0;
    for (size_t i = 0; i < d.size(); ++i) {
      SCOPED_TRACE(i);
      const int line = static_cast<int>(i % height);
      ASSERT_EQ(d[i].count, width);
      ASSERT_EQ(d[i].info.Index, line);
      const int64_t seq = (static_cast<int64_t>(d[i].values[0]) >> 20) & 63;
      if (line == 0) {
        const int64_t expected = frameSeq < 0 ? 0 : (frameSeq + 1) % 64;
        if (seq != expected) ++gaps;
        ASSERT_LE(gaps, 1) << "frame out of order: " << seq << " after " << frameSeq;
        frameSeq = seq;
      }
      for (int j = 0; j < width; ++j)
        ASSERT_EQ(d[i].values[j], static_cast<double>(static_cast<int32_t>(MatrixSim::DefaultSample(
                                      frameSeq, 0, line * width + j))));
    }
    EXPECT_EQ(Fake().fake_usb_open_handles(usb->DeviceIndex()), 0);
    EXPECT_EQ(Fake().fake_usb_pending(), 0);
  }
}

}  // namespace
