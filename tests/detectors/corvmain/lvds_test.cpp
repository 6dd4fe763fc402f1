// The board access layer on its own: the records and the status decoder as plain code, then the
// procedures against the simulated board in its working directory (device selection, reads of
// whole frames, the wait thread and its callback, the dump file, I/O errors).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "sim/corvale/corvsim.h"

using namespace vt::lvds;
using vt::sim::CorvBoard;
using Kind = CorvBoard::Kind;

namespace {

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(2);
  }
  return true;
}

// ---- records

TEST(LvdsRecords, EncodeEveryRecordAsTheBoardReadsIt) {
  EXPECT_EQ(OpenRecord(4096), (TWords{4096, 0, 0}));
  EXPECT_EQ(StopRecord(), (TWords{0}));
  EXPECT_EQ(GoRecord(), (TWords{1}));
  EXPECT_EQ(WordBytes(OpenRecord(4096)),
            (std::vector<uint8_t>{0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const struct {
    int32_t ext, mode;
    uint32_t flags;
  } modes[] = {{0, 0, 0}, {1, 0, 2}, {0, 1, 1}, {0, 2, 0x40}, {5, 3, 0x43}, {-1, 8, 2}};
  for (const auto& m : modes) EXPECT_EQ(ModeFlagsOf(m.ext, m.mode), m.flags) << m.ext << m.mode;
  EXPECT_EQ(ModeRecord(0x43), (TWords{0x12, 0x43}));
  EXPECT_EQ(DumpPulseRecords(0x43), (std::vector<TWords>{{0x12, 0x46}, {0x12, 0x42}}));
  EXPECT_EQ(SeriesRecords(0, 1, 40, 100),
            (std::vector<TWords>{{0x13, 0xFF700064}, {0x10, 100}, {0, 0, 0}, {0x11, 0x00280001},
                                 {0x14, 1}}));
  // Dump mode sends the frame count in the third step; the counts are cut to 16 bits.
  EXPECT_EQ(SeriesRecords(1, 3, 0x12345, 0x23456),
            (std::vector<TWords>{{0x13, 0xFF703456}, {0x10, 0x23456}, {0, 3, 0}, {0x11, 0x23450003},
                                 {0x14, 3}}));
}

TEST(LvdsRecords, StatusDecodesNibblesAndTwelveBitCounts) {
  const uint8_t b[12] = {0x21, 0x43, 0x65, 0xFF, 0x00, 0x04, 0x05, 0xF0, 0x34, 0x12, 0xCD, 0xAB};
  const TLvdsStatus s = DecodeStatus(b);
  EXPECT_EQ(s.Nibble0, 1);
  EXPECT_EQ(s.Nibble1, 2);
  EXPECT_EQ(s.Nibble2, 3);
  EXPECT_EQ(s.Nouts, 4);
  EXPECT_EQ(s.Nins, 5);
  EXPECT_EQ(s.Nibble5, 6);
  EXPECT_EQ(s.ArraySize, 1024);
  EXPECT_EQ(s.LineCount, 5);  // bits 12 to 15 dropped
  EXPECT_EQ(s.Value8, 0x1234);
  EXPECT_EQ(s.Value10, 0xBCD);
  std::vector<uint8_t> again = EncodeStatus(s);
  const TLvdsStatus t = DecodeStatus(again.data());
  EXPECT_EQ(t.ArraySize, s.ArraySize);
  EXPECT_EQ(t.Nouts, s.Nouts);
  EXPECT_EQ(t.LineCount, s.LineCount);
}

// ---- the layer against the simulated board

class TestDriver : public vt::TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "LVDS"; }
};

struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  static void VT_STDCALL Cb(void* c, const char* msg) {
    auto* l = static_cast<Log*>(c);
    std::lock_guard<std::mutex> g(l->mu);
    l->lines.push_back(msg);
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    int n = 0;
    for (const std::string& l : lines) n += l == s;
    return n;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
};

// A data callback that counts its calls and can be held inside a call.
struct Callback {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int calls = 0;
  static inline bool hold = false, inside = false;
  static void Run() {
    std::unique_lock<std::mutex> g(mu);
    ++calls;
    inside = true;
    cv.notify_all();
    cv.wait(g, [] { return !hold; });
    inside = false;
    cv.notify_all();
  }
  static void Reset() {
    std::lock_guard<std::mutex> g(mu);
    calls = 0;
    hold = inside = false;
  }
  static int Calls() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  static void Hold(bool on) {
    std::lock_guard<std::mutex> g(mu);
    hold = on;
    cv.notify_all();
  }
  static bool WaitInside(bool in, int ms) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return inside == in; });
  }
};

class Lvds : public ::testing::Test {
 protected:
  void SetUp() override {
    Callback::Reset();
    board = std::make_unique<CorvBoard>();
    dir = std::make_unique<vt::sim::WorkDir>(board->Dir());
    driver = std::make_unique<TestDriver>(&Log::Cb, &log);
    vt::Driver = driver.get();
    InitUnit();
  }
  void TearDown() override {
    FinalizeUnit();
    vt::Driver = nullptr;
    driver.reset();
    dir.reset();
    board.reset();
  }
  // Opens device 0 with frames of npix pixels (the open sequence of the instrument, no status).
  void OpenBoard(uint32_t npix) {
    uint32_t n = 32768;
    ASSERT_TRUE(lvds_open(n));
    EXPECT_EQ(n, 4096u);
    TLvdsStatus s;
    ASSERT_TRUE(lvds_status(s));
    lvds_close();
    n = npix;
    ASSERT_TRUE(lvds_open(n));
  }
  // Bytes of frames as the board sends them: frame f word w = f << 16 | w, status word mark.
  static std::string Frames(uint32_t npix, int first, int count) {
    std::string s;
    for (int f = first; f < first + count; ++f)
      for (uint32_t w = 0; w <= npix; ++w) {
        const uint32_t v = w < npix ? static_cast<uint32_t>(f) << 16 | w : 0u;
        for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
      }
    return s;
  }

  Log log;
  std::unique_ptr<CorvBoard> board;
  std::unique_ptr<vt::sim::WorkDir> dir;
  std::unique_ptr<TestDriver> driver;
};

TEST_F(Lvds, OpenClampsToTheBoardsLimitAndAFailedSwitchKeepsTheDevice) {
  uint32_t n = 32768;
  ASSERT_TRUE(lvds_open(n));
  EXPECT_EQ(n, 4096u);
  ASSERT_TRUE(board->WaitRecords(Kind::Open, 1, 2000));
  EXPECT_EQ(board->RecordsOf(Kind::Open)[0].words, (TWords{4096, 0, 0}));
  const int handle = EventHandle();
  EXPECT_NE(handle, -1);
  log.Take();
  // Device 2 is missing: device 0 stays selected, reopened with its own event.
  EXPECT_FALSE(setDevNumber(2));
  EXPECT_EQ(SelectedDevice(), 0);
  EXPECT_TRUE(lvds_is_open());
  const std::vector<std::string> lines = log.Take();
  const std::vector<std::string> want = {
      "LVDS: Start setDevNumber=2", "LVDS: Device open failed: No such file or directory",
      "LVDS: LVDS_TestDev Failed", "LVDS: OpenEvent devnumbr=0"};
  ASSERT_GE(lines.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want);
  EXPECT_EQ(lines.back(), "LVDS: f_init=-1");
  n = 8;
  ASSERT_TRUE(lvds_open(n));
  ASSERT_TRUE(board->WaitRecords(Kind::Open, 2, 2000));
  EXPECT_EQ(board->RecordsOf(Kind::Open)[1].words, (TWords{8, 0, 0}));
  EXPECT_EQ(lvds_read(0, nullptr), 0u);
}

TEST_F(Lvds, ReadsTakeWholeFramesAndKeepAnUnfinishedOneForTheNextRead) {
  OpenBoard(8);
  std::vector<uint32_t> buf(64, 0xEEEEEEEE);
  const std::string frames = Frames(8, 1, 3);
  const size_t frame = 9 * 4;
  // One and a half frames now, the rest later.
  board->peer().Send(frames.substr(0, frame + frame / 2));
  EXPECT_EQ(lvds_read(64, buf.data()), 9u);
  EXPECT_EQ(buf[0], 1u << 16);
  board->peer().Send(frames.substr(frame + frame / 2));
  EXPECT_EQ(lvds_read(64, buf.data()), 18u);
  EXPECT_EQ(buf[0], 2u << 16);
  EXPECT_EQ(buf[9], 3u << 16);
  // No more than asked for, in whole frames: a read of 10 words takes one frame.
  board->peer().Send(Frames(8, 4, 2));
  ASSERT_TRUE(WaitUntil(1000, [&] { return board->peer().WaitIdle(0); }));
  EXPECT_EQ(lvds_read(10, buf.data()), 9u);
  EXPECT_EQ(lvds_read(8, buf.data()), 0u);  // less than a frame
  EXPECT_EQ(lvds_read(64, buf.data()), 9u);
  EXPECT_EQ(buf[0], 5u << 16);
  // Nothing there: the read gives up after its wait for a first byte.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(lvds_read(64, buf.data()), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Lvds, OneCallbackPerSignalBytesMergeAndRemovalWaitsForARunningCall) {
  OpenBoard(8);
  ASSERT_TRUE(lvds_install_callback(&Callback::Run));
  EXPECT_TRUE(WaitThreadRunning());
  board->Signal();
  ASSERT_TRUE(WaitUntil(2000, [] { return Callback::Calls() == 1; }));
  // Held inside the second call, three signals of several bytes become one more call.
  Callback::Hold(true);
  board->Signal();
  ASSERT_TRUE(Callback::WaitInside(true, 2000));
  board->Signal(3);
  board->Signal(2);
  board->Signal();
  Sleep(50);
  Callback::Hold(false);
  ASSERT_TRUE(WaitUntil(2000, [] { return Callback::Calls() == 3; }));
  Sleep(100);
  EXPECT_EQ(Callback::Calls(), 3);
  // Removal returns only after a running call has returned.
  Callback::Hold(true);
  board->Signal();
  ASSERT_TRUE(Callback::WaitInside(true, 2000));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    lvds_remove_callback();
    removed = true;
  });
  Sleep(100);
  EXPECT_FALSE(removed.load());
  Callback::Hold(false);
  remover.join();
  EXPECT_TRUE(removed.load());
  const int calls = Callback::Calls();
  board->Signal();
  Sleep(100);
  EXPECT_EQ(Callback::Calls(), calls);
  // The unit's finalisation wakes and joins the waiting thread at once.
  const auto t0 = std::chrono::steady_clock::now();
  FinalizeUnit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // its wait is 20 s
  EXPECT_FALSE(WaitThreadRunning());
}

TEST_F(Lvds, DumpModeCopiesEveryWordReadIntoAPrivateFileAndNeverFollowsALink) {
  board->SetSilent(true);
  OpenBoard(8);
  lvds_set(0, 1);
  lvds_Go();
  struct stat st;
  ASSERT_EQ(::lstat("K:\\image.bin", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(board->WaitRecords(Kind::Mode, 3, 2000));  // the mode and the two pulses
  const std::string frames = Frames(8, 1, 2);
  board->peer().Send(frames);
  std::vector<uint32_t> buf(64);
  ASSERT_TRUE(WaitUntil(2000, [&] { return board->peer().WaitIdle(0); }));
  ASSERT_EQ(lvds_read(64, buf.data()), 18u);
  LVDS_Stop();
  std::ifstream in("K:\\image.bin", std::ios::binary);
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dumped, frames);
  // Off again: the next go makes no file.
  lvds_set(0, 0);
  ::unlink("K:\\image.bin");
  lvds_Go();
  EXPECT_NE(::lstat("K:\\image.bin", &st), 0);
  // A link at the name: refused, its target untouched.
  std::ofstream("target") << "keep";
  ASSERT_EQ(::symlink("target", "K:\\image.bin"), 0);
  lvds_set(0, 1);
  lvds_Go();
  board->peer().Send(Frames(8, 3, 1));
  ASSERT_TRUE(WaitUntil(2000, [&] { return board->peer().WaitIdle(0); }));
  EXPECT_EQ(lvds_read(64, buf.data()), 9u);
  LVDS_Stop();
  std::ifstream t("target");
  std::string kept;
  t >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(log.Count("LVDS: Dump create failed: Too many levels of symbolic links"), 1);
}

TEST_F(Lvds, AFailedOrRefusedOpenIsLoggedOnceUntilItSucceedsAgain) {
  const std::string device = "\\\\.\\CorvDev";
  const struct {
    const char* name;
    std::string object;  // the name that is replaced
    bool plain;          // by a regular file (else by nothing)
    std::string line;
  } cases[] = {
      {"no device", device, false, "LVDS: Device open failed: No such file or directory"},
      {"a plain device file", device, true,
       "LVDS: \\\\.\\CorvDev refused: not a character device"},
      {"a plain event file", "CORVALE_EVENT", true, "LVDS: CORVALE_EVENT refused: not a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto breakIt = [&] {
      ASSERT_EQ(::rename(c.object.c_str(), "saved"), 0);
      if (c.plain) std::ofstream(c.object) << "plain";
    };
    auto repair = [&] {
      ::unlink(c.object.c_str());
      ASSERT_EQ(::rename("saved", c.object.c_str()), 0);
    };
    log.Take();
    breakIt();
    for (int i = 0; i < 3; ++i) setDevNumber(0);
    EXPECT_EQ(log.Count(c.line), 1);
    repair();
    EXPECT_TRUE(setDevNumber(0));
    EXPECT_TRUE(lvds_is_open());
    breakIt();
    setDevNumber(0);
    EXPECT_EQ(log.Count(c.line), 2);  // once more after the success
    repair();
    EXPECT_TRUE(setDevNumber(0));
  }
}

TEST_F(Lvds, ATricklingBoardDoesNotHoldAReadOrTheLayer) {
  OpenBoard(8);
  // A byte every 90 ms: three frames would take ten seconds.
  board->peer().SendSplit(Frames(8, 1, 3), 1, 90);
  std::vector<uint32_t> buf(27);
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<int64_t> stopMs{-1};
  std::thread stopper([&] {
    Sleep(100);
    const auto s0 = std::chrono::steady_clock::now();
    LVDS_Stop();  // waits for the file lock the read holds
    stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - s0)
                 .count();
  });
  lvds_read(27, buf.data());
  const auto readMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
  stopper.join();
  EXPECT_LT(readMs, 2000);
  EXPECT_LT(stopMs.load(), 2000);
}

TEST_F(Lvds, AnIOErrorIsLoggedOnceUntilTheOperationSucceedsAgain) {
  OpenBoard(8);
  board->HangUp();
  ASSERT_TRUE(WaitUntil(2000, [&] { return !board->peer().Connected(); }));
  std::vector<uint32_t> buf(64);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lvds_read(64, buf.data()), 0u);
  EXPECT_EQ(log.Count("LVDS: Device read failed: Broken pipe"), 1);
  EXPECT_NE(LastIOResult(), 0);
}

}  // namespace
