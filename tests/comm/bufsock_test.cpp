// The buffered socket "tcb:": names, the stream through the ring in order, backpressure instead
// of loss with the ring full, the end of the stream reported only after its last byte, resets,
// the reconnect inside Write on the same ring, and prompt closes.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "comm/bufsock.h"
#include "comm/comm.h"
#include "comm/comsock.h"
#include "framework/ticks.h"
#include "sim/peer.h"

namespace vt {
namespace {

std::string TcbName(const sim::TcpPeer& p) { return "tcb:127.0.0.1:" + std::to_string(p.Port()); }

bool Readable(int fd, int ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A stream pattern that shows a lost, doubled or reordered byte.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 131u + (from + i) / 251u) & 0xFF);
  return s;
}

// Reads through the transport until want bytes or boundMs.
std::string ReadAll(TCommModule& c, size_t want, uint32_t boundMs) {
  std::string got;
  std::string buf(65536, '\0');
  uint64_t t0 = GetTickMs();
  while (got.size() < want && ElapsedMs(t0) < boundMs) {
    int32_t n = c.Read(buf.data(), static_cast<int32_t>(buf.size()));
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
  }
  return got;
}

class BufSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCommRegistry();
    RegisterSocketTransports();
    RegisterBufSocketTransport();
  }
  void TearDown() override { FinalizeCommRegistry(); }
};

TEST_F(BufSocketTest, NamesBecomeTcpInAnyLetterCaseAndOnlyLowerCaseIsRegistered) {
  sim::TcpPeer peer;
  const std::string port = std::to_string(peer.Port());
  const struct {
    std::string name;
    const char* type;
    std::string stored;
  } cases[] = {
      {"tcb:127.0.0.1:" + port, "TBufSocket", "tcp:127.0.0.1:" + port},
      {"tcb:127.0.0.1", "TBufSocket", "tcp:127.0.0.1"},
      {"TCB:127.0.0.1:" + port, "TComm", ""},  // the registry compares the lower-case prefix
      {"tcb:127.0.0.1:99999", "TBufSocket", ""},  // a bad port is not stored
      {"tcb:127.0.0.1:x", "TBufSocket", ""},
      {"tcb::" + port, "TBufSocket", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = CreateComm(c.name);
    EXPECT_STREQ(m->GetTypeName(), c.type);
    if (std::string(c.type) == "TBufSocket") {
      EXPECT_EQ(m->Name, c.stored);
    }
  }
  for (const char* n : {"TcB:127.0.0.1:", "tCB:127.0.0.1:"}) {
    TBufSocket s;
    s.SetName(n + port);
    EXPECT_EQ(s.Name, "tcp:127.0.0.1:" + port) << n;
  }
}

TEST_F(BufSocketTest, StreamArrivesInOrderAndThePollDescriptorFollowsTheRing) {
  sim::TcpPeer peer;
  auto c = CreateComm(TcbName(peer));
  c->SetTimeout(100);
  ASSERT_TRUE(c->Open());
  EXPECT_EQ(c->Timeout.load(), 5);
  EXPECT_EQ(c->ReadTimeoutMs(), 5);
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  const int fd = c->PollFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  char b[8];
  EXPECT_EQ(c->Read(b, sizeof b), 0);  // empty: a short pause, nothing
  EXPECT_EQ(c->LastError(), 0);
  // Every read of the empty ring pauses, so a reader that asks again and again does not spin.
  int reads = 0, got = 0;
  const uint64_t r0 = GetTickMs();
  while (ElapsedMs(r0) < 100) {
    got += c->Read(b, sizeof b) != 0;
    ++reads;
  }
  EXPECT_EQ(got, 0);
  EXPECT_LE(reads, static_cast<int>(ElapsedMs(r0)) + 20) << "reads of the empty ring do not pause";

  const std::string data = Pattern(3 << 20);
  peer.SendSplit(data, 70001, 0);
  EXPECT_TRUE(Readable(fd, 10000));
  EXPECT_EQ(ReadAll(*c, data.size(), 60000), data);
  EXPECT_EQ(c->Purge(), 0);
  EXPECT_FALSE(Readable(fd));
  EXPECT_EQ(c->WriteStr("ESC"), 3);  // writes go straight to the socket
  EXPECT_TRUE(peer.WaitBytes(3, 5000));
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->Read(b, sizeof b), 0);
  EXPECT_FALSE(c->IsOpen());
}

TEST_F(BufSocketTest, AFullRingHoldsTheSenderAndLosesNothing) {
  sim::TcpPeer peer;
  peer.SetWriteStallMs(-1);
  TBufSocket s(65536);
  s.SetName(TcbName(peer));
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  const std::string data = Pattern(8 << 20);
  peer.Send(data);
  // Nobody reads: the ring fills to the last byte and stays there.
  uint64_t t0 = GetTickMs();
  while (s.Ring->Count() < s.Ring->Size && ElapsedMs(t0) < 20000) SleepMs(5);
  EXPECT_EQ(s.Ring->Count(), s.Ring->Size);
  SleepMs(50);
  EXPECT_EQ(s.Ring->Count(), s.Ring->Size);
  EXPECT_FALSE(peer.WaitIdle(0));  // the peer is still sending
  EXPECT_EQ(ReadAll(s, data.size(), 60000), data);
  EXPECT_TRUE(peer.WaitIdle(10000));
}

TEST_F(BufSocketTest, TheEndIsReportedAfterTheLastByteAndOnlyOnce) {
  const struct {
    const char* what;
    bool reset;
    int32_t error;
  } cases[] = {{"peer closes", false, EPIPE}, {"peer resets", true, ECONNRESET}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::TcpPeer peer;
    TBufSocket s;
    s.SetName(TcbName(peer));
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(peer.WaitConnections(1, 5000));
    const std::string data = Pattern(100000);
    if (!c.reset) peer.Send(data);
    peer.HangUp(0, c.reset);
    ASSERT_TRUE(peer.WaitDisconnected(5000));
    // The reader has ended: the descriptor stays readable, the bytes come first.
    uint64_t t0 = GetTickMs();
    while (!s.Ring->Ended() && ElapsedMs(t0) < 10000) SleepMs(1);
    ASSERT_TRUE(s.Ring->Ended());
    if (!c.reset) {
      EXPECT_EQ(s.LastError(), 0);
      char b[1000];
      ASSERT_EQ(s.Read(b, sizeof b), 1000);
      EXPECT_EQ(s.LastError(), 0);  // still bytes in the ring
      EXPECT_EQ(std::string(b, 1000) + ReadAll(s, data.size() - 1000, 10000), data);
    }
    EXPECT_TRUE(Readable(s.PollFd()));
    char b[16];
    EXPECT_EQ(s.Read(b, sizeof b), 0);
    EXPECT_EQ(s.LastError(), c.error);
    EXPECT_EQ(s.LastError(), EPIPE);
    EXPECT_TRUE(IsClosingError(c.error));
    EXPECT_TRUE(s.IsOpen());  // the reader closes nothing; the instrument does
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(Readable(s.PollFd()));
    EXPECT_EQ(s.LastError(), 0);
  }
}

TEST_F(BufSocketTest, AFailedWriteReconnectsOnTheSameRingWithNoStoredError) {
  sim::TcpPeer peer;
  TBufSocket s;
  s.SetName(TcbName(peer));
  ASSERT_TRUE(s.Open());
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  const TnewRbuff* ring = s.Ring.get();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> readBytes{0};
  // The worker keeps reading through the reconnect.
  std::thread worker([&] {
    char b[4096];
    while (!stop.load()) {
      int32_t n = s.Read(b, sizeof b);
      if (n > 0) readBytes += n;
    }
  });
  peer.HangUp(0, true);
  ASSERT_TRUE(peer.WaitDisconnected(5000));
  uint64_t t0 = GetTickMs();
  while (!s.Ring->Ended() && ElapsedMs(t0) < 10000) SleepMs(1);
  EXPECT_EQ(s.WriteStr("\x1B"), 1);  // the send fails, the transport reconnects and resends
  ASSERT_TRUE(peer.WaitConnections(2, 5000));
  ASSERT_TRUE(peer.WaitBytes(1, 5000));
  EXPECT_EQ(peer.Received().back().connection, 2);
  EXPECT_EQ(s.Ring.get(), ring);
  EXPECT_FALSE(s.Ring->Ended());
  EXPECT_EQ(s.LastError(), 0);
  peer.Send("after");
  t0 = GetTickMs();
  while (readBytes.load() < 5 && ElapsedMs(t0) < 10000) SleepMs(1);
  stop = true;
  worker.join();
  EXPECT_EQ(readBytes.load(), 5);
}

TEST_F(BufSocketTest, ClosingIsPromptWhileTheReaderWaitsForRoomOrInput) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "ring full" : "silent peer");
    sim::TcpPeer peer;
    peer.SetWriteStallMs(-1);
    TBufSocket s(4096);
    s.SetName(TcbName(peer));
    ASSERT_TRUE(s.Open());
    ASSERT_TRUE(peer.WaitConnections(1, 5000));
    if (full) {
      peer.Send(Pattern(1 << 20));
      uint64_t t0 = GetTickMs();
      while (s.Ring->Count() < s.Ring->Size && ElapsedMs(t0) < 10000) SleepMs(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.Close());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(s.Ring->Count(), 0u);
    EXPECT_EQ(s.Reader, nullptr);
  }
}

TEST_F(BufSocketTest, ARefusedConnectionStartsNoReader) {
  std::string name;
  {
    sim::TcpPeer gone;
    name = TcbName(gone);
  }
  TBufSocket s;
  s.SetName(name);
  EXPECT_FALSE(s.Open());
  EXPECT_EQ(s.Reader, nullptr);
  EXPECT_EQ(s.LastError(), ECONNREFUSED);
  char b[4];
  EXPECT_EQ(s.Read(b, sizeof b), 0);
}

}  // namespace
}  // namespace vt
