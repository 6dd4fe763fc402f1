// Feeds arbitrary bytes to the scanning spectrometer's receive path: the line assembler and the
// reply dispatcher with every handler (identity, monochromator, unit, abort, DATA and STOP
// lines), the command queue they fill, and the texts and values the host then reads. The first
// byte picks the display and run modes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/spectrometers/pavoltmain/pavoltmain.h"

namespace {

void VT_STDCALL NoLog(void*, const char*) {}
void VT_STDCALL NoNotify(void*, int32_t, int32_t) {}
void VT_STDCALL NoData(void*, const void* data, int32_t count, uint32_t) {
  if (!data || count != 1) abort();  // one value/abscissa record per call
}

class FuzzInst : public vt::pavoltmain::TScanInst {
 public:
  explicit FuzzInst(uint8_t mode) {
    LogProc = &NoLog;
    NotifyProc = &NoNotify;
    DebugLevel = 6;
    OpenDefaults();
    AfterOpen();
    for (int ch = 0; ch < vt::pavoltmain::ChannelCount; ++ch)
      OpenChannel(reinterpret_cast<void*>(&NoData), nullptr, ch);
    DeviceType = mode & 1;
    KinMode = (mode & 2) != 0;
    Kinetic = (mode & 6) != 0;
    ReturnToStart = (mode & 8) != 0;
    {
      std::lock_guard<std::mutex> g(DataLock);
      ScanStart = 400;
      ScanEnd = 700;
      ScanStep = 0.5;
    }
    if (mode & 16) StartScan();
  }
  void Check() {
    if (ChannelMask.load() > 0x3F) abort();
    if (PointIndex.load() < 0) abort();
    if (Rx.Length() < 0 || Rx.Length() >= vt::pavoltmain::RxBufSize) abort();
    std::string text;
    if (!GetZoneInfo(vt::ztStatus, 0, 0, 0, text) || text.empty()) abort();
    GetZoneInfo(vt::ztDetector, 0, -1, 0, text);
    for (int32_t kind : {2, 3, 4, 1010}) GetZoneValue(vt::ztDetector, 0, vt::pgSettings, 0, kind);
    for (int n : {0, 1}) GetZoneValue(vt::ztMonochromator, n, 0, 0, 3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzInst ins(data[0]);
  for (size_t i = 1; i < size; ++i) {
    ins.ProcessByte(data[i]);
    if (data[i] == '\n') ins.ServiceQueue();
  }
  ins.Check();
  return 0;
}
