// libpavolt on a serial line (a pseudo-terminal) through the host kit: detection, commands paced
// one byte per millisecond, and direct "STOP" and ESC from host threads never landing inside a
// paced command.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "comm/ttyprobe.h"
#include "host_fixture.h"

namespace pavolt_host {
namespace {

class PavoltPty : public OneDeviceSuite<7> {
 protected:
  static void SetUpTestSuite() { SetUpDevice(ScanSim::Link::Pty); }
};

TEST_F(PavoltPty, DetectsTheControllerOnASerialLine) {
  Lines cmds = dev.sim->CommandTexts();
  EXPECT_EQ(Lines(cmds.begin(), cmds.begin() + 7),
            (Lines{"IIRD", "SMRD 1", "SMST 1", "SMRD 0", "SMST 0", "HVRD", "LSRD"}));
  EXPECT_EQ(Text(dev, kDetector, kMain), "Scanner-2");
  EXPECT_EQ(CountLog(dev, "Found at " + dev.sim->CommName()), 1);

  // The line is set up for the controller: 8 data bits, no parity, one stop bit, 115200 baud.
  vt::probe::TtyState s;
  ASSERT_TRUE(vt::probe::Get(dev.sim->MasterFd(), s)) << errno;
  EXPECT_EQ(s.cflag & (vt::probe::kCSIZE | vt::probe::kPARENB | vt::probe::kCSTOPB),
            vt::probe::kCS8);
  vt::probe::TtyState s2;
  if (vt::probe::Get2(dev.sim->MasterFd(), s2))
    EXPECT_EQ(s2.ospeed, 115200u);
  else
    std::printf("note: the rate is not checked here (TCGETS2 does not work)\n");
}

TEST_F(PavoltPty, CommandsArePacedOneBytePerMillisecond) {
  // The last byte of a paced line cannot arrive before one sleep of at least 1 ms per byte.
  const std::string line = "SMCF 0,Y,500,0,0,0,100.00,10000.00,0.00,0.00,0.00,0";
  const int64_t t0 = dev.sim->peer().NowMs();
  ASSERT_EQ(Set(dev, Mono(0), Group(0), 2900, 1), -1);
  ASSERT_TRUE(dev.sim->WaitCommand(line, kReplyBoundMs));
  int64_t arrived = -1;
  for (auto& c : dev.sim->Commands())
    if (c.text == line) arrived = c.ms;
  EXPECT_GE(arrived - t0, static_cast<int64_t>(line.size() + 1));
}

TEST_F(PavoltPty, DirectStopAndEscNeverInterleaveWithAPacedCommand) {
  // A host thread keeps long paced commands queued while another writes STOP and resets.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) {
      Set(dev, Mono(0), Group(0), 2900, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const int64_t mark = static_cast<int64_t>(dev.sim->peer().ReceivedBytes().size());
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
    EXPECT_EQ(Set(dev, kDetector, Group(255, i % 3 == 2 ? 1 : 0), 2, 1), -1);
  }
  done = true;
  feeder.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last direct lines arrive

  // From the first line that began after the mark (a paced line may still be arriving there).
  const std::string all = dev.sim->peer().ReceivedBytes();
  size_t from = static_cast<size_t>(mark);
  if (from >= 2 && all.compare(from - 2, 2, "\r\n") != 0) {
    from = all.find("\r\n", from);
    from = from == std::string::npos ? all.size() : from + 2;
  }
  const std::string bytes = all.substr(from);
  const std::regex whole(
      "(\x1b)?(STOP|IIRD|SMRD [01]|SMCF 0,Y,500,0,0,0,100\\.00,10000\\.00,0\\.00,0\\.00,0\\.00,0)");
  // A reset purges what the port has not sent yet, so a paced line may lose its tail (or only its
  // CR LF) just before ESC STOP. Its head is accepted there; a line written into, not purged,
  // would leave its tail as a broken line of its own, which the match still catches.
  const char* const commands[] = {"STOP", "IIRD", "SMRD 0", "SMRD 1",
                                  "SMCF 0,Y,500,0,0,0,100.00,10000.00,0.00,0.00,0.00,0"};
  auto purgedHead = [&](const std::string& head) {
    for (const std::string c : commands) {
      const std::string sent = c + "\r\n";
      if (!head.empty() && head.size() < sent.size() && sent.compare(0, head.size(), head) == 0)
        return true;
    }
    return false;
  };
  int stops = 0, escapes = 0, configs = 0;
  size_t p = 0;
  for (size_t e; (e = bytes.find("\r\n", p)) != std::string::npos; p = e + 2) {
    std::string l = bytes.substr(p, e - p);
    const size_t esc = l.find('\x1b');
    if (esc != std::string::npos && esc > 0 && purgedHead(l.substr(0, esc))) l.erase(0, esc);
    EXPECT_TRUE(std::regex_match(l, whole)) << "interleaved or broken line: " << l;
    stops += l.find("STOP") != std::string::npos;
    escapes += l[0] == '\x1b';
    configs += l.rfind("SMCF", 0) == 0;
  }
  EXPECT_EQ(stops, 12);
  EXPECT_EQ(escapes, 4);
  EXPECT_GT(configs, 0);
}


// Closing an instrument while host threads keep firing STOP and ESC+STOP at it: every action
// either runs whole on the open transport or finds the handle gone; none writes to a transport
// that is being freed (the sanitizer configurations see such a write), and the close does not
// have to leave anything behind.
class PavoltCloseRace : public PavoltHost {
 protected:
  static void SetUpTestSuite() { Load(); }
  static void TearDownTestSuite() { Unload(); }
};

TEST_F(PavoltCloseRace, ActionsFromHostThreadsWhileTheInstrumentCloses) {
  const struct {
    const char* name;
    ScanSim::Link link;
  } links[] = {{"pty", ScanSim::Link::Pty}, {"tcp", ScanSim::Link::Tcp}};
  constexpr int kInstruments = 3, kThreads = 4;
  int no = 40;
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    // Opened side by side: the detection waits overlap.
    Ins ins[kInstruments];
    std::vector<std::thread> openers;
    for (Ins& d : ins) {
      d.sim = std::make_unique<ScanSim>(l.link);
      d.no = ++no;
    }
    std::string ini;
    for (Ins& d : ins) ini += "[I" + std::to_string(d.no) + "]\nComName=" + d.sim->CommName() + "\n";
    host::SharedSettings().Write("Vantrel.ini", ini);
    for (Ins& d : ins)
      openers.emplace_back([&d] {
        d.h = plugin->fcbInitializeEx(d.no, Recorder::NotifyCb, nullptr, rec->NotifyContext());
      });
    for (auto& t : openers) t.join();
    for (Ins& d : ins) {
      ASSERT_NE(d.h, 0);
      ASSERT_TRUE(d.sim->WaitCommandCount(7, kReplyBoundMs)) << "the start-up queries";
    }
    for (Ins& d : ins) {
      SCOPED_TRACE(d.no);
      std::atomic<int> calls{0}, wrong{0}, gone{0};
      const int64_t end = host::NowMs() + 10000;
      std::vector<std::thread> hosts;
      for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
          // Item 0: STOP; item 1: reset (ESC and STOP in one hold of the write lock).
          for (int k = 0; host::NowMs() < end; ++k) {
            int32_t a = Set(d, kDetector, Group(255, (t + k) % 2), 2, 1);
            ++calls;
            if (a == 0) {
              ++gone;
              return;
            }
            if (a != -1) ++wrong;
          }
        });
      }
      ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2 * kThreads; }, kReplyBoundMs));
      EXPECT_EQ(plugin->drvCloseInstrument(d.h), -1);
      for (auto& h : hosts) h.join();
      EXPECT_EQ(gone.load(), kThreads) << "a host thread never saw the handle go";
      EXPECT_EQ(wrong.load(), 0);
      EXPECT_EQ(rec->CountLog("Instrument " + std::to_string(d.h) + " is still in use"), 0);
      d.h = 0;
    }
  }
}

}  // namespace
}  // namespace pavolt_host
