#include "drivers/detectors/corvmain/corvmain.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "drivers/detectors/corvmain/LVDS_un.h"
#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::corvmain {

using namespace zonetable;
using lvds::TLvdsStatus;

VT_EXCEPTION_CLASS(EDivByZero, Exception)

namespace {

constexpr int32_t kOpenPixels = 32768;
constexpr int32_t kRingExtraLines = 45;

// ---- the board's owner

// The board belongs to one instrument at a time, ActiveInstrument: the last one opened, none after
// its close or a failed open. BoardLock orders everything that writes to the board or changes its
// owner: an open's board sequence, a close's, and the board accesses of a run (StartRun, StopRun,
// DataReady). An instrument that has begun to close writes nothing to the board any more, so a
// closed instrument's late DataReady or CloseDevice never reaches the board a newer instrument
// opened since. ActiveLock guards the pointer for the data callback, which takes its hold on the
// instrument under it. Order: BoardLock, RunLock, ActiveLock; no host call is made under any.
std::mutex BoardLock;
std::mutex ActiveLock;
TlvdsInstrument* ActiveInstrument = nullptr;  // written under BoardLock and ActiveLock

// Under BoardLock.
void SetActive(TlvdsInstrument* ins) {
  std::lock_guard<std::mutex> g(ActiveLock);
  ActiveInstrument = ins;
}
void ClearActive(TlvdsInstrument* ins) {
  std::lock_guard<std::mutex> g(ActiveLock);
  if (ActiveInstrument == ins) ActiveInstrument = nullptr;
}

// The board's data callback: DataReady of the active instrument, on the wait thread, which holds
// the instrument for the whole call (framework/hostcalls.h). A close meanwhile, on any thread,
// frees nothing under it; when this hold is the last, its end closes the device here, on the wait
// thread (the board layer's removals do not wait for the call they are made in).
void BoardCallback() {
  // The callback guards its own use of the board (BoardLock and the hold): removals need not
  // wait for it, and must not, as a removal made under BoardLock would wait for a callback
  // waiting for that lock.
  lvds::lvds_callback_away(true);
  std::optional<THeldObject::TCallbackScope> hold;
  TlvdsInstrument* ins;
  {
    std::lock_guard<std::mutex> g(ActiveLock);
    ins = ActiveInstrument;
    if (!ins) return;
    hold.emplace(ins);  // taken while it is active: before its close has closed the device
  }
  if (ins->Closed()) return;
  try {
    ins->DataReady();
  } catch (...) {
  }
}

}  // namespace

// Log lines made while a lock of the unit is held, the instrument's and the board layer's in their
// order, written once it has been released: no host log callback runs under it.
class TLines {
 public:
  explicit TLines(TlvdsInstrument& ins)
      : ins_(ins), before_(lvds::SwapLineSink({&TLines::FromBoard, this})) {}
  ~TLines() {
    lvds::SwapLineSink(before_);
    try {
      Write();
    } catch (...) {
    }
  }
  TLines(const TLines&) = delete;
  TLines& operator=(const TLines&) = delete;

  void Add(std::string text, uint8_t level) { lines_.push_back({std::move(text), level, false}); }
  // Writes the lines so far (call it with no lock of the unit held).
  void Write() {
    std::vector<TLine> lines;
    lines.swap(lines_);
    for (const TLine& l : lines) {
      if (!l.board)
        ins_.DbgWrite(l.text, l.level);
      else if (TDriver* d = Driver.load())
        d->Log(l.text);
    }
  }

 private:
  struct TLine {
    std::string text;
    uint8_t level;
    bool board;
  };
  static void FromBoard(void* self, const std::string& line) {
    static_cast<TLines*>(self)->lines_.push_back({line, 0, true});
  }

  TlvdsInstrument& ins_;
  lvds::TLineSinkRef before_;
  std::vector<TLine> lines_;
};

namespace {

// ---- the zone table: the differences against the shared rows

using Z = TDetectorZones;
using K = const TZoneKey&;
using V = long double;

TlvdsInstrument& Ins(Z& z) { return static_cast<TlvdsInstrument&>(z); }

constexpr TKeyPattern Item0(int32_t kind) { return Settings(Is(0), Is(kind)); }

constexpr TZoneRow kRows[] = {
    // Other indexes of the detector zone: accepted, nothing is done.
    Accepted({Is(ztDetector), Not(0), Any, Any, Any}),
    WriteRow(Instrument(Is(10)), [](Z& z, K, V v) { return z.ZoneFlag10 = v > 0, true; }),

    // Actions: every write is accepted; the set value of item 0 stops, of item 1 resets.
    WriteRow(Detector(Is(pgActions), Any, Any),
             [](Z& z, K k, V) {
               if (k.ValueKind == vkSet && k.ParamItem == 0) z.StopRun();
               if (k.ValueKind == vkSet && k.ParamItem == 1) Ins(z).ResetAction();
               return true;
             }),
    ReadRow(Detector(Is(pgActions), Any, In(vkSet, vkCurrent)),
            [](Z&, K k) { return AsValue(k.ParamItem == 0 || k.ParamItem == 1); }),

    // Group 0: the board's range once its status was read.
    ReadRow(Detector(Is(0), Any, Is(vkMax)),
            [](Z& z, K) { return Ins(z).StatusRead ? 100.0L : NoValue; }),
    ReadRow(Detector(Is(0), Any, Is(vkCurrent)),
            [](Z& z, K) { return Ins(z).StatusRead ? 0.0L : NoValue; }),

    // Settings: writes of item 0 only; kinds 18 and 3007 refused.
    // The integration time code, in milliseconds (not in seconds).
    WriteRow(Settings(Is(2), Is(vkSet)),
             [](Z& z, K, V v) {
               std::optional<int32_t> r = Rounded32(v);
               if (!r) return false;
               z.IntegrationMs = *r;
               return true;
             }),
    Refused(Settings(Not(0), Any)),
    Refused(Settings(Any, Is(18))),
    Refused(Settings(Any, Is(3007))),
    WriteRow(Item0(21), WriteRunSwitch),

    WriteRow(Item0(1004),
             [](Z& z, K, V v) {
               if (v >= 0) {
                 std::optional<int32_t> r = Rounded32(v);
                 if (!r) return false;
                 z.Param1004 = *r;
               }
               return true;
             }),
    Row(Item0(3006),
        [](Z& z, K, V v) {
          std::optional<int64_t> r = Rounded(v);
          if (!r) return false;
          // Judged after the multiplication: a product beyond 64 bits is refused.
          int64_t n;
          if (__builtin_mul_overflow(*r, int64_t{Ins(z).Lines.load()}, &n)) return false;
          if (n <= 0) return true;  // accepted, NumSp unchanged
          if (n > INT32_MAX) return false;
          z.Accumulations = static_cast<int32_t>(n);
          return true;
        },
        [](Z& z, K) -> V {
          const int32_t lines = Ins(z).Lines.load();
          if (lines == 0) throw EDivByZero("Division by zero");
          return z.Accumulations.load() / lines;
        }),
    Row(Item0(3020),
        [](Z& z, K, V v) {
          std::optional<int32_t> r = Rounded32(v);
          if (!r) return false;
          Ins(z).SensorMode = *r | 8;
          return true;
        },
        [](Z& z, K) -> V { return Ins(z).SensorMode.load() | 8; }),
    Row(Item0(3023), [](Z& z, K, V v) {
          std::optional<uint8_t> b = Low8(v);
          if (!b) return false;
          z.NoiseMode = *b;
          return true;
        },
        [](Z& z, K) -> V { return z.NoiseMode.load(); }),
    Row(Item0(3014), [](Z&, K, V) { return true; }, [](Z&, K) -> V { return 0.0L; }),
    ReadRow(Item0(1013), [](Z& z, K) { return Ins(z).GainFlag ? 8.0L : 0.0L; }),
    ReadRow(Item0(3004), [](Z& z, K) -> V { return Ins(z).PixSize.load(); }),
    ReadRow(Item0(3005), [](Z& z, K) -> V { return Ins(z).NPix.load(); }),
    ReadRow(Item0(3021), [](Z& z, K) -> V { return Ins(z).Lines.load(); }),
    ReadRow(Settings(Is(2), Is(vkMin)), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(Settings(Is(2), Is(vkMax)), [](Z&, K) -> V { return 1000.0L; }),
    ReadRow(Settings(Is(2), In(vkSet, vkCurrent)), [](Z&, K) -> V { return 10.0L; }),
    ReadRow(Settings(Is(2), Is(6)), [](Z&, K) -> V { return 32.0L; }),
    ReadsNoValue(Settings(Is(2), Any)),
};

constexpr TTextRow kTexts[] = {
    {Detector(Is(pgActions), Is(0), Any),
     [](Z&, K, std::string& t) { return t = "Стоп", true; }},
    {Detector(Is(pgActions), Is(1), Any),
     [](Z&, K, std::string& t) { return t = "Сброс", true; }},
    {Detector(Is(pgObjects), Any, Any), nullptr},  // no object texts
};

constexpr TKeyPattern kAlwaysReadable[] = {
    {Is(4), Any, Any, Any, Any},
    Settings(Any, Any),
};

const TZoneTableSpec kTable{kRows, kTexts, kAlwaysReadable, TRampSpec{Is(0), 1000.0, true},
                            TApplySpec{nullptr, 1000, TUpdateRule::Base}};

}  // namespace

TlvdsInstrument::TlvdsInstrument() : TZoneInstrument(kTable) {}

TlvdsInstrument::~TlvdsInstrument() {
  // The device was closed before (the board left); a last resort when it was not.
  std::lock_guard<std::mutex> b(BoardLock);
  ClearActive(this);
}

// ---- open and close

bool TlvdsInstrument::OpenDevice() {
  DeviceName = "Tavisk";
  DefaultFrequency = 10.0f;
  MinWave = 100.0;
  MaxWave = 10000.0;
  NPix = 1152;
  PixSize = 0.05;
  SetClientCount(ChannelCount);
  AcqMode = 1;
  NumSp = 1;
  IntTime = 10;
  for (int32_t c = 0; c < ChannelCount; ++c)
    SetChannelFrequency(c, c == SpectrumChannel ? 1.0f : DefaultFrequency);
  SetVirtualCount(1);
  SetVirtualChannel(0, 200.0);
  Lines = 1;
  for (std::vector<double>& s : Spectra)  // made once; a run clears what it hands over
    if (s.size() != SpectrumLength) s.assign(SpectrumLength, 0.0);

  // The board's open sequence in one hold of BoardLock, so that a closed instrument's close
  // lands before it or after it (and then finds the board owned by this one); its lines go out
  // once the lock is released.
  TLines lines(*this);
  std::lock_guard<std::mutex> board(BoardLock);
  uint32_t n = kOpenPixels;
  Opened = lvds::lvds_open(n);
  if (!Opened) {
    ClearActive(this);
    lines.Add("NOT opened", 1);
    return false;
  }
  NPix = static_cast<int32_t>(n);
  lines.Add(Format("Opened, array size=%d", {NPix.load()}), 4);
  TLvdsStatus s;
  if (lvds::lvds_status(s)) {
    if (s.ArraySize > lvds::MaxPixels) {
      // The board is only ever told 4096 and no layout is fixed for more.
      lines.Add(Format("Array size %d not supported", {static_cast<int>(s.ArraySize)}), 1);
      Opened = false;
      // The board is opened again for the instrument that receives its data, as that one set it.
      const uint32_t keep = ActiveInstrument && ActiveInstrument != this
                                ? static_cast<uint32_t>(ActiveInstrument->NPix.load())
                                : 0;
      if (keep > 0) {
        uint32_t again = keep;
        lvds::lvds_open(again);
      }
      ClearActive(this);
      lines.Add("NOT opened", 1);
      return false;
    }
    Lines = s.LineCount;
    NPix = s.ArraySize;
    GainFlag = true;
    StatusRead = true;
    PixSize = 1.0 / 1000.0;
    lvds::lvds_close();
    uint32_t again = s.ArraySize;
    lvds::lvds_open(again);
    lines.Add("Installing callbacks", 4);
    const bool installed = lvds::lvds_install_callback(&BoardCallback);
    lines.Add(std::string("Callback installation: ") + (installed ? "OK" : "Fail"), 4);
    lines.Add(
        Format("Corvale - array=%d, lines=%d, 16 bit, nsp=%d, pixSize=%d, nouts=%d, nins=%d, "
               "gain=%d, tmp=%d",
               {static_cast<int>(s.ArraySize), Lines.load(), 1000, 1, static_cast<int>(s.Nouts),
                static_cast<int>(s.Nins), GainFlag ? 1 : 0, StatusRead ? 1 : 0}),
        4);
    {
      std::lock_guard<std::mutex> g(RunLock);
      const int64_t frameWords = int64_t{NPix.load()} + 1;
      BlockFrames = (Lines.load() + 1) / 2;
      RingSize = static_cast<size_t>(2 * (int64_t{Lines.load()} + kRingExtraLines) * frameWords);
      Ring.assign((RingSize + 3) / 4, 0u);
      NoiseBuf.assign(static_cast<size_t>(int64_t{BlockFrames} * frameWords), 0u);
      nbuf = ikadr = nsize = 0;
      FrameStride = NPix.load();
    }
    lvds::lvds_read_reg(5);
  }
  {
    std::lock_guard<std::mutex> g(RunLock);
    Closing = false;
  }
  SetActive(this);
  return true;
}

void TlvdsInstrument::CloseDevice() {
  {
    std::lock_guard<std::mutex> g(RunLock);
    Closing = true;
    PauseEvent.notify_all();
  }
  TLines lines(*this);  // the board layer's lines, once BoardLock is released
  std::lock_guard<std::mutex> board(BoardLock);
  // A newer instrument that opened the board meanwhile keeps it.
  if (ActiveInstrument != this) return;
  ClearActive(this);
  if (!Opened.exchange(false)) return;
  lvds::lvds_remove_callback();
  lvds::lvds_close();
}

void TlvdsInstrument::RequestStop() {
  TInstrument::RequestStop();
  // A close has begun: the repeat pause ends at once (its wait reads Closed under RunLock).
  std::lock_guard<std::mutex> g(RunLock);
  PauseEvent.notify_all();
}

bool TlvdsInstrument::UsesBoard() { return !Closing && !Closed(); }

// ---- runs

bool TlvdsInstrument::StartRun() {
  {
    TLines lines(*this);
    std::lock_guard<std::mutex> board(BoardLock);
    std::lock_guard<std::mutex> g(RunLock);
    if (Running || !UsesBoard()) return true;
    lines.Add("Run started", 0);
    if (NumSp < 1) NumSp = 1;
    CurrScan = 0;
    MarkSeen = false;
    ClearSpectra = true;
    nbuf = ikadr = nsize = 0;
    MarkRetries = 1;
    if (IntTime == 0) IntTime = 100;
    lines.Add(Format("NumSp=%d IntTime=%d SensorMode=0x%.08x",
                     {NumSp.load(), IntTime.load(), SensorMode.load()}),
              4);
    lvds::lvds_set(ExtTrigger != 0, SensorMode);
    lines.Add("lvds_set() done", 0);
    int32_t n = 1;
    lvds::lvds_series(n, NumSp, IntTime);
    lines.Add("lvds_series() done", 0);
    Running = true;
    ++RunSerial;
    SetStateInternal(stStart);
    lvds::lvds_Go();
    RunStart = GetTickMs();
    lines.Add("Go Sent", 4);
  }  // the lines go out here, the locks released
  CallNotify(ncRunStarted);
  return true;
}

bool TlvdsInstrument::StopRun() {
  {
    TLines lines(*this);
    std::lock_guard<std::mutex> board(BoardLock);
    std::lock_guard<std::mutex> g(RunLock);
    if (UsesBoard()) lvds::LVDS_Stop();  // a closing one leaves the board to its next owner
    Running = false;
    Repeat = false;
    DeviceStatus = 1;
    ++RunSerial;
    PauseEvent.notify_all();
    SetStateInternal(stPostrun);
  }
  CallNotify(ncStateChanged);
  return true;
}

bool TlvdsInstrument::ResetAction() {
  DeviceStatus = 1;
  SetStateInternal(stNormal);  // the board is not addressed
  return true;
}

// ---- data

void TlvdsInstrument::ClearBlock() {
  MarkSeen = false;
  nbuf = ikadr = nsize = 0;
}

void TlvdsInstrument::ReadBatch(TLines& lines) {
  const size_t frame = (static_cast<size_t>(FrameStride) + 1) * 4;
  const size_t offset = static_cast<size_t>(nbuf) * frame;
  const size_t left = offset < RingSize ? RingSize - offset : 0;
  const uint32_t n = static_cast<uint32_t>(std::min(left, BatchFrames * frame) / 4);
  uint32_t* at = Ring.data() + offset / 4;
  const uint32_t got = n > 0 ? lvds::lvds_read(n, at) : 0;
  nsize = static_cast<int32_t>(got / (static_cast<uint32_t>(FrameStride) + 1));
  if (DebugLevel >= 5) {
    const uint32_t last = got > 0 ? at[got - 1] : 0;  // nothing outside what was read
    lines.Add(Format("Read %d points in scan %d nFrame %d data[%d_%d]=%.08x",
                     {got, CurrScan, nsize, static_cast<unsigned long long>(offset), n, last}),
              4);
    lines.Add(HexDump(at, static_cast<int32_t>(std::min<uint32_t>(32, got * 4)), true), 5);
  }
}

void TlvdsInstrument::ProcessFrame(TLines& lines) {
  const size_t words = static_cast<size_t>(FrameStride) + 1;
  const uint32_t* frame = Ring.data() + static_cast<size_t>(ikadr) * words;
  const int32_t npix = NPix.load();
  if (DebugLevel >= 5)
    lines.Add(Format("  OMA ProcessDataSlice fNumSp=%d fCurrScan=%d ikadr=%d pwSignal=%d -> %d",
                     {NumSp.load(), CurrScan, ikadr,
                      static_cast<unsigned long long>(static_cast<size_t>(ikadr) * words * 4),
                      static_cast<unsigned>(frame[0] & 0xFFFFu)}),
              4);
  ++ikadr;
  const bool subtract = NoiseMode == 3 && NoiseBuf.size() >= words;
  const uint32_t* noise = NoiseBuf.data();
  const int32_t per = npix / 4;
  double* s0 = Spectra[0].data();
  double* s1 = Spectra[1].data();
  for (int32_t j = 0; j < per; ++j)
    for (int32_t t = 0; t < 4; ++t) {
      const size_t w = static_cast<size_t>(4 * j + t);
      const size_t pixel = static_cast<size_t>(t * per + j);
      const uint32_t v = frame[w];
      if (subtract) {
        const uint32_t n = noise[w];
        s0[pixel] = static_cast<int32_t>(v & 0xFFFFu) - static_cast<int32_t>(n & 0xFFFFu);
        s1[pixel] = static_cast<int32_t>(v >> 16) - static_cast<int32_t>(n >> 16);
      } else {
        s0[pixel] = v & 0xFFFFu;
        s1[pixel] = v >> 16;
      }
    }
}

// Runs on the wait thread, which holds the instrument (BoardCallback). The board is read and
// written with BoardLock and RunLock held, every host call (a log line, the spectra, StopRun's
// notification) is made with both released: after each one DataReady returns at once when the
// close has begun, and otherwise takes the locks again and checks that the instrument still owns
// the board and that no close, stop or start came meanwhile.
void TlvdsInstrument::DataReady() {
  TLines lines(*this);  // written on every return, after the locks are released
  std::unique_lock<std::mutex> board(BoardLock);
  std::unique_lock<std::mutex> g(RunLock);
  auto owns = [&] { return ActiveInstrument == this && UsesBoard(); };
  if (!owns()) return;
  const int32_t state = GetState();
  if (!((state == stPrerun || state == stStart) && Running)) return;
  const uint32_t serial = RunSerial;
  const size_t words = static_cast<size_t>(FrameStride) + 1;
  auto release = [&] {
    g.unlock();
    board.unlock();
  };
  // After host calls: false when closed, no longer the board's owner, stopped or restarted.
  auto retake = [&] {
    board.lock();
    g.lock();
    return owns() && RunSerial == serial;
  };
  // Writes the lines so far with the locks released.
  auto flush = [&] {
    release();
    lines.Write();
    return retake();
  };
  if (DebugLevel >= 5)
    lines.Add(Format("OMA Callback array=%d fNumpS=%d fCurrScan=%d",
                     {NPix.load(), NumSp.load(), CurrScan}),
              4);
  ReadBatch(lines);
  if (DebugLevel >= 5)
    lines.Add(Format(" OMA Callback nbuf=%d ikadr=%d nsize=%d", {nbuf, ikadr, nsize}), 4);

  auto marked = [&](int32_t f) {
    return (Ring[static_cast<size_t>(f) * words + static_cast<size_t>(FrameStride)] &
            lvds::FrameStartMark) != 0;
  };
  if (!MarkSeen) {
    for (int32_t b = 1; b <= nsize; ++b)
      if (marked(b - 1)) {
        MarkSeen = true;
        nbuf = nsize;
        ikadr = b;
        if (DebugLevel >= 4) lines.Add(Format("Frame start mark %d", {b}), 0);
      }
  } else {
    nbuf += nsize;
  }
  if (!(MarkSeen && ikadr + BlockFrames <= nbuf)) return;

  if (DebugLevel >= 4) lines.Add(" =LVDS_Stop", 4);
  lvds::LVDS_Stop();
  nbuf = ikadr + BlockFrames;
  if (marked(nbuf - 1)) {
    MarkRetries = 1;
  } else if (MarkRetries > 0) {
    --MarkRetries;
    ClearBlock();
    lines.Add(" =lvds_Go", 4);
    lvds::lvds_Go();
    return;
  }
  --ikadr;
  --nbuf;

  if (NoiseMode == 2) {
    const size_t n = std::min(NoiseBuf.size(), static_cast<size_t>(BlockFrames) * words);
    if (n > 0)  // no block without lines
      std::memcpy(NoiseBuf.data(), Ring.data() + static_cast<size_t>(ikadr) * words, n * 4);
    lines.Add("Save of noise", 4);
    ClearBlock();
    release();
    lines.Write();
    if (!Closed()) StopRun();
    return;
  }

  for (;;) {
    if (ikadr >= nbuf) {
      ClearBlock();
      lines.Add(" =lvds_Go", 4);
      lvds::lvds_Go();
      return;
    }
    if (ClearSpectra) {  // the values handed over: NPix of each
      for (std::vector<double>& s : Spectra) std::fill_n(s.begin(), NPix.load(), 0.0);
      ClearSpectra = false;
    }
    ProcessFrame(lines);
    TDoubleInfo info{};
    info.Size = sizeof(TDoubleInfo);
    info.Flags = DoubleInfoFlags;
    info.RunNo = 0;
    info.TimeMs = static_cast<uint32_t>(GetTickMs());
    info.Sensor = 0;
    const int32_t count = NPix.load();
    const int32_t index = CurrScan;
    release();
    lines.Write();
    if (Closed()) return;
    info.Index = index;
    SendDoubleInfo(SpectrumChannel, Spectra[0].data(), count, 0, &info);
    if (Closed()) return;
    info.Index = index + 1;
    SendDoubleInfo(SpectrumChannel, Spectra[1].data(), count, 0, &info);
    if (!retake()) return;
    CurrScan += 2;
    if (CurrScan >= NumSp) break;
  }

  // NumSp reached; frames left in the block are dropped.
  if (Repeat) {
    const int32_t wait = std::max(0, WaitMs.load());
    lines.Add(Format(" =corvale wait %d", {WaitMs.load()}), 4);
    if (!flush()) return;
    board.unlock();  // the pause holds RunLock only, and only while it checks
    auto ended = [&] { return !UsesBoard() || RunSerial != serial || !Running || !Repeat; };
    PauseEvent.wait_for(g, std::chrono::milliseconds(wait), ended);
    if (ended()) return;
    g.unlock();
    if (!retake() || !Running || !Repeat) return;
    lines.Add(" =lvds_Go", 4);
    lvds::lvds_Go();
    CurrScan = 0;
    ClearBlock();
  } else {
    ClearBlock();
    release();
    lines.Write();
    if (!Closed()) StopRun();
  }
}

// ---- worker step and states

int32_t TlvdsInstrument::Execute() {
  if (Terminated) return 0;
  const uint64_t now = GetTickMs();
  RunElapsedMs = GetState() == stStart ? static_cast<int64_t>(now - RunStart.load()) : 0;
  ProcessPendingState();
  const uint64_t tick = GetTickMs();
  if (tick > NextBeat.load()) {
    CallNotify(ncValuesChanged);
    NextBeat = tick + 1000;
  }
  if (!Terminated) WaitTerminated(100);
  return 0;
}

void TlvdsInstrument::ChangeState(int32_t state) {
  if (HasPendingState() && state != GetState()) {
    DbgWriteFmt("New State=%d", {state}, 2);
    if (state >= 0) switch (state) {
        case stNormal:
          RunFlag = false;
          break;
        case stPrerun:
          DbgWrite("Pre-run", 0);
          if (VChanCount == 1 && VirtualChannel(0).Wave == 0.0) SetVirtualChannel(0, 200.0);
          break;
        case stStart:
          DbgWrite("Run", 0);
          StartRun();
          break;
        case stPostrun:
          RunFlag = false;
          StopRun();
          break;
        default:
          break;
      }
  }
  TInstrument::ChangeState(state);
}

// ---- channels, texts, ramps

bool TlvdsInstrument::GetChannelInfo(int32_t channel, TChannelInfo* info) {
  if (!info) return false;
  info->Name = nullptr;
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  if (channel >= 0 && channel < VChanCount && channel < VirtualChannelCount) {
    const TVirtualChannel c = VirtualChannel(channel);
    if (c.Wave > 0) {
      const std::string text = Format("%g nm", {c.Wave});
      std::lock_guard<std::mutex> g(DataLock);
      info->Name = VChanNames.insert(text).first->c_str();
    }
  }
  return true;
}

std::string TlvdsInstrument::StatusText() { return DeviceStatus == 0 ? "Not found" : "OK"; }

std::string TlvdsInstrument::NameText() { return DeviceName; }

bool TlvdsInstrument::GetRampHook(const TZoneKey& k, int32_t index, int32_t* size, void* data) {
  if (!(k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
        k.ParamItem == 2))
    return false;
  if (!data || !size || *size < 8 || index < 0 || index > 10) return false;
  const double v = 10.0;
  std::memcpy(data, &v, sizeof v);
  *size = 8;
  return true;
}

// ---- for tests

int32_t TlvdsInstrument::GetCurrScan() {
  std::lock_guard<std::mutex> g(RunLock);
  return CurrScan;
}
int32_t TlvdsInstrument::GetBlockFrames() {
  std::lock_guard<std::mutex> g(RunLock);
  return BlockFrames;
}
size_t TlvdsInstrument::RingBytes() {
  std::lock_guard<std::mutex> g(RunLock);
  return RingSize;
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TlvdsDriver>("TlvdsDriver");
  InstrumentClass = InstrumentClassOf<TlvdsInstrument>("TlvdsInstrument");
}

void FinalizeUnit() {
  std::lock_guard<std::mutex> b(BoardLock);
  SetActive(nullptr);
}

}  // namespace vt::corvmain
