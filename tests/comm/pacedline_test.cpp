// The paced line writer: one byte and one 1 ms pause at a time on a serial port (on a stepped
// clock that records the pauses), one write on a socket, the line whole under the write lock while
// another thread writes at the same time, and a short line on a write that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "comm/comsock.h"
#include "comm/pacedline.h"
#include "fake/stepclock.h"
#include "framework/ticks.h"
#include "sim/capture.h"
#include "sim/peer.h"

using namespace vt;

namespace {

using fake::StepClock;

TEST(PacedLine, SerialPortOneBytePerMillisecond) {
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  StepClock clock;
  const std::string line = "HVWR 400,2,10,2,300,0\r\n";
  EXPECT_TRUE(WritePacedLine(port, line));
  EXPECT_EQ(StepClock::Sleeps(), std::vector<uint32_t>(line.size(), 1u));
  EXPECT_EQ(StepClock::Elapsed(), line.size()) << "one millisecond per byte";
  ASSERT_TRUE(peer.WaitBytes(line.size(), 5000));
  EXPECT_EQ(peer.ReceivedBytes(), line);
}

TEST(PacedLine, SocketOneWriteWithoutPauses) {
  InitCommRegistry();
  RegisterSocketTransports();
  sim::TcpPeer peer;
  std::unique_ptr<TCommModule> port = CreateComm(peer.CommName());
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  StepClock clock;
  const std::string line = "ARCF Y,5.00\r\n";
  EXPECT_TRUE(WritePacedLine(*port, line));
  EXPECT_TRUE(StepClock::Sleeps().empty());
  ASSERT_TRUE(peer.WaitBytes(line.size(), 5000));
  EXPECT_EQ(peer.ReceivedBytes(), line);
  port.reset();
  FinalizeCommRegistry();
}

// Another thread's write (an urgent STOP) waits for the paced line to end: with the real clock,
// the STOP is fired while the line is being paced out and lands after it.
TEST(PacedLine, AnotherWriteNeverLandsInsideTheLine) {
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  const std::string line = "HVWR 1000,10,20,10,450,65535\r\n";
  std::atomic<bool> go{false};
  std::thread urgent([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      port.WriteStr("STOP\r\n");
      SleepMs(3);
    }
  });
  for (int i = 0; i < 3; ++i) {
    if (i == 0) go = true;
    EXPECT_TRUE(WritePacedLine(port, line));
  }
  urgent.join();
  const size_t total = 3 * line.size() + 5 * 6;
  ASSERT_TRUE(peer.WaitBytes(total, 10000));
  std::string rest = peer.ReceivedBytes();
  int lines = 0, stops = 0;
  while (!rest.empty()) {
    if (rest.rfind(line, 0) == 0) {
      rest.erase(0, line.size());
      ++lines;
    } else if (rest.rfind("STOP\r\n", 0) == 0) {
      rest.erase(0, 6);
      ++stops;
    } else {
      FAIL() << "a split line at: " << rest;
    }
  }
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(stops, 5);
}

TEST(PacedLine, ClosedPortWritesNothing) {
  sim::PtyPeer peer;
  TComm port;
  port.SetName(peer.SlavePath());
  {
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
  }
  port.Close();
  StepClock clock;
  EXPECT_FALSE(WritePacedLine(port, "HVRD\r\n"));
  EXPECT_TRUE(StepClock::Sleeps().empty()) << "stops at the first byte not written";
}

}  // namespace
