// The device simulator base as later device simulators use it: scripted answers, split and
// garbage replies, silence, greetings, time stamps and a clean shutdown with output pending.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/comsock.h"
#include "framework/ticks.h"
#include "sim/capture.h"
#include "sim/peer.h"
#include "readfor.h"

namespace vt {
namespace {

class SimOnPty : public testing::Test {
 protected:
  void SetUp() override {
    port.SetName(peer.SlavePath());
    sim::StdoutCapture quiet;
    ASSERT_TRUE(port.Open());
    // A short 20 ms time-out lets the read loops poll often.
    port.SetTimeout(20);
  }
  sim::PtyPeer peer;
  TComm port;
};

TEST_F(SimOnPty, LineHandlerAnswersInPieces) {
  std::atomic<int> seen{0};
  peer.OnLine([&](sim::Peer& p, const std::string& line) {
    ++seen;
    // 10 bytes sent in 3-byte pieces make 3 + 3 + 3 + 1, which is four pieces.
    if (line == "IIRD") p.SendSplit("RDII 1.0\r\n", 3, 100);
  });
  // The bare "XX" stays in the peer's buffer without a line end, so the handler runs only for
  // "IIRD".
  port.WriteStr("IIRD\r\nXX");  // a complete line and the start of the next
  auto chunks = ReadChunks(port, 10, 3000);
  std::string all;
  for (const std::string& c : chunks) all += c;
  EXPECT_EQ(all, "RDII 1.0\r\n");
  EXPECT_GE(chunks.size(), 2u);  // four pieces, 100 ms apart: a busy reader may take two at once
  EXPECT_EQ(seen.load(), 1);
  port.WriteStr("YY\r\n");
  // The held "XX" and the later "YY" join into one line.
  ASSERT_TRUE(peer.WaitLine("XXYY", 2000));
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{"IIRD", "XXYY"}));
}

TEST_F(SimOnPty, GarbageIsReproducible) {
  // The same length and seed 7 give the same 64 bytes; seed 8 gives different bytes.
  peer.SendGarbage(64, 7);
  std::string a = ReadFor(port, 64, 3000);
  peer.SendGarbage(64, 7);
  std::string b = ReadFor(port, 64, 3000);
  peer.SendGarbage(64, 8);
  std::string c = ReadFor(port, 64, 3000);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(SimOnPty, SilentPeerRecordsButDoesNotAnswer) {
  peer.Answer("IIRD", {"RDII 1.0", "OK"});
  peer.SetSilent(true);
  port.WriteStr("IIRD\r\n");
  ASSERT_TRUE(peer.WaitLine("IIRD", 2000));
  // The line is recorded, but nothing at all comes back within 300 ms.
  EXPECT_TRUE(ReadChunks(port, 1, 300).empty());
  peer.SetSilent(false);
  port.WriteStr("IIRD\r\n");
  // Each answer line gets a "\r\n" line end: 10 + 4 = 14 bytes.
  EXPECT_EQ(ReadFor(port, 14, 3000), "RDII 1.0\r\nOK\r\n");
}

TEST_F(SimOnPty, TimeStampsAndOtherLineEnds) {
  // With "\r" as the line end, "A\r" and "B\r" each end a line.
  peer.SetLineEnd("\r");
  std::vector<std::string> raw;
  peer.OnRaw([&](sim::Peer&, std::string_view b) { raw.emplace_back(b); });
  port.WriteStr("A\r");
  ASSERT_TRUE(peer.WaitLine("A", 2000));
  SleepMs(100);
  port.WriteStr("B\r");
  ASSERT_TRUE(peer.WaitLine("B", 2000));
  auto rx = peer.Received();
  ASSERT_EQ(rx.size(), 2u);
  // After the 100 ms sleep, the stamps must be at least 80 ms apart.
  EXPECT_GE(rx[1].ms - rx[0].ms, 80);
  EXPECT_LT(rx[1].ms - rx[0].ms, 3000);
  EXPECT_LE(rx[1].ms, peer.NowMs());
  EXPECT_EQ(raw, (std::vector<std::string>{"A\r", "B\r"}));
  peer.ClearReceived();
  EXPECT_EQ(peer.ReceivedBytes(), "");
}

TEST(SimSockets, GreetingOnEachConnection) {
  sim::TcpPeer peer;
  // The greeting includes the running connection count, so the first client reads "HELLO 1\r\n" (9
  // bytes) and the second reads "HELLO 2\r\n".
  peer.OnConnect([](sim::Peer& p) { p.SendLine("HELLO " + std::to_string(p.Connections())); });
  for (int i = 1; i <= 2; ++i) {
    TSocket s;
    s.SetName(peer.CommName());
    ASSERT_TRUE(s.Open());
    s.SetTimeout(20);
    EXPECT_EQ(ReadFor(s, 9, 3000), "HELLO " + std::to_string(i) + "\r\n");
    s.Close();
    // The peer must see the disconnect before the next client connects, so the count stays in
    // step.
    ASSERT_TRUE(peer.WaitDisconnected(2000));
  }
  EXPECT_EQ(peer.Connections(), 2);
}

TEST(SimSockets, ShutdownWithOutputPendingIsQuick) {
  uint64_t t0 = GetTickMs();
  {
    sim::UnixPeer peer;
    TunixSocket s;
    s.SetName(peer.CommName());
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(peer.WaitConnections(1, 2000));
    // The line is still pending 50 ms later. Leaving the scope then destroys the socket and the
    // peer with output outstanding, and all of it must finish within 2 s.
    peer.SendLine("late", 60000);
    EXPECT_FALSE(peer.WaitIdle(50));
  }
  EXPECT_LT(ElapsedMs(t0), 2000u);
}

}  // namespace
}  // namespace vt
