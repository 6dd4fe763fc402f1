// libyarvel end to end: the plug-in loaded as the host loads it, in a working directory where the
// simulated board's terminal is linked as the device file beside the data-ready FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/hostkit.h"
#include "host/plugintest.h"
#include "sim/corvale/corvsim.h"

using host::Plugin;
using host::Recorder;
using host::ZoneId;
using vt::sim::CorvBoard;
using Kind = vt::sim::CorvBoard::Kind;
using vt::lvds::TWords;

namespace {

constexpr long double kNoValue = -1000.0L;
const int32_t kDetector = ZoneId(2, 0);
constexpr char kDevice[] = "\\\\.\\CorvDev";

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(2);
  }
  return true;
}

vt::lvds::TLvdsStatus Status(uint16_t pixels, uint16_t lines) {
  vt::lvds::TLvdsStatus s;
  s.ArraySize = pixels;
  s.LineCount = lines;
  s.Nouts = 2;
  s.Nins = 3;
  return s;
}

// The spectra of the default contents: spectrum 0 pixel p of a board of npix pixels holds the
// word number of that pixel, spectrum 1 the go and the frame.
double Spectrum0(int npix, int p) {
  const int per = npix / 4;
  return 4 * (p % per) + p / per;
}
double Spectrum1(int go, int frame) { return go * 256 + frame + 128; }

// Unmapped at each close, so every test loads the access layer afresh with its own board.
class Yarvel : public host::PluginTest {
 protected:
  Yarvel() : PluginTest("yarvel", "LVDS", OpenWith::InitializeEx, /*keepMapped=*/false) {}

  void SetUp() override {
    board = std::make_unique<CorvBoard>();
    dir = std::make_unique<vt::sim::WorkDir>(board->Dir());
    rec.Clear();
    PluginTest::SetUp();
  }
  void TearDown() override {
    PluginTest::TearDown();
    dir.reset();
    board.reset();
  }

  int32_t Open(const std::string& more = "", int32_t no = 1) {
    settings.Write("Vantrel.ini", "[I" + std::to_string(no) + "]\nDebugLevel=4\n" + more);
    return plugin->fcbInitializeEx(no, Recorder::NotifyCb, nullptr, rec.NotifyContext());
  }
  bool OpenSpectra(int32_t h) { return OpenInfoChannel(h, 8); }
  bool Set(int32_t h, int32_t pg, int32_t pi, int32_t kind, long double v) {
    return plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind, v) != 0;
  }
  long double Get(int32_t h, int32_t pg, int32_t pi, int32_t kind) {
    return plugin->fcbGetZoneValueEx(h, kDetector, ZoneId(pg, pi), kind);
  }
  // How many log lines read exactly text (the line prefix included).
  int Lines(const std::string& text) {
    int n = 0;
    for (const std::string& l : rec.AllLog()) n += l == text;
    return n;
  }
  // Whether the lines come in this order among the log (other lines between them).
  bool InOrder(const std::vector<std::string>& lines) {
    const std::vector<std::string> log = rec.AllLog();
    size_t i = 0;
    for (const std::string& l : log)
      if (i < lines.size() && l == lines[i]) ++i;
    return i == lines.size();
  }
  std::vector<Kind> Kinds() {
    std::vector<Kind> k;
    for (const CorvBoard::Record& r : board->Records()) k.push_back(r.kind);
    return k;
  }
  // Spectra on channel 8 so far.
  std::vector<host::DataCall> Spectra() {
    std::vector<host::DataCall> out;
    for (host::DataCall& d : rec.Data())
      if (d.channel == 8) out.push_back(std::move(d));
    return out;
  }
  // Opens instrument 1 with every channel of spectra and a run of nsp per Lines.
  int32_t OpenForData(const std::string& more = "") {
    const int32_t h = Open(more);
    EXPECT_NE(h, 0);
    EXPECT_TRUE(OpenSpectra(h));
    return h;
  }

  std::unique_ptr<CorvBoard> board;
  std::unique_ptr<vt::sim::WorkDir> dir;
};

}  // namespace

TEST_F(Yarvel, OpenWritesTheOpenSequenceReadsStatusAndRegisterAndLogsInOrder) {
  board->SetStatus(Status(1024, 30));
  const int32_t h = Open();
  ASSERT_NE(h, 0);
  ASSERT_TRUE(board->WaitRecords(Kind::Stop, 2, 5000));
  const std::vector<CorvBoard::Record> r = board->Records();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].words, (TWords{4096, 0, 0}));
  EXPECT_EQ(r[1].words, (TWords{0}));
  EXPECT_EQ(r[2].words, (TWords{1024, 0, 0}));
  EXPECT_EQ(r[3].words, (TWords{0}));
  EXPECT_TRUE(InOrder({
      "LVDS: lvds_open called 1 f_init=0 ndev=-1",
      "LVDS: Start setDevNumber=0",
      "LVDS: LVDS_TEstDev OK",
      "LVDS: OpenEvent devnumbr=0",
      "LVDS: f_init=-1",
      "LVDS: lvds_open called 1 f_init=-1 ndev=0",
      "LVDS: I1: Opened, array size=4096",
      "LVDS: lvds_open called 1 f_init=-1 ndev=0",
      "LVDS: I1: Installing callbacks",
      "LVDS: I1: Callback installation: OK",
      "LVDS: I1: Corvale - array=1024, lines=30, 16 bit, nsp=1000, pixSize=1, nouts=2, nins=3, "
      "gain=1, tmp=1",
  }));
  int handleLines = 0;
  for (const std::string& l : rec.AllLog()) handleLines += l.rfind("LVDS: OpenEvent Handle=", 0) == 0;
  EXPECT_EQ(handleLines, 1);
  EXPECT_EQ(Get(h, 9, 0, 3005), 1024.0L);
  EXPECT_EQ(Get(h, 9, 0, 3021), 30.0L);
  EXPECT_DOUBLE_EQ(static_cast<double>(Get(h, 9, 0, 3004)), 0.001);
  EXPECT_EQ(Get(h, 9, 0, 1013), 8.0L);
  EXPECT_EQ(Get(h, 0, 0, 1), 100.0L);
  EXPECT_EQ(Get(h, 0, 0, 3), 0.0L);
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), 0), "Not found");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(-1, 0)), "Tavisk");
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
}

TEST_F(Yarvel, OpenRefusesWhatIsNotTheBoardAndOpensWithoutDataOnAnUnansweredStatus) {
  const std::string slave = board->peer().SlavePath();
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool opens;
    const char* line;
  } cases[] = {
      {"no device file", [] { ::unlink(kDevice); }, false, "LVDS: LVDS_TestDev Failed"},
      {"a regular file",
       [] {
         ::unlink(kDevice);
         std::ofstream(kDevice) << "board";
       },
       false, "LVDS: \\\\.\\CorvDev refused: not a character device"},
      {"a link to a regular file",
       [] {
         ::unlink(kDevice);
         std::ofstream("plain") << "board";
         ASSERT_EQ(::symlink("plain", kDevice), 0);
       },
       false, "LVDS: \\\\.\\CorvDev refused: not a character device"},
      {"an event name that is no FIFO",
       [] {
         ::unlink("CORVALE_EVENT");
         std::ofstream("CORVALE_EVENT") << "event";
       },
       false, "LVDS: CORVALE_EVENT refused: not a FIFO"},
      {"more than 4096 pixels", [this] { board->SetStatus(Status(4097, 4)); }, false,
       "LVDS: I1: Array size 4097 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.prepare();
    const int32_t h = Open();
    EXPECT_EQ(h != 0, c.opens);
    EXPECT_EQ(Lines(c.line), 1);
    EXPECT_EQ(Lines("LVDS: I1: NOT opened"), 1);
    if (h) plugin->drvCloseInstrument(h);
    // What stood at the names is left as it was.
    struct stat st;
    ASSERT_EQ(::lstat("CORVALE_EVENT", &st), 0);
    EXPECT_EQ(S_ISREG(st.st_mode), std::string(c.name) == "an event name that is no FIFO");
  }

  // An unanswered status: open, but no callback and so no data.
  TearDown();
  SetUp();
  board->SetStatusReply(CorvBoard::StatusReply::None);
  const int32_t h = Open();
  ASSERT_NE(h, 0);
  EXPECT_EQ(Lines("LVDS: I1: Installing callbacks"), 0);
  EXPECT_EQ(Get(h, 0, 0, 1), kNoValue);
  ASSERT_TRUE(OpenSpectra(h));
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));
  ASSERT_TRUE(board->WaitRecords(Kind::Go, 1, 5000));
  Sleep(300);
  EXPECT_TRUE(Spectra().empty());
  EXPECT_EQ(plugin->drvGetState(h), 2);
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, ARunWritesModeSeriesAndGoFromItsSettings) {
  board->SetSilent(true);
  const int32_t h = Open();
  ASSERT_NE(h, 0);
  const struct {
    int32_t ext, sensorMode, intTime, numSp;  // numSp per line (4 lines)
    TWords mode, it, time, count, n;
  } cases[] = {
      {0, 0, 10, 1, {0x12, 0}, {0x13, 0xFF70000A}, {0x10, 10}, {0x11, (4u << 16) | 1}, {0x14, 1}},
      {1, 0, 0, 2, {0x12, 2}, {0x13, 0xFF700064}, {0x10, 100}, {0x11, (8u << 16) | 1}, {0x14, 1}},
      {0, 2, 70000, 1, {0x12, 0x40}, {0x13, 0xFF701170}, {0x10, 70000}, {0x11, (4u << 16) | 1},
       {0x14, 1}},
      {5, 3, 7, 20000, {0x12, 0x43}, {0x13, 0xFF700007}, {0x10, 7}, {0x11, (14464u << 16) | 1},
       {0x14, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intTime);
    board->ClearRecords();
    ASSERT_TRUE(Set(h, 9, 0, 3013, c.ext));
    ASSERT_TRUE(Set(h, 9, 0, 3020, c.sensorMode));
    ASSERT_TRUE(Set(h, 9, 0, 1001, c.intTime));
    ASSERT_TRUE(Set(h, 9, 0, 3006, c.numSp));
    ASSERT_EQ(plugin->drvSetState(h, 2), -1);
    const bool dump = c.sensorMode & 1;
    ASSERT_TRUE(WaitUntil(5000, [&] { return board->Records().size() >= (dump ? 9u : 7u); }));
    Sleep(50);
    const std::vector<CorvBoard::Record> r = board->Records();
    ASSERT_EQ(r.size(), dump ? 9u : 7u);
    EXPECT_EQ(r[0].words, c.mode);
    EXPECT_EQ(r[1].words, c.it);
    EXPECT_EQ(r[2].words, c.time);
    EXPECT_EQ(r[3].words, (TWords{0, dump ? 1u : 0u, 0}));
    EXPECT_EQ(r[4].words, c.count);
    EXPECT_EQ(r[5].words, c.n);
    EXPECT_EQ(r[6].words, (TWords{1}));
    if (dump) {
      EXPECT_EQ(r[7].words, (TWords{0x12, 0x46}));
      EXPECT_EQ(r[8].words, (TWords{0x12, 0x42}));
    }
    ASSERT_TRUE(rec.WaitNotification(-2, 2000));
    ASSERT_EQ(plugin->drvSetState(h, 3), -1);
    ASSERT_TRUE(board->WaitRecords(Kind::Stop, 1, 5000));
    ASSERT_TRUE(WaitUntil(2000, [&] { return plugin->drvGetState(h) == 3; }));
    rec.Clear();
  }
  EXPECT_EQ(Lines("LVDS: I1: Run started"), 0);  // cleared with the records
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, SpectraCarryTheBlockInTapLayoutWithIndexesUntilTheRunEnds) {
  board->SetStatus(Status(8, 4));  // blocks of 2 frames, 2 pixels per tap
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 2));  // 8 spectra: two blocks
  EXPECT_EQ(Get(h, 9, 0, 3006), 2.0L);
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  const std::vector<host::DataCall> s = Spectra();
  ASSERT_EQ(s.size(), 8u);
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    const int go = 1 + static_cast<int>(i / 4), frame = static_cast<int>(i % 4) / 2;
    EXPECT_EQ(s[i].info.Index, static_cast<int32_t>(i));
    EXPECT_EQ(s[i].info.Size, 40);
    EXPECT_EQ(s[i].info.Flags, 0x60000000u);
    EXPECT_EQ(s[i].info.Sensor, 0);
    EXPECT_EQ(s[i].flags, 0u);
    ASSERT_EQ(s[i].count, 8);
    for (int p = 0; p < 8; ++p)
      EXPECT_EQ(s[i].values[static_cast<size_t>(p)],
                i % 2 == 0 ? Spectrum0(8, p) : Spectrum1(go, frame))
          << p;
  }
  // One go per block, a stop after each block, then the run's end.
  EXPECT_EQ(board->Gos(), 2);
  EXPECT_EQ(plugin->drvGetState(h), 3);
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), 0), "OK");
  ASSERT_TRUE(board->WaitRecords(Kind::Stop, 5, 2000));  // 2 of the open, 3 of the run
  const std::vector<Kind> k = Kinds();
  const std::vector<Kind> tail(k.end() - 4, k.end());
  EXPECT_EQ(tail, (std::vector<Kind>{Kind::Stop, Kind::Go, Kind::Stop, Kind::Stop}));
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, AMissingEndMarkRestartsTheBlockOnceThenProcessesIt) {
  for (CorvBoard::EndMark m : {CorvBoard::EndMark::MissingOnce, CorvBoard::EndMark::MissingAlways}) {
    SCOPED_TRACE(static_cast<int>(m));
    TearDown();
    SetUp();
    board->SetEndMark(m);
    const int32_t h = OpenForData();
    ASSERT_TRUE(Set(h, 9, 0, 3006, 1));  // 4 spectra: one block
    ASSERT_EQ(plugin->drvSetState(h, 2), -1);
    ASSERT_TRUE(rec.WaitNotification(-3, 5000));
    const std::vector<host::DataCall> s = Spectra();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(board->Gos(), 2);
    EXPECT_EQ(s[1].values[0], Spectrum1(2, 0));  // the block of the second go
    plugin->drvCloseInstrument(h);
  }
}

TEST_F(Yarvel, RepeatPausesThenStartsAgainAndAStopEndsThePauseAtOnce) {
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_TRUE(Set(h, 9, 0, 3009, 300));
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));  // repeat
  ASSERT_TRUE(board->WaitRecords(Kind::Go, 3, 10000));
  const std::vector<CorvBoard::Record> gos = board->RecordsOf(Kind::Go);
  EXPECT_GE(gos[1].ms - gos[0].ms, 290);
  EXPECT_GE(gos[2].ms - gos[1].ms, 290);
  ASSERT_TRUE(rec.WaitData(12, 5000));
  EXPECT_EQ(Spectra()[4].info.Index, 0);  // CurrScan starts again
  // A long pause, ended by a stop at once.
  ASSERT_TRUE(Set(h, 9, 0, 3009, 60000));
  ASSERT_TRUE(WaitUntil(5000, [&] { return Lines("LVDS: I1:  =corvale wait 60000") >= 1; }));
  const int before = board->Gos();
  const int64_t t0 = host::NowMs();
  ASSERT_TRUE(Set(h, 255, 0, 2, 0));  // stop action
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_LT(host::NowMs() - t0, 5000);  // the 60 s pause does not hold it
  Sleep(200);
  EXPECT_EQ(board->Gos(), before);  // no go after the pause
  EXPECT_EQ(plugin->drvGetState(h), 3);
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, NoiseIsSavedFromABlockAndSubtractedLater) {
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_TRUE(Set(h, 9, 0, 3023, 2));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_TRUE(Spectra().empty());
  EXPECT_EQ(Lines("LVDS: I1: Save of noise"), 1);
  ASSERT_TRUE(Set(h, 9, 0, 3023, 3));
  EXPECT_EQ(Get(h, 9, 0, 3023), 3.0L);
  rec.Clear();
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  const std::vector<host::DataCall> s = Spectra();
  ASSERT_EQ(s.size(), 4u);
  // The noise is the first frame of go 1: spectrum 0 cancels, spectrum 1 keeps go and frame.
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(s[0].values[static_cast<size_t>(p)], 0.0);
    EXPECT_EQ(s[1].values[static_cast<size_t>(p)], 256.0);
    EXPECT_EQ(s[3].values[static_cast<size_t>(p)], 257.0);
  }
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, CloseDuringABlockOrThePauseIsPromptAndNoCallbackFollows) {
  for (bool inPause : {false, true}) {
    SCOPED_TRACE(inPause ? "pause" : "block");
    TearDown();
    SetUp();
    if (!inPause) board->SetPaceMs(200);  // the block arrives slowly
    const int32_t h = OpenForData();
    ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
    ASSERT_TRUE(Set(h, 9, 0, 3009, 60000));
    ASSERT_TRUE(Set(h, 9, 0, 21, 1));
    if (inPause)
      ASSERT_TRUE(WaitUntil(5000, [&] { return Lines("LVDS: I1:  =corvale wait 60000") >= 1; }));
    else
      ASSERT_TRUE(WaitUntil(5000, [&] { return board->FramesSent() >= 1; }));
    const int64_t t0 = host::NowMs();
    EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    EXPECT_LT(host::NowMs() - t0, 5000);
    const size_t n = rec.Data().size();
    board->Signal();
    Sleep(300);
    EXPECT_EQ(rec.Data().size(), n);
  }
}

TEST_F(Yarvel, UnloadWithAnInstrumentOpenInARunEndsEveryThread) {
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_TRUE(Set(h, 9, 0, 3009, 60000));
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));
  ASSERT_TRUE(WaitUntil(5000, [&] { return Lines("LVDS: I1:  =corvale wait 60000") >= 1; }));
  const int64_t t0 = host::NowMs();
  plugin.reset();  // no drvClose: the host unloads with the instrument open
  EXPECT_LT(host::NowMs() - t0, 5000);  // the 60 s pause does not hold it
  board->Signal();
  Sleep(100);
}

TEST_F(Yarvel, ANewerInstrumentKeepsTheDataWhenTheOlderCloses) {
  const int32_t h1 = OpenForData();
  const int32_t h2 = Open("", 2);
  ASSERT_NE(h2, 0);
  ASSERT_TRUE(plugin->drvOpenDoubleInfoChannel(h2, Recorder::DoubleInfoCb, rec.ChannelContext(18),
                                               8));
  EXPECT_EQ(plugin->drvCloseInstrument(h1), -1);
  board->ClearRecords();
  ASSERT_TRUE(Set(h2, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(h2, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  int got = 0;
  for (const host::DataCall& d : rec.Data()) got += d.channel == 18;
  EXPECT_EQ(got, 4);
  EXPECT_TRUE(Spectra().empty());
  plugin->drvCloseInstrument(h2);
}

TEST_F(Yarvel, ZoneWritesAndReadsFollowTheLvdsDifferences) {
  board->SetSilent(true);
  const int32_t h = Open();  // 8 pixels, 4 lines
  ASSERT_NE(h, 0);
  struct Key {
    int32_t zt, zi, pg, pi, kind;
  };
  const long double X = kNoValue;  // no write, or no value
  const struct {
    Key key;
    long double value;  // X: read only
    bool accepted;
    Key read;
    long double expect;
  } cases[] = {
      // zones and items that are accepted without effect, or refused
      {{2, 1, 9, 0, 1001}, 5, true, {2, 1, 9, 0, 1001}, X},
      {{5, 0, 9, 0, 1001}, 5, false, {5, 0, 9, 0, 1001}, X},
      {{2, 0, 9, 1, 1001}, 5, false, {2, 0, 9, 0, 1001}, 10},
      {{2, 0, 9, 0, 18}, 1, false, {2, 0, 9, 0, 18}, 1},
      {{2, 0, 9, 0, 3007}, 1, false, {2, 0, 9, 0, 3007}, X},
      {{-1, 0, 0, 0, 10}, 1, true, {-1, 0, 0, 0, 10}, 1},
      {{-1, 0, 0, 0, 18}, 1, true, {-1, 0, 0, 0, 18}, 1},
      // wavelengths within 100 to 10000
      {{2, 0, 9, 0, 2}, 100, true, {2, 0, 9, 0, 2}, 100},
      {{2, 0, 9, 0, 2}, 99.5, false, {2, 0, 9, 0, 2}, 100},
      {{2, 0, 9, 0, 15}, 10000, true, {2, 0, 9, 0, 15}, 10000},
      {{2, 0, 9, 0, 15}, 10000.5, false, {2, 0, 9, 0, 15}, 10000},
      // the integration time code: no lower limit, and (9, 2; 2) is not in seconds
      {{2, 0, 9, 0, 1001}, 0, true, {2, 0, 9, 0, 1001}, 0},
      {{2, 0, 9, 2, 2}, 250, true, {2, 0, 9, 0, 1001}, 250},
      {{2, 0, 9, 0, 1004}, -5, true, {2, 0, 9, 0, 1004}, 0},
      {{2, 0, 9, 0, 1004}, 7, true, {2, 0, 9, 0, 1004}, 7},
      {{2, 0, 9, 0, 3001}, 1, true, {2, 0, 9, 0, 3001}, 1},
      // spectra per run: the value times Lines, read back per line
      {{2, 0, 9, 0, 3006}, 4, true, {2, 0, 9, 0, 3006}, 4},
      {{2, 0, 9, 0, 3006}, 0, true, {2, 0, 9, 0, 3006}, 4},
      {{2, 0, 9, 0, 3006}, -3, true, {2, 0, 9, 0, 3006}, 4},
      {{2, 0, 9, 0, 3006}, 1e12L, false, {2, 0, 9, 0, 3006}, 4},
      {{2, 0, 9, 0, 3006}, 3e18L, false, {2, 0, 9, 0, 3006}, 4},  // the product is beyond 64 bits
      {{2, 0, 9, 0, 3006}, -3e18L, false, {2, 0, 9, 0, 3006}, 4},
      {{2, 0, 9, 0, 3006}, 2.5, true, {2, 0, 9, 0, 3006}, 2},
      {{2, 0, 9, 0, 3009}, 500, true, {2, 0, 9, 0, 3009}, 500},
      {{2, 0, 9, 0, 3013}, 5, true, {2, 0, 9, 0, 3013}, 5},
      {{2, 0, 9, 0, 3020}, 3, true, {2, 0, 9, 0, 3020}, 11},
      {{2, 0, 9, 0, 3023}, 258, true, {2, 0, 9, 0, 3023}, 2},
      {{2, 0, 9, 0, 3023}, 0, true, {2, 0, 9, 0, 3023}, 0},
      {{2, 0, 9, 0, 3014}, 7, true, {2, 0, 9, 0, 3014}, 0},
      {{2, 0, 9, 0, 3008}, 9, true, {2, 0, 9, 0, 3008}, 9},
      {{2, 0, 9, 0, 3012}, 1, true, {2, 0, 9, 0, 3012}, 1},
      {{2, 0, 9, 0, 3000}, 300, true, {2, 0, 9, 0, 3000}, 44},
      {{2, 0, 9, 0, 3000}, std::numeric_limits<long double>::quiet_NaN(), false,
       {2, 0, 9, 0, 3000}, 44},
      // actions: every write accepted
      {{2, 0, 255, 5, 2}, 1, true, {2, 0, 255, 5, 2}, 0},
      {{2, 0, 255, 0, 7}, 1, true, {2, 0, 255, 0, 2}, 1},
      // reads only
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 0, 0, 1}, 100},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 0, 0, 3}, 0},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 0, 0, 2}, X},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 255, 1, 3}, 1},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 255, 2, 3}, 0},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 0}, 0},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 1}, 1000},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 2}, 10},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 3}, 10},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 6}, 32},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 2, 4}, X},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 0, 3005}, 8},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 0, 3021}, 4},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 0, 1013}, 8},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 0, 6}, 1},
      {{0, 0, 0, 0, 0}, X, false, {2, 0, 9, 1, 3006}, X},
  };
  for (const auto& c : cases) {
    const Key& w = c.key;
    const Key& r = c.read;
    SCOPED_TRACE(std::to_string(w.pg) + "," + std::to_string(w.pi) + ";" + std::to_string(w.kind) +
                 " -> " + std::to_string(r.pg) + "," + std::to_string(r.pi) + ";" +
                 std::to_string(r.kind));
    if (c.value != X) {
      EXPECT_EQ(plugin->fcbSetZoneValueEx(h, ZoneId(w.zt, w.zi), ZoneId(w.pg, w.pi), w.kind,
                                          c.value) != 0,
                c.accepted);
    }
    EXPECT_EQ(plugin->fcbGetZoneValueEx(h, ZoneId(r.zt, r.zi), ZoneId(r.pg, r.pi), r.kind),
              c.expect);
  }
  // Always readable: zone 4 and every settings key; the current value is never writable.
  EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, ZoneId(4, 0), ZoneId(1, 1), 77), -1);
  EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, kDetector, ZoneId(9, 5), 99), -1);
  EXPECT_EQ(plugin->fcbCheckWriteZoneValue(h, kDetector, ZoneId(9, 0), 3), 0);
  EXPECT_EQ(plugin->fcbCheckReadZoneValue(h, ZoneId(5, 0), ZoneId(9, 0), 2), 0);
  // Texts.
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 0)), "Стоп");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(255, 1)), "Сброс");
  EXPECT_EQ(plugin->ZoneText(h, kDetector, ZoneId(7, 0)), "<false>");
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), 0), "Not found");
  ASSERT_TRUE(Set(h, 255, 1, 2, 0));  // reset: OK from now on, state NORMAL, nothing sent
  EXPECT_EQ(plugin->ZoneText(h, ZoneId(16384, 0), 0), "OK");
  // Virtual channels on item 0, values 0 to 1000, named for the channel info.
  double v = 450.0;
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 3, 8, &v), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 4.0L);
  vt::TChannelInfo info{};
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 3, &info), -1);
  ASSERT_NE(info.Name, nullptr);
  EXPECT_STREQ(info.Name, "450 nm");
  EXPECT_EQ(info.Kind, 2);
  EXPECT_EQ(info.Max, 2.0f);
  for (int32_t ch : {-1, 1, 8, 9}) {
    ASSERT_EQ(plugin->drvGetChannelInfo(h, ch, &info), -1);
    EXPECT_EQ(info.Name, nullptr) << ch;
  }
  v = 1000.5;
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 1, 8, &v), 0);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 1), 1, 8, &v), 0);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), -2, 0, nullptr), -1);
  EXPECT_EQ(Get(h, 9, 0, 6), 2.0L);
  EXPECT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), -9, 0, nullptr), 0);
  int32_t size = 8;
  v = 0;
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), 10, &size, &v), -1);
  EXPECT_EQ(v, 10.0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 2), 11, &size, &v), 0);
  EXPECT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 0), 0, &size, &v), -1);
  EXPECT_EQ(v, 200.0);
  // Channel frequencies after open.
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 0), 10.0f);
  EXPECT_EQ(plugin->drvGetChannelFrequency(h, 8), 1.0f);
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, AChannelNameHandedOutStaysValidWhileTheInstrumentIsOpen) {
  board->SetSilent(true);
  const int32_t h = Open();
  ASSERT_NE(h, 0);
  double v = 450.123456789012;
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 3, 8, &v), -1);
  vt::TChannelInfo first{};
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 3, &first), -1);
  ASSERT_NE(first.Name, nullptr);
  EXPECT_STREQ(first.Name, "450.123456789012 nm");
  // A later wave and its name: the name handed out first still reads as it did.
  v = 999.987654321098;
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 3, 8, &v), -1);
  vt::TChannelInfo second{};
  ASSERT_EQ(plugin->drvGetChannelInfo(h, 3, &second), -1);
  EXPECT_STREQ(second.Name, "999.987654321098 nm");
  EXPECT_STREQ(first.Name, "450.123456789012 nm");
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, ASecondInstrumentRefusedForItsSizeLeavesTheBoardToTheFirst) {
  const int32_t h = OpenForData();  // 8 pixels, 4 lines
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  board->SetStatus(Status(4097, 4));
  EXPECT_EQ(Open("", 2), 0);
  EXPECT_EQ(Lines("LVDS: I2: Array size 4097 not supported"), 1);
  // The board reads its records on its own thread: the open record that hands the board back may
  // still be on its way when the refused open returns.
  EXPECT_TRUE(WaitUntil(5000, [&] {
    const auto opens = board->RecordsOf(Kind::Open);
    return !opens.empty() && opens.back().words == TWords{8, 0, 0};
  }));
  // The first instrument's run still reads its frames.
  rec.Clear();
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  const std::vector<host::DataCall> s = Spectra();
  ASSERT_EQ(s.size(), 4u);
  ASSERT_EQ(s[0].count, 8);
  for (int p = 0; p < 8; ++p) {
    EXPECT_EQ(s[0].values[static_cast<size_t>(p)], Spectrum0(8, p));
    EXPECT_EQ(s[1].values[static_cast<size_t>(p)], Spectrum1(1, 0));
  }
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, StatesRunFlagAndAReadOfSpectraPerLineWithoutLines) {
  board->SetSilent(true);
  board->SetStatus(Status(8, 0));
  const int32_t h = Open();
  ASSERT_NE(h, 0);
  // Lines 0: the read raises inside, the guard logs it and answers NoValue.
  EXPECT_EQ(Get(h, 9, 0, 3006), kNoValue);
  EXPECT_EQ(Lines("LVDS: TlvdsDriver.GetZoneValue Division by zero"), 1);
  EXPECT_TRUE(Set(h, 9, 0, 3006, 5));  // 5 x 0: accepted, unchanged
  // PRERUN: no notification, the first wave back at 200 when it was cleared; START through
  // kind 21: -2, RunFlag set; clearing only clears.
  double wave = 0.0;
  ASSERT_EQ(plugin->drvSetProgRampEx(h, kDetector, ZoneId(9, 0), 0, 8, &wave), -1);
  ASSERT_EQ(plugin->drvSetState(h, 1), -1);
  ASSERT_TRUE(WaitUntil(2000, [&] { return plugin->drvGetState(h) == 1; }));
  EXPECT_EQ(Lines("LVDS: I1: Pre-run"), 1);
  int32_t size = 8;
  ASSERT_EQ(plugin->drvGetProgRampEx(h, kDetector, ZoneId(9, 0), 0, &size, &wave), -1);
  EXPECT_EQ(wave, 200.0);
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));
  EXPECT_EQ(Get(h, 9, 0, 21), 1.0L);
  EXPECT_EQ(Get(h, -1, 0, 8), 2.0L);
  EXPECT_EQ(plugin->drvGetState(h), 2);
  ASSERT_TRUE(rec.WaitNotification(-2, 1000));
  const size_t stops = board->RecordsOf(Kind::Stop).size();
  ASSERT_TRUE(Set(h, 9, 0, 21, 0));
  EXPECT_EQ(Get(h, 9, 0, 21), 0.0L);
  EXPECT_EQ(Get(h, -1, 0, 8), 1.0L);
  EXPECT_EQ(plugin->drvGetState(h), 2);  // still START: nothing was stopped
  Sleep(100);
  EXPECT_EQ(board->RecordsOf(Kind::Stop).size(), stops);
  // A heartbeat every second.
  rec.Clear();
  Sleep(2500);
  int beats = 0;
  for (const host::Notification& n : rec.Notifications()) beats += n.event == -1;
  EXPECT_GE(beats, 2);
  EXPECT_LE(beats, 4);
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, DumpModeWritesAPrivateCopyOfTheWordsReadAndLeavesALinkAlone) {
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_TRUE(Set(h, 9, 0, 3020, 1));  // dump mode
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  struct stat st;
  ASSERT_EQ(::lstat("K:\\image.bin", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The go's frames as read: two lead-in frames, the block of two and the next mark.
  std::ifstream in("K:\\image.bin", std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(dumped.size(), 5u * 9u * 4u);
  auto word = [&](size_t frame, size_t w) {
    uint32_t v;
    std::memcpy(&v, dumped.data() + (frame * 9 + w) * 4, 4);
    return v;
  };
  EXPECT_EQ(word(0, 3), CorvBoard::DefaultContents(1, -2, 3));
  EXPECT_EQ(word(2, 8) & 4u, 4u);  // the block's mark
  EXPECT_EQ(word(4, 8) & 4u, 4u);  // the next block's mark
  // A link at the name: the run goes on, the link's target stays as it was.
  ASSERT_EQ(::unlink("K:\\image.bin"), 0);
  std::ofstream("target") << "keep";
  ASSERT_EQ(::symlink("target", "K:\\image.bin"), 0);
  rec.Clear();
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_EQ(Spectra().size(), 4u);
  std::ifstream t("target");
  std::string kept;
  t >> kept;
  EXPECT_EQ(kept, "keep");
  ASSERT_EQ(::lstat("K:\\image.bin", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Lines("LVDS: Dump create failed: Too many levels of symbolic links"), 1);
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, HostStartsAndStopsDuringARunLeaveItConsistent) {
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 2));
  ASSERT_TRUE(Set(h, 9, 0, 3009, 0));
  ASSERT_TRUE(Set(h, 9, 0, 21, 1));  // repeat: blocks keep coming
  ASSERT_TRUE(rec.WaitData(4, 5000));
  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < 40 && !stop; ++i) {
        switch ((i + t) % 4) {
          case 0: Set(h, 9, 0, 21, 1); break;
          case 1: Set(h, 255, 0, 2, 0); break;
          case 2: plugin->drvSetState(h, 2); break;
          default: Set(h, -1, 0, 8, 2); break;
        }
        Sleep(3);
      }
    });
  for (std::thread& t : hosts) t.join();
  // A start the threads queued may still be waiting for the worker. The queue is taken in order:
  // once a PRERUN asked for now is being taken, no start is left; a POSTRUN asked for then ends
  // whatever runs (asking waits until the worker has finished with the PRERUN).
  ASSERT_EQ(plugin->drvSetState(h, 1), -1);
  ASSERT_TRUE(WaitUntil(5000, [&] { return Lines("LVDS: I1: Pre-run") == 1; }));
  ASSERT_EQ(plugin->drvSetState(h, 3), -1);
  ASSERT_TRUE(WaitUntil(5000, [&] { return plugin->drvGetState(h) == 3; }));
  Sleep(200);
  EXPECT_EQ(plugin->drvGetState(h), 3);
  // Whatever the order, a final start runs to its end with whole blocks.
  rec.Clear();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  const std::vector<host::DataCall> s = Spectra();
  ASSERT_GE(s.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s[i].info.Index, static_cast<int32_t>(i));
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, AShortStatusOpensWithoutDataAndABoardWithoutMarksSendsNothing) {
  board->SetStatusReply(CorvBoard::StatusReply::Short);
  int32_t h = Open();
  ASSERT_NE(h, 0);
  EXPECT_EQ(Lines("LVDS: I1: Installing callbacks"), 0);
  EXPECT_EQ(Get(h, 9, 0, 3005), 4096.0L);  // the open record's count, no status
  plugin->drvCloseInstrument(h);

  TearDown();
  SetUp();
  board->SetNoMark(true);
  h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitUntil(5000, [&] { return board->FramesSent() >= 5; }));
  Sleep(300);
  EXPECT_TRUE(Spectra().empty());
  EXPECT_EQ(board->Gos(), 1);  // no block, so no stop and no further go
  EXPECT_EQ(plugin->drvGetState(h), 2);
  ASSERT_TRUE(Set(h, 255, 0, 2, 0));
  ASSERT_TRUE(rec.WaitNotification(-3, 2000));
  plugin->drvCloseInstrument(h);
}

TEST_F(Yarvel, ABoardWithoutLinesSendsNoSpectraAndSavesAnEmptyNoiseBlock) {
  board->SetStatus(Status(8, 0));
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3023, 2));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_EQ(Lines("LVDS: I1: Save of noise"), 1);
  EXPECT_TRUE(Spectra().empty());
  plugin->drvCloseInstrument(h);
}

namespace {

// A host that re-enters the plug-in from inside one of its callbacks, once: it reads a zone,
// stops the run with the stop action, asks for a state and, when told to, closes the very
// instrument.
struct Reentry {
  Plugin* plugin = nullptr;
  std::atomic<int32_t> handle{0};
  std::string logTrigger;  // the start of a log line to act on
  int32_t notifyTrigger = 0;
  bool dataTrigger = false;
  bool close = false;
  std::atomic<bool> fired{false}, done{false};
  long double zone = 0;
  int32_t stopped = 0, setState = 0, closed = 0, closedAgain = 0;

  void Act() {
    const int32_t h = handle.load();
    if (h == 0 || fired.exchange(true)) return;
    zone = plugin->fcbGetZoneValueEx(h, kDetector, ZoneId(9, 0), 3006);
    stopped = plugin->fcbSetZoneValueEx(h, kDetector, ZoneId(255, 0), 2, 0);
    setState = plugin->drvSetState(h, 3);
    if (close) {
      closed = plugin->drvCloseInstrument(h);
      closedAgain = plugin->drvCloseInstrument(h);  // it is gone already
    }
    done = true;
  }
  static inline std::atomic<Reentry*> active{nullptr};  // the callbacks' host
  static void VT_STDCALL LogCb(void*, const char* msg) {
    Reentry* r = active.load();
    if (r && !r->logTrigger.empty() && msg && std::string(msg).rfind(r->logTrigger, 0) == 0)
      r->Act();
  }
  static void VT_STDCALL NotifyCb(void*, int32_t event, int32_t) {
    Reentry* r = active.load();
    if (r && r->notifyTrigger != 0 && event == r->notifyTrigger) r->Act();
  }
  static void VT_STDCALL DataCb(void*, const void*, int32_t, uint32_t, const vt::TDoubleInfo*) {
    Reentry* r = active.load();
    if (r && r->dataTrigger) r->Act();
  }
};

}  // namespace

// The wait thread makes every kind of callback (a log line of a block, the spectra, the run's
// end); the worker the run's start and the heartbeat. From inside each the host reads, stops
// and closes (or, without the close, the instrument goes on and closes from the test).
TEST_F(Yarvel, AHostReentersFromInsideEveryCallbackWithoutADeadlock) {
  const struct {
    const char* name;
    const char* log;
    int32_t notify;
    bool data, close;
  } cases[] = {
      {"a block's log line", "LVDS: I1: Frame start mark", 0, false, true},
      {"the spectra", "", 0, true, true},
      {"the run's end", "", -3, false, true},
      {"the start's log line on the worker", "LVDS: I1: Run started", 0, false, true},
      {"the start's notification on the worker", "", -2, false, true},
      {"a heartbeat on the worker", "", -1, false, true},
      {"a block's log line, no close", "LVDS: I1: Frame start mark", 0, false, false},
      {"the start's log line, no close", "LVDS: I1: Run started", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Reentry r;
    r.plugin = plugin.get();
    r.logTrigger = c.log;
    r.notifyTrigger = c.notify;
    r.dataTrigger = c.data;
    r.close = c.close;
    Reentry::active = &r;
    settings.Write("Vantrel.ini", "[I1]\nDebugLevel=4\n");
    const int32_t h =
        plugin->fcbInitializeEx(1, &Reentry::NotifyCb, &Reentry::LogCb, rec.NotifyContext());
    ASSERT_NE(h, 0);
    ASSERT_TRUE(plugin->drvOpenDoubleInfoChannel(h, &Reentry::DataCb, nullptr, 8));
    ASSERT_TRUE(Set(h, 9, 0, 3006, 2));
    r.handle = h;  // the host acts from now on (a heartbeat may come before)
    ASSERT_EQ(plugin->drvSetState(h, 2), -1);
    if (!WaitUntil(20000, [&] { return r.done.load(); })) {
      ADD_FAILURE() << "the host's calls from inside the callback did not return";
      std::fflush(nullptr);
      std::abort();  // a deadlocked callback thread cannot be cleaned up
    }
    EXPECT_EQ(r.zone, 2.0L);
    EXPECT_EQ(r.stopped, -1);
    EXPECT_EQ(r.setState, -1);
    if (c.close) {
      EXPECT_EQ(r.closed, -1);
      EXPECT_EQ(r.closedAgain, 0);
      EXPECT_EQ(plugin->drvCloseInstrument(h), 0);
      // A run delivers again once the driver has let go of the closed instrument (drvClose joins
      // its worker and closes its device).
      Reentry::active = nullptr;
      TearDown();
      SetUp();
      const int32_t again = OpenForData();
      ASSERT_NE(again, 0);
      ASSERT_TRUE(Set(again, 9, 0, 3006, 1));
      ASSERT_EQ(plugin->drvSetState(again, 2), -1);
      ASSERT_TRUE(rec.WaitNotification(-3, 5000));
      EXPECT_EQ(Spectra().size(), 4u);
      EXPECT_EQ(plugin->drvCloseInstrument(again), -1);
    } else {
      ASSERT_TRUE(WaitUntil(5000, [&] { return plugin->drvGetState(h) == 3; }));
      Reentry::active = nullptr;
      EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
    }
  }
}

// The run's end is notified on the wait thread. A host that closes the instrument on another
// thread while that notification is still running (long enough for the slow-callback line) gets
// its close back once the callback has returned, the instrument is gone, and the number opens
// again.
TEST_F(Yarvel, ACloseOnAnotherThreadDuringASlowRunEndNotificationFreesTheInstrumentAfterIt) {
  struct State {
    std::atomic<bool> fired{false}, closing{false}, returned{false};
  };
  auto st = std::make_shared<State>();
  rec.onNotify = [st](int32_t event, int32_t) {  // set before the plug-in notifies; kept
    if (event != -3 || st->fired.exchange(true)) return;
    WaitUntil(10000, [&] { return st->closing.load(); });
    Sleep(300);  // the test thread closes meanwhile
    st->returned = true;
  };
  const int32_t h = OpenForData();
  ASSERT_TRUE(Set(h, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(h, 2), -1);
  ASSERT_TRUE(WaitUntil(10000, [&] { return st->fired.load(); }));
  const int64_t t0 = host::NowMs();
  st->closing = true;
  EXPECT_EQ(plugin->drvCloseInstrument(h), -1);
  EXPECT_LT(host::NowMs() - t0, 10000);
  ASSERT_TRUE(WaitUntil(10000, [&] { return st->returned.load(); }));
  EXPECT_TRUE(rec.WaitLog(".CallNotify(-3) timed for ", 5000));
  EXPECT_EQ(plugin->drvCloseInstrument(h), 0);  // it is gone
  // The number opens again and its run delivers.
  rec.Clear();
  const int32_t again = OpenForData();
  ASSERT_NE(again, 0);
  ASSERT_TRUE(Set(again, 9, 0, 3006, 1));
  ASSERT_EQ(plugin->drvSetState(again, 2), -1);
  ASSERT_TRUE(rec.WaitNotification(-3, 5000));
  EXPECT_EQ(Spectra().size(), 4u);
  EXPECT_EQ(plugin->drvCloseInstrument(again), -1);
}

namespace {

// A host that closes instrument 1 while one of its callbacks runs and opens the number again at
// once (no retry, no reload): the close on the test thread while the callback waits for that
// thread, as for a host's main thread, or the close inside the callback itself; the reopen on the
// test thread or inside the same callback. A callback that waits returns when the newer
// instrument's callback has just been installed, while its open is still under way, which is
// when a late close of the older one would take the board from it.
struct CloseHost {
  enum Where { kData, kRunEnd, kHeartbeat };
  Plugin* plugin = nullptr;
  Recorder* rec = nullptr;
  Where where = kData;
  bool closeInside = false, reopenInside = false;
  std::atomic<int32_t> first{0}, second{0};
  std::atomic<bool> fired{false}, acted{false}, release{false}, returned{false};
  std::atomic<int> installs{0};
  int32_t closed = 0;
  bool spectraKept = false;  // the values the callback was handed read the same at its end
  std::mutex m;
  std::vector<std::vector<double>> newSpectra;  // m

  static inline std::atomic<CloseHost*> active{nullptr};
  static inline int oldTag = 0, newTag = 0;

  int32_t Reopen() {
    const int32_t h = plugin->fcbInitializeEx(1, &NotifyCb, &LogCb, rec->NotifyContext());
    if (h != 0) plugin->drvOpenDoubleInfoChannel(h, &DataCb, &newTag, 8);
    return h;
  }
  // Inside the callback that acts, on the plug-in's thread.
  void Act(const double* data, int32_t count) {
    std::vector<double> before;
    if (data) before.assign(data, data + count);
    if (closeInside) {
      closed = plugin->drvCloseInstrument(first);
      if (reopenInside) second = Reopen();
    }
    acted = true;
    if (!reopenInside) WaitUntil(10000, [&] { return release.load(); });
    if (data) spectraKept = std::vector<double>(data, data + count) == before;
    returned = true;
  }
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t handle) {
    CloseHost* h = active.load();
    if (h && handle != 0 && handle == h->first.load() &&
        ((h->where == kRunEnd && event == -3) || (h->where == kHeartbeat && event == -1)) &&
        !h->fired.exchange(true))
      h->Act(nullptr, 0);
    Recorder::NotifyCb(ctx, event, handle);
  }
  static void VT_STDCALL LogCb(void* ctx, const char* msg) {
    Recorder::LogCb(ctx, msg);
    CloseHost* h = active.load();
    if (h && msg && std::string(msg) == "LVDS: I1: Callback installation: OK" &&
        h->installs.fetch_add(1) == 1 && h->acted && !h->reopenInside) {
      h->release = true;
      Sleep(300);  // the older callback's end (and a late close of its device) comes meanwhile
    }
  }
  static void VT_STDCALL DataCb(void* ctx, const void* data, int32_t count, uint32_t,
                                const vt::TDoubleInfo*) {
    CloseHost* h = active.load();
    if (!h) return;
    const double* d = static_cast<const double*>(data);
    if (ctx == &newTag) {
      std::lock_guard<std::mutex> g(h->m);
      h->newSpectra.emplace_back(d, d + count);
    } else if (h->where == kData && !h->fired.exchange(true)) {
      h->Act(d, count);
    }
  }
};

}  // namespace

// The wait thread holds the instrument through its callbacks: a close on another thread frees
// nothing under a callback (its spectra stay valid while it runs) and answers within its bound;
// the number opens again at once, also inside the closing callback or the closed instrument's
// heartbeat, and the newer instrument keeps the board: it gets its data and its run's end.
TEST_F(Yarvel, ACloseDuringACallbackAndAReopenAtOnceLeaveAWorkingInstrument) {
  using W = CloseHost::Where;
  const struct {
    const char* name;
    W where;
    bool closeInside, reopenInside;
  } cases[] = {
      {"close on another thread inside the data callback", W::kData, false, false},
      {"close on another thread inside the run's end", W::kRunEnd, false, false},
      {"close inside the data callback", W::kData, true, false},
      {"close inside the run's end", W::kRunEnd, true, false},
      {"close and reopen inside the data callback", W::kData, true, true},
      {"close and reopen inside the run's end", W::kRunEnd, true, true},
      {"close and reopen inside a heartbeat", W::kHeartbeat, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    CloseHost host;
    host.plugin = plugin.get();
    host.rec = &rec;
    host.where = c.where;
    host.closeInside = c.closeInside;
    host.reopenInside = c.reopenInside;
    CloseHost::active = &host;
    settings.Write("Vantrel.ini", "[I1]\nDebugLevel=4\n");
    const int32_t h1 =
        plugin->fcbInitializeEx(1, &CloseHost::NotifyCb, &CloseHost::LogCb, rec.NotifyContext());
    ASSERT_NE(h1, 0);
    ASSERT_TRUE(plugin->drvOpenDoubleInfoChannel(h1, &CloseHost::DataCb, &CloseHost::oldTag, 8));
    ASSERT_TRUE(Set(h1, 9, 0, 3006, 1));
    host.first = h1;
    if (c.where != W::kHeartbeat) ASSERT_EQ(plugin->drvSetState(h1, 2), -1);
    if (!WaitUntil(20000, [&] { return host.acted.load(); })) {
      ADD_FAILURE() << "the callback did not come or its calls did not return";
      std::fflush(nullptr);
      std::abort();  // a deadlocked callback thread cannot be cleaned up
    }
    if (!c.closeInside) {
      const int64_t t0 = host::NowMs();
      EXPECT_EQ(plugin->drvCloseInstrument(h1), -1);
      EXPECT_LT(host::NowMs() - t0, 5000);
    } else {
      EXPECT_EQ(host.closed, -1);
    }
    if (!c.reopenInside) host.second = host.Reopen();
    host.release = true;
    if (!WaitUntil(20000, [&] { return host.returned.load(); })) {
      ADD_FAILURE() << "the callback did not return";
      std::fflush(nullptr);
      std::abort();
    }
    if (c.where == W::kData) EXPECT_TRUE(host.spectraKept);
    const int32_t h2 = host.second;
    ASSERT_NE(h2, 0);
    EXPECT_EQ(plugin->drvCloseInstrument(h1), 0);  // gone
    // The newer instrument's run.
    ASSERT_TRUE(Set(h2, 9, 0, 3006, 1));
    ASSERT_EQ(plugin->drvSetState(h2, 2), -1);
    EXPECT_TRUE(WaitUntil(5000, [&] {
      for (const host::Notification& n : rec.Notifications())
        if (n.event == -3 && n.handle == h2) return true;
      return false;
    }));
    {
      std::lock_guard<std::mutex> g(host.m);
      EXPECT_EQ(host.newSpectra.size(), 4u);
      for (const std::vector<double>& s : host.newSpectra) EXPECT_EQ(s.size(), 8u);
    }
    EXPECT_EQ(plugin->drvCloseInstrument(h2), -1);
    CloseHost::active = nullptr;
  }
}
