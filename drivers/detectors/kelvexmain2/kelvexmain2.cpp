#include "drivers/detectors/kelvexmain2/kelvexmain2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::kelvexmain2 {

using namespace zonetable;

namespace {

// ---- the matrix detector's rows on the detector zone table

using Z = TDetectorZones;
using K = const TZoneKey&;
using V = long double;

TkelvexInstrument& Ins(Z& z) { return static_cast<TkelvexInstrument&>(z); }

// Settings writes take items 0 and 1 alike; reads of item 1 answer as item 0.
constexpr TKeyPattern SetKey(int32_t kind) { return Settings(In(0, 1), Is(kind)); }
constexpr TKeyPattern GetKey(int32_t kind) { return Settings(Is(0), Is(kind)); }

// A value kept as a double: judged as it is stored (the double) and as it goes on the wire (that
// double, times scale, rounded); refused, and nothing stored, when either cannot be sent.
bool StoreSendable(std::atomic<double>& field, V v, long double scale = 1.0L) {
  if (!Sendable(v)) return false;  // also keeps the conversion to double within its range
  const double stored = static_cast<double>(v);
  if (!Sendable(stored) || !Sendable(scale * stored)) return false;
  field = stored;
  return true;
}

constexpr ResourceString svstop{u"Стоп"};
constexpr ResourceString svreset{u"Сброс"};
constexpr ResourceString svdelim{u"-"};
constexpr ResourceString svprops{u"Свойства"};
constexpr const ResourceString* kCaptions[] = {&svstop, &svreset, &svdelim, &svprops};

constexpr TZoneRow kRows[] = {
    // --- instrument-wide
    WriteRow(Instrument(Is(10)), [](Z& z, K, V v) { return z.ZoneFlag10 = v > 0, true; }),
    // --- other detector zones take every write and do nothing
    Accepted({Is(ztDetector), Not(0), Any, Any, Any}),

    // --- temperature
    ReadRow(Detector(Is(0), Any, Is(vkMax)),
            [](Z& z, K) -> V { return Ins(z).HasTempSensor ? 100.0L : NoValue; }),
    ReadRow(Detector(Is(0), Any, Is(vkCurrent)), [](Z& z, K) -> V {
      return Ins(z).HasTempSensor ? static_cast<V>(Ins(z).Temperature.load()) : NoValue;
    }),

    // --- run control
    WriteRow(SetKey(18),
             [](Z& z, K, V) {
               z.ApplySettings();
               Ins(z).QueueCommand("NDGO");
               return true;
             }),
    WriteRow(SetKey(21), WriteRunSwitch),

    // --- settings kept as doubles
    Row(SetKey(1001),
        [](Z& z, K, V v) { return StoreSendable(Ins(z).IntegrationMs, v, 100000.0L); },
        [](Z& z, K) -> V { return Ins(z).IntegrationMs.load(); }),
    Row(SetKey(1016), [](Z& z, K, V v) { return StoreSendable(Ins(z).Param1016, v); },
        [](Z& z, K) -> V { return Ins(z).Param1016.load(); }),
    Row(SetKey(1017), [](Z& z, K, V v) { return StoreSendable(Ins(z).Param1017, v); },
        [](Z& z, K) -> V { return Ins(z).Param1017.load(); }),
    Row(SetKey(3008),
        [](Z& z, K, V v) { return StoreSendable(Ins(z).StartDelayMs, v, 100000.0L); },
        [](Z& z, K) -> V { return Ins(z).StartDelayMs.load(); }),
    Row(SetKey(3009), [](Z& z, K, V v) { return StoreSendable(Ins(z).FramePauseMs, v); },
        [](Z& z, K) -> V { return Ins(z).FramePauseMs.load(); }),
    // The integration time in milliseconds, rounded.
    WriteRow(Settings(Is(2), Is(vkSet)),
             [](Z& z, K, V v) {
               std::optional<int64_t> ms = Rounded(v);
               if (!ms || !Sendable(100000.0L * static_cast<V>(*ms))) return false;
               Ins(z).IntegrationMs = static_cast<double>(*ms);
               return true;
             }),

    // --- settings kept as integers and flags
    WriteRow(SetKey(1004),
             [](Z& z, K, V v) {
               if (v < 0) return true;  // a negative value is accepted, nothing stored
               std::optional<int32_t> r = Rounded32(v);
               if (!r) return false;
               z.Param1004 = *r;
               return true;
             }),
    Accepted(SetKey(3007)),
    Row(SetKey(3012),
        [](Z& z, K, V v) {
          std::optional<int32_t> r = Rounded32(v);
          if (!r) return false;
          Ins(z).Param3012 = *r;
          return true;
        },
        [](Z& z, K) -> V { return Ins(z).Param3012.load(); }),
    Row(SetKey(3013), [](Z& z, K, V v) { return Ins(z).Param3013 = v > 0, true; },
        [](Z& z, K) { return AsValue(Ins(z).Param3013); }),
    Row(SetKey(3014),
        [](Z& z, K, V v) {
          std::optional<uint8_t> b = Low8(v);
          if (!b) return false;
          Ins(z).SetOutputs(*b);
          return true;
        },
        [](Z& z, K) -> V { return Ins(z).Inputs.load(); }),
    Row(SetKey(3020),
        [](Z& z, K, V v) {
          std::optional<int32_t> r = Rounded32(v);
          if (!r) return false;
          Ins(z).Param3020 = *r | 8;
          return true;
        },
        [](Z& z, K) -> V { return Ins(z).Param3020.load(); }),
    Row(SetKey(3023),
        [](Z& z, K, V v) {
          std::optional<int64_t> r = Rounded(v);
          if (!r) return false;
          if (*r >= 0 && *r <= 3) z.NoiseMode = static_cast<uint8_t>(*r);
          return true;  // any other value is accepted and changes nothing
        },
        [](Z& z, K) -> V { return z.NoiseMode.load(); }),
    WriteRow(SetKey(3024),
             [](Z& z, K, V v) {
               std::optional<uint8_t> b = Low8(v);
               if (!b) return false;
               Ins(z).SetChannelWord(*b);
               return true;
             }),

    // --- identity values
    ReadRow(GetKey(1013), [](Z& z, K) -> V { return Ins(z).HasModelG ? 8.0L : 0.0L; }),
    ReadRow(GetKey(3004), [](Z& z, K) -> V { return Ins(z).ElWidth.load(); }),
    ReadRow(GetKey(3005), [](Z& z, K) -> V { return Ins(z).Width.load(); }),
    ReadRow(GetKey(3021), [](Z& z, K) -> V { return Ins(z).BlockCount.load(); }),
    ReadRow(GetKey(3025), [](Z& z, K) -> V { return Ins(z).Height.load(); }),

    // --- item 2: the integration time's limits in milliseconds
    ReadRow(Settings(Is(2), Is(vkMin)), [](Z&, K) -> V { return 0.0L; }),
    ReadRow(Settings(Is(2), Is(vkMax)), [](Z&, K) -> V { return 1000.0L; }),
    ReadRow(Settings(Is(2), In(vkSet, vkCurrent)), [](Z&, K) -> V { return 10.0L; }),
    ReadRow(Settings(Is(2), Is(6)), [](Z&, K) -> V { return 32.0L; }),

    // --- item 1 reads as item 0
    ReadRow(Settings(Is(1), Any),
            [](Z& z, K k) { return z.ZoneGet({k.ZoneType, k.ZoneIndex, k.ParamGroup, 0, k.ValueKind}); }),

    // --- actions: 0 Stop, 1 Reset, 2 separator, 3 Properties
    WriteRow(Detector(Is(pgActions), Is(0), Is(vkSet)), [](Z& z, K, V) { return z.StopRun(), true; }),
    WriteRow(Detector(Is(pgActions), Is(1), Is(vkSet)),
             [](Z& z, K, V) { return z.AbortRun(), true; }),
    Accepted(Detector(Is(pgActions), Any, Any)),
    ReadRow(Detector(Is(pgActions), Any, Is(vkSet)),
            [](Z&, K k) { return AsValue(k.ParamItem >= 0 && k.ParamItem <= 3); }),
    ReadRow(Detector(Is(pgActions), In(0, 3), Is(vkCurrent)),
            [](Z&, K k) -> V { return k.ParamItem + 1; }),
    ReadsNoValue(Detector(Is(pgActions), Any, Is(vkCurrent))),
};

constexpr TTextRow kTexts[] = {
    {Detector(Is(pgActions), In(0, 3), Any),
     [](Z&, K k, std::string& text) {
       text = ResStringUtf8(kCaptions[k.ParamItem]);
       return true;
     }},
    {Detector(Is(pgActions), Any, Any), nullptr},
};

constexpr TKeyPattern kAlwaysReadable[] = {
    {Is(4), Any, Any, Any, Any},
    Detector(Is(pgSettings), Any, Any),
};

const TZoneTableSpec kTable{kRows, kTexts, kAlwaysReadable, TRampSpec{In(0, 1), 1000.0, false},
                            TApplySpec{&ArmsOnEveryWrite, 3000, TUpdateRule::Deadline, 1000, false}};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

TkelvexInstrument::TkelvexInstrument() : TZoneInstrument(kTable) {
  WatchQueue(CmdQueue);
  SetProtMode(255);
}

TkelvexInstrument::~TkelvexInstrument() = default;

// ---- settings

void TkelvexInstrument::SetProtMode(uint8_t p) {
  ProtMode = p;
  BytesPerPoint = p == 1 ? 2 : 4;
}

void TkelvexInstrument::LoadSettings() {
  TcommInstrument::LoadSettings();
  SetProtMode(static_cast<uint8_t>(ReadConfigInteger("ProtMode", -1) & 0xFF));
  VideoMode = ReadConfigInteger("VideoMode", 0);
  for (int32_t i = 0; i < 4; ++i)
    SetObjectName(i, ReadConfigString(Format("Object%d", {i + 1}), ""));
}

std::string TkelvexInstrument::GetDeviceName() {
  std::lock_guard<std::mutex> g(DataLock);
  return DeviceName;
}

void TkelvexInstrument::SetDeviceName(const std::string& name) {
  std::lock_guard<std::mutex> g(DataLock);
  DeviceName = name;
}

// ---- device open and detection

bool TkelvexInstrument::OpenDevice() {
  SetDeviceName(UnknownDevice);
  DefaultFrequency = 10.0f;
  MinWave = 100.0;
  MaxWave = 10000.0;
  if (!TcommInstrument::OpenDevice()) return false;
  AcquisitionDefaults();
  return true;
}

void TkelvexInstrument::AcquisitionDefaults() {
  SetClientCount(ChannelCount);
  for (int32_t c = 0; c < ChannelCount; ++c)
    SetChannelFrequency(c, c == FrameChannel ? 1.0f : 10.0f);
  AcqMode = 1;
  Accumulations = 1;
  IntegrationMs = 10.0;
  SetVirtualCount(1);
  SetVirtualChannel(0, 200.0);
}

void TkelvexInstrument::ConfigureComm(TCommModule& target) { ConfigureTextPort(target, 115200); }

bool TkelvexInstrument::SendDetect(std::unique_ptr<TCommModule>& target) {
  SendDetectLine(*target, "IIRD\r\n");
  CmdTimer = GetTickMs();
  return true;
}

bool TkelvexInstrument::CheckDetect(std::unique_ptr<TCommModule>& target) {
  const uint64_t deadline = GetTickMs() + DetectWait.load();
  if (&target != &Comm) Comm = std::move(target);
  while (!Terminated && IsCommOpen() && GetTickMs() < deadline) ReadLoop();
  const int32_t replies = ReplyCount.load();
  DbgWriteFmt("Detection results cpkt=%d cerr=%d", {replies, 0}, 4);
  const std::string name = GetDeviceName();
  const bool known = name.find("ONDREL") != std::string::npos ||
                     name.find("DORVEL") != std::string::npos ||
                     name.find("KELVEX") != std::string::npos;
  return (known && replies > 0) || IgnoreDetect;
}

void TkelvexInstrument::ResetDetect() {
  SetDeviceName(UnknownDevice);
  ReplyCount = 0;
  Rx.Reset();
}

// ---- commands

bool TkelvexInstrument::SendCommand(const std::string& cmd) {
  DbgWrite("Sending command: " + cmd, 5);
  if (!Comm) return false;
  auto hold = Comm->LockWrite();
  return WriteLine(cmd);
}

bool TkelvexInstrument::WriteLine(const std::string& cmd) {
  const std::string line = cmd + "\r\n";
  const int32_t written = Comm->IsOpen() ? Comm->WriteStr(line) : -1;
  if (written != static_cast<int32_t>(line.size())) {
    Comm->LastError();  // read and ignored
    return false;
  }
  CmdState = 3;
  return true;
}

void TkelvexInstrument::QueueCommand(const std::string& cmd) { CmdQueue.Add(cmd); }

void TkelvexInstrument::SetChannelWord(uint8_t v) {
  ChannelWord = v;
  QueueCommand(Format("CHWR %d", {static_cast<int>(v)}));
}

void TkelvexInstrument::SetOutputs(uint8_t v) {
  Outputs = v;
  for (int bit = 0; bit < 3; ++bit) QueueCommand(Format("OLWR %d,%d", {bit, (v >> bit) & 1}));
  QueueCommand("ILRD");
}

void TkelvexInstrument::SendQueued(uint64_t now) {
  if (Terminated || CmdState.load() != 1 || CmdQueue.Count() == 0) return;
  if (Rx.Remaining() > 0) {
    // No command goes out inside a binary block; one that stalls while a command waits is
    // given up.
    if (now - LastBinaryTick.load() < StalledBlockMs) return;
    DbgWriteFmt("Binary block abandoned: %d bytes missing", {Rx.Remaining()}, 1);
    Rx.AbandonBinary();
  }
  std::string line;
  if (!Comm) {
    CmdQueue.Pop(line);
    if (!line.empty()) DbgWrite("WriteCmd failed: " + line, 1);
    return;
  }
  // The line is taken and written under the write lock, which a host Stop or Reset holds while it
  // clears the queue and writes its STOP: a line taken before that STOP never goes out after it.
  // The log line is written between the two holds (no host callback under the lock).
  uint32_t gen;
  {
    auto hold = Comm->LockWrite();
    gen = Generation.load();
    CmdQueue.Pop(line);
  }
  if (line.empty()) return;  // a host thread cleared the queue meanwhile
  DbgWrite("Sending command: " + line, 5);
  bool sent = false;
  {
    auto hold = Comm->LockWrite();
    if (Generation.load() != gen) return;  // gone with the queue the stop cleared
    // A start after a Stop or Reset: its first exposure-done reply opens the gate. What the
    // transport holds before the line goes out is the stopped run's. Only a transport with a
    // descriptor counts it in InQueue; without one (an external module) that is a nominal 100.
    const bool start =
        (StartsWith(line, "LDGO") || StartsWith(line, "NDGO")) && OpenGeneration != gen;
    const int64_t held =
        start && Comm->PollFd() >= 0 ? std::max<int32_t>(Comm->InQueue(), 0) : 0;
    sent = WriteLine(line);
    if (sent) {
      Rx.AbandonBinary();
      const uint64_t at = GetTickMs();
      CmdTimer = at;
      if (StartsWith(line, "LDGO")) RunEnd = RunEndEstimate(at, Snapshot());
      LastSendTick = at;
      CmdState = 3;
      if (start) {
        StartGeneration = gen;
        StartPending = true;
        HeldBytes = held;
        HeldLine = false;
      }
    }
  }
  if (!sent) DbgWrite("WriteCmd failed: " + line, 1);
}

// ---- the byte path

void TkelvexInstrument::ProcessByte(uint8_t b) { ProcessBytes(&b, 1); }

void TkelvexInstrument::ProcessBytes(const uint8_t* data, int32_t count) {
  if (!data || count <= 0 || Terminated) return;
  if (HeldBytes > 0) {
    // The bytes the transport held when a start went out: the stopped run's.
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(count, HeldBytes));
    Rx.Feed(data, k, *this);
    HeldBytes -= k;
    if (HeldBytes == 0) HeldLine = Rx.LineLength() > 0;
    data += k;
    count -= k;
  }
  if (count > 0) Rx.Feed(data, count, *this);
}

void TkelvexInstrument::OnOverflow() { DbgWrite("Response overflow", 1); }

void TkelvexInstrument::OnLine(std::string_view line) {
  LineHeld = HeldBytes > 0 || HeldLine;
  HeldLine = false;
  if (!Terminated) ParseReply(line);
}

void TkelvexInstrument::OnBinary(const uint8_t* data, int32_t n) {
  LastBinaryTick = GetTickMs();
  if (!Live(BlockGeneration)) return;  // a stopped run's block: consumed, nothing stored
  const int32_t completed = Store.Store(data, n, NoiseMode.load() == 2, FrameIndex);
  if (completed > 0) BlocksLeft -= completed;
}

void TkelvexInstrument::ParseReply(std::string_view reply) {
  if (reply.empty()) return;
  if (reply.size() < 4) {
    DbgWrite("wrong response: " + std::string(reply), 1);
    return;
  }
  const TReply r = SplitReply(reply);
  ++ReplyCount;
  if (DebugLevel.load() >= 3) {  // formatted only when it is written
    DbgWriteFmt("Got response: %s", {reply}, 5);
    DbgWriteFmt("%s response=%d msec",
                {std::string(r.Op) + std::string(r.Dev),
                 static_cast<long long>(GetTickMs() - CmdTimer.load())},
                3);
  }
  CmdState = 1;
  if (reply.find("BAD COMMAND") != std::string_view::npos) {
    DbgWrite("Response: " + std::string(reply), 1);
    return;
  }
  if (StartsWith(reply, "STOP")) {
    DbgWrite("STOP received", 0);
    SetStateInternal(stPostrun);
    CallNotify(ncStateChanged);
    return;
  }
  switch (ClassifyReply(r)) {
    case TReplyKind::Identity:
      ParseIdentityReply(r.Params);
      break;
    case TReplyKind::ExposureDone:
      ExposureDone();
      break;
    case TReplyKind::ConfigOk:
      DbgWrite("Config OK", 0);
      break;
    case TReplyKind::Aborted: {
      DbgWrite("Command aborted: " + std::string(r.Params), 1);
      Running = false;
      // The reset sequence answers an abort once: the device's answer to the reset's own
      // commands does not start it again.
      const bool quiet = Aborted.load() && GetTickMs() - LastAbortTick.load() < AbortQuietMs;
      if (!quiet) AbortRun();
      break;
    }
    case TReplyKind::BlockEnd:
      EndBlock();
      break;
    case TReplyKind::BlockStart:
      BeginBlock(r.Params);
      break;
    case TReplyKind::Outputs:
      DbgWrite("OL status:" + std::string(r.Params), 0);
      CallNotify(ncValuesChanged);
      break;
    case TReplyKind::Inputs:
      DbgWrite("IL status:" + std::string(r.Params), 0);
      Inputs = ApplyInputs(Inputs.load(), r.Params);
      CallNotify(ncValuesChanged);
      break;
    case TReplyKind::Temperature:
      Temperature = FloatOrZero(r.Params);
      CallNotify(ncValuesChanged);
      break;
    case TReplyKind::Ignored:
      break;
  }
}

void TkelvexInstrument::ParseIdentityReply(std::string_view params) {
  TIdentity id;
  id.DeviceName = GetDeviceName();
  id.Width = Width;
  id.Height = Height;
  id.BytesPerPoint = BytesPerPoint;
  id.ElWidth = ElWidth;
  id.MaxSp = MaxSp;
  id.HasModelG = HasModelG;
  id.HasTempSensor = HasTempSensor;
  id.DevMin = DevMin;
  id.DevMax = DevMax;
  bool to16 = false;
  std::vector<std::string> refused;
  ParseIdentity(params, ProtMode.load(), id, to16, refused);
  for (const std::string& line : refused) DbgWrite(line, 1);
  SetDeviceName(id.DeviceName);
  Width = id.Width;
  Height = id.Height;
  BlockCount = id.BlockCount;
  if (to16)
    SetProtMode(1);
  else
    BytesPerPoint = id.BytesPerPoint;
  ElWidth = id.ElWidth;
  MaxSp = id.MaxSp;
  HasModelG = id.HasModelG;
  HasTempSensor = id.HasTempSensor;
  DevMin = id.DevMin;
  DevMax = id.DevMax;
  id.BytesPerPoint = BytesPerPoint;
  DbgWrite(DeviceFoundLine(id, ProtMode.load(), VideoMode), 0);
  CmdState = 1;
}

// ---- series

int32_t TkelvexInstrument::FramesPerRun() const {
  return AcqMode.load() == 8 ? 1 : Accumulations.load();
}

TConfig TkelvexInstrument::Snapshot() const {
  TConfig c;
  c.StartDelayMs = StartDelayMs;
  c.Param1016 = Param1016;
  c.FramePauseMs = FramePauseMs;
  c.IntegrationMs = IntegrationMs;
  c.Param1017 = Param1017;
  c.Accumulations = Accumulations;
  c.Param3012 = Param3012;
  c.Param1004 = Param1004;
  c.Param3013 = Param3013;
  c.NoiseMode = NoiseMode;
  c.AcqMode = AcqMode;
  return c;
}

void TkelvexInstrument::ApplySettings() {
  ApplyPending = false;
  int32_t acc = Accumulations;
  if (acc <= 0) acc = 1;
  if (acc > 1000000) acc = 1000000;
  Accumulations = acc;
  FramesDone = 0;
  if (BytesPerPoint.load() == 0) BytesPerPoint = 4;
  const TConfig c = Snapshot();
  QueueCommand(ConfigLine(c));
  QueueCommand(PulseLine(c));
}

bool TkelvexInstrument::StartRun() {
  // Under the write lock, as a Stop: a Stop either comes after the "LDGO" is queued and takes it
  // back with Running, or before and the start stands; Running is never left set without it.
  std::unique_lock<std::recursive_mutex> hold;
  if (Comm) hold = Comm->LockWrite();
  if (!Running) {
    FramesDone = 0;
    AllocRequest = true;  // the worker makes the frame buffers before it sends "LDGO"
    QueueCommand("LDGO");
  }
  Running = true;
  return true;
}

void TkelvexInstrument::AllocateFrame() {
  BlocksLeft = FramesPerRun();
  RequestedLeft = 0;
  const int64_t bytes =
      static_cast<int64_t>(Width.load()) * Height.load() * BytesPerPoint.load();
  Store.Allocate(bytes, NoiseMode.load() == 2, BlockCount.load());
}

bool TkelvexInstrument::StopRun() {
  StopDevice(false);
  return true;
}

bool TkelvexInstrument::AbortRun() {
  LastAbortTick = GetTickMs();
  Aborted = true;
  StopDevice(true);
  QueueCommand("IIRD");
  return true;
}

void TkelvexInstrument::StopDevice(bool escape) {
  // The run ends, the queue is cleared, the generation moves on and ESC and STOP go out in one
  // hold of the write lock: nothing queued before them follows them, and nothing gets between
  // them. No host callback under it.
  std::unique_lock<std::recursive_mutex> hold;
  if (Comm) {
    DbgWrite("Stopping detector", 2);
    DbgWrite("Sending command: STOP", 5);
    hold = Comm->LockWrite();
  }
  Running = false;
  Continuous = false;
  CmdState = 1;
  BlocksLeft = 0;
  CmdQueue.Clear();
  ++Generation;
  if (!Comm) return;
  if (escape && Comm->IsOpen()) Comm->Write(&AbortByte, 1);
  WriteLine("STOP");
  CmdState = 1;  // no reply is awaited
}

void TkelvexInstrument::ExposureDone() {
  // The first exposure-done reply after a start that followed a Stop marks the new run's first
  // block; until then the device's replies belong to the stopped run.
  if (StartPending && !LineHeld && StartGeneration == Generation.load()) {
    OpenGeneration = StartGeneration;
    StartPending = false;
  }
  if (!Live(OpenGeneration)) return;
  if (DebugLevel.load() >= 5) DbgWrite("Run OK", 4);
  BlocksLeft = 1;
  if (VideoMode == 0) RequestBlocks();
}

void TkelvexInstrument::RequestBlocks() {
  const bool everyFrame = (Param3020.load() & 7) == 2;
  const int32_t n = everyFrame ? FramesPerRun() : BlocksLeft.load();
  // Under the write lock, as the re-arm: no request of a stopped run is queued after its STOP.
  std::unique_lock<std::recursive_mutex> hold;
  if (Comm) hold = Comm->LockWrite();
  if (!Live(OpenGeneration)) return;
  RequestedLeft = everyFrame ? n : 0;
  QueueCommand(BlockRequestLine(ProtMode.load(), n));
}

void TkelvexInstrument::BeginBlock(std::string_view params) {
  if (DebugLevel.load() >= 5) DbgWrite("Spectrum begin read", 4);
  TStrLst f;
  BlockGeneration = OpenGeneration;
  const bool live = Live(BlockGeneration);
  if (live) Store.BeginBlock();
  if (live && SplitFields(params, f) >= 3) FrameIndex = IntOrZero(f[2]);
  const int64_t bytes =
      static_cast<int64_t>(Width.load()) * BytesPerPoint.load() * Height.load();
  if (bytes <= 0 || bytes > MaxFrameBytes) {
    DbgWriteFmt("Block start dropped: frame size %d", {static_cast<long long>(bytes)}, 1);
    return;
  }
  LastBinaryTick = GetTickMs();
  Rx.BeginBinary(static_cast<int32_t>(bytes));
}

void TkelvexInstrument::EndBlock() {
  // Below 0 a frame came whole beyond the one awaited: the next exposure's block, asked for when
  // its "GOLD" arrived before this block. It is delivered like the first, not dropped.
  if (!(BlocksLeft.load() <= 0 || VideoMode > 0)) return;
  // A stopped run's block is not delivered and changes nothing; a Stop or Reset made while the
  // frame is handed over (the host may act from its callback) ends the handling there.
  const uint32_t gen = BlockGeneration;
  if (!Live(gen)) return;
  Deliver(gen);
  if (!Live(gen)) return;
  // An every-frame request delivers each frame it asked for; a continuous run re-arms after the
  // last of them.
  const bool moreRequested = RequestedLeft > 0 && --RequestedLeft > 0;
  if (moreRequested) BlocksLeft = 1;
  if (VideoMode == 0 && Continuous && !moreRequested) {
    // Under the write lock, which a Stop holds while it clears the queue: a Stop either comes
    // after the re-arm and takes it back, or before it and no "LDGO" is queued.
    std::unique_lock<std::recursive_mutex> hold;
    if (Comm) hold = Comm->LockWrite();
    if (!Live(gen)) return;
    Running = true;
    BlocksLeft = FramesPerRun();
    QueueCommand("LDGO");
  }
  if (!Continuous && FramesPerRun() == FramesDone.load() && Live(gen)) SetState(stPostrun);
  CmdTimer = GetTickMs();
}

void TkelvexInstrument::Deliver(uint32_t gen) {
  if (!Store.HasFrame()) {
    DbgWrite("No frame buffer: frame not delivered", 1);
    return;
  }
  if (ProtMode.load() == 1)
    SendFrame16(gen);
  else
    SendBlocks32();
}

void TkelvexInstrument::SendBlocks32() {
  TDoubleInfo info{};
  info.Size = sizeof(TDoubleInfo);
  info.Flags = DoubleInfoFlags;
  info.TimeMs = static_cast<uint32_t>(GetTickMs());
  const int64_t width = Width.load();
  const int64_t blockBytes = width * 4;
  if (width > 0) {
    Values.resize(static_cast<size_t>(width));
    const int32_t blocks = BlockCount.load();
    for (int32_t i = 0; i < blocks; ++i) {
      if ((i + 1) * blockBytes > Store.FrameBytes()) break;  // only blocks inside the frame
      info.Index = i;
      Convert32(Store.Frame() + i * blockBytes, static_cast<int32_t>(width), Values.data());
      SendDoubleInfo(FrameChannel, Values.data(), static_cast<int32_t>(width), 0, &info);
    }
  }
  ++FramesDone;
}

void TkelvexInstrument::SendFrame16(uint32_t gen) {
  TDoubleInfo info{};
  info.Size = sizeof(TDoubleInfo);
  info.Flags = DoubleInfoFlags16;
  info.TimeMs = static_cast<uint32_t>(GetTickMs());
  info.Index = FramesDone;
  info.Sensor = FrameIndex;
  info.DataBytes = Store.FrameBytes();
  info.DataLines = Height;
  info.DataPoints = Width;
  info.SampleBytes = 2;
  const int64_t frameSamples = Store.FrameBytes() / 2;
  if (NoiseMode.load() == 3) {
    const uint8_t* ref = Store.Reference(FrameIndex);
    const int64_t samples = std::min<int64_t>(
        static_cast<int64_t>(Height.load()) * Width.load(), frameSamples);
    if (ref) SubtractReference(Store.Frame(), ref, static_cast<int32_t>(samples));
  }
  const int64_t count = std::min<int64_t>(
      static_cast<int64_t>(Width.load()) * std::min(3, Height.load()), frameSamples);
  SendDoubleInfo(FrameChannel, Store.Frame(), static_cast<int32_t>(std::max<int64_t>(count, 0)),
                 0, &info);
  if (ChannelWord.load() > 2) {
    if (FrameIndex == 2) ++FramesDone;
  } else {
    ++FramesDone;
  }
  if (Live(gen) && !Continuous && FramesDone.load() >= Accumulations.load()) {
    StopRun();
    SetStateInternal(stPostrun);
    CallNotify(ncStateChanged);
  }
}

// ---- worker step and states

void TkelvexInstrument::Poll() {
  if (Terminated) return;
  const uint64_t now = GetTickMs();
  RunElapsedMs = GetState() == stStart ? static_cast<int64_t>(now - LastSendTick.load()) : 0;
  if (TakeDueApply()) ApplySettings();
  TcommInstrument::Poll();
  if (now - BeatTimer.load() > 3000 && Rx.Remaining() == 0) {
    CallNotify(ncValuesChanged);
    BeatTimer = now;
  }
  if (Terminated) return;
  if (AllocRequest.exchange(false)) AllocateFrame();
  SendQueued(now);
}

bool TkelvexInstrument::SetState(int32_t newState) {
  if (newState == stPostrun && newState != GetState()) StopRun();
  return TcommInstrument::SetState(newState);
}

void TkelvexInstrument::ChangeState(int32_t newState) {
  if (HasPendingState() && newState != GetState() && newState >= 0) {
    switch (newState) {
      case stNormal:
        RunFlag = false;
        break;
      case stPrerun:
        if (VChanCount.load() == 1 && VirtualChannel(0).Wave == 0.0) SetVirtualChannel(0, 200.0);
        ZoneFlag18 = true;
        ApplySettings();
        break;
      case stStart:
        if (ApplyPending) ApplySettings();
        StartRun();
        LastSendTick = GetTickMs();
        break;
      case stPostrun:
        RunFlag = false;
        StopRun();
        break;
      default:
        break;
    }
  }
  TcommInstrument::ChangeState(newState);
}

// ---- channels, status, texts, ramps

bool TkelvexInstrument::GetChannelInfo(int32_t, TChannelInfo* info) {
  if (!info) return false;
  info->Name = nullptr;
  info->Kind = 2;
  info->Min = 0.0f;
  info->Max = 2.0f;
  return true;
}

float TkelvexInstrument::Progress() {
  const int32_t remaining = Rx.Remaining();
  if (!Running || remaining <= 0) return -1.0f;
  const int64_t whole =
      static_cast<int64_t>(Width.load()) * Height.load() * BytesPerPoint.load();
  if (whole <= 0) return 100.0f;
  const double p = static_cast<double>(remaining) / static_cast<double>(whole) * 100.0;
  return static_cast<float>(std::min(p, 100.0));
}

std::string TkelvexInstrument::StatusText() {
  if (Rx.Remaining() > 0) return Format("Data %.1f%%", {Progress()});
  const uint64_t now = GetTickMs();
  switch (CmdState.load()) {
    case 0:
      return "Not found";
    case 1:
      return "OK";
    case 3: {
      const int64_t end = RunEnd.load();
      const int64_t n = static_cast<int64_t>(now);
      if (n <= end) return Format("Wait %d s", {static_cast<long long>((end - n) / 1000)});
      return Format("Busy %d s",
                    {static_cast<long long>((now - LastSendTick.load()) / 1000)});
    }
    default:
      return "";
  }
}

std::string TkelvexInstrument::NameText() { return Utf8Repair(GetDeviceName()); }

bool TkelvexInstrument::GetRampHook(const TZoneKey& k, int32_t index, int32_t* size,
                                    void* data) {
  if (!(k.ZoneType == ztDetector && k.ZoneIndex == 0 && k.ParamGroup == pgSettings &&
        k.ParamItem == 2))
    return false;
  if (!data || !size || *size < 8 || index < 0 || index > 10) return false;
  const double v = 10.0;
  std::memcpy(data, &v, sizeof v);
  *size = 8;
  return true;
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TkelvexDriver>("TkelvexDriver");
  InstrumentClass = InstrumentClassOf<TkelvexInstrument>("TkelvexInstrument");
}

}  // namespace vt::kelvexmain2
