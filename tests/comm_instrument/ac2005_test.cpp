// The comm instrument base in-process: port search, detection state per candidate, lost
// connections, replay files, state changes and prompt command delivery.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "comm/commext.h"
#include "comm/comsock.h"
#include "fake/extmod/extmod_report.h"
#include "fake/fakecomm.h"
#include "host/hostkit.h"
#include "probe.h"
#include "sim/peer.h"

namespace {

using host::Recorder;
using probe::TProbeIns;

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

// CPU ticks (user + system) of one thread of this process.
long ThreadCpuTicks(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

class CommInstrument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vt::InitCommRegistry();
    vt::RegisterSocketTransports();
    vt::RegisterExtCommTransport();
  }
  static void TearDownTestSuite() { vt::FinalizeCommRegistry(); }
  void SetUp() override {
    settings.Write("Vantrel.ini", "");
    vt::InstrumentClass = vt::InstrumentClassOf<TProbeIns>("TProbeIns");
    driver = std::make_unique<probe::TProbeDriver>(Recorder::LogCb, rec.DriverLogContext());
  }
  void TearDown() override {
    if (driver) driver->SetInstrumentCount(0);
    driver.reset();
    vt::TcommInstrument::SetSearchPrefix(nullptr);
  }
  int32_t Open(int32_t no) { return driver->OpenInstrument(no, Recorder::NotifyCb, nullptr, rec.NotifyContext()); }
  TProbeIns* Ins(int32_t h) { return driver->Probe(h); }
  void Settings(const std::string& text) { settings.Write("Vantrel.ini", text); }
  // Instrument 1 on a pty whose device answers the detection; more holds further settings lines.
  int32_t OpenOnPty(vt::sim::PtyPeer& peer, const std::string& more) {
    peer.Answer("IIRD", {"RDII OK"});
    Settings("[I1]\nDetectMs=50\nComName=" + peer.SlavePath() + "\n" + more);
    return Open(1);
  }

  host::SettingsDir& settings = host::SharedSettings();
  Recorder rec;
  std::unique_ptr<probe::TProbeDriver> driver;
  vt::fake::Registration fakeReg;
};


TEST_F(CommInstrument, SearchTakesTheFirstAnsweringPortAndFreesTheOthers) {
  // Also with a driver whose CheckDetect takes the candidate over as Comm before judging it: a
  // rejected candidate must not stay behind as Comm.
  for (bool adopt : {false, true}) {
    SCOPED_TRACE(adopt ? "CheckDetect adopts the candidate" : "plain CheckDetect");
    rec.Clear();
    vt::sim::PtyPeer p0, p1, p2, p3;
    p0.Answer("IIRD", {"XXXX"});
    p1.Answer("IIRD", {"RDII OK"});  // held elsewhere: never asked
    p2.Answer("IIRD", {"RDII OK"});
    p3.Answer("IIRD", {"RDII OK"});
    std::string dir = settings.Path() + "/ports";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(p0.SlavePath(), dir + "/ttyS0");
    std::filesystem::create_symlink(p1.SlavePath(), dir + "/ttyS1");
    std::filesystem::create_symlink(p2.SlavePath(), dir + "/ttyS2");
    std::filesystem::create_symlink(p3.SlavePath(), dir + "/ttyS7");
    // Another program holds ttyS1.
    int held = open(p1.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    vt::TcommInstrument::SetSearchPrefix((dir + "/ttyS").c_str());
    Settings(std::string("[I1]\nDebugLevel=4\nDetectMs=300\nAdoptInCheck=") + (adopt ? "1" : "0") +
             "\n");

    int32_t h = Open(1);
    ASSERT_NE(h, 0);
    TProbeIns* ins = Ins(h);
    EXPECT_EQ(ins->CommName(), dir + "/ttyS2");
    EXPECT_EQ(rec.CountLog("PROBE: I1: Found at " + dir + "/ttyS2"), 1);
    EXPECT_FALSE(ins->DirtyCheck) << "a candidate saw the receive state of another";
    EXPECT_GE(ins->Resets.load(), 2);
    EXPECT_TRUE(p0.WaitLine("IIRD", 1000));
    EXPECT_TRUE(p3.WaitLine("IIRD", 1000));
    EXPECT_TRUE(p1.Lines().empty());  // the held port was skipped
    // Only the accepted candidate stays open in this process (each peer keeps one descriptor).
    EXPECT_EQ(CountFdsTo(p2.SlavePath()), 2);
    EXPECT_EQ(CountFdsTo(p3.SlavePath()), 1);
    EXPECT_EQ(CountFdsTo(p0.SlavePath()), 1);
    close(held);
    // The accepted port works: a queued command reaches the device.
    EXPECT_TRUE(driver->SetZoneValue(h, host::ZoneId(5, 0), 0, 2, 1.0L));
    EXPECT_TRUE(p2.WaitLine("CMD5", 2000));
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

TEST_F(CommInstrument, SearchWithoutPortsAndWithoutAnswers) {
  vt::TcommInstrument::SetSearchPrefix((settings.Path() + "/none/ttyS").c_str());
  Settings("[I1]\nDetectMs=10\n");
  EXPECT_EQ(Open(1), 0);
  EXPECT_EQ(rec.CountLog("PROBE: I1: No COMMs to test"), 1);
  EXPECT_EQ(rec.CountLog("PROBE: I1: Device not opened"), 1);

  vt::sim::PtyPeer silent;
  std::string dir = settings.Path() + "/silent";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/ttyS3");
  std::filesystem::create_symlink(silent.SlavePath(), dir + "/ttyS3");
  vt::TcommInstrument::SetSearchPrefix((dir + "/ttyS").c_str());
  EXPECT_EQ(Open(1), 0);
  EXPECT_EQ(rec.CountLog("PROBE: I1: Not found at any COMM"), 1);
}

TEST_F(CommInstrument, NamedPortFailures) {
  vt::sim::PtyPeer wrong;
  wrong.Answer("IIRD", {"RDII NO"});
  Settings("[I1]\nComName=" + wrong.SlavePath() + "\nDetectMs=50\n[I2]\nComName=" +
           settings.Path() + "/nothing-here\n[I3]\nComName=" + wrong.SlavePath() +
           "\nDetectMs=50\nIgnoreDetect=1\n");
  EXPECT_EQ(Open(1), 0);
  EXPECT_EQ(rec.CountLog("PROBE: I1: Not found at " + wrong.SlavePath()), 1);
  EXPECT_EQ(Open(2), 0);
  EXPECT_EQ(rec.CountLog("PROBE: I2: Can't connect to port " + settings.Path() + "/nothing-here"), 1);
  EXPECT_NE(Open(3), 0);  // IgnoreDetect accepts the port
}

struct Watched {
  int32_t handle;
  int no;   // instrument number
  int tid;  // worker thread, or -1
};

int LostCount(host::Recorder& rec, int32_t handle) {
  int n = 0;
  for (auto& x : rec.Notifications()) n += x.event == -666 && x.handle == handle;
  return n;
}

// The lost-connection report of each instrument: -666 about every 500 ms, "Connection closed
// from the peer" once, no CPU used in between, host state requests not applied, a prompt close.
void CheckLostConnections(host::Recorder& rec, vt::TDriver& driver, const std::vector<Watched>& ws) {
  auto waitAll = [&](int count, int timeoutMs) {
    const int64_t t0 = host::NowMs();
    for (;;) {
      bool all = true;
      for (auto& w : ws) all = all && LostCount(rec, w.handle) >= count;
      if (all) return true;
      if (host::NowMs() - t0 > timeoutMs) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(waitAll(1, 3000));
  std::vector<long> cpu0;
  for (auto& w : ws) cpu0.push_back(w.tid > 0 ? ThreadCpuTicks(w.tid) : -1);
  ASSERT_TRUE(waitAll(4, 6000));
  for (size_t k = 0; k < ws.size(); ++k) {
    const Watched& w = ws[k];
    SCOPED_TRACE("instrument " + std::to_string(w.no));
    long cpu1 = w.tid > 0 ? ThreadCpuTicks(w.tid) : -1;
    if (cpu0[k] >= 0 && cpu1 >= 0) {
      EXPECT_LE(cpu1 - cpu0[k], 10) << "the worker spins while the port is closed";
    }
    std::vector<int64_t> at, gaps;
    for (auto& n : rec.Notifications())
      if (n.event == -666 && n.handle == w.handle) at.push_back(n.atMs);
    for (size_t i = 1; i < at.size(); ++i) {
      gaps.push_back(at[i] - at[i - 1]);
      EXPECT_GE(gaps.back(), 400) << i;
      EXPECT_LE(gaps.back(), 1000) << i;  // a single late one under load
    }
    ASSERT_GE(gaps.size(), 3u);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], 700) << "the -666 notifications are not about 500 ms apart";
    EXPECT_EQ(rec.CountLog("PROBE: I" + std::to_string(w.no) + ": Connection closed from the peer"), 1);
  }
  // Host state requests wait while the port is closed.
  for (auto& w : ws) driver.SetState(w.handle, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto& w : ws) EXPECT_EQ(driver.GetState(w.handle), 0) << w.no;
  for (auto& w : ws) {
    auto t0 = host::NowMs();
    EXPECT_TRUE(driver.CloseInstrument(w.handle));
    EXPECT_LT(host::NowMs() - t0, 1000) << "closing instrument " << w.no;
  }
}

int WorkerTid(host::Recorder& rec, int no) {
  std::string key = "I" + std::to_string(no) + ": ThreadID ";
  for (auto& l : rec.AllLog()) {
    auto p = l.find(key);
    if (p != std::string::npos) return std::atoi(l.c_str() + p + key.size());
  }
  return -1;
}

TEST_F(CommInstrument, LostConnectionOnPtyHangUp) {
  vt::sim::PtyPeer peer;
  int32_t h = OpenOnPty(peer, "DebugLevel=4\n");
  ASSERT_NE(h, 0);
  peer.HangUp();
  const int tid = WorkerTid(rec, 1);
  CheckLostConnections(rec, *driver, {{h, 1, tid}});
  // The error report: the worker's thread id, the configured name and the hang-up as EPIPE, then
  // the serial port's queue line.
  auto log = rec.AllLog();
  const std::string report = "PROBE: I1: thid=" + std::to_string(tid) + " comm=" + peer.SlavePath() +
                             " err=" + vt::SystemErrorText(EPIPE);
  auto it = std::find(log.begin(), log.end(), report);
  ASSERT_NE(it, log.end()) << report;
  ASSERT_NE(it + 1, log.end());
  EXPECT_EQ(it[1].rfind("PROBE: I1: Queue In/Out: ", 0), 0u) << it[1];
}

TEST_F(CommInstrument, LostConnectionOnTcpClose) {
  for (int kind = 0; kind < 2; ++kind) {
    rec.Clear();
    std::unique_ptr<vt::sim::Peer> peer;
    std::string name;
    if (kind == 0) {
      auto p = std::make_unique<vt::sim::TcpPeer>();
      name = p->CommName();
      peer = std::move(p);
    } else {
      auto p = std::make_unique<vt::sim::UnixPeer>();
      name = p->CommName();
      peer = std::move(p);
    }
    peer->Answer("IIRD", {"RDII OK"});
    Settings("[I1]\nDebugLevel=4\nDetectMs=50\nComName=" + name + "\n");
    int32_t h = Open(1);
    ASSERT_NE(h, 0) << name;
    peer->HangUp();
    CheckLostConnections(rec, *driver, {{h, 1, WorkerTid(rec, 1)}});
    EXPECT_EQ(rec.CountLog("comm=" + name + " err=" + vt::SystemErrorText(EPIPE)), 1) << "end of file reads as EPIPE";
    EXPECT_EQ(rec.CountLog("Queue In/Out"), 0) << "only serial ports report their queues";
  }
}

// Every line of the base at its level: shown from that DebugLevel on, never below it.
TEST_F(CommInstrument, LogLinesAppearFromTheirLevelOn) {
  const std::string file = settings.Path() + "/levels.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  for (int debug = 0; debug <= 4; ++debug) {
    SCOPED_TRACE("DebugLevel " + std::to_string(debug));
    rec.Clear();
    const std::string d = std::to_string(debug);
    const std::string a = "lvA" + d, b = "lvB" + d, c = "lvC" + d;
    vt::fake::ScriptFor(a)->PushRead("RDII OK\r\n");
    vt::fake::ScriptFor(b)->SetOpenFails(true);
    Settings("[I1]\nDebugLevel=" + d + "\nDetectMs=0\nComName=fake:" + a + "\n[I2]\nDebugLevel=" + d +
             "\nComName=fake:" + b + "\n[I3]\nDebugLevel=" + d + "\nDetectMs=0\nReadTimeout=1\nComName=fake:" +
             c + "\n[I4]\nDebugLevel=" + d + "\nLogSleep=5\nIgnoreDetect=1\nDetectMs=0\nComName=" + file + "\n");
    int32_t h1 = Open(1);
    ASSERT_NE(h1, 0);
    ASSERT_TRUE(driver->SetState(h1, 2));
    for (int i = 0; i < 400 && driver->GetState(h1) != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    vt::fake::ScriptFor(a)->InjectError(EPIPE);
    ASSERT_TRUE(rec.WaitNotification(-666, 3000));
    EXPECT_EQ(Open(2), 0);
    EXPECT_EQ(Open(3), 0);
    int32_t h4 = Open(4);
    ASSERT_NE(h4, 0);
    // Two passes through the file: at least one rewind.
    for (int i = 0; i < 400 && Ins(h4)->ReceivedCopy().size() < 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(driver->CloseInstrument(h1));
    EXPECT_TRUE(driver->CloseInstrument(h4));
    const std::pair<std::string, int> lines[] = {
        {"PROBE: I1: Opening specified comm: fake:" + a, 4},
        {"PROBE: I1: Connected to port fake:" + a, 4},
        {"PROBE: I1: Found at fake:" + a, 4},
        {"PROBE: I1: Software changes state: START", 4},
        {"PROBE: I1: thid=", 1},
        {"PROBE: I1: Connection closed from the peer", 0},
        {"PROBE: I2: Can't connect to port fake:" + b, 0},
        {"PROBE: I3: Not found at fake:" + c, 1},
        {"PROBE: I4: File loop ", 2},
    };
    for (auto& [text, level] : lines) EXPECT_EQ(rec.CountLog(text) > 0, debug >= level) << text;
  }
}

TEST_F(CommInstrument, ClosingErrorCodesCloseTheTransport) {
  // The closing codes, and one that is only reported (last).
  const int codes[] = {32, 38, 50, 51, 52, 53, 54, EIO, ENXIO, ENODEV, ECONNRESET, ECONNABORTED,
                       ENOTCONN, ESHUTDOWN, EAGAIN};
  const int n = static_cast<int>(std::size(codes));
  std::string ini;
  for (int i = 0; i < n; ++i) {
    std::string name = "code" + std::to_string(codes[i]);
    vt::fake::ScriptFor(name)->PushRead("RDII OK\r\n");
    ini += "[I" + std::to_string(i + 1) + "]\nDebugLevel=4\nDetectMs=0\nComName=fake:" + name + "\n";
  }
  Settings(ini);
  std::vector<Watched> closing;
  int32_t reported = 0;
  for (int i = 0; i < n; ++i) {
    int32_t h = Open(i + 1);
    ASSERT_NE(h, 0) << i;
    if (i + 1 < n) closing.push_back({h, i + 1, WorkerTid(rec, i + 1)});
    else reported = h;
  }
  for (int code : codes) vt::fake::ScriptFor("code" + std::to_string(code))->InjectError(code);
  CheckLostConnections(rec, *driver, closing);
  for (int i = 0; i + 1 < n; ++i) EXPECT_FALSE(vt::fake::ScriptFor("code" + std::to_string(codes[i]))->IsOpen());
  // EAGAIN is reported and reading goes on.
  std::string last = "PROBE: I" + std::to_string(n) + ": ";
  EXPECT_TRUE(rec.WaitLog(last + "thid=", 2000));
  EXPECT_EQ(rec.CountLog(last + "Connection closed from the peer"), 0);
  EXPECT_TRUE(vt::fake::ScriptFor("code" + std::to_string(EAGAIN))->IsOpen());
  EXPECT_EQ(LostCount(rec, reported), 0);
}

TEST_F(CommInstrument, ReplayFileIsReadInStepsAndRewound) {
  std::string file = settings.Path() + "/replay.bin";
  std::string data;
  for (int i = 0; i < 250; ++i) data += static_cast<char>(i);
  std::ofstream(file, std::ios::binary) << data;
  Settings("[I1]\nDebugLevel=2\nLogSleep=5\nIgnoreDetect=1\nDetectMs=0\nComName=" + file + "\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  // Detection read the file once already; each further pass ends with the line.
  ASSERT_TRUE(rec.WaitLog("PROBE: I1: File loop " + std::string(53, '-'), 5000, 3));
  std::string got = ins->ReceivedCopy();
  ASSERT_GE(got.size(), 500u);
  EXPECT_EQ(got.substr(0, 250), data);
  EXPECT_EQ(got.substr(250, 250), data);
  EXPECT_EQ(rec.CountLog("RAW_READ"), 0) << "raw dumps below DebugLevel 6";
}

// Steps of 100 bytes with a pause of LogSleep ms each, a raw dump of every step that read data
// (and of none that read nothing), and the rewind line after the step that came up short.
TEST_F(CommInstrument, ReplayStepsAndRawDumps) {
  std::string file = settings.Path() + "/replay200.bin";
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
  std::ofstream(file, std::ios::binary) << data;
  const int logSleep = 40;
  Settings("[I1]\nDebugLevel=6\nLogSleep=" + std::to_string(logSleep) +
           "\nIgnoreDetect=1\nDetectMs=0\nComName=" + file + "\n");
  ASSERT_NE(Open(1), 0);
  const std::string loop = "PROBE: I1: File loop " + std::string(53, '-');
  ASSERT_TRUE(rec.WaitLog(loop, 5000, 2));
  auto t0 = host::NowMs();
  ASSERT_TRUE(rec.WaitLog(loop, 5000, 5));
  // Three steps of LogSleep per pass through the file (100, 100, then 0 bytes).
  EXPECT_GE(host::NowMs() - t0, 3 * 3 * logSleep - 20);

  auto dump = [&](int from) {
    std::string d = "PROBE: I1: RAW_READ " + file + " length 100:";
    for (int i = from; i < from + 100; ++i) {
      d += ' ';
      d += "0123456789ABCDEF"[i >> 4];
      d += "0123456789ABCDEF"[i & 15];
    }
    return d;
  };
  std::vector<std::string> pass;  // the lines of one whole pass, between two rewinds
  int loops = 0;
  for (auto& l : rec.AllLog()) {
    if (l == loop) {
      if (++loops == 2) break;
      continue;
    }
    if (loops == 1 && l.find("RAW_READ") != std::string::npos) pass.push_back(l);
  }
  EXPECT_EQ(pass, (std::vector<std::string>{dump(0), dump(100)}));
}

TEST_F(CommInstrument, StateChangesLogAndNotifyInOrder) {
  vt::fake::ScriptFor("states")->PushRead("RDII OK\r\n");
  Settings("[I1]\nDebugLevel=4\nDetectMs=0\nComName=fake:states\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  rec.Clear();
  for (int s : {1, 2, 2, 3, 0, 4}) {
    EXPECT_TRUE(driver->SetState(h, s));
    for (int i = 0; i < 200 && driver->GetState(h) != s; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(rec.WaitLog("Software changes state: COOLING", 2000));
  std::vector<std::string> lines;
  for (auto& l : rec.AllLog())
    if (l.find("Software changes state") != std::string::npos) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "PROBE: I1: Software changes state: PRERUN", "PROBE: I1: Software changes state: START",
                       "PROBE: I1: Software changes state: POSTRUN", "PROBE: I1: Software changes state: NORMAL",
                       "PROBE: I1: Software changes state: COOLING"}));
  // The last state's notification follows its log line.
  for (int i = 0; i < 400 && rec.Notifications().size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<int32_t> events;
  for (auto& n : rec.Notifications()) events.push_back(n.event);
  EXPECT_EQ(events, (std::vector<int32_t>{-2, -3, -3, -3}));
}

// A queued command and a host state request end the read wait at once, on a serial port and on
// the sockets alike; the wake-up is used up, so the worker then waits again instead of spinning.
TEST_F(CommInstrument, QueuedCommandWakesTheReadWait) {
  for (int kind = 0; kind < 3; ++kind) {
    std::unique_ptr<vt::sim::Peer> peer;
    std::string name;
    if (kind == 0) {
      auto p = std::make_unique<vt::sim::PtyPeer>();
      name = p->SlavePath();
      peer = std::move(p);
    } else if (kind == 1) {
      auto p = std::make_unique<vt::sim::TcpPeer>();
      name = p->CommName();
      peer = std::move(p);
    } else {
      auto p = std::make_unique<vt::sim::UnixPeer>();
      name = p->CommName();
      peer = std::move(p);
    }
    SCOPED_TRACE(name);
    peer->Answer("IIRD", {"RDII OK"});
    Settings("[I1]\nDetectMs=50\nReadTimeout=5000\nComName=" + name + "\n");
    int32_t h = Open(1);
    ASSERT_NE(h, 0);
    TProbeIns* ins = Ins(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is in its read wait
    auto t0 = host::NowMs();
    ASSERT_TRUE(driver->SetZoneValue(h, host::ZoneId(9, 0), 0, 2, 1.0L));
    ASSERT_TRUE(peer->WaitLine("CMD9", 4000));
    EXPECT_LT(host::NowMs() - t0, 2500) << "the command waited for the read time-out";
    // The wake-up is consumed: a few passes at most in 300 ms, not one after another.
    int p0 = ins->Polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(ins->Polls.load() - p0, 5) << "the worker spins after a wake-up";
    // A host state request is applied by the next Poll, not after the read time-out either.
    t0 = host::NowMs();
    ASSERT_TRUE(driver->SetState(h, 2));
    for (int i = 0; i < 800 && driver->GetState(h) != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver->GetState(h), 2);
    EXPECT_LT(host::NowMs() - t0, 2500) << "the state request waited for the read time-out";
    auto t1 = host::NowMs();
    EXPECT_TRUE(driver->CloseInstrument(h));
    EXPECT_LT(host::NowMs() - t1, 2500);  // a stop also wakes the wait
  }
}

// The worker's idle pass lasts the transport's real read time-out, even when a driver changed only
// the serial port's Timeout field (SetParam 4) after setting it.
TEST_F(CommInstrument, IdlePassesFollowTheReadTimeout) {
  vt::sim::PtyPeer peer;
  int32_t h = OpenOnPty(peer, "ReadTimeout=50\nTimeoutField=5000\n");
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  ASSERT_NE(ins->Serial(), nullptr);
  EXPECT_EQ(ins->Serial()->Timeout.load(), 5000);
  int p0 = ins->Polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GE(ins->Polls.load() - p0, 5) << "idle passes wait longer than the 50 ms read time-out";
}

// A transport like the USB one: a descriptor that signals input, a Read that answers at once
// and no read time-out of its own, so the base's Timeout is what an idle pass waits.
class TReadyComm : public vt::TCommModule {
 public:
  TReadyComm() : TCommModule("TReadyComm"), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TReadyComm() override {
    if (fd_ >= 0) close(fd_);
  }
  static const vt::TCommClass& Class() {
    static const vt::TCommClass cls{
        "TReadyComm", []() -> std::unique_ptr<vt::TCommModule> { return std::make_unique<TReadyComm>(); }};
    return cls;
  }
  bool Open() override {
    Handle = 1;
    return true;
  }
  bool Close() override {
    Handle = -1;
    return true;
  }
  int32_t Write(const void*, int32_t len) override { return len; }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Purge() override { return 0; }
  int32_t LastError() override { return 0; }
  std::string ErrorText(int32_t code) override { return vt::SystemErrorText(code); }
  int32_t InQueue() override { return 0; }
  int PollFd() const override { return fd_; }

 private:
  int fd_;
};

// An idle pass never spins: it waits the transport's read time-out, at least 1 ms for a read
// time-out of 0 (a read that answers at once); with a wait descriptor, without one, on a
// transport whose read time-out is its base Timeout, and at the end of a replay file with
// LogSleep 0. A spinning worker makes hundreds of thousands of passes in the same time.
TEST_F(CommInstrument, IdlePassesDoNotSpin) {
  vt::ScopedCommClass readyReg("rdy:", "", TReadyComm::Class());
  vt::sim::PtyPeer peer;
  peer.Answer("IIRD", {"RDII OK"});
  vt::fake::ScriptFor("nowait")->PushRead("RDII OK\r\n");
  std::string empty = settings.Path() + "/empty.bin";
  std::ofstream(empty, std::ios::binary).close();
  struct Case {
    const char* what;
    std::string comName;
    int readTimeout;
    const char* more;
  } cases[] = {
      {"pty", peer.SlavePath(), 0, ""},
      {"transport without a descriptor", "fake:nowait", 0, ""},
      {"empty replay file", empty, 0, "IgnoreDetect=1\nLogSleep=0\n"},
      {"empty replay file, read time-out 100", empty, 100, "IgnoreDetect=1\nLogSleep=0\n"},
      {"descriptor and base time-out 100", "rdy:1", 100, "IgnoreDetect=1\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings("[I1]\nReadTimeout=" + std::to_string(c.readTimeout) + "\nDetectMs=50\nComName=" +
             c.comName + "\n" + c.more);
    int32_t h = Open(1);
    ASSERT_NE(h, 0);
    TProbeIns* ins = Ins(h);
    int p0 = ins->Polls.load();
    auto t0 = host::NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int passes = ins->Polls.load() - p0;
    auto spent = host::NowMs() - t0;
    EXPECT_GT(passes, 0);
    EXPECT_LE(passes, spent / std::max(1, c.readTimeout) + 20) << "idle passes shorter than the read time-out";
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
}

// An external module is always asked for 100 bytes (the bridge's InQueue), also after Reads that
// brought nothing; such a Read ends the pass, which then waits as an idle pass does (the 1 ms
// floor when the module answers at once) instead of spinning. A module that answers one byte per
// Read while bytes keep coming holds no pass for long: queued commands and state requests go out
// between passes.
TEST_F(CommInstrument, ExtModulesAreReadAHundredBytesAtATimeInBoundedPasses) {
  const std::string mod = vt::extmod::Path();
  struct Case {
    const char* what;
    const char* params;
    bool drips;
  } cases[] = {
      {"Read answers 0 at once", "data=RDII OK;idle=0", false},
      {"Read answers -1 at once", "data=RDII OK;idle=-1", false},
      {"Read waits its time-out", "data=RDII OK", false},
      {"one byte per Read, without end", "data=RDII OK;drip=x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings("[I1]\nReadTimeout=50\nDetectMs=0\nComName=ext:" + mod + ":" + c.params + "\n");
    int32_t h = Open(1);
    ASSERT_NE(h, 0);
    TProbeIns* ins = Ins(h);
    vt::extmod::Take(mod);  // the detection's own reads are the probe's, not the reader's
    const int p0 = ins->Polls.load();
    const auto t0 = host::NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int passes = ins->Polls.load() - p0;
    const auto spent = host::NowMs() - t0;
    EXPECT_GT(passes, 0) << "a pass did not end";
    EXPECT_LE(passes, spent + 20) << "the worker spins";
    // A queued command and a state request are carried out promptly.
    const auto t1 = host::NowMs();
    ASSERT_TRUE(driver->SetZoneValue(h, host::ZoneId(9, 0), 0, 2, 1.0L));
    ASSERT_TRUE(driver->SetState(h, 2));
    for (int i = 0; i < 800 && (driver->GetState(h) != 2 || ins->Queue.Count() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver->GetState(h), 2);
    EXPECT_EQ(ins->Queue.Count(), 0);
    EXPECT_LT(host::NowMs() - t1, 2500);
    EXPECT_TRUE(driver->CloseInstrument(h));
    vt::extmod::Report r = vt::extmod::Take(mod);
    EXPECT_GT(r.counts["read"], 0);
    EXPECT_EQ(r.counts["rlenmin"], 100);
    EXPECT_EQ(r.counts["rlenmax"], 100);
    int commands = 0;  // "CMD9" CR LF
    for (const std::string& call : r.calls)
      commands += call.rfind("Write itf=", 0) == 0 && call.find(" len=6 ") != std::string::npos;
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(r.counts["faults"], 0);
  }
}

// Each read reaches the parser as one block; the default block handler feeds ProcessByte.
TEST_F(CommInstrument, ReadsArriveAsBlocks) {
  class TBlockProbe : public TProbeIns {
   public:
    void ProcessBytes(const uint8_t* data, int32_t count) override {
      {
        std::lock_guard<std::mutex> g(DataLock);
        Blocks.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
      }
      TProbeIns::ProcessBytes(data, count);
    }
    std::vector<std::string> BlocksCopy() {
      std::lock_guard<std::mutex> g(DataLock);
      return Blocks;
    }
    std::vector<std::string> Blocks;
  };
  vt::InstrumentClass = vt::InstrumentClassOf<TBlockProbe>("TBlockProbe");
  auto script = vt::fake::ScriptFor("blocks");
  script->PushRead("RDII OK\r\n");
  Settings("[I1]\nDetectMs=0\nComName=fake:blocks\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  auto* ins = static_cast<TBlockProbe*>(Ins(h));
  script->PushRead("abc");
  script->PushRead(std::string("de\0fgh", 6));
  for (int i = 0; i < 400 && ins->ReceivedCopy().size() < 9; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ins->BlocksCopy(), (std::vector<std::string>{"abc", std::string("de\0fgh", 6)}));
  EXPECT_EQ(ins->ReceivedCopy(), std::string("abcde\0fgh", 9));
  EXPECT_TRUE(driver->CloseInstrument(h));
}

// A stop request that arrives while a block is parsed ends the parsing at the next byte: the
// rest of the block never reaches ProcessByte. Here the parser itself raises the stop at '!'.
TEST_F(CommInstrument, ParsingStopsAtTheStopRequest) {
  class TStopProbe : public TProbeIns {
   public:
    void ProcessByte(uint8_t b) override {
      TProbeIns::ProcessByte(b);
      if (b == '!') Terminated = true;
    }
  };
  vt::InstrumentClass = vt::InstrumentClassOf<TStopProbe>("TStopProbe");
  auto script = vt::fake::ScriptFor("stop");
  script->PushRead("RDII OK\r\n");
  Settings("[I1]\nDetectMs=0\nComName=fake:stop\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  script->PushRead("ab!cd");
  for (int i = 0; i < 400 && ins->ReceivedCopy().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ins->ReceivedCopy(), "ab!");
  EXPECT_TRUE(driver->CloseInstrument(h));
}

// Serial set-up from the settings over the driver's own: rate, data bits, stop bits, parity.
TEST_F(CommInstrument, PortSettingsApplyToSerialPorts) {
  struct Case {
    const char* settings;
    int32_t rate, byteSize, stopBits, parity;
  };
  const Case cases[] = {
      {"DriverStop=1\nDriverParity=1\n", 9600, 8, 1, 1},  // nothing configured: the driver's
      {"ComStop=0\nDriverStop=1\n", 9600, 8, 0, 0},        // one stop bit forced
      {"ComStop=-1\nDriverStop=1\n", 9600, 8, 1, 0},       // kept
      {"ComStop=2\n", 9600, 8, 2, 0},
      {"ComParity=even\nDriverParity=1\n", 9600, 8, 0, 2},  // lower-case e
      {"ComParity=Odd\n", 9600, 8, 0, 1},
      {"ComParity=m\n", 9600, 8, 0, 3},
      {"ComParity=x\nDriverParity=1\n", 9600, 8, 0, 0},  // any other letter: none
      {"ComParity=\nDriverParity=2\n", 9600, 8, 0, 2},   // empty: kept
      {"ComRate=19200\nComWord=7\n", 19200, 7, 0, 0},
      {"ComRate=0\nComWord=0\n", 9600, 8, 0, 0},
      {"ComRate=-4800\nComWord=-7\n", 9600, 8, 0, 0},
  };
  std::vector<std::unique_ptr<vt::sim::PtyPeer>> peers;
  std::string ini;
  for (size_t i = 0; i < std::size(cases); ++i) {
    peers.push_back(std::make_unique<vt::sim::PtyPeer>());
    peers.back()->Answer("IIRD", {"RDII OK"});
    ini += "[I" + std::to_string(i + 1) + "]\nDetectMs=20\nComName=" + peers.back()->SlavePath() +
           "\n" + cases[i].settings;
  }
  vt::sim::TcpPeer tcp;
  tcp.Answer("IIRD", {"RDII OK"});
  ini += "[I99]\nDetectMs=20\nComRate=19200\nComWord=7\nComStop=1\nComParity=E\nComName=" + tcp.CommName() + "\n";
  Settings(ini);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].settings);
    int32_t h = Open(static_cast<int32_t>(i + 1));
    ASSERT_NE(h, 0);
    vt::TComm* port = Ins(h)->Serial();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->BaudRate, cases[i].rate);
    EXPECT_EQ(port->ByteSize, cases[i].byteSize);
    EXPECT_EQ(port->StopBits, cases[i].stopBits);
    EXPECT_EQ(port->Parity, cases[i].parity);
    // What reached the terminal (a pseudo-terminal keeps only rate and stop bits).
    termios t{};
    ASSERT_EQ(tcgetattr(peers[i]->MasterFd(), &t), 0);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, cases[i].stopBits > 0);
    EXPECT_EQ(cfgetospeed(&t), cases[i].rate == 19200 ? speed_t(B19200) : speed_t(B9600));
    EXPECT_TRUE(driver->CloseInstrument(h));
  }
  // Other transports ignore the four values.
  int32_t h = Open(99);
  ASSERT_NE(h, 0);
  EXPECT_EQ(Ins(h)->Serial(), nullptr);
  EXPECT_TRUE(driver->SetZoneValue(h, host::ZoneId(3, 0), 0, 2, 1.0L));
  EXPECT_TRUE(tcp.WaitLine("CMD3", 2000));
}

TEST(CommInstrumentBase, DetectWaitOnlyGrows) {
  struct TWaitProbe : vt::TcommInstrument {
    uint32_t Wait() { return DetectWait.load(); }
  } ins;
  const std::pair<uint32_t, uint32_t> steps[] = {{2000, 2000}, {500, 2000}, {2000, 2000},
                                                 {3000, 3000}, {0, 3000}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto [ms, after] : steps) {
    ins.SetDetectWait(ms);
    EXPECT_EQ(ins.Wait(), after) << ms;
  }
  EXPECT_EQ(vt::TcommInstrument::SerialPortName(0), "/dev/ttyS0");
  EXPECT_EQ(vt::TcommInstrument::SerialPortName(255), "/dev/ttyS255");
}

// A transport that claims to have read more than it was asked for.
class TOverComm : public vt::TCommModule {
 public:
  TOverComm() : TCommModule("TOverComm") {}
  static const vt::TCommClass& Class() {
    static const vt::TCommClass cls{"TOverComm", [] { return std::unique_ptr<vt::TCommModule>(new TOverComm); }};
    return cls;
  }
  bool Open() override { return Handle = 1, true; }
  bool Close() override { return Handle = -1, true; }
  int32_t Write(const void*, int32_t len) override { return len; }
  int32_t Read(void* buf, int32_t len) override {
    switch (calls_++) {
      case 0: return Fill(buf, len, "RDII OK\r\n", 0);  // detection
      case 1: return Fill(buf, len, "ABCD", 6);           // 6 bytes more than it wrote
      case 2: return Fill(buf, len, "xyz", 0);
      default: std::this_thread::sleep_for(std::chrono::milliseconds(10)); return 0;
    }
  }
  int32_t Purge() override { return 0; }
  int32_t LastError() override { return 0; }
  std::string ErrorText(int32_t) override { return ""; }
  int32_t InQueue() override { return 0; }

 private:
  static int32_t Fill(void* buf, int32_t len, const std::string& s, int32_t extra) {
    int32_t n = std::min(len, static_cast<int32_t>(s.size()));
    std::memcpy(buf, s.data(), static_cast<size_t>(n));
    return n + (extra ? len - n + extra : 0);
  }
  std::atomic<int> calls_{0};
};

TEST_F(CommInstrument, OverlongReadIsDropped) {
  vt::ScopedCommClass reg("over", "", TOverComm::Class());
  Settings("[I1]\nDetectMs=0\nComName=over:x\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  for (int i = 0; i < 400 && ins->ReceivedCopy().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string got = ins->ReceivedCopy();
  EXPECT_EQ(got.size(), 3u) << "bytes the transport never wrote reached the parser";
  EXPECT_EQ(got.substr(0, 8), "xyz");
  EXPECT_EQ(rec.CountLog("PROBE: I1: Read of over:x returned 196614 bytes for 196608 asked; dropped"), 1);
  EXPECT_TRUE(driver->CloseInstrument(h));
}

TEST_F(CommInstrument, ThreadStartAndStopHooksRunOnce) {
  vt::fake::ScriptFor("hooks")->PushRead("RDII OK\r\n");
  Settings("[I1]\nDetectMs=0\nComName=fake:hooks\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ins->Starts.load(), 1);
  ins->StopThread();
  EXPECT_EQ(ins->Stops.load(), 1);
  EXPECT_EQ(vt::TcommInstrument::SerialPortName(12), "/dev/ttyS12");
}

// A worker loop ended by an exception runs OnThreadStop too; the restarted loop starts again.
TEST_F(CommInstrument, ThreadStopHookRunsWhenAnExceptionEndsTheLoop) {
  vt::fake::ScriptFor("throws")->PushRead("RDII OK\r\n");
  Settings("[I1]\nDetectMs=0\nComName=fake:throws\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  TProbeIns* ins = Ins(h);
  ins->ThrowPolls = 1;
  ASSERT_TRUE(rec.WaitLog("PROBE: I1: Thread was terminated with exception, restarting...", 3000));
  for (int i = 0; i < 400 && ins->Starts.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ins->Starts.load(), 2);
  EXPECT_EQ(ins->Stops.load(), 1);
  EXPECT_TRUE(driver->SetZoneValue(h, host::ZoneId(4, 0), 0, 2, 1.0L));
  EXPECT_TRUE(vt::fake::ScriptFor("throws")->WaitWritten("CMD4\r\n", 2000)) << "the restarted loop works";
  ins->StopThread();
  EXPECT_EQ(ins->Stops.load(), 2);
}

TEST(StrCmdList, Operations) {
  struct Step {
    const char* op;
    int index;
    const char* text;
    std::vector<std::string> after;
  };
  const Step steps[] = {
      {"pop", 0, "", {}},
      {"insert", 0, "x", {}},  // index 0 on an empty queue adds nothing
      {"add", 0, "a", {"a"}},
      {"add", 0, "a", {"a", "a"}},
      {"insert", 2, "y", {"a", "a"}},  // index == Count adds nothing
      {"insert", 9, "y", {"a", "a"}},  // past the end
      {"insert", -1, "y", {"a", "a"}},
      {"insert", 1, "b", {"a", "b", "a"}},
      {"insert", 0, "c", {"c", "a", "b", "a"}},
      {"first", 0, "d", {"d", "c", "a", "b", "a"}},
      {"pop", 0, "d", {"c", "a", "b", "a"}},
      {"clear", 0, "", {}},
      {"first", 0, "e", {"e"}},
  };
  vt::TStrCmdList q;
  int adds = 0;
  q.SetOnAdd([&] { ++adds; });
  for (const auto& s : steps) {
    std::string op = s.op;
    if (op == "add") q.Add(s.text);
    if (op == "insert") q.Insert(s.index, s.text);
    if (op == "first") q.AddFirst(s.text);
    if (op == "clear") q.Clear();
    if (op == "pop") {
      EXPECT_EQ(q.Pop(), s.text);
    }
    std::vector<std::string> rest;
    vt::TStrCmdList copy;
    for (std::string x = q.Pop(); !x.empty(); x = q.Pop()) rest.push_back(x);
    for (auto& x : rest) q.Add(x);
    EXPECT_EQ(rest, s.after) << op << " " << s.text;
  }
  EXPECT_GT(adds, 0);
}

TEST(StrCmdList, ConcurrentProducersAndConsumerLoseNothing) {
  vt::TStrCmdList q;
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> got;
  std::thread consumer([&] {
    for (;;) {
      std::string s = q.Pop();
      if (!s.empty()) {
        got.push_back(s);
      } else if (done) {
        if (q.Count() == 0) break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 7 == 0)
          q.AddFirst("P" + std::to_string(p) + "#" + std::to_string(i));
        else
          q.Add("P" + std::to_string(p) + "#" + std::to_string(i));
        if (i % 13 == 0) q.Insert(0, "P" + std::to_string(p) + "@" + std::to_string(i));
        // An index that was valid when counted may be past the end once the lock is taken.
        if (i % 5 == 0) q.Insert(q.Count() - 1, "P" + std::to_string(p) + "$" + std::to_string(i));
      }
    });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a command was delivered twice";
  size_t inserted = got.size() - static_cast<size_t>(kProducers * kEach);
  EXPECT_LE(inserted, static_cast<size_t>(kProducers * ((kEach + 12) / 13 + (kEach + 4) / 5)));
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(unique.count("P" + std::to_string(p) + "#" + std::to_string(i))) << p << "#" << i;
}

}  // namespace
