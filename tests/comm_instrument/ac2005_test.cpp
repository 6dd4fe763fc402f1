// The comm instrument base in-process: port search, detection state per candidate, lost
// connections, replay files, state changes and prompt command delivery.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "comm/comsock.h"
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

bool UnderEmulator() {
  std::ifstream f("/proc/self/maps");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return s.find("qemu") != std::string::npos;
}

class CommInstrument : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vt::InitCommRegistry();
    vt::RegisterSocketTransports();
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

  host::SettingsDir& settings = host::SharedSettings();
  Recorder rec;
  std::unique_ptr<probe::TProbeDriver> driver;
  vt::fake::Registration fakeReg;
};


TEST_F(CommInstrument, SearchTakesTheFirstAnsweringPortAndFreesTheOthers) {
  vt::sim::PtyPeer p0, p1, p2, p3;
  p0.Answer("IIRD", {"XXXX"});
  p1.Answer("IIRD", {"RDII OK"});  // held elsewhere: never asked
  p2.Answer("IIRD", {"RDII OK"});
  p3.Answer("IIRD", {"RDII OK"});
  host::SettingsDir& s = settings;
  std::string dir = s.Path() + "/ports";
  std::filesystem::create_directories(dir);
  std::filesystem::remove_all(dir + "/x");
  for (auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
  std::filesystem::create_symlink(p0.SlavePath(), dir + "/ttyS0");
  std::filesystem::create_symlink(p1.SlavePath(), dir + "/ttyS1");
  std::filesystem::create_symlink(p2.SlavePath(), dir + "/ttyS2");
  std::filesystem::create_symlink(p3.SlavePath(), dir + "/ttyS7");
  // Another program holds ttyS1.
  int held = open(p1.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  vt::TcommInstrument::SetSearchPrefix((dir + "/ttyS").c_str());
  static std::string prefix;
  prefix = dir + "/ttyS";
  vt::TcommInstrument::SetSearchPrefix(prefix.c_str());
  Settings("[I1]\nDebugLevel=4\nDetectMs=300\n");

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
}

TEST_F(CommInstrument, SearchWithoutPortsAndWithoutAnswers) {
  static std::string prefix;
  prefix = settings.Path() + "/none/ttyS";
  vt::TcommInstrument::SetSearchPrefix(prefix.c_str());
  Settings("[I1]\nDetectMs=10\n");
  EXPECT_EQ(Open(1), 0);
  EXPECT_EQ(rec.CountLog("PROBE: I1: No COMMs to test"), 1);
  EXPECT_EQ(rec.CountLog("PROBE: I1: Device not opened"), 1);

  vt::sim::PtyPeer silent;
  std::string dir = settings.Path() + "/silent";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir + "/ttyS3");
  std::filesystem::create_symlink(silent.SlavePath(), dir + "/ttyS3");
  prefix = dir + "/ttyS";
  vt::TcommInstrument::SetSearchPrefix(prefix.c_str());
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

void CheckLostConnection(CommInstrument& t, host::Recorder& rec, TProbeIns* ins, int32_t h,
                         vt::TDriver& driver, int threadId) {
  ASSERT_TRUE(rec.WaitNotification(-666, 3000, 1));
  long cpu0 = threadId > 0 ? ThreadCpuTicks(threadId) : -1;
  ASSERT_TRUE(rec.WaitNotification(-666, 5000, 4));
  long cpu1 = threadId > 0 ? ThreadCpuTicks(threadId) : -1;
  std::vector<int64_t> at;
  for (auto& n : rec.Notifications())
    if (n.event == -666) {
      at.push_back(n.atMs);
      EXPECT_EQ(n.handle, h);
    }
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 400) << i;
    EXPECT_LE(at[i] - at[i - 1], 900) << i;
  }
  EXPECT_EQ(rec.CountLog("Connection closed from the peer"), 1);
  if (cpu0 >= 0 && cpu1 >= 0) EXPECT_LE(cpu1 - cpu0, 10) << "the worker spins while the port is closed";
  // Host state requests wait while the port is closed.
  driver.SetState(h, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(driver.GetState(h), 0);
  auto t0 = host::NowMs();
  EXPECT_TRUE(driver.CloseInstrument(h));
  EXPECT_LT(host::NowMs() - t0, 1000);
  (void)t;
  (void)ins;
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
  peer.Answer("IIRD", {"RDII OK"});
  Settings("[I1]\nDebugLevel=4\nDetectMs=50\nComName=" + peer.SlavePath() + "\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  peer.HangUp();
  CheckLostConnection(*this, rec, Ins(h), h, *driver, WorkerTid(rec, 1));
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
    CheckLostConnection(*this, rec, Ins(h), h, *driver, WorkerTid(rec, 1));
  }
}

TEST_F(CommInstrument, ClosingErrorCodesCloseTheTransport) {
  // The closing codes, and one that is only reported.
  const int codes[] = {32, 38, 50, 51, 52, 53, 54, EIO, ENXIO, ENODEV, ECONNRESET, ECONNABORTED,
                       ENOTCONN, ESHUTDOWN, EAGAIN};
  std::string ini;
  int no = 1;
  for (int code : codes) {
    std::string name = "code" + std::to_string(code);
    vt::fake::ScriptFor(name)->PushRead("RDII OK\r\n");
    ini += "[I" + std::to_string(no++) + "]\nDetectMs=0\nComName=fake:" + name + "\n";
  }
  Settings(ini);
  std::vector<int32_t> handles;
  for (int i = 1; i < no; ++i) {
    handles.push_back(Open(i));
    ASSERT_NE(handles.back(), 0) << i;
  }
  for (int code : codes) vt::fake::ScriptFor("code" + std::to_string(code))->InjectError(code);
  for (size_t i = 0; i + 1 < handles.size(); ++i) {
    EXPECT_TRUE(rec.WaitLog("PROBE: I" + std::to_string(i + 1) + ": Connection closed from the peer", 3000))
        << "code " << codes[i];
    EXPECT_FALSE(vt::fake::ScriptFor("code" + std::to_string(codes[i]))->IsOpen());
  }
  // EAGAIN is reported and reading goes on.
  std::string last = "I" + std::to_string(no - 1) + ": ";
  EXPECT_TRUE(rec.WaitLog(last + "thid=", 2000));
  EXPECT_EQ(rec.CountLog(last + "Connection closed from the peer"), 0);
  EXPECT_TRUE(vt::fake::ScriptFor("code" + std::to_string(EAGAIN))->IsOpen());
  int lost = 0;
  for (auto& n : rec.Notifications())
    if (n.event == -666 && n.handle == handles.back()) ++lost;
  EXPECT_EQ(lost, 0);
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
  EXPECT_TRUE(vt::TcommInstrument::IsClosingError(32));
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
  std::vector<int32_t> events;
  for (auto& n : rec.Notifications()) events.push_back(n.event);
  EXPECT_EQ(events, (std::vector<int32_t>{-2, -3, -3, -3}));
}

TEST_F(CommInstrument, QueuedCommandWakesTheReadWait) {
  vt::sim::PtyPeer peer;
  peer.Answer("IIRD", {"RDII OK"});
  Settings("[I1]\nDetectMs=50\nReadTimeout=5000\nComName=" + peer.SlavePath() + "\n");
  int32_t h = Open(1);
  ASSERT_NE(h, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is in its read wait
  auto t0 = host::NowMs();
  ASSERT_TRUE(driver->SetZoneValue(h, host::ZoneId(9, 0), 0, 2, 1.0L));
  ASSERT_TRUE(peer.WaitLine("CMD9", 4000));
  EXPECT_LT(host::NowMs() - t0, 2500) << "the command waited for the read time-out";
  auto t1 = host::NowMs();
  EXPECT_TRUE(driver->CloseInstrument(h));
  EXPECT_LT(host::NowMs() - t1, 2500);  // a stop also wakes the wait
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
    if (op == "pop") EXPECT_EQ(q.Pop(), s.text);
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
      }
    });
  for (auto& t : producers) t.join();
  done = true;
  consumer.join();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size()) << "a command was delivered twice";
  size_t inserted = got.size() - static_cast<size_t>(kProducers * kEach);
  EXPECT_LE(inserted, static_cast<size_t>(kProducers * ((kEach + 12) / 13)));
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(unique.count("P" + std::to_string(p) + "#" + std::to_string(i))) << p << "#" << i;
}

}  // namespace
