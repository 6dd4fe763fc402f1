// libtorvane end to end: the plug-in loaded as the host loads it, talking to the simulated matrix
// detector on a pseudo-terminal, a loopback TCP port, a Unix socket and USB. The process starts
// with the fake libusb first on LD_LIBRARY_PATH (the test's environment), so the plug-in binds it
// and the detector answers behind its endpoints (sim::UsbPeer).
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake/extmod/extmod_report.h"
#include "fake/libusb/fakeusb_client.h"
#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/matrix/matsim.h"
#include "sim/peer.h"
#include "sim/usbpeer.h"

using host::DataCall;
using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::MatrixSim;
using Link = vt::sim::MatrixSim::Link;

namespace {

const int32_t kDetector = ZoneId(2, 0);
const std::string kFakeUsb = std::string(VT_FAKEUSB_DIR) + "/libusb-1.0.so";
const std::string kFound64x3 =
    "Device \"DORVEL-2 64x3\" found array=64 ptsize=4 maxsp=2 elwidth=0.025 devmin=0.0 "
    "devmax=65535.0 protocol=-1 videomode=0";

// The fake libusb the plug-in bound (the same file, the same instance).
vt::fakeusb::Api& Fake() {
  static vt::fakeusb::Api api(kFakeUsb);
  return api;
}

// The matrix detector on a peer of any kind, keeping the peer's type for its own calls.
template <class P>
std::unique_ptr<MatrixSim> SimOn(std::unique_ptr<P> peer, P** keep = nullptr) {
  if (keep) *keep = peer.get();
  const std::string name = peer->CommName();
  return std::make_unique<MatrixSim>(vt::sim::DevicePort(std::move(peer), name));
}

// The detector behind a fresh fake libusb: one device 0403:6001, bulk IN 0x81, OUT 0x02
// ("usb1:0403:6001:in=81:out=02").
std::unique_ptr<MatrixSim> UsbSim(vt::sim::UsbPeer** usb) {
  Fake().fake_usb_reset();
  return SimOn(std::make_unique<vt::sim::UsbPeer>(kFakeUsb, 0x0403, 0x6001), usb);
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using host::WaitUntil;

// The commands the driver may send; anything else would be a line it broke (an urgent command
// written into a queued one, say).
bool KnownCommand(const std::string& c) {
  static const char* const kWords[] = {"IIRD", "LDCF", "PGWR", "LDGO", "NDGO", "YRSB",
                                       "SRSB", "STOP", "CHWR", "OLWR", "ILRD", "<ESC>"};
  for (const char* w : kWords)
    if (c.compare(0, 4, w) == 0 || c == w) return true;
  return false;
}

class Torvane : public host::PluginTest {
 protected:
  Torvane() : PluginTest("torvane", "KELVEX2", OpenWith::InitializeEx) {}

  bool Set(int32_t h, int32_t pg, int32_t pi, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind, v) != 0;
  }
  long double Get(int32_t h, int32_t pg, int32_t pi, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind);
  }
  bool OpenFrames(int32_t h) { return OpenInfoChannel(h, 8); }
  int Count(int32_t event) {
    int n = 0;
    for (const auto& x : rec.Notifications()) n += x.event == event;
    return n;
  }
  static void ExpectOnlyKnownCommands(const MatrixSim& sim) {
    for (const std::string& c : sim.Commands()) EXPECT_TRUE(KnownCommand(c)) << c;
  }
};

// ---- detection

TEST_F(Torvane, DetectionOnPtyAndTcpInOneGroup) {
  struct Case {
    const char* name;
    Link link;
    std::string more;                       // settings
    std::function<void(MatrixSim&)> script;  // device behaviour
    bool opens;
    std::string found;  // the "Device ... found" line, when one is expected
    int64_t minMs;
  };
  const std::string tail = " maxsp=2 elwidth=0.025 devmin=0.0 devmax=65535.0 ";
  std::vector<Case> cases = {
      {"pty", Link::Pty, "", nullptr, true,
       "Device \"DORVEL-2 64x3\" found array=64 ptsize=4" + tail + "protocol=-1 videomode=0",
       2000},
      {"tcp, 16-bit points", Link::Tcp, "VideoMode=2\n",
       [](MatrixSim& s) { s.SetIdentity("KELVEX-3", 2048, 3, 16); }, true,
       "Device \"KELVEX-3 2048x3\" found array=2048 ptsize=2" + tail + "protocol=1 videomode=2",
       4000},
      {"tcp, ProtMode set", Link::Tcp, "ProtMode=0\n",
       [](MatrixSim& s) { s.SetIdentity("ONDREL", 2048, 3, 16); }, true,
       "Device \"ONDREL 2048x3\" found array=2048 ptsize=4" + tail + "protocol=0 videomode=0",
       4000},
      {"any four letters", Link::Tcp, "", [](MatrixSim& s) { s.SetIdentityLine("XXXX"); }, true,
       "", 4000},
      // A bare identity reply has no fields: the name stays the one set at the open.
      {"a bare identity reply", Link::Tcp, "", [](MatrixSim& s) { s.SetIdentityLine("RDII"); },
       true,
       "Device \"DORVEL2 (Unk)\" found array=0 ptsize=4 maxsp=0 elwidth=0 devmin=0.0 "
       "devmax=0.0 protocol=-1 videomode=0",
       4000},
      {"a foreign device", Link::Tcp, "", [](MatrixSim& s) { s.SetIdentity("FOO", 8, 1, 32); },
       false, "Device \"FOO 8x1\" found array=8 ptsize=4" + tail + "protocol=-1 videomode=0",
       4000},
      {"a foreign device, IgnoreDetect", Link::Tcp, "IgnoreDetect=1\n",
       [](MatrixSim& s) { s.SetIdentity("FOO", 8, 1, 32); }, true, "", 4000},
      {"a silent port", Link::Tcp, "", [](MatrixSim& s) { s.peer().SetSilent(true); }, false, "",
       4000},
      {"a silent port, IgnoreDetect", Link::Tcp, "IgnoreDetect=1\n",
       [](MatrixSim& s) { s.peer().SetSilent(true); }, true, "", 4000},
  };
  std::vector<std::unique_ptr<MatrixSim>> sims;
  std::string ini;
  for (size_t i = 0; i < cases.size(); ++i) {
    sims.push_back(std::make_unique<MatrixSim>(cases[i].link));
    if (cases[i].script) cases[i].script(*sims.back());
    ini += "[I" + std::to_string(i + 1) + "]\nComName=" + sims.back()->CommName() + "\n" +
           cases[i].more;
  }
  settings.Write("Vantrel.ini", ini);
  // Every case opens at once, each on its own instrument.
  std::vector<int32_t> handles(cases.size());
  std::vector<int64_t> took(cases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < cases.size(); ++i)
    threads.emplace_back([&, i] {
      const int64_t t0 = host::NowMs();
      handles[i] = plugin->fcbInitializeEx(static_cast<int32_t>(i + 1), Recorder::NotifyCb,
                                           nullptr, rec.NotifyContext());
      took[i] = host::NowMs() - t0;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int no = static_cast<int>(i + 1);
    EXPECT_EQ(handles[i] != 0, c.opens);
    EXPECT_GE(took[i], c.minMs);
    EXPECT_LT(took[i], c.minMs + 20000);
    if (!c.found.empty()) {
      EXPECT_EQ(Lines(c.found, no), 1);
    }
    ASSERT_FALSE(sims[i]->peer().Lines().empty());
    EXPECT_EQ(sims[i]->peer().Lines().front(), "IIRD");
    if (c.link == Link::Pty) {
      termios t{};
      ASSERT_EQ(tcgetattr(sims[i]->MasterFd(), &t), 0);
      EXPECT_EQ(cfgetospeed(&t), B115200);
      EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
      EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    }
  }
  // A silent device opened with IgnoreDetect is sent nothing further.
  Sleep(300);
  for (size_t i = 0; i < cases.size(); ++i)
    if (std::string(cases[i].name) == "a silent port, IgnoreDetect") {
      EXPECT_EQ(sims[i]->peer().Lines(), std::vector<std::string>{"IIRD"});
    }
  for (int32_t h : handles) {
    if (h) {
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
}

// ---- series

TEST_F(Torvane, SeriesOf32BitBlocksOverTcpEndWithTwoStopsAndOneNotification) {
  MatrixSim sim(Link::Tcp);
  sim.SetBlockPieces(100, 1);  // blocks in pieces with gaps
  sim.SetExposureMs(300);      // each block is asked for before the next exposure ends
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  ASSERT_TRUE(Set(h, 9, 0, 3006, 2));
  ASSERT_TRUE(Set(h, 9, 0, 1001, 12.5L));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 15000));
  Sleep(200);
  const std::vector<DataCall> d = rec.Data();
  ASSERT_EQ(d.size(), 6u);
  for (size_t i = 0; i < d.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t seq = static_cast<int64_t>(i / 3);
    const int block = static_cast<int>(i % 3);
    EXPECT_EQ(d[i].channel, 8);
    EXPECT_EQ(d[i].count, 64);
    EXPECT_EQ(d[i].info.Flags, 0x60000000u);
    EXPECT_EQ(d[i].info.Index, block);
    for (int j = 0; j < 64; ++j)
      ASSERT_EQ(d[i].values[j],
                static_cast<double>(static_cast<int32_t>(MatrixSim::DefaultSample(seq, 0, block * 64 + j))));
  }
  const std::vector<std::string> c = sim.Commands();
  const std::vector<std::string> expected = {"IIRD",     "LDCF 0,0,0,2,N,S,0,N,1",
                                             "PGWR 0,0,1250000", "LDGO",
                                             "YRSB 0,0", "YRSB 0,0",
                                             "STOP",     "STOP"};
  EXPECT_EQ(c, expected);
  EXPECT_EQ(Count(-3), 1);
  EXPECT_EQ(plugin->drvGetState(h), 3);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Torvane, FramesOf16BitSamplesOnAPty) {
  MatrixSim sim(Link::Pty);
  sim.SetIdentity("DORVEL-2", 512, 4, 16);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 15000));
  const std::vector<DataCall> d = rec.Data();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].info.Flags, 0x60000001u);
  EXPECT_EQ(d[0].count, 512 * 3);
  EXPECT_EQ(d[0].info.DataBytes, 512 * 4 * 2);
  EXPECT_EQ(d[0].info.DataLines, 4);
  EXPECT_EQ(d[0].info.DataPoints, 512);
  EXPECT_EQ(d[0].info.SampleBytes, 2);
  for (int k = 0; k < 512 * 3; ++k)
    ASSERT_EQ(d[0].samples[k], static_cast<uint16_t>(MatrixSim::DefaultSample(0, 0, k)));
  EXPECT_EQ(sim.CountCommand("SRSB 0,0"), 1);
  ASSERT_TRUE(sim.WaitCommand("STOP", 5000));
  Sleep(300);
  EXPECT_EQ(sim.CountCommand("STOP"), 1);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Torvane, VideoModeStreamsUntilTheStopAction) {
  MatrixSim sim(Link::Tcp);
  sim.SetVideo(true);
  sim.SetExposureMs(2);
  const int32_t h = Open(sim.CommName(), "VideoMode=1\n");
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));
  ASSERT_TRUE(rec.WaitData(60, 15000));
  EXPECT_EQ(sim.CountCommand("YRSB 0,0"), 0);  // nothing is requested in video mode
  ASSERT_TRUE(Set(h, 255, 0, 2, 1));
  ASSERT_TRUE(sim.WaitCommand("STOP", 5000));
  Sleep(200);
  const size_t atStop = rec.Data().size();
  Sleep(300);
  EXPECT_LE(rec.Data().size(), atStop + 3);
  for (const DataCall& c : rec.Data()) ASSERT_EQ(c.count, 64);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// Outputs, run switch, Stop and Reset (ESC then STOP) from four host threads while video frames
// arrive, over TCP and over USB in completions of odd sizes: every line the detector receives is
// a whole command.
TEST_F(Torvane, HostWritesDuringAContinuousRunNeverSplitACommand) {
  for (const bool overUsb : {false, true}) {
    SCOPED_TRACE(overUsb ? "usb1" : "tcp");
    rec.Clear();
    vt::sim::UsbPeer* usb = nullptr;
    std::unique_ptr<MatrixSim> sim =
        overUsb ? UsbSim(&usb) : std::make_unique<MatrixSim>(Link::Tcp);
    if (usb) usb->SetCompletionSizes({100, 512, 7});
    sim->SetVideo(true);
    sim->SetExposureMs(1);
    const int32_t h = Open(sim->CommName(), "VideoMode=1\n");
    ASSERT_NE(h, 0);
    ASSERT_TRUE(OpenFrames(h));
    ASSERT_TRUE(Set(h, 9, 0, 21, 1));
    ASSERT_TRUE(rec.WaitData(30, 15000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    const struct {
      int32_t pg, pi, kind;
    } keys[] = {{9, 0, 3014}, {9, 0, 21}, {255, 0, 2}, {255, 1, 2}};
    for (const auto& k : keys)
      writers.emplace_back([&, k] {
        for (int i = 0; !stop; ++i) {
          EXPECT_TRUE(Set(h, k.pg, k.pi, k.kind, i % 2 ? 1 : 5));
          Get(h, 9, 0, 3014);
          plugin->ZoneText(h, ZoneId(16384, 0), 0);
          Sleep(k.kind == 21 ? 3 : 7);
        }
      });
    EXPECT_TRUE(WaitUntil(30000, [&] {
      return sim->CountCommand("<ESC>") >= 20 && sim->CountCommand("STOP") >= 40;
    }));
    stop = true;
    for (auto& t : writers) t.join();
    ExpectOnlyKnownCommands(*sim);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

// ---- faults

TEST_F(Torvane, AHangUpMidBlockDeliversNoPartialFrameAndReportsEvery500Ms) {
  MatrixSim sim(Link::Tcp);
  sim.CutNextBlock(100, false, true);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-666, 10000, 3));
  std::vector<int64_t> at;
  for (const auto& n : rec.Notifications())
    if (n.event == -666) at.push_back(n.atMs);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 400);
  EXPECT_TRUE(rec.Data().empty());
  EXPECT_EQ(Lines("Connection closed from the peer"), 1);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Torvane, AnAbortOnEveryIdentityRequestEndsAfterOneReset) {
  MatrixSim sim(Link::Tcp);
  sim.SetAbortOnIdentity(true);
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);  // "ABLD" is a reply line, and the name is still the unknown device's
  Sleep(1500);
  sim.ClearCommands();
  ASSERT_TRUE(Set(h, 255, 1, 2, 1));  // Reset
  ASSERT_TRUE(sim.WaitCommand("IIRD", 5000));
  Sleep(1500);
  EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"<ESC>", "STOP", "IIRD"}));
  EXPECT_GE(Lines("Command aborted: identity"), 2);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Torvane, GarbageEchoOverlongLinesAndDeviceLinesAreSurvived) {
  MatrixSim sim(Link::Tcp);
  sim.SetEcho(true);
  const int32_t h = Open(sim.CommName(), "DebugLevel=1\n");
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  sim.peer().SendGarbage(5000, 7);
  sim.SendLine(std::string(3000, 'Q'));
  sim.SendLine("BAD COMMAND");
  sim.SendLine("RDTS 23.5");
  ASSERT_TRUE(WaitLine("Response: BAD COMMAND", 5000));
  EXPECT_GE(Lines("Response overflow"), 1);
  ASSERT_TRUE(WaitUntil(5000, [&] { return Get(h, 0, 0, 3) == 23.5L; }));
  // A series still runs to its end with every command echoed.
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 15000));
  sim.SendLine("STOP");
  ASSERT_TRUE(WaitLine("STOP received", 5000));
  ExpectOnlyKnownCommands(sim);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Torvane, AStalledBlockIsGivenUpWhenACommandWaits) {
  MatrixSim sim(Link::Tcp);
  sim.CutNextBlock(50, true);  // 50 bytes, then "ABLD cut"
  const int32_t h = Open(sim.CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  sim.ClearCommands();
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(sim.WaitCommand("YRSB 0,0", 5000));
  // The abort line went into the block; the configuration written now waits for it.
  ASSERT_TRUE(Set(h, 9, 0, 18, 1));
  ASSERT_TRUE(WaitLine("Binary block abandoned: 708 bytes missing", 5000));
  ASSERT_TRUE(sim.WaitCommand("LDCF 0,0,0,1,N,S,0,N,1", 5000));
  EXPECT_TRUE(rec.Data().empty());
  ExpectOnlyKnownCommands(sim);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---- transports

// Each registered prefix reaches its own transport and carries a series: "tcp:", "tcp6:", "unix:",
// "us1:" and "usb1:" (the fake libusb's device), "ext:" (a relay module to a TCP port). A prefix in
// other letters is a serial name.
TEST_F(Torvane, EveryRegisteredPrefixReachesItsTransport) {
  const std::string mod = vt::extmod::Path();
  vt::extmod::Take(mod);
  enum Kind { Tcp, Tcp6, Unix, Us1, Usb1, Ext };
  const struct {
    const char* prefix;
    Kind kind;
  } cases[] = {{"tcp:", Tcp}, {"tcp6:", Tcp6}, {"unix:", Unix},
               {"us1:", Us1}, {"usb1:", Usb1}, {"ext:", Ext}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    if (c.kind == Tcp6 && !vt::sim::TcpPeer::Ipv6Available()) {
      std::printf("no IPv6 loopback here: \"tcp6:\" not tried\n");
      continue;
    }
    rec.Clear();
    vt::sim::UsbPeer* usb = nullptr;
    std::unique_ptr<MatrixSim> sim;
    std::string name;
    switch (c.kind) {
      case Tcp6: sim = SimOn(std::make_unique<vt::sim::TcpPeer>(true)); break;
      case Unix: sim = SimOn(std::make_unique<vt::sim::UnixPeer>()); break;
      case Us1:
      case Usb1: sim = UsbSim(&usb); break;
      default: sim = std::make_unique<MatrixSim>(Link::Tcp); break;
    }
    name = sim->CommName();
    if (c.kind == Us1) name = "us1:" + name.substr(name.find(':') + 1);
    if (c.kind == Ext) name = "ext:" + mod + ":relay=127.0.0.1:" + name.substr(name.rfind(':') + 1);
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    const int32_t h = Open(name);
    ASSERT_NE(h, 0) << name;
    EXPECT_EQ(Lines(kFound64x3), 1);
    if (usb) {
      EXPECT_EQ(Fake().fake_usb_open_handles(usb->DeviceIndex()), 1);
    }
    ASSERT_TRUE(OpenFrames(h));
    ASSERT_EQ(plugin->drvSetState(h, 2), -1);
    ASSERT_TRUE(rec.WaitNotification(-3, 15000));
    EXPECT_EQ(rec.Data().size(), 3u);
    EXPECT_EQ(sim->Commands().front(), "IIRD");
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    if (usb) {
      EXPECT_EQ(Fake().fake_usb_open_handles(usb->DeviceIndex()), 0);
      EXPECT_EQ(Fake().fake_usb_refs(usb->DeviceIndex()), 0);
    }
  }
  vt::extmod::Report r = vt::extmod::Take(mod, false);
  EXPECT_EQ(r.Calls("SetTimeout itf=1 ms=100"), 1);
  EXPECT_EQ(r.counts["live"], 0);
  for (const std::string& name : {"EXT:" + mod, std::string("USB1:0403:6001:in=81:out=02")}) {
    EXPECT_EQ(Open(name), 0);
    EXPECT_EQ(Lines("Can't connect to port " + name), 1);
  }
}

TEST_F(Torvane, TheCaptionsReachTheHostAsUtf8AndUnixSocketsWork) {
  vt::sim::UnixPeer peer;
  peer.Answer("IIRD", {"RDII KELVEX \xFF 8x1,8,32"});
  const int32_t h = Open(peer.CommName());
  ASSERT_NE(h, 0);
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 0)), "Стоп");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 1)), "Сброс");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 2)), "-");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 3)), "Свойства");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(-1, 0)), "KELVEX \xEF\xBF\xBD 8x1");
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), 0), "OK");
  vt::TChannelInfo info{};
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 5, &info), -1);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 5, nullptr), 0);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 8), 1.0f);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// ---- USB

// A channel callback that takes its time: the reader falls behind the device.
std::atomic<int> gSlowMs{0};
void VT_STDCALL SlowDoubleInfoCb(void* ctx, const void* data, int32_t count, uint32_t flags,
                                 const vt::TDoubleInfo* info) {
  Recorder::DoubleInfoCb(ctx, data, count, flags, info);
  if (const int ms = gSlowMs.load()) Sleep(ms);
}

// Data calls i = 0, 1, ... are lines i % height of the frames i / height, in order, whole.
void ExpectFrames(const std::vector<DataCall>& d, int width, int height, size_t calls) {
  ASSERT_GE(d.size(), calls);
  for (size_t i = 0; i < calls; ++i) {
    SCOPED_TRACE(i);
    const int line = static_cast<int>(i % height);
    ASSERT_EQ(d[i].count, width);
    ASSERT_EQ(d[i].info.Index, line);
    for (int j = 0; j < width; ++j)
      ASSERT_EQ(d[i].values[j], static_cast<double>(static_cast<int32_t>(MatrixSim::DefaultSample(
                                    static_cast<int64_t>(i / height), 0, line * width + j))));
  }
}

std::string Sizes(const std::vector<size_t>& sizes, bool timeoutEnds) {
  std::string s = sizes.empty() ? "as read" : "";
  for (size_t n : sizes) s += std::to_string(n) + " ";
  return s + (timeoutEnds ? "ended by time-outs" : "completed");
}

// A series arrives intact whatever sizes the completions carry: single bytes, sizes around the
// packet size, 512-multiples ended by a time-out (the transfer's bytes count), whole 10240-byte
// transfers.
TEST_F(Torvane, UsbFramesAreIntactAcrossCompletionsOfEverySize) {
  const struct {
    std::vector<size_t> sizes;
    bool timeoutEnds;
  } cases[] = {
      {{1}, false},         {{7, 3}, false},      {{511, 512, 513}, false}, {{512}, true},
      {{1024, 4096}, true}, {{10240}, false},     {{10240}, true},          {{}, false},
  };
  const int width = 1024, height = 3;  // frames of 12288 bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(Sizes(c.sizes, c.timeoutEnds));
    rec.Clear();
    vt::sim::UsbPeer* usb = nullptr;
    std::unique_ptr<MatrixSim> sim = UsbSim(&usb);
    sim->SetIdentity("DORVEL-2", width, height, 32);
    sim->SetExposureMs(300);  // each block is asked for before the next exposure ends
    usb->SetCompletionSizes(c.sizes, c.timeoutEnds);
    const int32_t h = Open(sim->CommName());
    ASSERT_NE(h, 0);
    ASSERT_TRUE(OpenFrames(h));
    ASSERT_TRUE(Set(h, 9, 0, 3006, 2));
    ASSERT_EQ(plugin->drvSetState(h, 2), -1);
    ASSERT_TRUE(rec.WaitNotification(-3, 30000));
    EXPECT_EQ(rec.Data().size(), 2u * height);
    ExpectFrames(rec.Data(), width, height, 2 * height);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  }
}

// Video frames streamed while the channel callback is slow: the ring fills, completions wait,
// the device is held back at its endpoint, and every frame arrives in order, whole.
TEST_F(Torvane, UsbLosesNothingOfAStreamWhileTheChannelCallbackIsSlow) {
  const int width = 2048, height = 3;   // frames of 24576 bytes
  const size_t frames = 96;             // 2.25 MiB
  vt::sim::UsbPeer* usb = nullptr;
  std::unique_ptr<MatrixSim> sim = UsbSim(&usb);
  sim->SetIdentity("DORVEL-2", width, height, 32);
  sim->SetVideo(true);
  sim->SetExposureMs(1);
  const int32_t h = Open(sim->CommName(), "VideoMode=1\n");
  ASSERT_NE(h, 0);
  gSlowMs = 10;
  ASSERT_NE(plugin->drvOpenDoubleInfoChannel(h, SlowDoubleInfoCb, rec.ChannelContext(8), 8), 0);
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));
  // The device is held back: bytes wait on its IN endpoint behind a full ring.
  EXPECT_TRUE(WaitUntil(60000, [&] {
    return Fake().fake_usb_in_queued(usb->DeviceIndex(), 0x81) >= 65536;
  }));
  EXPECT_TRUE(rec.WaitData(frames * height, 120000));
  gSlowMs = 0;
  ASSERT_TRUE(Set(h, 255, 0, 2, 1));
  ASSERT_TRUE(sim->WaitCommand("STOP", 10000));
  ExpectFrames(rec.Data(), width, height, frames * height);
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

// The device pulled out while a frame is on its way: the transport ends, the instrument reports
// -666 every half second or so and tries again without spinning (few libusb calls and lines per
// report), delivers no partial frame, and closes at once.
TEST_F(Torvane, UsbUnplugMidTransferIsReportedWithoutSpinningAndClosesPromptly) {
  const int width = 2048, height = 3;
  vt::sim::UsbPeer* usb = nullptr;
  std::unique_ptr<MatrixSim> sim = UsbSim(&usb);
  sim->SetIdentity("DORVEL-2", width, height, 32);
  sim->CutNextBlock(10000, false);  // the frame stops after 10000 of its 24576 bytes
  const int32_t h = Open(sim->CommName());
  ASSERT_NE(h, 0);
  ASSERT_TRUE(OpenFrames(h));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(sim->WaitCommand("YRSB 0,0", 10000));
  // The part sent has reached the host; the read for the rest is pending.
  ASSERT_TRUE(sim->peer().WaitIdle(10000));
  ASSERT_TRUE(WaitUntil(10000, [&] {
    return Fake().fake_usb_in_queued(usb->DeviceIndex(), 0x81) == 0 && Fake().fake_usb_pending() == 1;
  }));
  usb->Unplug();
  ASSERT_TRUE(rec.WaitNotification(-666, 15000));
  const int64_t t0 = host::NowMs();
  const int calls0 = Fake().fake_usb_log_count();
  const size_t lines0 = rec.AllLog().size();
  ASSERT_TRUE(rec.WaitNotification(-666, 30000, 5));
  const int64_t t1 = host::NowMs();
  const int calls = Fake().fake_usb_log_count() - calls0;
  const size_t lines = rec.AllLog().size() - lines0;
  int reports = 0;
  for (const auto& n : rec.Notifications()) reports += n.event == -666;
  std::printf("after the unplug: %d reports, %d libusb calls and %zu lines in %lld ms\n", reports,
              calls, lines, static_cast<long long>(t1 - t0));
  // At most one report per 400 ms of the window (the load can only make them rarer).
  EXPECT_LE(reports - 1, (t1 - t0) / 400 + 1);
  EXPECT_LE(calls, 4 * 100);
  EXPECT_LE(lines, 4u * 10);
  EXPECT_TRUE(rec.Data().empty());
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_EQ(Fake().fake_usb_open_handles(usb->DeviceIndex()), 0);
  EXPECT_EQ(Fake().fake_usb_pending(), 0);
}

}  // namespace
