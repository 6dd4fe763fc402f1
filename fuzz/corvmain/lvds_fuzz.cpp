// Fuzzes the LVDS instrument's data path: a status record and batches of frames from the input
// reach an opened instrument through a terminal linked as the device file, and DataReady runs
// once per batch, synchronously on the fuzzer's thread, on a stepped clock (the series' pause
// costs nothing). Nothing may read or write outside the ring, the noise block or the spectra;
// every hand-over carries NPix values; a run never sends more than NumSp + 1 spectra between its
// starts, and a status of more than 4096 pixels never opens. The working directory is the
// board's only while the device file and the event are opened, so the fuzzer's relative corpus
// and artifact paths keep working.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "drivers/detectors/corvmain/corvmain.h"
#include "framework/ticks.h"

using namespace vt;

namespace {

int gMaster = -1, gSlave = -1;
std::string gDir, gHome;
int64_t gSpectra = 0;     // hand-overs of the run
int32_t gExpected = 0;    // NPix of the open
uint64_t gNow = 1000;
const ClockSource kStepped{[] { return gNow; }, [](uint32_t ms) { gNow += ms; }};

void VT_STDCALL Quiet(void*, const char*) {}
void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}
void VT_STDCALL Data(void*, const void* data, int32_t count, uint32_t, const TDoubleInfo* info) {
  if (count != gExpected || !info || info->Size != 40) std::abort();
  const double* d = static_cast<const double*>(data);
  double sum = 0;  // every value is read, so a short block shows under ASan
  for (int32_t i = 0; i < count; ++i) sum += d[i];
  volatile double sink = sum;
  (void)sink;
  ++gSpectra;
}

class FuzzIns : public corvmain::TlvdsInstrument {
 public:
  FuzzIns(uint8_t level) {
    InstrumentNo = 1;
    LogProc = &Quiet;
    NotifyProc = &NoNotify;
    DebugLevel = level;
  }
  void SetDebugLevel(uint8_t level) { DebugLevel = level; }
};

// The directory goes when the fuzzer ends.
void Cleanup() {
  for (const char* f : {"\\\\.\\CorvDev", "CORVALE_EVENT", "K:\\image.bin"})
    unlink((gDir + "/" + f).c_str());
  rmdir(gDir.c_str());
}

// A terminal linked as "\\.\CorvDev" in a private directory, made once.
void Setup() {
  if (gMaster >= 0) return;
  char home[4096];
  if (!getcwd(home, sizeof home)) std::abort();
  gHome = home;
  char dir[] = "/tmp/corvfuzz.XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  gDir = dir;
  std::atexit(Cleanup);
  char name[256];
  if (openpty(&gMaster, &gSlave, name, nullptr, nullptr) != 0) std::abort();
  termios t{};
  tcgetattr(gSlave, &t);
  cfmakeraw(&t);
  tcsetattr(gSlave, TCSANOW, &t);
  fcntl(gMaster, F_SETFL, O_NONBLOCK);
  if (symlink(name, (gDir + "/\\\\.\\CorvDev").c_str()) != 0) std::abort();
  SetClockSource(&kStepped);
}

void Drain() {
  char b[4096];
  while (read(gMaster, b, sizeof b) > 0) {
  }
  tcflush(gSlave, TCIFLUSH);
}

void Put(const std::vector<uint8_t>& b) {
  size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = write(gMaster, b.data() + at, b.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  Setup();
  Drain();
  // The status: pixels kept small (a terminal holds about 15 KiB), except that a count above
  // 4096 must refuse the open.
  std::vector<uint8_t> status(data, data + 12);
  const uint16_t raw = static_cast<uint16_t>(status[4] | status[5] << 8);
  const bool tooLarge = raw > 4096 && (data[12] & 0x80);
  const uint16_t pixels = tooLarge ? raw : raw % 65;
  status[4] = static_cast<uint8_t>(pixels);
  status[5] = static_cast<uint8_t>(pixels >> 8);
  status[6] = static_cast<uint8_t>(status[6] % 40);  // LineCount below 40
  status[7] = 0;
  std::vector<uint8_t> answers = status;
  answers.resize(20, 0);  // and the register pair
  Put(answers);

  // One unit and one instrument for the whole run, opened anew for each input as a host opens
  // an instrument again: no thread is started and no buffer made per input.
  static FuzzIns* insp = [] {
    lvds::InitUnit();
    return new FuzzIns(0);
  }();
  {
    FuzzIns& ins = *insp;
    ins.SetDebugLevel(data[12] & 1 ? 5 : 0);
    // The names are relative: in the board's directory only for the open.
    if (chdir(gDir.c_str()) != 0) std::abort();
    const bool opened = ins.OpenDevice();
    if (chdir(gHome.c_str()) != 0) std::abort();
    if (tooLarge && opened) std::abort();
    if (opened && !tooLarge) {
      ins.OpenChannel(reinterpret_cast<void*>(&Data), nullptr, corvmain::SpectrumChannel);
      gExpected = ins.NPix.load();
      ins.NoiseMode = static_cast<uint8_t>(data[13] % 4);
      ins.SetZoneValue(2, 0, 9, 0, 3006, data[14] % 8);
      gSpectra = 0;
      ins.StartRun();
      Drain();
      const size_t frame = (static_cast<size_t>(pixels) + 1) * 4;
      size_t at = 16;
      while (at < size) {
        // A batch: up to 15 frames; the input's bytes fill them, zeros pad the last.
        const size_t frames = 1 + data[at++] % 15;
        std::vector<uint8_t> batch(frames * frame, 0);
        const size_t take = std::min(batch.size(), size - at);
        std::memcpy(batch.data(), data + at, take);
        at += take;
        Drain();
        Put(batch);
        ins.DataReady();
        if (gSpectra > ins.NumSp.load() + 1) std::abort();
        if (!ins.Running) {
          gSpectra = 0;
          ins.StartRun();
        }
      }
      ins.StopRun();
    }
    ins.CloseDevice();
  }
  Drain();
  return 0;
}
