// The comm instrument closed by the host from inside a callback that its own worker makes, on a
// serial port (pseudo-terminal) and a TCP socket: the lost-connection notification (-666), the
// state notification (-3) and a data block. The close answers true at once, the handle is gone at
// once, the worker ends when the callback returns and closes the port; drvClose from the callback
// (the driver's close) likewise.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "comm/comsock.h"
#include "host/hostkit.h"
#include "host/threads.h"
#include "probe.h"
#include "sim/peer.h"

namespace {

using host::Recorder;


int CountFdsTo(const std::string& path) {
  int n = 0;
  std::error_code ec;
  std::string target = std::filesystem::canonical(path, ec).string();
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    auto link = std::filesystem::read_symlink(e.path(), ec2);
    if (!ec2 && link.string() == target) ++n;
  }
  return n;
}

enum class Trigger { HangUp, StateChange, Data };

struct Fired {
  std::atomic<bool> armed{false}, done{false};
  std::atomic<bool> answer{false}, stillFound{true};
  std::atomic<int> tid{0};
};

probe::TProbeDriver* g_driver = nullptr;
int32_t g_handle = 0;
bool g_driverClose = false;
Fired g_fired;

void CloseInside() {
  if (!g_fired.armed.exchange(false)) return;
  g_fired.tid = static_cast<int>(syscall(SYS_gettid));
  if (g_driverClose) {
    g_driver->CloseByHost();  // what drvClose does once the export has taken the driver
    g_fired.answer = true;
    g_fired.stillFound = false;
  } else {
    g_fired.answer = g_driver->CloseInstrument(g_handle);
    g_fired.stillFound = g_driver->GetState(g_handle) != -1;
  }
  g_fired.done = true;
}

void VT_STDCALL DataCb(void*, const void*, int32_t, uint32_t) { CloseInside(); }

TEST(CommInstrumentClose, FromInsideTheWorkersOwnCallback) {
  vt::InitCommRegistry();
  vt::RegisterSocketTransports();
  vt::InstrumentClass = vt::InstrumentClassOf<probe::TProbeIns>("TProbeIns");
  struct Case {
    bool tcp;
    Trigger trigger;
    bool driverClose;
  } cases[] = {{false, Trigger::HangUp, false},      {true, Trigger::HangUp, false},
               {false, Trigger::StateChange, false}, {true, Trigger::StateChange, false},
               {false, Trigger::Data, false},        {true, Trigger::Data, false},
               {false, Trigger::HangUp, true},       {true, Trigger::Data, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tcp ? "tcp" : "pty") + " trigger " +
                 std::to_string(static_cast<int>(c.trigger)) + (c.driverClose ? " driver" : ""));
    std::unique_ptr<vt::sim::PtyPeer> pty;
    std::unique_ptr<vt::sim::TcpPeer> tcp;
    vt::sim::Peer* peer;
    std::string name;
    if (c.tcp) {
      tcp = std::make_unique<vt::sim::TcpPeer>();
      name = tcp->CommName();
      peer = tcp.get();
    } else {
      pty = std::make_unique<vt::sim::PtyPeer>();
      name = pty->SlavePath();
      peer = pty.get();
    }
    peer->Answer("IIRD", {"RDII OK"});
    const int base = host::ThreadCount();
    const int fds = c.tcp ? 0 : CountFdsTo(name);
    host::SharedSettings().Write(
        "Vantrel.ini", "[I1]\nDetectMs=50\nDataByte=35\nComName=" + name + "\n");
    Recorder rec;
    auto* driver = new probe::TProbeDriver(Recorder::LogCb, rec.DriverLogContext());
    g_driver = driver;
    g_driverClose = c.driverClose;
    const int32_t event = c.trigger == Trigger::HangUp ? -666 : -3;
    rec.onNotify = [&](int32_t e, int32_t) {  // set before the worker can notify
      if (c.trigger != Trigger::Data && e == event) CloseInside();
    };
    const int32_t h = driver->OpenInstrument(1, Recorder::NotifyCb, nullptr, rec.NotifyContext());
    ASSERT_NE(h, 0);
    g_handle = h;
    if (c.trigger == Trigger::Data) {
      ASSERT_TRUE(driver->OpenChannel(h, reinterpret_cast<void*>(DataCb), nullptr, 0));
    }
    g_fired.done = false;
    g_fired.armed = true;
    switch (c.trigger) {
      case Trigger::HangUp: peer->HangUp(); break;
      case Trigger::StateChange: ASSERT_TRUE(driver->SetState(h, 3)); break;  // POSTRUN: -3
      case Trigger::Data: peer->Send("#"); break;
    }
    ASSERT_TRUE(host::WaitUntil(5000, [] { return g_fired.done.load(); }));
    EXPECT_TRUE(g_fired.answer.load());
    EXPECT_FALSE(g_fired.stillFound.load()) << "the handle left the table at once";
    // The worker ends once the callback has returned, and the port is closed.
    EXPECT_TRUE(host::WaitUntil(3000, [] { return !host::ThreadAlive(g_fired.tid.load()); }));
    EXPECT_TRUE(host::WaitUntil(3000, [&] { return host::ThreadCountIs(base); }))
        << host::ThreadCount() << " threads, " << base << " before the open";
    if (!c.tcp && c.trigger != Trigger::HangUp) {
      EXPECT_TRUE(host::WaitUntil(3000, [&] { return CountFdsTo(name) == fds; }));
    } else if (c.trigger != Trigger::HangUp) {
      EXPECT_TRUE(peer->WaitDisconnected(3000));
    }
    rec.onNotify = nullptr;
    if (!c.driverClose) driver->CloseByHost();
    vt::ReapRetired(3000);  // what the next open or close, or the unload, does
  }
  vt::FinalizeCommRegistry();
}

}  // namespace
