// Socket transports: the comm name grammar, traffic with loopback TCP, TCP6 and Unix peers, a
// peer that closes or resets, the reconnect inside Write, and the address helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/WSockEx.h"
#include "comm/comm.h"
#include "comm/comsock.h"
#include "framework/ticks.h"
#include "sim/peer.h"
#include "readfor.h"

namespace vt {
namespace {

std::string Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string Text(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Names

struct NameCase {
  const char* name;
  bool stored;
  const char* address = "";
  uint16_t port = 0;
};

// A host name that resolves nowhere, and fails inside the resolver without a query leaving the
// machine: a label longer than 63 bytes cannot be put into a DNS request.
const std::string& UnresolvableHost() {
  static const std::string host(300, 'h');
  return host;
}

// Names a socket first after a previous peer, then with each case: a name that is refused
// leaves the name, the address and the port as they were.
template <class Socket>
void CheckNames(const char* previous, const char* previousAddress,
                const std::vector<NameCase>& cases) {
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s;
    s.SetName(previous);
    s.SetName(c.name);
    bool stored = c.stored;
    EXPECT_EQ(s.Name, stored ? c.name : previous);
    EXPECT_EQ(Text(s.Address), stored ? c.address : previousAddress);
    EXPECT_EQ(s.Port, stored ? c.port : 7);
  }
}

TEST(SocketNames, Tcp) {
  const std::string noHost = "tcp:" + UnresolvableHost(), noHostPort = noHost + ":5025";
  CheckNames<TSocket>("tcp:192.0.2.9:7", "192.0.2.9",
                      {
                          {noHost.c_str(), false},  // a host that does not resolve
                          {noHostPort.c_str(), false},
                          {"tcp:127.0.0.1", true, "127.0.0.1", 9100},
                          {"tcp:127.0.0.1:", true, "127.0.0.1", 9100},
                          {"tcp:10.1.2.3:5025", true, "10.1.2.3", 5025},
                          {"tcp:10.1.2.3:0", true, "10.1.2.3", 0},
                          {"tcp:10.1.2.3:65535", true, "10.1.2.3", 65535},
                          {"tcp:10.1.2.3:0080", true, "10.1.2.3", 80},
                          {"tcp:localhost:23", true, "127.0.0.1", 23},
                          {"tcp:10.1.2.3:65536", false},
                          {"tcp:10.1.2.3:70000", false},
                          {"tcp:10.1.2.3:abc", false},
                          {"tcp:10.1.2.3:50:25", false},  // the port text runs to the end
                          {"tcp:10.1.2.3:+80", false},
                          {"tcp:10.1.2.3:0x50", false},
                          {"tcp:10.1.2.3: 80", false},
                          {"tcp::80", false},  // no host
                          {"TCP:10.1.2.3:80", false},
                          {"tcp6:[::1]:80", false},
                          {"tcp", false},
                      });
}

TEST(SocketNames, Tcp6) {
  // A host that does not resolve fails; it never falls back to the loopback address.
  const std::string noHost = "tcp6:" + UnresolvableHost() + ":5025",
                    noHostBracketed = "tcp6:[" + UnresolvableHost() + "]:5025";
  CheckNames<TSocket6>(
      "tcp6:[2001:db8::9]:7", "2001:db8::9",
      {
          {noHost.c_str(), false},
          {noHostBracketed.c_str(), false},
          {"tcp6:[::1]:5025", true, "::1", 5025},
          {"tcp6:::1:5025", true, "::1", 5025},
          {"tcp6:[2001:db8::5025]:5025", true, "2001:db8::5025", 5025},  // digits also earlier
          {"tcp6:[fe80::1]:0", true, "fe80::1", 0},
          {"tcp6:5025", true, "::1", 5025},  // empty host: the loopback address
          {"tcp6:[::1]:", true, "::1", 0},   // no port digits: the empty host
          {"tcp6:", true, "::1", 0},
          {"tcp6:[::1]:65536", false},
          {"tcp6:[::1]:99999999999999999999", false},
          {"tcp6:host5025", false},  // no colon in front of the port
          {"tcp6x:[::1]:1", false},
          {"tcp:[::1]:1", false},
      });
}

TEST(SocketNames, UnixPathsAndTheirLimits) {
  TunixSocket s;
  s.SetName("unix:/run/dev.sock");
  EXPECT_EQ(s.Name, "unix:/run/dev.sock");
  EXPECT_EQ(s.Path, "/run/dev.sock");
  for (const char* bad : {"unixfoo:/x", "unix", "UNIX:/x", "tcp:1.2.3.4"}) {
    s.SetName(bad);
    EXPECT_EQ(s.Path, "/run/dev.sock") << bad;
  }

  struct Case {
    std::string path;
    int error;
  } cases[] = {{"", EINVAL},
               {"/tmp/" + std::string(103, 'x'), ENAMETOOLONG},  // 108 bytes
               {"/tmp/" + std::string(500, 'x'), ENAMETOOLONG},
               {std::string("/tmp/a\0b", 8), EINVAL}};
  for (const Case& c : cases) {
    TunixSocket u;
    u.SetName("unix:" + c.path);
    EXPECT_FALSE(u.Open()) << c.path.size();
    EXPECT_EQ(u.Handle.load(), -1);
    EXPECT_EQ(u.LastError(), c.error);
  }

  sim::UnixPeer longest(TunixSocket::kMaxPath);  // exactly 107 bytes still fits
  ASSERT_EQ(longest.Path().size(), 107u);
  TunixSocket u;
  u.SetName(longest.CommName());
  EXPECT_TRUE(u.Open());
  EXPECT_TRUE(longest.WaitConnections(1, 2000));
}

// ---------------------------------------------------------------------------------------------
// Traffic over the three kinds of socket

struct Kind {
  const char* what;
  std::function<std::unique_ptr<sim::Peer>(std::string& commName)> make;
  const char* type;
};

std::vector<Kind> Kinds() {
  std::vector<Kind> kinds = {
      {"tcp",
       [](std::string& name) {
         auto p = std::make_unique<sim::TcpPeer>();
         name = p->CommName();
         return std::unique_ptr<sim::Peer>(std::move(p));
       },
       "TSocket"},
      {"unix",
       [](std::string& name) {
         auto p = std::make_unique<sim::UnixPeer>();
         name = p->CommName();
         return std::unique_ptr<sim::Peer>(std::move(p));
       },
       "TunixSocket"},
  };
  if (sim::TcpPeer::Ipv6Available())
    kinds.push_back({"tcp6",
                     [](std::string& name) {
                       auto p = std::make_unique<sim::TcpPeer>(true);
                       name = p->CommName();
                       return std::unique_ptr<sim::Peer>(std::move(p));
                     },
                     "TSocket6"});
  else
    std::printf("note: no IPv6 loopback here: tcp6 traffic cases are skipped\n");
  return kinds;
}

// A bare loopback TCP listener that the test drives by hand (it accepts only when asked).
struct RawListener {
  explicit RawListener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                    listen(fd, backlog) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
      close(fd);
      fd = -1;
    }
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
  std::string CommName() const { return "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
  int fd = -1;
  sockaddr_in addr{};
};

class SocketTraffic : public testing::Test {
 protected:
  void SetUp() override {
    InitCommRegistry();
    RegisterSocketTransports();
  }
  void TearDown() override { FinalizeCommRegistry(); }

  // A transport of kind k, open with the given read time-out, whose peer has then hung up.
  static void ConnectThenLosePeer(const Kind& k, int32_t timeoutMs, std::unique_ptr<sim::Peer>& peer,
                                  std::unique_ptr<TCommModule>& c) {
    std::string name;
    peer = k.make(name);
    c = CreateComm(name);
    ASSERT_TRUE(c->Open());
    ASSERT_TRUE(peer->WaitConnections(1, 2000));
    c->SetTimeout(timeoutMs);
    peer->HangUp();
    ASSERT_TRUE(peer->WaitDisconnected(2000));
  }
};

TEST_F(SocketTraffic, RequestReplyQueueAndPurge) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.what);
    std::string name;
    auto peer = k.make(name);
    peer->Answer("IIRD", {"RDII 2.1"}, 10);
    auto c = CreateComm(name);
    EXPECT_STREQ(c->GetTypeName(), k.type);
    EXPECT_EQ(c->InQueue(), 100);  // closed
    ASSERT_TRUE(c->Open()) << c->ErrorText(c->LastError());
    EXPECT_TRUE(c->IsOpen());
    ASSERT_TRUE(peer->WaitConnections(1, 2000));
    c->SetTimeout(100);

    EXPECT_EQ(c->WriteStr("IIRD\r\n"), 6);
    EXPECT_EQ(ReadFor(*c, 10, 3000), "RDII 2.1\r\n");
    EXPECT_EQ(c->LastError(), 0);

    peer->Send("stale bytes");
    ASSERT_TRUE(peer->WaitIdle(2000));
    uint64_t t0 = GetTickMs();
    while (c->InQueue() < 11 && ElapsedMs(t0) < 2000) SleepMs(5);
    EXPECT_EQ(c->InQueue(), 11);
    EXPECT_EQ(c->Purge(), 0);
    EXPECT_EQ(c->InQueue(), 0);

    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->IsOpen());
    EXPECT_TRUE(peer->WaitDisconnected(2000));
  }
}

TEST_F(SocketTraffic, LocalEndAfterConnecting) {
  sim::TcpPeer peer;
  TSocket s;
  s.SetName(peer.CommName());
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(Text(s.LocalAddress), "127.0.0.1");
  EXPECT_NE(s.LocalPort, 0);
  EXPECT_NE(s.LocalPort, peer.Port());
}

TEST_F(SocketTraffic, ReadTimeOut) {
  sim::TcpPeer peer;
  auto c = CreateComm(peer.CommName());
  ASSERT_TRUE(c->Open());
  c->SetTimeout(200);
  char buf[16];
  uint64_t t0 = GetTickMs();
  EXPECT_EQ(c->Read(buf, sizeof buf), 0);
  uint64_t spent = ElapsedMs(t0);
  EXPECT_GE(spent, 150u);
  EXPECT_LT(spent, 3000u);
  EXPECT_EQ(c->LastError(), 0);  // a time-out is no error

  c->Close();
  c->SetTimeout(5000);  // a closed transport must not wait it out
  t0 = GetTickMs();
  EXPECT_EQ(c->Read(buf, sizeof buf), 0);  // closed: at once
  EXPECT_LT(ElapsedMs(t0), 2500u);
}

TEST_F(SocketTraffic, PeerThatClosesIsALostConnectionWithoutSpinning) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<sim::Peer> peer;
    std::unique_ptr<TCommModule> c;
    ASSERT_NO_FATAL_FAILURE(ConnectThenLosePeer(k, 100, peer, c));

    char buf[64];
    int reads = 0, err = 0;
    uint64_t t0 = GetTickMs();
    while (err == 0 && ElapsedMs(t0) < 2000) {
      ++reads;
      if (c->Read(buf, sizeof buf) <= 0) err = c->LastError();
    }
    EXPECT_EQ(err, EPIPE);
    EXPECT_LE(reads, 3);

    reads = 0;  // a reader that ignores the error still waits out each time-out
    t0 = GetTickMs();
    while (ElapsedMs(t0) < 1000) {
      c->Read(buf, sizeof buf);
      ++reads;
    }
    EXPECT_LE(reads, 15);
  }
}

// Sending to a peer that has gone fails with EPIPE and never raises SIGPIPE: the process would
// otherwise die (or here, the handler would count it). The transport first reconnects to the
// listener; once the listener is gone too, Write answers -1.
TEST_F(SocketTraffic, WritingToAPeerThatHasGoneRaisesNoSignal) {
  static std::atomic<int> signals{0};
  struct sigaction count{}, previous{};
  count.sa_handler = [](int) { signals.fetch_add(1); };
  sigemptyset(&count.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &count, &previous), 0);
  sigset_t pipeOnly, previousMask;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &previousMask), 0);

  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<sim::Peer> peer;
    std::unique_ptr<TCommModule> c;
    ASSERT_NO_FATAL_FAILURE(ConnectThenLosePeer(k, 50, peer, c));

    // Each turn the reader takes what the closed connection reported (end of file, a reset),
    // then a command is sent. A TCP peer answers the first send after its close with a reset,
    // so a later send is the one that meets the broken pipe.
    char buf[64];
    bool brokenPipe = false;
    for (int turn = 0; turn < 20 && !brokenPipe; ++turn) {
      c->Read(buf, sizeof buf);
      c->LastError();
      EXPECT_EQ(c->WriteStr("STOP\r\n"), 6);  // resent on a new connection
      brokenPipe = c->LastError() == EPIPE;
    }
    EXPECT_TRUE(brokenPipe);
    EXPECT_TRUE(peer->WaitConnections(2, 2000));

    peer.reset();  // the device is gone with its listener
    int32_t written = 0;
    for (int turn = 0; turn < 20 && written != -1; ++turn) {
      c->Read(buf, sizeof buf);
      written = c->WriteStr("STOP\r\n");
    }
    EXPECT_EQ(written, -1);
    EXPECT_NE(c->LastError(), 0);
    EXPECT_FALSE(c->IsOpen());
  }
  EXPECT_EQ(signals.load(), 0);
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
}

// A peer that stops reading: the write gives up after the stall limit with the bytes that went
// out, and a Close on another thread waits for no longer than that.
TEST_F(SocketTraffic, WriteToAPeerThatStopsReadingGivesUp) {
  RawListener lst(1);
  ASSERT_GE(lst.fd, 0);
  TSocket s;
  s.SetName(lst.CommName());
  ASSERT_TRUE(s.Open());
  int conn = accept4(lst.fd, nullptr, nullptr, SOCK_CLOEXEC);  // never read from
  ASSERT_GE(conn, 0);

  const std::string big(64 << 20, 'x');  // far more than both socket buffers take
  std::atomic<bool> done{false};
  std::atomic<int32_t> written{0};
  std::thread writer([&] {
    written = s.Write(big.data(), static_cast<int32_t>(big.size()));
    done = true;
  });
  uint64_t t0 = GetTickMs();
  while (!done && ElapsedMs(t0) < 10000) SleepMs(10);
  bool gaveUp = done.load();
  if (!gaveUp) {  // release a writer that would wait for ever: reset the connection
    linger reset{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);
    conn = -1;
  }
  writer.join();
  ASSERT_TRUE(gaveUp) << "the write waited for a peer that does not read";
  EXPECT_GT(written.load(), 0);
  EXPECT_LT(written.load(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(s.LastError(), ETIMEDOUT);

  // A command stuck behind a stalled peer does not hold a Close up for long either.
  std::thread stuck([&] { s.Write(big.data(), static_cast<int32_t>(big.size())); });
  SleepMs(100);
  t0 = GetTickMs();
  EXPECT_TRUE(s.Close());
  EXPECT_LT(ElapsedMs(t0), 10000u);
  stuck.join();
  if (conn >= 0) close(conn);
}

// Two threads writing large blocks through one transport at once: the write lock keeps every block
// whole on the wire, however the kernel splits the sends while the reader falls behind.
TEST_F(SocketTraffic, ConcurrentLargeWritesArriveWhole) {
  RawListener lst(1);
  ASSERT_GE(lst.fd, 0);
  TSocket s;
  s.SetName(lst.CommName());
  ASSERT_TRUE(s.Open());
  int conn = accept4(lst.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // Small socket buffers: every block goes out in many partial sends, which is where two writers
  // without the lock interleave; the reader drains quickly, so no writer stalls.
  const int small = 16384;
  setsockopt(s.Handle.load(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  constexpr size_t kBlock = 256 << 10;
  constexpr int kBlocks = 4;  // per thread; block i of thread t is filled with byte 1 + t * kBlocks + i
  std::string got;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(conn, buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::string block(kBlock, static_cast<char>(1 + t * kBlocks + i));
        if (s.Write(block.data(), static_cast<int32_t>(kBlock)) != static_cast<int32_t>(kBlock)) ++failed;
      }
    });
  for (auto& w : writers) w.join();
  s.Close();  // the reader sees the end once everything has arrived
  reader.join();
  close(conn);

  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(got.size(), 2 * kBlocks * kBlock);
  // Runs of one byte value: each is exactly one block, and every block appears once.
  std::vector<int> seen(2 * kBlocks + 1, 0);
  int broken = 0;
  for (size_t p = 0; p < got.size();) {
    size_t e = got.find_first_not_of(got[p], p);
    if (e == std::string::npos) e = got.size();
    const unsigned v = static_cast<unsigned char>(got[p]);
    broken += e - p != kBlock || v >= seen.size();
    if (v < seen.size()) ++seen[v];
    p = e;
  }
  EXPECT_EQ(broken, 0) << "blocks of the two threads interleaved";
  for (int v = 1; v <= 2 * kBlocks; ++v) EXPECT_EQ(seen[v], 1) << v;
}

TEST_F(SocketTraffic, PeerThatResets) {
  sim::TcpPeer peer;
  auto c = CreateComm(peer.CommName());
  ASSERT_TRUE(c->Open());
  ASSERT_TRUE(peer.WaitConnections(1, 2000));
  c->SetTimeout(1000);
  peer.HangUp(0, true);
  char buf[16];
  EXPECT_EQ(c->Read(buf, sizeof buf), -1);
  EXPECT_EQ(c->LastError(), ECONNRESET);
}

TEST_F(SocketTraffic, WriteReconnectsOnce) {
  sim::TcpPeer peer;
  auto c = CreateComm(peer.CommName());
  ASSERT_TRUE(c->Open());
  ASSERT_TRUE(peer.WaitConnections(1, 2000));
  c->SetTimeout(1000);
  EXPECT_EQ(c->WriteStr("FIRST\r\n"), 7);
  ASSERT_TRUE(peer.WaitLine("FIRST", 2000));

  peer.HangUp(0, true);  // the device resets the connection
  char buf[16];
  EXPECT_EQ(c->Read(buf, sizeof buf), -1);  // the worker notices
  EXPECT_EQ(c->LastError(), ECONNRESET);

  EXPECT_EQ(c->WriteStr("AGAIN\r\n"), 7);  // the send fails, the transport reconnects and resends
  ASSERT_TRUE(peer.WaitLine("AGAIN", 2000));
  EXPECT_EQ(peer.Connections(), 2);
  auto rx = peer.Received();
  ASSERT_FALSE(rx.empty());
  EXPECT_EQ(rx.back().connection, 2);
  EXPECT_EQ(rx.back().bytes, "AGAIN\r\n");
  EXPECT_TRUE(c->IsOpen());
}

TEST_F(SocketTraffic, WriteOnAClosedTransportConnects) {
  sim::TcpPeer peer;
  auto c = CreateComm(peer.CommName());
  EXPECT_EQ(c->WriteStr("HELLO\r\n"), 7);
  EXPECT_TRUE(peer.WaitLine("HELLO", 2000));
  EXPECT_TRUE(c->IsOpen());
}

TEST_F(SocketTraffic, RefusedConnectAndFailedReconnect) {
  std::string name;
  uint16_t port;
  {
    sim::TcpPeer gone;
    name = gone.CommName();
    port = gone.Port();
  }
  auto c = CreateComm(name);
  EXPECT_FALSE(c->Open());
  EXPECT_EQ(c->Handle.load(), -1);
  EXPECT_EQ(c->LastError(), ECONNREFUSED);
  EXPECT_EQ(c->WriteStr("X"), -1);  // the send fails and so does the one reconnect
  EXPECT_EQ(c->LastError(), ECONNREFUSED);
  EXPECT_NE(port, 0);
}

// A Close on another thread ends a connect that would otherwise wait for the system's time-out.
TEST_F(SocketTraffic, CloseDoesNotWaitForAConnectInProgress) {
  RawListener lst(0);
  ASSERT_GE(lst.fd, 0);
  // Fill the accept queue: further connection requests are dropped and the connect waits.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<const sockaddr*>(&lst.addr), sizeof lst.addr);
    fillers.push_back(f);
  }
  SleepMs(50);
  TSocket s;
  s.SetName(lst.CommName());
  std::atomic<int> opened{-1};
  std::thread opener([&] { opened = s.Open() ? 1 : 0; });
  SleepMs(300);
  if (opened.load() != -1) {
    opener.join();
    for (int f : fillers) close(f);
    GTEST_SKIP() << "the connect did not wait here; nothing to interrupt";
  }
  uint64_t t0 = GetTickMs();
  EXPECT_TRUE(s.Close());
  EXPECT_LT(ElapsedMs(t0), 1500u);
  opener.join();
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(s.LastError(), ECANCELED);
  EXPECT_FALSE(s.IsOpen());
  for (int f : fillers) close(f);
}

TEST_F(SocketTraffic, DescriptorsAbove1024) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1200) {
    rlimit raised = rl;
    raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1200);
    if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
      GTEST_SKIP() << "cannot raise the descriptor limit to 1200";
  }
  std::vector<int> fillers;
  int fd;
  while ((fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 && fd < 1100) fillers.push_back(fd);
  if (fd >= 0) fillers.push_back(fd);
  sim::TcpPeer peer;
  auto c = CreateComm(peer.CommName());
  ASSERT_TRUE(c->Open());
  EXPECT_GT(c->Handle.load(), 1024);
  c->SetTimeout(100);
  peer.Send("over 1024");
  EXPECT_EQ(ReadFor(*c, 9, 3000), "over 1024");
  c->Close();
  for (int f : fillers) close(f);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// ---------------------------------------------------------------------------------------------
// Address helpers

TEST(SocketHelpers, Ipv4Texts) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
               {"1.2.3", false},    {"256.1.1.1", false},      {"", false},
               {"::1", false},      {"1.2.3.4 ", false},       {"localhost", false}};
  for (const Case& c : cases) {
    in_addr a{};
    EXPECT_EQ(TryStrToHostAddr(c.text, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(Text(a), c.text);
    }
  }
  in6_addr a6{};
  EXPECT_TRUE(TryStrToHostAddr6("::1", a6));
  EXPECT_FALSE(TryStrToHostAddr6("::", a6));  // the unspecified address
  EXPECT_FALSE(TryStrToHostAddr6("1.2.3.4", a6));
}

TEST(SocketHelpers, Resolve) {
  THINF info;
  ResolveHost("10.0.0.7", info);
  EXPECT_EQ(info.Count, 1);
  EXPECT_EQ(info.Name, "10.0.0.7");
  EXPECT_EQ(info.AddrText[0], "10.0.0.7");
  ResolveHost("", info);
  EXPECT_EQ(info.Count, 0);

  Tin6array addrs;
  EXPECT_TRUE(ResolveHost6("", addrs));
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(Text(addrs[0]), "::1");
  EXPECT_TRUE(ResolveHost6("2001:db8::1", addrs));
  EXPECT_EQ(Text(addrs[0]), "2001:db8::1");

  EXPECT_EQ(SocketStartup(), 0);
  errno = EINTR;
  EXPECT_EQ(SocketError(), 0);
  errno = EPIPE;
  EXPECT_EQ(SocketError(), EPIPE);
  EXPECT_EQ(SocketErrorText(ECONNREFUSED), "Connection refused");
}

TEST(SocketHelpers, CreateSocketBindsWhenAsked) {
  in_addr lo{htonl(INADDR_LOOPBACK)};
  int fd = CreateSocket(0, true, lo);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(Text(sa.sin_addr), "127.0.0.1");
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  fd = CreateSocket(0, false, in_addr{});  // nothing asked: left unbound
  ASSERT_GE(fd, 0);
  len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_port, 0);
  close(fd);
}

}  // namespace
}  // namespace vt
