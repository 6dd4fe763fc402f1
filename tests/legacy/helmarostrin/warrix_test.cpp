// libwarrix end to end through the host kit against the simulated photometer: detection, the
// keypad handshake and pacing, reply framing, measurement against the baseline file, scans,
// host states, the zone map, ramps, channels, hang-ups and closing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "host/hostkit.h"
#include "sim/photometer/photsim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::PhotSim;
namespace fs = std::filesystem;

namespace {

constexpr long double kNoValue = -1000.0L;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> ReadDoubles(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<double> v(s.size() / 8);
  std::memcpy(v.data(), s.data(), v.size() * 8);
  return v;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string BaselineBytes(const std::vector<std::pair<int, double>>& set, int count = 577) {
  std::vector<double> v(static_cast<size_t>(count), 0.0);
  for (auto [i, x] : set) v[static_cast<size_t>(i)] = x;
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8);
}

template <class Pred>
bool WaitFor(Pred pred, int timeoutMs) {
  for (int64_t end = host::NowMs() + timeoutMs; host::NowMs() < end;) {
    if (pred()) return true;
    usleep(5000);
  }
  return pred();
}

class Warrix : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin = std::make_unique<Plugin>(host::PluginPath("warrix"));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_EQ(plugin->drvOpenEx(Recorder::LogCb, rec.DriverLogContext()), -1);
    char tmpl[] = "/tmp/warrixXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (plugin && plugin->Loaded()) plugin->drvClose();
    plugin.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Base(int no) const { return dir + "/base" + std::to_string(no) + ".bin"; }
  // Opens instrument no on the simulator's port, with its baseline file in the test's directory.
  int32_t Open(int no, PhotSim& sim, const std::string& extra = "", const std::string& base = "") {
    settings.Write("Vantrel.ini", "[I" + std::to_string(no) + "]\nComName=" + sim.CommName() +
                                      "\nBaseLine=" + (base.empty() ? Base(no) : base) + "\n" +
                                      extra);
    return plugin->fcbInitialize(no, Recorder::NotifyCb, rec.NotifyContext());
  }
  // Opens and waits for the first read's position (-4 on the worker).
  int32_t OpenReady(int no, PhotSim& sim, const std::string& extra = "") {
    int32_t h = Open(no, sim, extra);
    EXPECT_NE(h, 0);
    EXPECT_TRUE(WaitFor([&] { return CountNote(-4, h) >= 1; }, 5000));
    return h;
  }
  int CountNote(int32_t event, int32_t handle) {
    int n = 0;
    for (const auto& x : rec.Notifications()) n += x.event == event && x.handle == handle;
    return n;
  }
  long double Get(int32_t h, int zt, int pg, int pi, int kind) {
    return plugin->fcbGetZoneValueEx(h, ZoneId(zt, 0), ZoneId(pg, pi), kind);
  }
  int32_t Set(int32_t h, int zt, int pg, int pi, int kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, ZoneId(zt, 0), ZoneId(pg, pi), kind, v);
  }
  std::string Text(int32_t h, int zt, int pg, int pi, int32_t capacity = 256) {
    std::vector<char> buf(static_cast<size_t>(capacity > 0 ? capacity : 1), '\x7F');
    int32_t size = capacity;
    if (plugin->drvGetZoneInfo8(h, ZoneId(zt, 0), ZoneId(pg, pi), buf.data(), &size) != 1)
      return "<false>";
    return std::string(buf.data(), static_cast<size_t>(size));
  }
  void OpenChannels(int32_t h, std::initializer_list<int> chs) {
    for (int c : chs)
      ASSERT_EQ(plugin->drvOpenDoubleChannelEx(h, Recorder::DoubleCb, rec.ChannelContext(c), c), -1);
  }
  std::vector<std::string> Lines(int no) {
    std::vector<std::string> out;
    const std::string prefix = "OSTRIN: I" + std::to_string(no) + ": ";
    for (const auto& l : rec.AllLog())
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
  bool HasLine(int no, const std::string& line) {
    for (const auto& l : Lines(no))
      if (l == line) return true;
    return false;
  }
  bool WaitLine(int no, const std::string& line, int ms = 5000) {
    return WaitFor([&] { return HasLine(no, line); }, ms);
  }
  static void ExpectInOrder(const std::vector<std::string>& have,
                            const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& l : have)
      if (i < want.size() && l == want[i]) ++i;
    EXPECT_EQ(i, want.size()) << "missing from the sequence: " << (i < want.size() ? want[i] : "");
  }
  // The simulator's command events after the first `skip` ones.
  static std::vector<std::string> After(const PhotSim& sim, size_t skip) {
    auto e = sim.EventNames();
    return std::vector<std::string>(e.begin() + static_cast<long>(std::min(skip, e.size())), e.end());
  }
  std::vector<host::DataCall> DataOn(int ch) {
    std::vector<host::DataCall> out;
    for (auto& d : rec.Data())
      if (d.channel == ch) out.push_back(d);
    return out;
  }

  host::SettingsDir& settings = host::SharedSettings();
  Recorder rec;
  std::unique_ptr<Plugin> plugin;
  std::string dir;
};

// ---- exports and detection

TEST_F(Warrix, ExportsTheOlderColumn) {
  for (const auto& name : host::OlderColumn()) EXPECT_TRUE(plugin->Has(name.c_str())) << name;
  EXPECT_FALSE(plugin->Has("fcbInitializeEx"));
  EXPECT_FALSE(plugin->Has("drvOpenDoubleInfoChannel"));
  EXPECT_FALSE(plugin->Has("drvSetChannelFrequency"));
}

TEST_F(Warrix, DetectionOnANamedPty) {
  PhotSim sim;
  sim.SetWavelength(450);
  const int64_t t0 = host::NowMs();
  int32_t h = Open(1, sim, "ComRate=9600\n");
  const int64_t took = host::NowMs() - t0;
  ASSERT_NE(h, 0);
  EXPECT_GE(took, 1150);  // 200 ms after the attention byte, then at least 1000 ms
  // Bytes and waits: C0 alone, 0E 05 in one write at least 200 ms later.
  auto rx = sim.peer().Received();
  ASSERT_GE(rx.size(), 2u);
  EXPECT_EQ(rx[0].bytes, "\xC0");
  EXPECT_EQ(rx[1].bytes, "\x0E\x05");
  EXPECT_GE(rx[1].ms - rx[0].ms, 190);
  const std::string port = sim.CommName();
  ExpectInOrder(Lines(1), {"Created", "no baseline found", "storage class=TIniStorage", "Reg opened",
                           "Opening specified comm: " + port, "Connected to port " + port,
                           "Found at " + port});
  // The queued read goes out first.
  ASSERT_TRUE(rec.WaitNotification(-4, 5000, 2));  // the detection's reply and the queued read's
  auto ev = sim.EventNames();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], "READ");
  EXPECT_EQ(ev[1], "READ");
  EXPECT_EQ(Get(h, 6, 0, 0, 3), 450.0L);
  // Line set-up: 8 data bits, no parity, two stop bits; ComRate overrides the 2400 baud.
  termios t{};
  ASSERT_EQ(tcgetattr(sim.MasterFd(), &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & PARENB, 0u);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);

  // Without overrides: 2400 baud; ComStop=0 forces one stop bit.
  PhotSim sim2;
  h = Open(2, sim2, "ComStop=0\n");
  ASSERT_NE(h, 0);
  ASSERT_EQ(tcgetattr(sim2.MasterFd(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
}

TEST_F(Warrix, DetectionVerdicts) {
  const struct {
    const char* name;
    bool attention, readReply;
    double wavelength;
    const char* extra;
    bool opens;
  } cases[] = {
      {"answered", true, true, 450, "", true},
      {"attention_only", true, false, 450, "", true},  // the attention answer suffices
      {"wavelength_zero", true, true, 0, "", false},
      {"silent", false, false, 450, "", false},
      {"silent_ignored", false, false, 450, "IgnoreDetect=1\n", true},
      {"zero_ignored", true, true, 0, "IgnoreDetect=1\n", true},
  };
  int no = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhotSim sim;
    sim.SetAttentionAnswer(c.attention);
    sim.SetReadReplies(c.readReply);
    sim.SetWavelength(c.wavelength);
    int32_t h = Open(no, sim, c.extra);
    EXPECT_EQ(h != 0, c.opens);
    EXPECT_EQ(HasLine(no, "Not found at " + sim.CommName()), !c.opens);
    if (h) {
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
    ++no;
  }
}

TEST_F(Warrix, DetectionOnTcp) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(600);
  int32_t h = OpenReady(20, sim);
  ASSERT_NE(h, 0);
  EXPECT_TRUE(HasLine(20, "Found at " + sim.CommName()));
  EXPECT_EQ(Get(h, 6, 0, 0, 3), 600.0L);
  auto ev = sim.EventNames();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1], "READ");
}

// ---- commands, pacing and handshake

TEST_F(Warrix, GoToKeysPacedOnAPty) {
  PhotSim sim;
  sim.SetWavelength(400);
  int32_t h = OpenReady(30, sim);
  ASSERT_NE(h, 0);
  sim.peer().ClearReceived();
  sim.ClearEvents();
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 449.5L), -1);  // rounds half to even: 450
  ASSERT_TRUE(sim.WaitEvent("READ", 5000));
  EXPECT_EQ(sim.EventNames(), (std::vector<std::string>{"GOTO 450", "READ"}));
  // At the simulator: C0, then each key byte on its own, 50 ms apart.
  std::vector<vt::sim::RxChunk> bytes;
  for (auto& c : sim.peer().Received())
    for (char b : c.bytes) bytes.push_back({c.ms, c.connection, std::string(1, b)});
  const std::string want("\xC0\x0E\x05\x00\x01\x0C\x07", 7);
  ASSERT_GE(bytes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(bytes[i].bytes[0], want[i]) << i;
  // Six pauses of 50 ms lie between C0 and 07 (the simulator's clock may be late on single bytes).
  EXPECT_GE(bytes[want.size() - 1].ms - bytes[0].ms, 260);
  EXPECT_GE(bytes[1].ms - bytes[0].ms, 35);  // the command waits for the attention answer
  EXPECT_EQ(bytes[want.size()].bytes[0], '\xC0');  // the read's handshake after the terminator
  // The target reads back unrounded, the position as reported.
  ASSERT_TRUE(WaitFor([&] { return Get(h, 6, 0, 0, 3) == 450.0L; }, 3000));
  EXPECT_EQ(Get(h, 6, 0, 0, 2), 449.5L);
}

TEST_F(Warrix, CompositesInQueueOrderAndRefusedTargets) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(31, sim);
  ASSERT_NE(h, 0);
  const size_t start = sim.EventNames().size();
  // Targets without an encoding: false, nothing queued, target unchanged.
  for (long double v : {static_cast<long double>(kNaN), static_cast<long double>(kInf),
                        static_cast<long double>(-kInf), -1.0L, -0.25L, 1e18L, 1e30L})
    EXPECT_EQ(Set(h, 6, 0, 0, 2, v), 0) << static_cast<double>(v);
  // Steps of more than 1 are go-tos from the current wavelength (500).
  for (long double v : {static_cast<long double>(kInf), static_cast<long double>(-kInf), 1e18L, -600.0L})
    EXPECT_EQ(Set(h, 6, 0, 0, 10, v), 0) << static_cast<double>(v);
  EXPECT_EQ(Get(h, 6, 0, 0, 2), 0.0L);
  EXPECT_TRUE(HasLine(31, "Go to -1 refused: no key encoding"));
  // Queued together, sent one by one in order.
  EXPECT_EQ(Set(h, 6, 0, 0, 2, 500), -1);  // the current wavelength: no move
  EXPECT_EQ(Set(h, 6, 0, 0, 10, 5), -1);  // relative go-to from the current 500
  EXPECT_EQ(Set(h, 6, 0, 0, 10, -1), -1);
  EXPECT_EQ(Set(h, 6, 0, 0, 20, 1), -1);
  EXPECT_EQ(Set(h, 6, 0, 0, 20, 2), 0);
  EXPECT_EQ(Set(h, 6, 0, 0, 10, 1), -1);
  EXPECT_EQ(Set(h, 6, 0, 0, 10, 0.5), -1);  // less than one step: nothing
  EXPECT_EQ(Set(h, 6, 255, 3, 2, 0), -1);  // "Репер"
  EXPECT_EQ(Set(h, 2, 255, 2, 2, 0), -1);  // the scan zone's "Репер" does nothing
  EXPECT_EQ(Set(h, 6, 0, 0, 2, 999999999999999999.0L), -1);  // 18 digits: one 21-byte command
  ASSERT_TRUE(sim.WaitEvent("GOTO 999999999999999999", 8000));
  ASSERT_TRUE(WaitFor([&] { return sim.EventNames().size() >= start + 10; }, 5000));
  EXPECT_EQ(After(sim, start),
            (std::vector<std::string>{"GOTO 505", "READ", "DOWN", "READ", "REF", "UP", "READ",
                                      "REF", "GOTO 999999999999999999", "READ"}));
  EXPECT_EQ(Get(h, 6, 0, 0, 2), static_cast<double>(999999999999999999.0L));  // a 64-bit float
  // On a socket a command goes out in one write, unpaced: its bytes arrive together.
  const std::string goTo505("\x0E\x05\x01\x0C\x01\x07", 6);
  bool whole = false;
  for (const auto& c : sim.peer().Received()) whole |= c.bytes.find(goTo505) != std::string::npos;
  EXPECT_TRUE(whole);
}

TEST_F(Warrix, AttentionAnswers) {
  PhotSim sim;
  sim.SetWavelength(500);
  int32_t h = OpenReady(32, sim);
  ASSERT_NE(h, 0);
  // A data byte is no answer: the attention byte repeats and the command waits.
  sim.SetAttentionAnswer(true, 0x05);
  sim.ClearEvents();
  ASSERT_EQ(Set(h, 6, 0, 0, 20, 1), -1);
  ASSERT_TRUE(sim.WaitEvent("ATTN", 5000, 4));
  EXPECT_EQ(sim.Count("REF"), 0);
  auto ev = sim.Events();
  EXPECT_GE(ev.back().ms - ev.front().ms, 50 * static_cast<int64_t>(ev.size() - 1) - 30);
  // No answer at all: the same.
  sim.SetAttentionAnswer(false);
  sim.ClearEvents();
  ASSERT_TRUE(sim.WaitEvent("ATTN", 5000, 3));
  EXPECT_EQ(sim.Count("REF"), 0);
  // Any byte with bit 6 set answers.
  sim.SetAttentionAnswer(true, 0x41);
  ASSERT_TRUE(sim.WaitEvent("REF", 5000));
  // A late answer (after the 50 ms wait) is not taken; a later attention, answered at once, is.
  // (Were every answer late, whether one lands in a later attention's wait would depend on the
  // phase of the polls.)
  sim.SetAttentionAnswer(true, 0x80, 300);
  sim.ClearEvents();
  ASSERT_EQ(Set(h, 6, 0, 0, 20, 1), -1);
  ASSERT_TRUE(sim.WaitEvent("ATTN", 5000));
  sim.SetAttentionAnswer(true, 0x80);
  ASSERT_TRUE(sim.WaitEvent("REF", 8000));
  EXPECT_GE(sim.Count("ATTN"), 2);
}

TEST_F(Warrix, FallbackAfter5000MsWithoutTerminator) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(33, sim);
  ASSERT_NE(h, 0);
  sim.SetMoveTerminators(false);
  sim.ClearEvents();
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 450), -1);
  ASSERT_TRUE(sim.WaitEvent("READ", 12000));
  auto ev = sim.Events();
  int64_t gotoAttn = -1, readAttn = -1;
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    if (ev[i].what == "ATTN" && ev[i + 1].what == "GOTO 450") gotoAttn = ev[i].ms;
    if (ev[i].what == "ATTN" && gotoAttn >= 0 && readAttn < 0 && ev[i].ms > gotoAttn) readAttn = ev[i].ms;
  }
  ASSERT_GE(gotoAttn, 0);
  ASSERT_GE(readAttn, 0);
  EXPECT_GE(readAttn - gotoAttn, 4950);
  EXPECT_LE(readAttn - gotoAttn, 9000);
}

// ---- replies

TEST_F(Warrix, ReplyFramingThroughTheReader) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(40, sim, "DebugLevel=1\n");
  ASSERT_NE(h, 0);
  const struct {
    const char* name;
    std::string bytes;
    double wavelength;  // afterwards
    bool position;      // a -4 follows
    std::string line;
  } cases[] = {
      {"wavelength", "\x30\x35\x34\x0A\x40", 450, true, "WL:  450"},
      {"fraction", "\x35\x2E\x31\x35\x34\x0A\x40", 451.5, true, "WL:  451.5"},
      {"split", "", 452, true, "WL:  452"},
      {"discarded", std::string("\x32\x35\x34\x41") + "\x33\x35\x34\x0A\x40", 453, true, "WL:  453"},
      {"bad_digit", "\x3A\x35\x34\x0A\x40", 453, false, "Reply dropped (not a number): A54 "},
      {"after_bad", "\x34\x35\x34\x0A\x40", 454, true, "WL:  454"},
      {"two_fields", "\x31\x0A\x32\x0A\x40", 454, false, "Buffer cb=4 ndiv=2:1 2 "},
      {"special", "\x31\x32\x40", 454, false, "Special response: 3231"},
      {"zero_reference", PhotSim::MeasurementReply({5, 5, 1, 0}), 454, false,
       "Reply dropped (zero reference): 5 5 1 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = CountNote(-4, h);
    if (std::string(c.name) == "split") {
      sim.peer().SendSplit(PhotSim::WavelengthReply(452), 1, 20);
    } else {
      sim.SendRaw(c.bytes);
    }
    ASSERT_TRUE(WaitLine(40, c.line)) << c.line;
    EXPECT_EQ(Get(h, 6, 0, 0, 3), static_cast<long double>(c.wavelength));
    EXPECT_EQ(CountNote(-4, h) - before, c.position ? 1 : 0);
  }
}

TEST_F(Warrix, DecimalCommaLocaleChangesNothing) {
  const char* prev = std::setlocale(LC_ALL, nullptr);
  std::string saved = prev ? prev : "C";
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8") && !std::setlocale(LC_ALL, "ru_RU.UTF-8"))
    GTEST_SKIP() << "no decimal-comma locale (de_DE.UTF-8, ru_RU.UTF-8) is installed";
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(41, sim, "DebugLevel=1\n");
  sim.SendRaw("\x35\x2E\x31\x35\x34\x0A\x40");
  bool ok = WaitLine(41, "WL:  451.5");
  long double w = Get(h, 6, 0, 0, 3);
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_TRUE(ok);
  EXPECT_EQ(w, 451.5L);
}

TEST_F(Warrix, DebugLevelThresholds) {
  const struct {
    int level;
    bool wl, sending, values, newwl;
  } cases[] = {{0, false, false, false, false},
               {1, true, false, false, true},
               {4, true, true, false, true},
               {5, true, true, true, true}};
  int no = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    PhotSim sim(PhotSim::Link::Tcp);
    sim.SetWavelength(400);
    sim.SetReadings(0x10, 0, 0x8, 0);
    int32_t h = OpenReady(no, sim, "DebugLevel=" + std::to_string(c.level) + "\n");
    ASSERT_NE(h, 0);
    OpenChannels(h, {0});
    ASSERT_EQ(Set(h, 2, 9, 0, 2, 400), -1);
    ASSERT_EQ(Set(h, 2, 9, 0, 15, 401), -1);
    ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
    ASSERT_TRUE(WaitFor([&] { return CountNote(-3, h) >= 1; }, 8000));
    auto lines = Lines(no);
    auto has = [&](const std::string& prefix) {
      for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
      return false;
    };
    EXPECT_EQ(has("WL:  400"), c.wl);
    EXPECT_EQ(has("Sending command: 0E05"), c.sending);
    EXPECT_EQ(has("Sending command: C3"), c.sending);
    EXPECT_EQ(has("v1=10 v2=0 v3=8 v4=0"), c.values);
    EXPECT_EQ(has("NewWL=401.000 CurrWL=400.000"), c.newwl);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    ++no;
  }
}

// ---- measurement and the baseline file

TEST_F(Warrix, MeasurementAgainstAStoredBaseline) {
  WriteBytes(Base(50), BaselineBytes({{125, 0.5}, {124, 0.75}}));
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(450);
  int32_t h = OpenReady(50, sim);
  ASSERT_NE(h, 0);
  EXPECT_TRUE(HasLine(50, "read stored baseline from " + Base(50)));
  OpenChannels(h, {0, 1, 2, 3, 4, 6});
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 300, 50}));
  ASSERT_TRUE(rec.WaitData(6, 3000));
  auto d = rec.Data();
  std::vector<int> order;
  for (auto& x : d) order.push_back(x.channel);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 6, 2, 3, 4}));
  const double want[7] = {50.0, std::log10(2.0), 1000, 250, 300, 0.5, std::log10(2.0)};
  for (auto& x : d) {
    SCOPED_TRACE(x.channel);
    ASSERT_EQ(x.count, 1);
    ASSERT_EQ(x.values.size(), 2u);
    EXPECT_NEAR(x.values[0], want[x.channel], 1e-12);
    EXPECT_EQ(x.values[1], 450.0);
    EXPECT_EQ(x.flags, x.channel == 6 ? 0x80000000u : 0u);
  }
  // Density -1 when nothing was measured.
  rec.Clear();
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 7, 7}));
  ASSERT_TRUE(rec.WaitData(6, 3000));
  EXPECT_EQ(DataOn(1)[0].values[0], -1.0);
  EXPECT_EQ(DataOn(0)[0].values[0], 0.0);
  // And when less than nothing was measured (a negative transmittance).
  rec.Clear();
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 5, 7}));
  ASSERT_TRUE(rec.WaitData(6, 3000));
  EXPECT_EQ(DataOn(1)[0].values[0], -1.0);
  EXPECT_EQ(DataOn(6)[0].values[0], -1.0);
  EXPECT_LT(DataOn(0)[0].values[0], 0.0);

  // Half way between two slots the drive is at the upper one (449.5 is at 450: slot 125).
  rec.Clear();
  int positions = CountNote(-4, h);
  sim.SendRaw(PhotSim::WavelengthReply(449.5));
  ASSERT_TRUE(WaitFor([&] { return CountNote(-4, h) > positions; }, 3000));
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 300, 50}));
  ASSERT_TRUE(rec.WaitData(6, 3000));
  EXPECT_NEAR(DataOn(0)[0].values[0], 50.0, 1e-12);
  EXPECT_EQ(DataOn(0)[0].values[1], 449.5);

  // Capture on channel 5: the ratio is stored and used. The worker handles replies in order, so
  // once the next position arrives the last delivery is over and channel 5 opens after it.
  positions = CountNote(-4, h);
  sim.SendRaw(PhotSim::WavelengthReply(450));
  ASSERT_TRUE(WaitFor([&] { return CountNote(-4, h) > positions; }, 3000));
  OpenChannels(h, {5});
  rec.Clear();
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 250, 0}));
  ASSERT_TRUE(rec.WaitData(7, 3000));
  EXPECT_NEAR(DataOn(0)[0].values[0], 100.0, 1e-12);
  EXPECT_NEAR(DataOn(1)[0].values[0], 0.0, 1e-12);
  EXPECT_NEAR(DataOn(5)[0].values[0], 0.25, 1e-12);
  // Beyond the table: -666 and nothing delivered.
  rec.Clear();
  sim.SendRaw(PhotSim::WavelengthReply(902));
  ASSERT_TRUE(WaitFor([&] { return Get(h, 6, 0, 0, 3) == 902.0L; }, 3000));
  sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 250, 0}));
  ASSERT_TRUE(rec.WaitNotification(-666, 3000));
  EXPECT_TRUE(rec.Data().empty());
  // The file at the close: replaced whole, the captured point changed, nothing left behind.
  struct stat before{};
  ASSERT_EQ(stat(Base(50).c_str(), &before), 0);
  ASSERT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_TRUE(HasLine(50, "Written stored baseline"));
  auto v = ReadDoubles(Base(50));
  ASSERT_EQ(v.size(), 577u);
  EXPECT_EQ(v[125], 0.25);
  EXPECT_EQ(v[124], 0.75);
  struct stat after{};
  ASSERT_EQ(stat(Base(50).c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

TEST_F(Warrix, BaselineFileCases) {
  const struct {
    const char* name;
    std::string file;  // content before the open; "<none>" for no file, "<dir>" a directory
    std::string base;  // the BaseLine setting ("" for the test's file)
    bool capture;
    std::vector<std::string> openLines, closeLines;
    bool fileAfter;  // a 4616-byte file with the capture at 125
    mode_t mode = 0;  // the file's mode before the open (0: as created)
    const char* linkTo = nullptr;  // the path is a symbolic link to this name beside it
  } cases[] = {
      {"missing_no_capture", "<none>", "", false, {"no baseline found"}, {"baseline was not stored"}, false},
      {"missing_capture", "<none>", "", true, {"no baseline found"}, {"Written stored baseline"}, true},
      {"short_file", BaselineBytes({{1, 2.0}}, 125), "", false,
       {"read stored baseline from ", "baseline file holds only 1000 of 4616 bytes"},
       {"baseline was not stored"}, false},
      {"short_file_capture", BaselineBytes({{1, 2.0}}, 125), "", true,
       {"baseline file holds only 1000 of 4616 bytes"}, {"Written stored baseline"}, true, 0640},
      {"no_directory", "<none>", "/nonexistent-dir/x/base.bin", true, {"no baseline found"},
       {"error creating baseline file"}, false},
      {"directory_in_the_way", "<dir>", "", true, {"no baseline found"}, {"error writing baseline file"},
       false},
      // A read-only baseline is left alone, and says why at level 1.
      {"read_only", BaselineBytes({{1, 2.0}}), "", true, {"read stored baseline from "}, {}, false,
       0444},
      // A link stays a link: the file it names gets the baseline, also when it does not exist.
      {"link", BaselineBytes({{1, 2.0}}, 125), "", true, {"read stored baseline from "},
       {"Written stored baseline"}, true, 0, "named.bin"},
      {"dangling_link", "<none>", "", true, {"no baseline found"}, {"Written stored baseline"}, true,
       0, "absent.bin"},
  };
  int no = 51;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    const std::string path = c.base.empty() ? Base(no) : c.base;
    const std::string file = c.linkTo ? dir + "/" + c.linkTo : path;
    if (c.linkTo) fs::create_symlink(c.linkTo, path);
    if (c.file == "<dir>")
      fs::create_directory(file);
    else if (c.file != "<none>")
      WriteBytes(file, c.file);
    if (c.mode != 0) ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    PhotSim sim(PhotSim::Link::Tcp);
    sim.SetWavelength(450);
    int32_t h = Open(no, sim, "DebugLevel=1\n", c.base);
    ASSERT_NE(h, 0);
    // The opening's read first: a reply sent meanwhile could lose a byte to the attention read.
    ASSERT_TRUE(WaitFor([&] { return CountNote(-4, h) >= 1; }, 5000));
    for (const auto& l : c.openLines) {
      bool found = false;
      for (const auto& have : Lines(no)) found |= have.rfind(l, 0) == 0;
      EXPECT_TRUE(found) << l;
    }
    if (c.capture) {
      OpenChannels(h, {5});
      sim.SendRaw(PhotSim::MeasurementReply({1000, 0, 250, 0}));
      ASSERT_TRUE(rec.WaitData(1, 3000));
    }
    ASSERT_EQ(plugin->drvCloseInstrument(h), -1);
    for (const auto& l : c.closeLines) EXPECT_TRUE(HasLine(no, l)) << l;
    EXPECT_EQ(HasLine(no, "baseline file " + file + " is read-only: the captured baseline is not saved"),
              c.mode == 0444);
    if (c.linkTo) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(path, ec), c.linkTo) << "the link stays";
    }
    // The rewritten file keeps the old one's permissions; a new one gets rw-r--r--.
    if (c.mode != 0 || (c.fileAfter && c.file == "<none>")) {
      struct stat st{};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode != 0 ? c.mode : 0644u);
    }
    if (c.fileAfter) {
      auto v = ReadDoubles(path);
      ASSERT_EQ(v.size(), 577u);
      EXPECT_EQ(v[125], 0.25);
      if (c.file != "<none>") {
        EXPECT_EQ(v[1], 2.0);  // the short file's part was kept
      }
    } else if (c.file == "<none>") {
      EXPECT_FALSE(fs::exists(path));
    } else if (c.file == "<dir>") {
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      std::ifstream f(path, std::ios::binary);
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(s == c.file) << "untouched";
    }
    ++no;
  }
  // Nothing but the files and the directory of the cases stays in the test's directory.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".bin."), std::string::npos) << e.path();
}

// ---- scans

TEST_F(Warrix, WavelengthScanStepTwo) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(60, sim);
  ASSERT_NE(h, 0);
  OpenChannels(h, {0});
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 400), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 410), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 4, 2), -1);
  const size_t start = sim.EventNames().size();
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  EXPECT_EQ(plugin->drvGetState(h), 2);
  EXPECT_EQ(Get(h, 2, 9, 0, 21), 1.0L);
  EXPECT_EQ(Get(h, 2, -1, 0, 8), 2.0L);
  ASSERT_TRUE(WaitFor([&] { return CountNote(-3, h) >= 1; }, 20000));
  EXPECT_EQ(CountNote(-2, h), 0);  // no -2 at a scan start
  EXPECT_EQ(plugin->drvGetState(h), 3);
  EXPECT_EQ(Get(h, 2, 9, 0, 21), 0.0L);
  std::vector<std::string> want{"START"};
  for (int w = 400; w <= 410; w += 2) {
    want.push_back("GOTO " + std::to_string(w));
    want.push_back("READ");
    want.push_back("MEAS");
  }
  EXPECT_EQ(After(sim, start), want);
  auto d = DataOn(0);
  ASSERT_EQ(d.size(), 6u);
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].values[1], 400.0 + 2 * static_cast<double>(i));
}

TEST_F(Warrix, ScanCases) {
  const struct {
    const char* name;
    double at, start, end, step;
    std::vector<std::string> events;  // after START
    std::vector<double> measured;
  } cases[] = {
      {"up_by_one", 400, 400, 402, 1, {"MEAS", "UP", "READ", "MEAS", "UP", "READ", "MEAS"}, {400, 401, 402}},
      {"down_by_one", 403, 403, 401, -1, {"MEAS", "DOWN", "READ", "MEAS", "DOWN", "READ", "MEAS"},
       {403, 402, 401}},
      {"down_by_three", 409, 409, 403, -3, {"MEAS", "GOTO 406", "READ", "MEAS", "GOTO 403", "READ", "MEAS"},
       {409, 406, 403}},
      // Fractional points are measured at their rounding (400.5 -> 400, 401.5 -> 402).
      {"fractional", 400, 400.5, 401.5, 1, {"GOTO 400", "READ", "MEAS", "UP", "READ", "UP", "READ", "MEAS"}, {400, 402}},
      {"start_elsewhere", 500, 600, 601, 1, {"GOTO 600", "READ", "MEAS", "UP", "READ", "MEAS"}, {600, 601}},
      // Between whole nanometres: the drive is at its position rounded half up.
      {"fractional_position", 400.3, 400.3, 402.3, 1,
       {"MEAS", "UP", "READ", "MEAS", "UP", "READ", "MEAS"}, {400.3, 401.3, 402.3}},
      // A drive at 450.5 is at 451 only (a start this close to it takes no go-to): the points
      // 450 and 451 get one record each, in either direction.
      {"half_way_up", 450.5, 450.499995, 451.499995, 1, {"DOWN", "READ", "MEAS", "UP", "READ", "MEAS"},
       {449.5, 450.5}},
      {"half_way_down", 450.5, 450.500004, 449.500004, -1, {"MEAS", "DOWN", "READ", "MEAS"},
       {450.5, 449.5}},
  };
  int no = 61;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    PhotSim sim(PhotSim::Link::Tcp);
    sim.SetWavelength(c.at);
    int32_t h = OpenReady(no, sim);
    ASSERT_NE(h, 0);
    OpenChannels(h, {0});
    ASSERT_EQ(Set(h, 2, 9, 0, 2, c.start), -1);
    ASSERT_EQ(Set(h, 2, 9, 0, 15, c.end), -1);
    ASSERT_EQ(Set(h, 2, 9, 0, 4, c.step), -1);
    const size_t start = sim.EventNames().size();
    ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
    ASSERT_TRUE(WaitFor([&] { return CountNote(-3, h) >= 1; }, 20000));
    auto ev = After(sim, start);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0], "START");
    EXPECT_EQ(std::vector<std::string>(ev.begin() + 1, ev.end()), c.events);
    std::vector<double> at;
    for (auto& d : DataOn(0)) at.push_back(d.values[1]);
    EXPECT_EQ(at, c.measured);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    ++no;
  }
}

TEST_F(Warrix, RefusedScansAndDroppedPoints) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(400);
  int32_t h = OpenReady(70, sim);
  ASSERT_NE(h, 0);
  OpenChannels(h, {0});
  // A step leading away from the end.
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 500), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 400), -1);
  EXPECT_EQ(Set(h, 2, 9, 0, 21, 1), -1);  // the write answers true
  EXPECT_TRUE(HasLine(70, "Scan refused: step 1 does not lead from 500 to 400"));
  EXPECT_EQ(Get(h, 2, 9, 0, 21), 0.0L);
  EXPECT_EQ(plugin->drvGetState(h), 0);
  // Start equal to end: no points.
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 500), -1);
  EXPECT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  EXPECT_EQ(Get(h, 2, 9, 0, 21), 0.0L);
  // A host START whose scan does not start: state START and a line.
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitLine(70, "START without a scan"));
  EXPECT_EQ(plugin->drvGetState(h), 2);
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);  // POSTRUN: stop (-3), then NORMAL
  ASSERT_TRUE(WaitFor([&] { return plugin->drvGetState(h) == 0; }, 3000));
  EXPECT_EQ(CountNote(-3, h), 1);
  // A dropped measurement (zero reference) counts as a done point: 400, 402 -> one value.
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 400), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 402), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 4, 2), -1);
  sim.ScriptReadings({7, 7, 1, 0});
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);  // a host START starts the scan
  ASSERT_TRUE(WaitFor([&] { return CountNote(-3, h) >= 2; }, 20000));
  EXPECT_TRUE(HasLine(70, "Reply dropped (zero reference): 7 7 1 0 "));
  auto d = DataOn(0);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].values[1], 402.0);
  EXPECT_EQ(sim.Count("MEAS"), 2);
  // Other host requests are dropped.
  const int notes = static_cast<int>(rec.Notifications().size());
  ASSERT_EQ(plugin->drvSetState(h, 1), -1);
  ASSERT_EQ(plugin->drvSetState(h, 4), -1);
  usleep(300000);
  EXPECT_EQ(plugin->drvGetState(h), 3);
  EXPECT_EQ(static_cast<int>(rec.Notifications().size()), notes);
}

// A scan measures only for an open channel: without one it waits at its point, and goes on once
// a channel is open.
TEST_F(Warrix, ScanWithoutAnOpenChannelWaits) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(400);
  int32_t h = OpenReady(73, sim);
  ASSERT_NE(h, 0);
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 400), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 401), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 4, 1), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  ASSERT_TRUE(sim.WaitEvent("START", 5000));
  EXPECT_FALSE(sim.WaitEvent("MEAS", 1500));
  OpenChannels(h, {0});
  ASSERT_TRUE(WaitFor([&] { return CountNote(-3, h) >= 1; }, 20000));
  std::vector<double> at;
  for (auto& d : DataOn(0)) at.push_back(d.values[1]);
  EXPECT_EQ(at, (std::vector<double>{400, 401}));
}

TEST_F(Warrix, HoldAndListModesMeasureAgain) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(450);
  int32_t h = OpenReady(71, sim);
  ASSERT_NE(h, 0);
  OpenChannels(h, {0, 1});
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 450), -1);  // a scan start goes to ScanStart first
  // Hold: repeated measurements at the current wavelength; beyond the table each gives -666.
  ASSERT_EQ(Set(h, 2, 9, 0, 3015, 1), -1);
  EXPECT_EQ(Get(h, 2, 9, 0, 3015), 1.0L);
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  ASSERT_TRUE(WaitFor([&] { return DataOn(0).size() >= 3; }, 10000));
  for (auto& d : DataOn(0)) EXPECT_EQ(d.values[1], 450.0);
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 950), -1);
  ASSERT_TRUE(WaitFor([&] { return CountNote(-666, h) >= 2; }, 10000));
  ASSERT_EQ(Set(h, 2, 255, 0, 2, 0), -1);  // "Стоп"
  EXPECT_EQ(CountNote(-3, h), 1);
  ASSERT_EQ(Set(h, 2, 9, 0, 3015, 0), -1);
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 450), -1);
  ASSERT_TRUE(WaitFor([&] { return Get(h, 6, 0, 0, 3) == 450.0L; }, 5000));

  // List mode: the first entry is measured again and again; density on channel 0, flags 2.
  double w = 500, w2 = 600;
  ASSERT_EQ(plugin->drvSetProgRampEx(h, ZoneId(2, 0), ZoneId(9, 0), 0, 8, &w), -1);
  ASSERT_EQ(plugin->drvSetProgRampEx(h, ZoneId(2, 0), ZoneId(9, 0), 1, 8, &w2), -1);
  rec.Clear();
  const size_t start = sim.EventNames().size();
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  ASSERT_TRUE(WaitFor([&] { return DataOn(0).size() >= 3; }, 10000));
  ASSERT_EQ(Set(h, 6, 255, 1, 2, 0), -1);  // the drive's "Стоп"
  auto ev = After(sim, start);
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + 5),
            (std::vector<std::string>{"START", "GOTO 500", "READ", "MEAS", "MEAS"}));
  for (auto& d : DataOn(0)) {
    EXPECT_EQ(d.flags, 2u);
    EXPECT_EQ(d.values[1], 500.0);
    EXPECT_NEAR(d.values[0], -std::log10(0.5), 1e-12);
  }
  EXPECT_TRUE(DataOn(1).empty());
  EXPECT_EQ(Get(h, 2, 9, 0, 2), 450.0L);  // the zone's start is kept
}

// Hold mode measures where the drive stands, also between whole nanometres: the drive never
// moves.
TEST_F(Warrix, HoldModeNeverMovesTheDrive) {
  int no = 72;
  for (double at : {450.5, 450.3, 450.0}) {
    SCOPED_TRACE(at);
    rec.Clear();
    PhotSim sim(PhotSim::Link::Tcp);
    sim.SetWavelength(at);
    int32_t h = OpenReady(no, sim);
    ASSERT_NE(h, 0);
    OpenChannels(h, {0});
    ASSERT_EQ(Set(h, 2, 9, 0, 2, at), -1);  // the scan start's go-to stays where it is
    ASSERT_EQ(Set(h, 2, 9, 0, 3015, 1), -1);
    const size_t start = sim.EventNames().size();
    ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
    EXPECT_TRUE(WaitFor([&] { return DataOn(0).size() >= 3; }, 10000));
    ASSERT_EQ(Set(h, 2, 255, 0, 2, 0), -1);  // "Стоп"
    for (const auto& e : After(sim, start)) EXPECT_TRUE(e == "START" || e == "MEAS") << e;
    EXPECT_EQ(sim.Wavelength(), at);
    for (auto& d : DataOn(0)) EXPECT_EQ(d.values[1], at);
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    ++no;
  }
}

// ---- zones

TEST_F(Warrix, ZoneMap) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(80, sim);
  ASSERT_NE(h, 0);
  const long double N = kNoValue;
  // (zone, group, item, kind) -> read value, read check, write check.
  const struct {
    int zt, pg, pi, kind;
    long double value;
    bool read, write;
  } reads[] = {
      {2, -1, 0, 8, 1, true, true},       {2, 0, 5, 8, 1, true, true},
      {2, -1, 0, 10, 0, true, true},      {2, -1, 0, 3, N, false, false},
      {2, 9, 0, 0, 325, true, true},      {2, 9, 0, 1, 900, true, true},
      {2, 9, 0, 2, 325, true, true},      {2, 9, 0, 3, 500, true, false},
      {2, 9, 0, 4, 1, true, true},        {2, 9, 0, 6, 1, true, true},
      {2, 9, 0, 10, 0, true, true},       {2, 9, 0, 15, 900, true, true},
      {2, 9, 0, 16, 6, true, true},       {2, 9, 0, 21, 0, true, true},
      {2, 9, 0, 1010, 63, true, true},    {2, 9, 0, 3015, 0, true, true},
      {2, 9, 0, 5, N, true, true},        {2, 9, 7, 2, N, true, true},
      {2, 255, 0, 2, 0, true, true},      {2, 255, 1, 2, 1, true, true},
      {2, 255, 2, 2, 1, true, true},      {2, 255, 5, 2, 0, true, true},
      {2, 255, 0, 3, 1, true, false},     {2, 255, 1, 3, 2, true, false},
      {2, 255, 2, 3, N, false, false},    {6, 0, 0, 0, 325, true, true},
      {6, 0, 3, 1, 900, true, true},      {6, 0, 0, 2, 0, true, true},
      {6, 0, 0, 3, 500, true, false},     {6, 0, 0, 10, 1, true, true},
      {6, 0, 0, 20, 1, true, true},       {6, 0, 0, 2008, 1, true, true},
      {6, 0, 0, 1013, 0, true, true},     {6, 0, 0, 2003, 0, true, true},
      {6, 0, 0, 2004, 0, true, true},     {6, 0, 0, 5, N, false, false},
      {6, 1, 0, 2, 0, true, true},        {6, 1, 0, 2009, 0, true, true},
      {6, -1, 0, 0, N, false, false},     {6, 255, 3, 2, 3, true, true},
      {6, 255, 2, 3, 2, true, false},     {6, 255, 4, 2, N, false, false},
      {4, 1, 2, 7, N, true, true},        {4, 1, 2, 3, N, true, false},
      {1, 0, 0, 2, N, false, false},      {3, 9, 0, 2, N, false, false},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(testing::Message() << c.zt << "," << c.pg << "," << c.pi << " kind " << c.kind);
    EXPECT_EQ(Get(h, c.zt, c.pg, c.pi, c.kind), c.value);
    EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, ZoneId(c.zt, 0), ZoneId(c.pg, c.pi), c.kind),
              c.read ? -1 : 0);
    EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, ZoneId(c.zt, 0), ZoneId(c.pg, c.pi), c.kind),
              c.write ? -1 : 0);
  }
  // ZoneIndex other than 0 reads nothing.
  EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(2, 1), ZoneId(9, 0), 0), N);

  // Writes: answer, then the value read back.
  const struct {
    int zt, pg, pi, kind;
    long double v;
    bool ok;
    int rk;            // kind read back at (zt, pg, pi), -1 none
    long double back;  // its value afterwards
  } writes[] = {
      {2, -1, 0, 8, 5, true, -1, 0},       {2, 0, 0, 10, 2.4L, true, -1, 0},
      {2, 0, 0, 10, 2.5L, true, -1, 0},    {2, 0, 0, 10, 3, false, -1, 0},
      {2, 0, 0, 10, -0.5L, true, -1, 0},   {2, 0, 0, 10, kNaN, false, -1, 0},
      {2, 9, 0, 2, 310, false, 2, 325},    {2, 9, 0, 2, 450, true, 2, 450},
      {2, 9, 0, 2, kNaN, false, 2, 450},   {2, 9, 0, 2, 900.5L, false, 2, 450},
      {2, 9, 0, 15, 325, true, 15, 325},   {2, 9, 0, 15, -kInf, false, 15, 325},
      {2, 9, 0, 15, 700, true, 15, 700},   {2, 9, 0, 4, 0.5L, false, 4, 1},
      {2, 9, 0, 4, -2, true, 4, -2},       {2, 9, 0, 4, kNaN, false, 4, -2},
      {2, 9, 0, 4, 1, true, 4, 1},         {2, 9, 0, 3015, 0.5L, true, 3015, 1},
      {2, 9, 0, 3015, kNaN, true, 3015, 0}, {2, 9, 0, 3015, -1, true, 3015, 0},
      {2, 9, 0, 0, 300, false, 0, 325},    {2, 9, 0, 1, 300, false, 1, 900},
      {2, 9, 0, 6, 1, false, -1, 0},       {2, 9, 0, 10, 1, false, -1, 0},
      {2, 9, 0, 16, 1, false, -1, 0},      {2, 9, 0, 1010, 1, false, -1, 0},
      {2, 9, 0, 5, 1, false, -1, 0},       {2, 9, 0, 999, 1, false, -1, 0},
      {2, 9, 7, 2, 1, true, -1, 0},        {2, 9, 0, 3, 1, false, 3, 500},
      {2, 9, 0, 21, kNaN, false, 21, 0},   {2, 255, 5, 2, 1, true, -1, 0},
      {2, 255, 1, 2, 1, true, -1, 0},      {6, 0, 0, 0, 1, true, 0, 325},
      {6, 0, 0, 1, 1, true, 1, 900},       {6, 0, 0, 1013, 1, true, -1, 0},
      {6, 0, 0, 2004, 1, true, -1, 0},     {6, 0, 0, 2008, 1, true, -1, 0},
      {6, 0, 0, 2003, 1, false, -1, 0},    {6, 0, 0, 20, 0, false, -1, 0},
      {6, 0, 0, 20, kInf, false, -1, 0},   {6, 1, 0, 2, 1, false, -1, 0},
      {6, 1, 0, 2009, 1, false, -1, 0},    {6, 255, 0, 2, 1, true, -1, 0},
      {6, 255, 2, 2, 1, true, -1, 0},      {4, 7, 7, 9, 1, true, 9, N},
      {6, 0, 0, 3, 1, false, 3, 500},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(testing::Message() << c.zt << "," << c.pg << "," << c.pi << " kind " << c.kind
                                    << " value " << static_cast<double>(c.v));
    EXPECT_EQ(Set(h, c.zt, c.pg, c.pi, c.kind, c.v), c.ok ? -1 : 0);
    if (c.rk >= 0) {
      EXPECT_EQ(Get(h, c.zt, c.pg, c.pi, c.rk), c.back);
    }
  }
  EXPECT_TRUE(HasLine(80, "Implement device reset here"));
  EXPECT_EQ(Set(h, 6, 255, 2, 2, 0), -1);
  // None of these reached the device.
  usleep(200000);
  for (const auto& e : sim.EventNames()) EXPECT_EQ(e, "READ");
}

TEST_F(Warrix, ZoneTexts) {
  PhotSim sim(PhotSim::Link::Tcp);
  int32_t h = OpenReady(81, sim);
  ASSERT_NE(h, 0);
  const struct {
    int zt, pg, pi;
    std::string text;
  } cases[] = {
      {2, -1, 0, "OSTRIN"},
      {2, 9, 3, "OSTRIN"},
      {2, 6, 0, "T,%"},
      {2, 6, 1, "D"},
      {2, 6, 2, "\xD0\x9E\xD0\xBF\xD0\xBE\xD1\x80\xD0\xBD."},
      {2, 6, 3, "\xD0\x98\xD0\xB7\xD0\xBC\xD0\xB5\xD1\x80."},
      {2, 6, 4, "Data[2]"},
      {2, 6, 5, "\xD0\x9A\xD0\xBE\xD1\x80\xD1\x80\xD0\xB5\xD0\xBA\xD1\x82\xD0\xBE\xD1\x80"},
      {2, 6, 6, "<false>"},
      {2, 255, 0, "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBF"},
      {2, 255, 1, "\xD0\xA1\xD0\xB1\xD1\x80\xD0\xBE\xD1\x81"},
      {2, 255, 2, "\xD0\xA0\xD0\xB5\xD0\xBF\xD0\xB5\xD1\x80"},
      {2, 255, 3, "<false>"},
      {2, 0, 0, "<false>"},
      {6, -1, 0, "OSTRIN"},
      {6, 0, 0, "<false>"},
      {6, 255, 0, "\xD0\xA1\xD0\xB2\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xB0"},
      {6, 255, 3, "\xD0\xA0\xD0\xB5\xD0\xBF\xD0\xB5\xD1\x80"},
      {6, 255, 4, "<false>"},
      {4, 0, 0, "<false>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Text(h, c.zt, c.pg, c.pi), c.text) << c.zt << "," << c.pg << "," << c.pi;
  // Cut to small buffers; the size stays the capacity.
  EXPECT_EQ(Text(h, 2, 6, 2, 3), "\xD0\x9E\xD0");
  EXPECT_EQ(Text(h, 2, -1, 0, 6), "OSTRIN");
  EXPECT_EQ(Text(h, 2, -1, 0, 1), "O");
  // Null pointers answer false.
  char buf[8];
  int32_t size = 8;
  EXPECT_EQ(plugin->drvGetZoneInfo8(h, ZoneId(2, 0), ZoneId(-1, 0), buf, nullptr), 0);
  EXPECT_EQ(plugin->drvGetZoneInfo8(h, ZoneId(2, 0), ZoneId(-1, 0), nullptr, &size), 0);
}

TEST_F(Warrix, WavelengthListRampsAndChannels) {
  PhotSim sim(PhotSim::Link::Tcp);
  int32_t h = OpenReady(82, sim, "FastMode=1\n");
  ASSERT_NE(h, 0);
  const int32_t Z = ZoneId(2, 0), P = ZoneId(9, 0), P1 = ZoneId(9, 1);
  auto setr = [&](int32_t param, int32_t index, int32_t size, double* v) {
    return plugin->drvSetProgRampEx(h, Z, param, index, size, v);
  };
  auto getr = [&](int32_t index, int32_t* size, double* v) {
    return plugin->drvGetProgRampEx(h, Z, P, index, size, v);
  };
  double v = 1000;
  EXPECT_EQ(setr(P, 0, 8, &v), 0);  // above the maximum
  v = kNaN;
  EXPECT_EQ(setr(P, 0, 8, &v), 0);
  v = 500;
  EXPECT_EQ(setr(P, 0, 4, &v), 0);  // too small
  EXPECT_EQ(setr(P, 8, 8, &v), 0);  // beyond the list
  EXPECT_EQ(setr(P, 0, 8, &v), -1);
  v = 600;
  EXPECT_EQ(setr(P1, 1, 8, &v), -1);  // item 1 is the same list
  EXPECT_EQ(plugin->drvSetProgRampEx(h, Z, ZoneId(9, 2), 0, 8, &v), 0);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, ZoneId(6, 0), ZoneId(0, 0), 0, 8, &v), 0);
  double r = 0;
  int32_t size = 8;
  EXPECT_EQ(getr(1, &size, &r), -1);
  EXPECT_EQ(r, 600);
  EXPECT_EQ(size, 8);
  size = 7;
  EXPECT_EQ(getr(0, &size, &r), 0);
  size = 8;
  EXPECT_EQ(getr(2, &size, &r), 0);
  EXPECT_EQ(getr(0, nullptr, &r), 0);
  EXPECT_EQ(getr(0, &size, nullptr), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, Z, ZoneId(9, 5), 0, &size, &r), 0);
  // Channel names follow the list.
  vt::TChannelInfo info{};
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 0, &info), -1);
  ASSERT_NE(info.Name, nullptr);
  EXPECT_STREQ(info.Name, "500 nm");
  const char* first = info.Name;
  EXPECT_EQ(info.Kind, 1);
  EXPECT_EQ(info.Min, 0.0f);
  EXPECT_EQ(info.Max, 1.0f);
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 1, &info), -1);
  EXPECT_STREQ(info.Name, "600 nm");
  EXPECT_STREQ(first, "500 nm");  // another channel's call leaves it alone
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 2, &info), -1);
  EXPECT_EQ(info.Name, nullptr);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 6, &info), -1);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 7, &info), 0);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, -1, &info), 0);
  EXPECT_EQ(plugin->drvGetChannelInfo(h, 0, nullptr), 0);
  v = 512.25;
  EXPECT_EQ(setr(P, 0, 8, &v), -1);
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 0, &info), -1);
  EXPECT_STREQ(info.Name, "512.25 nm");
  // Lengths: |Index| with no data, at most 8; entries from the count on are cleared.
  const struct {
    int32_t index;
    bool withData;
    bool ok;
    int count;
  } counts[] = {{-3, false, true, 3}, {-9, false, false, 3}, {INT_MIN, false, false, 3},
                {INT_MIN, true, false, 3}, {1, false, true, 1}, {-8, true, true, 8},
                {9, false, false, 8}, {0, false, true, 0}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.index);
    double x = 700;
    EXPECT_EQ(setr(P, c.index, 8, c.withData ? &x : nullptr), c.ok ? -1 : 0);
    int got = 0;
    for (int i = 0; i < 8; ++i) {
      size = 8;
      if (getr(i, &size, &r) == -1) got = i + 1;
    }
    EXPECT_EQ(got, c.count);
  }
  v = 400;
  EXPECT_EQ(setr(P, 0, 8, &v), -1);
  size = 8;
  ASSERT_EQ(setr(P, -3, 0, nullptr), -1);
  EXPECT_EQ(getr(2, &size, &r), -1);
  EXPECT_EQ(r, 0.0);  // entries beyond the earlier count were cleared
  // Frequencies: FastMode chose 3.3333333 for the seven channels.
  EXPECT_FLOAT_EQ(plugin->drvGetChannelFrequency(h, 0), 3.3333333f);
  EXPECT_FLOAT_EQ(plugin->drvGetChannelFrequency(h, 6), 3.3333333f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 7), 0.0f);
  EXPECT_EQ(plugin->drvUpdate8(h, 1), 1);
  // FastMode does not choose the start byte: C3 goes out.
  v = 0;
  ASSERT_EQ(setr(P, 0, 0, nullptr), -1);
  OpenChannels(h, {0});
  ASSERT_EQ(Set(h, 2, 9, 0, 15, 326), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  ASSERT_TRUE(sim.WaitEvent("START", 3000));
  EXPECT_EQ(sim.Count("FAST"), 0);

  // Without FastMode 0.8333333; the channels are made before the port's settings are read, so
  // DriverFreq does not reach them.
  PhotSim sim2(PhotSim::Link::Tcp);
  int32_t h2 = OpenReady(83, sim2, "DriverFreq=5\n");
  EXPECT_FLOAT_EQ(plugin->drvGetChannelFrequency(h2, 3), 0.8333333f);
}

// ---- bad input, hang-ups and closing

TEST_F(Warrix, BadHostValuesInEveryZone) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(90, sim);
  ASSERT_NE(h, 0);
  const long double values[] = {kNaN, kInf, -kInf, 1e300L, -1e300L, 1e4000L, -1e4000L,
                                static_cast<long double>(INT64_MAX) * 4, -1};
  const int kinds[] = {0, 1, 2, 3, 4, 6, 8, 10, 15, 16, 20, 21, 1010, 1013, 2003, 2004, 2008, 2009, 3015};
  for (int zt : {-1, 2, 4, 6})
    for (int pg : {-1, 0, 1, 9, 255})
      for (int pi : {0, 1, 3})
        for (int k : kinds)
          for (long double v : values) Set(h, zt, pg, pi, k, v);
  // Still consistent and answering.
  EXPECT_EQ(Get(h, 2, 9, 0, 2), 325.0L);
  EXPECT_EQ(Get(h, 2, 9, 0, 15), 900.0L);
  EXPECT_EQ(Get(h, 6, 0, 0, 2), 0.0L);
  EXPECT_EQ(plugin->drvGetState(h), 3);  // the last write of kind 21 stopped (POSTRUN)
  usleep(300000);
  for (const auto& e : sim.EventNames()) EXPECT_TRUE(e == "READ" || e == "DOWN") << e;
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 510), -1);
  EXPECT_TRUE(sim.WaitEvent("GOTO 510", 5000));
}

TEST_F(Warrix, BadDeviceBytes) {
  PhotSim sim(PhotSim::Link::Tcp);
  sim.SetWavelength(500);
  int32_t h = OpenReady(91, sim, "DebugLevel=1\n");
  ASSERT_NE(h, 0);
  OpenChannels(h, {0, 1});
  sim.peer().SendGarbage(8192, 7);
  sim.SendRaw(std::string(600, '\x31') + "\x40");                         // over-long
  sim.SendRaw(std::string("\x31\x0A\x31\x0A\x31\x0A\x31\x0A", 8));        // no terminator ...
  sim.SendRaw(PhotSim::MeasurementReply({3, 3, 1, 0}));                    // ... then zero reference
  sim.SendRaw(PhotSim::WavelengthReply(512));
  ASSERT_TRUE(WaitLine(91, "WL:  512", 8000));
  EXPECT_EQ(Get(h, 6, 0, 0, 3), 512.0L);
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 520), -1);
  EXPECT_TRUE(sim.WaitEvent("GOTO 520", 8000));
  // A hang-up in the middle of a reply.
  sim.SendRaw("\x30\x35");
  sim.peer().HangUp(50);
  ASSERT_TRUE(sim.peer().WaitDisconnected(3000));
  usleep(300000);
  EXPECT_EQ(Get(h, 6, 0, 0, 1), 900.0L);
  const int64_t t0 = host::NowMs();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 2000);
}

TEST_F(Warrix, HangUpUnderARunningScan) {
  PhotSim sim;
  sim.SetWavelength(400);
  int32_t h = OpenReady(92, sim);
  ASSERT_NE(h, 0);
  OpenChannels(h, {0});
  ASSERT_EQ(Set(h, 2, 9, 0, 4, 5), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 2, 400), -1);
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 1), -1);
  ASSERT_TRUE(sim.WaitEvent("MEAS", 8000));
  sim.peer().HangUp();
  usleep(500000);
  EXPECT_EQ(Get(h, 2, 9, 0, 21), 1.0L);  // nothing crashed; the scan only waits
  ASSERT_EQ(Set(h, 2, 9, 0, 21, 0), -1);
  const int64_t t0 = host::NowMs();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 2000);
}

TEST_F(Warrix, CloseDuringAPacedCommand) {
  PhotSim sim;
  sim.SetWavelength(400);
  int32_t h = OpenReady(93, sim);
  ASSERT_NE(h, 0);
  sim.peer().ClearReceived();
  ASSERT_EQ(Set(h, 6, 0, 0, 2, 999999999999999999.0L), -1);  // 21 bytes, about 1 s paced
  ASSERT_TRUE(sim.peer().WaitBytes(4, 5000));
  const int64_t t0 = host::NowMs();
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 2000);
  usleep(200000);
  EXPECT_LT(sim.peer().ReceivedBytes().size(), 22u);  // C0 and less than the whole command
  EXPECT_EQ(sim.Count("GOTO 999999999999999999"), 0);
}

}  // namespace
