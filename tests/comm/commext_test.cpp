// The external module bridge "ext:" over the fake module: names and parameters, the console
// lines, missing or broken modules, hostile results, relays to a TCP peer, closing, renaming,
// and the rule that every interface is disposed of exactly once and never touched afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "comm/commext.h"
#include "fake/extmod/extmod_report.h"
#include "sim/capture.h"
#include "sim/peer.h"

namespace vt {
namespace {

namespace em = extmod;

// The console lines (without time stamps and labels) that contain text.
std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t p = l.find(text);
    if (p != std::string::npos) out.push_back(l);
  }
  return out;
}

// The text of a console line after its time stamp and TAB.
std::string Body(const std::string& line) {
  size_t tab = line.find('\t');
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

class ExtComm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"extmod", "extmod_nofree"}) em::Take(em::Path(v));
  }
  // Every interface handed out is disposed of, and nothing was called on one afterwards.
  void ExpectAllDisposed(const char* variant = "extmod") {
    em::Report r = em::Take(em::Path(variant), false);
    EXPECT_EQ(r.counts["faults"], 0) << variant;
    EXPECT_EQ(r.counts["live"], 0) << variant;
    for (const std::string& c : r.calls) EXPECT_EQ(c.find("FAULT"), std::string::npos) << c;
  }
};

TEST_F(ExtComm, ModulesThatGiveNoInterface) {
  const std::string text = ::testing::TempDir() + "/extcomm-not-a-library.so";
  std::ofstream(text) << "not a library\n";
  const struct {
    const char* what;
    std::string name;
    std::string module, params;
    bool loads;
    std::string errorLine;  // a part of the second line
  } cases[] = {
      {"missing", "ext:/nonexistent/libnope.so:a", "/nonexistent/libnope.so", "a", false,
       "/nonexistent/libnope.so"},
      {"empty", "ext:", "", "", false, "empty module name"},
      {"empty with parameters", "ext::x", "", "x", false, "empty module name"},
      {"directory", "ext:" + ::testing::TempDir(), ::testing::TempDir(), "", false, ""},
      {"not a library", "ext:" + text, text, "", false, ""},
      {"no get_icomm", "ext:" + em::Path("extmod_noget") + ":p=1", em::Path("extmod_noget"),
       "p=1", true, "get_icomm"},
      // Bound at once: the loader refuses it (lazily bound, its Open would end the process).
      {"a function that does not resolve", "ext:" + em::Path("extmod_unresolved") + ":p=2",
       em::Path("extmod_unresolved"), "p=2", false, "extmod_absent_entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::StdoutCapture cap;
    {
      TExtComm e;
      e.SetName(c.name);
      EXPECT_EQ(e.ModuleName, c.module);
      EXPECT_EQ(e.Params, c.params);
      ASSERT_EQ(e.ModuleHandle != nullptr, c.loads);
      ASSERT_FALSE(e.HasInterface());
      EXPECT_FALSE(e.Open());
      EXPECT_EQ(e.Handle.load(), 0);
      EXPECT_FALSE(e.IsOpen());
      char b[8];
      EXPECT_EQ(e.Read(b, sizeof b), 0);
      EXPECT_EQ(e.Write("x", 1), 0);
      EXPECT_EQ(e.LastError(), 0);
      EXPECT_EQ(e.ErrorText(5), "");
      EXPECT_STREQ(e.GetTypeName(), "TExtComm");
      EXPECT_FALSE(e.Close());
      EXPECT_EQ(e.InQueue(), 100);
      EXPECT_EQ(e.PollFd(), -1);
    }
    const std::vector<std::string> lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u) << cap.Text();
    const std::string first = Body(lines[0]);
    if (c.loads) {
      EXPECT_TRUE(std::regex_match(first, std::regex("TExtComm\\.OpenModule .* hMod=[1-9][0-9]* params=.*")))
          << first;
    } else {
      EXPECT_EQ(first, "TExtComm.OpenModule " + c.module + " hMod=0 params=" + c.params);
    }
    EXPECT_EQ(lines[1].rfind("Error! ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(c.errorLine), std::string::npos) << lines[1];
  }
}

TEST_F(ExtComm, GetIcommResultsAndOpen) {
  const std::string mod = em::Path();
  const struct {
    const char* what;
    std::string params;
    bool interface;
    bool opens;
    int releases;  // _Release calls before the bridge is destroyed
    int res;
  } cases[] = {
      {"negative, nothing stored", "get=-1;store=0", false, false, 0, -1},
      {"negative, an interface stored", "get=-2", false, false, 1, -2},
      {"zero, nothing stored", "store=0", false, false, 0, 0},
      {"positive", "get=7", true, true, 0, 7},
      {"open refused", "open=0", true, false, 0, 0},
      {"open negative", "open=-3", true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    em::Take(mod);
    sim::StdoutCapture cap;
    {
      TExtComm e;
      e.SetName("ext:" + mod + ":" + c.params);
      EXPECT_EQ(e.HasInterface(), c.interface);
      em::Report r = em::Take(mod, false);
      EXPECT_EQ(r.counts["get"], 1);
      EXPECT_EQ(r.counts["release"], c.releases);
      EXPECT_EQ(e.Open(), c.opens);
      EXPECT_EQ(e.Handle.load(), c.opens ? 1 : 0);
    }
    const std::vector<std::string> lines = With(cap.Lines(), "opened comm interface res=");
    ASSERT_EQ(lines.size(), 1u) << cap.Text();
    EXPECT_NE(lines[0].find("res=" + std::to_string(c.res) + " icomm="), std::string::npos)
        << lines[0];
    ExpectAllDisposed();
  }
}

TEST_F(ExtComm, ForwardingReadsErrorsAndClose) {
  const std::string mod = em::Path();
  sim::StdoutCapture cap;
  {
    TExtComm e;
    e.SetName("ext:" + mod + ":data=hello;err=104;etext=peer gone;type=TModComm");
    e.SetTimeout(100);  // before Open: forwarded to the interface
    ASSERT_TRUE(e.Open());
    EXPECT_TRUE(e.IsOpen());
    EXPECT_STREQ(e.GetTypeName(), "TModComm");
    char b[16] = {};
    EXPECT_EQ(e.Read(b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "hel");
    EXPECT_EQ(e.Read(b, 16), 2);
    EXPECT_EQ(e.LastError(), 104);
    EXPECT_EQ(e.ErrorText(104), "peer gone");
    EXPECT_EQ(e.SetFlags(6), 6);
    EXPECT_EQ(e.Purge(), 0);
    EXPECT_EQ(e.Write("abc", 3), 3);
    EXPECT_EQ(e.InQueue(), 100);
    EXPECT_TRUE(e.Close());
    EXPECT_FALSE(e.IsOpen());
    EXPECT_FALSE(e.HasInterface());
    EXPECT_FALSE(e.Close());  // nothing held: false, no second free_icomm
    EXPECT_EQ(e.Read(b, 3), 0);
    EXPECT_EQ(e.ErrorText(1), "");
  }
  em::Report r = em::Take(mod, false);
  EXPECT_EQ(r.counts["free"], 1);
  EXPECT_EQ(r.counts["release"], 0);  // free_icomm disposed of it
  EXPECT_EQ(r.Calls("SetTimeout itf="), 1);
  size_t setAt = r.calls.size(), openAt = r.calls.size();
  for (size_t i = 0; i < r.calls.size(); ++i) {
    if (r.calls[i].rfind("SetTimeout itf=1 ms=100", 0) == 0) setAt = i;
    if (r.calls[i].rfind("Open itf=1 name=data=hello", 0) == 0) openAt = i;
  }
  EXPECT_LT(setAt, openAt);
  EXPECT_EQ(r.Calls("Open itf="), 1);
  EXPECT_EQ(r.Calls("Close itf="), 0);      // closing goes through free_icomm only
  EXPECT_EQ(r.Calls("InQueue itf="), 0);
  EXPECT_EQ(r.Calls("GetTimeout itf="), 0);
  ExpectAllDisposed();
}

TEST_F(ExtComm, ReopeningAfterFreeIcommObtainsANewInterface) {
  const std::string mod = em::Path();
  em::Take(mod);
  sim::StdoutCapture cap;
  {
    TExtComm e;
    e.SetName("ext:" + mod + ":x=1");
    e.SetTimeout(250);
    ASSERT_TRUE(e.Open());
    ASSERT_TRUE(e.Close());
    ASSERT_TRUE(e.Open());
    EXPECT_TRUE(e.HasInterface());
  }
  EXPECT_EQ(With(cap.Lines(), "TExtComm.OpenModule ").size(), 2u);
  EXPECT_EQ(With(cap.Lines(), "opened comm interface res=0").size(), 2u);
  em::Report r = em::Take(mod, false);
  EXPECT_EQ(r.counts["get"], 2);
  EXPECT_EQ(r.counts["free"], 2);  // the second one at destruction
  EXPECT_EQ(r.Calls("SetTimeout itf=2 ms=250"), 1);
  ExpectAllDisposed();
}

TEST_F(ExtComm, WithoutFreeIcommCloseFailsAndTheInterfaceIsReleasedOnce) {
  const std::string mod = em::Path("extmod_nofree");
  {
    TExtComm e;
    e.SetName("ext:" + mod);
    EXPECT_EQ(e.Params, "");
    ASSERT_TRUE(e.Open());
    EXPECT_FALSE(e.Close());
    EXPECT_TRUE(e.IsOpen());  // the transport stays marked open
    EXPECT_EQ(em::Take(mod, false).counts["release"], 0);
  }
  em::Report r = em::Take(mod, false);
  EXPECT_EQ(r.counts["release"], 1);
  EXPECT_EQ(r.Calls("get_icomm params= res=0"), 1);
  ExpectAllDisposed("extmod_nofree");
}

TEST_F(ExtComm, RenamingClosedAndOpen) {
  const std::string mod = em::Path(), other = em::Path("extmod_nofree");
  em::Take(mod);
  {
    // Closed: the held interface is released and a new one obtained with the new parameters.
    TExtComm e;
    e.SetName("ext:" + mod + ":a:b:c");
    EXPECT_EQ(e.Params, "a:b:c");
    e.SetName("ext:" + mod + ":d");
    em::Report r = em::Take(mod, false);
    EXPECT_EQ(r.Calls("get_icomm params=a:b:c res=0 itf=1"), 1);
    EXPECT_EQ(r.Calls("_Release itf=1 refs=0"), 1);
    EXPECT_EQ(r.Calls("get_icomm params=d res=0 itf=2"), 1);
    // Another module: loaded beside the first, the old interface released first.
    void* first = e.ModuleHandle;
    e.SetName("ext:" + other + ":e");
    EXPECT_NE(e.ModuleHandle, first);
    EXPECT_EQ(em::Take(mod, false).Calls("_Release itf=2 refs=0"), 1);
    EXPECT_EQ(em::Take(other, false).Calls("get_icomm params=e"), 1);
  }
  ExpectAllDisposed();
  ExpectAllDisposed("extmod_nofree");
  em::Take(mod);
  {
    // Open: closed (free_icomm), a new interface, opened with the new parameters.
    TExtComm e;
    e.SetName("ext:" + mod + ":first");
    ASSERT_TRUE(e.Open());
    e.SetName("ext:" + mod + ":second");
    EXPECT_TRUE(e.IsOpen());
    em::Report r = em::Take(mod, false);
    EXPECT_EQ(r.Calls("free_icomm itf=1"), 1);
    EXPECT_EQ(r.Calls("Open itf=2 name=second"), 1);
    EXPECT_EQ(r.Calls("Open itf=1 name=second"), 0);
  }
  ExpectAllDisposed();
}

TEST_F(ExtComm, HostileCountsAndTexts) {
  const std::string mod = em::Path();
  const struct {
    const char* params;
    std::string text;
  } texts[] = {
      {"etext=abc", "abc"},
      {"etext=abc;etlen=0", ""},
      {"etext=abc;etlen=2", "ab"},
      {"etext=abc;etlen=256", std::string("abc") + std::string(253, '\0')},
      {"etext=abc;etlen=257", ""},
      {"etext=abc;etlen=100000", ""},
      {"etext=abc;etlen=-5", ""},
      {"etext=abc;etres=256", ""},  // true only in the low byte
      {"etext=abc;etres=0", ""},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.params);
    em::Take(mod);
    TExtComm e;
    e.SetName("ext:" + mod + ":" + std::string(c.params));
    EXPECT_EQ(e.ErrorText(1), c.text);
  }
  sim::StdoutCapture cap;
  {
    TExtComm e;
    e.SetName("ext:" + mod + ":over=5");
    ASSERT_TRUE(e.Open());
    char b[8];
    EXPECT_EQ(e.Read(b, 8), -1);
    EXPECT_EQ(e.Read(b, 8), -1);
    e.SetName("ext:" + mod + ":over=1");  // a new interface: reported once more
    EXPECT_EQ(e.Read(b, 8), -1);
  }
  const std::vector<std::string> lines = With(cap.Lines(), "TExtComm.Read: ");
  ASSERT_EQ(lines.size(), 2u) << cap.Text();
  EXPECT_NE(lines[0].find("the module answered 13 bytes for 8 asked"), std::string::npos);
  EXPECT_EQ(lines[0].rfind("Error! ", 0), 0u);
  ExpectAllDisposed();
}

// A failed Open leaves the bridge closed, also when it was open before: without free_icomm the
// close of a rename fails and the transport stays marked open, then the new interface refuses.
TEST_F(ExtComm, AnOpenThatFailsLeavesTheBridgeClosed) {
  const std::string mod = em::Path("extmod_nofree");
  {
    TExtComm e;
    e.SetName("ext:" + mod + ":open=1");
    ASSERT_TRUE(e.Open());
    e.SetName("ext:" + mod + ":open=0");
    EXPECT_FALSE(e.IsOpen());
    EXPECT_EQ(e.Handle.load(), 0);
    EXPECT_FALSE(e.Open());
    EXPECT_EQ(e.Handle.load(), 0);
  }
  em::Report r = em::Take(mod, false);
  EXPECT_EQ(r.Calls("Open itf=2 name=open=0"), 2);
  ExpectAllDisposed("extmod_nofree");
}

// A Read that brings nothing (nothing, a negative count without an error, more than was asked)
// tells the reader that the module's Read does not wait, so the reader waits on its own wake-up
// before it reads again; InQueue stays 100 (a reader asks for 100 bytes every time), and data
// brings back the read time-out.
TEST_F(ExtComm, AReadThatBringsNothingLetsTheReaderWaitItself) {
  const std::string mod = em::Path();
  for (const char* params : {"data=ab;idle=0", "data=ab;idle=-1", "data=ab;over=3"}) {
    SCOPED_TRACE(params);
    sim::StdoutCapture cap;  // the over-long count's console line
    TExtComm e;
    e.SetName("ext:" + mod + ":" + params);
    e.SetTimeout(100);
    ASSERT_TRUE(e.Open());
    EXPECT_EQ(e.InQueue(), 100);
    EXPECT_EQ(e.ReadTimeoutMs(), 100);
    char b[8];
    const bool over = std::string(params).find("over") != std::string::npos;
    if (!over) {
      EXPECT_EQ(e.Read(b, sizeof b), 2);
      EXPECT_EQ(e.InQueue(), 100);
      EXPECT_EQ(e.ReadTimeoutMs(), 100);
    }
    EXPECT_LE(e.Read(b, sizeof b), 0);
    EXPECT_EQ(e.InQueue(), 100);
    EXPECT_EQ(e.ReadTimeoutMs(), 0);
  }
  ExpectAllDisposed();
}

// Two threads writing large blocks through one relay at once: the bridge's write lock keeps each
// block whole, and the module never sees two Writes at once (as the sockets have it).
TEST_F(ExtComm, ConcurrentWritesThroughARelayArriveWhole) {
  sim::TcpPeer peer;
  const std::string mod = em::Path();
  em::Take(mod);
  TExtComm e;
  e.SetName("ext:" + mod + ":relay=127.0.0.1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(e.Open());
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  constexpr size_t kBlock = 32 << 10;  // eight pieces of 4096 bytes, 1 ms apart
  constexpr int kBlocks = 4;           // per thread; block i of thread t holds byte 1 + t * kBlocks + i
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::string block(kBlock, static_cast<char>(1 + t * kBlocks + i));
        if (e.Write(block.data(), static_cast<int32_t>(kBlock)) != static_cast<int32_t>(kBlock))
          ++failed;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(peer.WaitBytes(2 * kBlocks * kBlock, 10000));
  const std::string got = peer.ReceivedBytes();
  ASSERT_EQ(got.size(), 2 * kBlocks * kBlock);
  std::vector<int> seen(2 * kBlocks + 1, 0);
  int broken = 0;
  for (size_t p = 0; p < got.size();) {
    size_t end = got.find_first_not_of(got[p], p);
    if (end == std::string::npos) end = got.size();
    const unsigned v = static_cast<unsigned char>(got[p]);
    broken += end - p != kBlock || v >= seen.size();
    if (v < seen.size()) ++seen[v];
    p = end;
  }
  EXPECT_EQ(broken, 0) << "blocks of the two threads interleaved";
  for (int v = 1; v <= 2 * kBlocks; ++v) EXPECT_EQ(seen[v], 1) << v;
  EXPECT_EQ(em::Take(mod, false).counts["overlaps"], 0);
}

TEST_F(ExtComm, RelayReadsAndWritesAndAClosingLastError) {
  sim::TcpPeer peer;
  const std::string mod = em::Path();
  TExtComm e;
  e.SetName("ext:" + mod + ":relay=127.0.0.1:" + std::to_string(peer.Port()));
  e.SetTimeout(50);
  ASSERT_TRUE(e.Open());
  ASSERT_TRUE(peer.WaitConnections(1, 5000));
  EXPECT_EQ(e.Write("PING\r\n", 6), 6);
  EXPECT_TRUE(peer.WaitLine("PING", 5000));
  peer.Send("PONG");
  std::string got;
  char b[100];
  for (int i = 0; i < 200 && got.size() < 4; ++i) {
    int32_t n = e.Read(b, sizeof b);
    if (n > 0) got.append(b, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "PONG");
  EXPECT_EQ(e.LastError(), 0);
  peer.HangUp();
  ASSERT_TRUE(peer.WaitDisconnected(5000));
  EXPECT_EQ(e.Read(b, sizeof b), 0);
  EXPECT_EQ(e.LastError(), EPIPE);
  EXPECT_TRUE(e.Close());
  EXPECT_FALSE(e.IsOpen());
}

}  // namespace
}  // namespace vt
