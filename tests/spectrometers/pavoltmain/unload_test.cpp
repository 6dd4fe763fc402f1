// Unloading libpavolt while the host left its driver open with instruments on TCP and on a
// pseudo-terminal: the library's finalisation stops and joins their worker threads (each says
// goodbye to its controller first) and closes their transports before its code goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "host/hostkit.h"
#include "sim/scanspec/scansim.h"

namespace {

using vt::sim::ScanSim;

int CountEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Descriptors of this process open on path.
int CountFdsTo(const std::string& path) {
  std::error_code ec;
  const std::string target = std::filesystem::canonical(path, ec).string();
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    auto link = std::filesystem::read_symlink(e.path(), ec2);
    if (!ec2 && link.string() == target) ++n;
  }
  return n;
}

TEST(PavoltUnload, OpenInstrumentsOnTcpAndPtyAreStoppedAndClosed) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ScanSim tcp(ScanSim::Link::Tcp), pty(ScanSim::Link::Pty);
    host::SharedSettings().Write("Vantrel.ini", "[I1]\nComName=" + tcp.CommName() + "\n[I2]\nComName=" +
                                                    pty.CommName() + "\n");
    const int threadsBefore = CountEntries("/proc/self/task");
    const int ptyFdsBefore = CountFdsTo(pty.CommName());
    {
      host::Plugin p(host::PluginPath("pavolt"), /*keepMapped=*/false);
      ASSERT_TRUE(p.Loaded()) << p.Error();
      ASSERT_EQ(p.drvOpenEx(nullptr, nullptr), -1);
      ASSERT_NE(p.fcbInitialize(1, nullptr, nullptr), 0);
      ASSERT_NE(p.fcbInitialize(2, nullptr, nullptr), 0);
      ASSERT_TRUE(tcp.WaitCommandCount(7, 5000));
      ASSERT_TRUE(pty.WaitCommandCount(7, 5000));
      EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore + 2) << "one worker per instrument";
      EXPECT_EQ(CountFdsTo(pty.CommName()), ptyFdsBefore + 1);
      p.Unload();  // no drvClose
    }
    // A joined thread leaves the task list a moment later under an emulator.
    for (int i = 0; i < 200 && CountEntries("/proc/self/task") > threadsBefore; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore) << "a worker outlived the library";
    // Each worker ended its loop on a working transport (high voltage off), then closed it.
    EXPECT_TRUE(tcp.WaitCommand("HVCF N", 2000));
    EXPECT_TRUE(pty.WaitCommand("HVCF N", 2000));
    EXPECT_TRUE(tcp.peer().WaitDisconnected(2000));
    EXPECT_EQ(CountFdsTo(pty.CommName()), ptyFdsBefore);
  }
}

}  // namespace
