/*
 * Drives the laser as a host instrument. OpenDevice takes a library use, connects, and reads the
 * model and both Q-switch delays. The worker thread wakes every TurnMs and, when an initialisation
 * is due, sets modes, delays and lamp power, switches the lamp on, then brings up the shutter and
 * Q-switch of both channels, retrying each step. Host writes store checked values, count a change
 * in HostChanges and arm a quiet period; Ready is set only if no change arrived during the
 * initialisation. CloseDevice and the destructor split the disconnect from the release of the
 * library use.
 */
#include "drivers/sources/lsmain/lsmain.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::lsmain {

namespace {

// Only source zone 0 in the unit group is the laser; every zone call answers nothing for any other
// zone.
bool IsLaser(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup) {
  return zoneType == ztSource && zoneIndex == 0 && paramGroup == pgUnit;
}

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// A delay as the host may write it: finite, not below 0, rounded into 32 bits signed.
int32_t CheckedDelay(long double value) {
  // The negated comparison also rejects NaN, so both -1 and NaN throw.
  if (!(value >= 0) || std::isinf(value))
    throw EConvertError(Format("%g is no Q-switch delay", {value}));
  int64_t r = RoundHalfEven(value);
  // The stored delay is later sent as its low byte, so 300 is stored whole but reaches the laser
  // as 44.
  if (r > kInt32Max) throw EConvertError(Format("%g does not fit the Q-switch delay", {value}));
  return static_cast<int32_t>(r);
}

// A lamp power as the host may write it: finite, not below 0, twice of it rounded into 32 bits.
double CheckedPower(long double value) {
  // InitLaser doubles and rounds this value before sending its low byte, so 10.5 is sent as 21.
  double p = static_cast<double>(value);
  if (!(p >= 0) || std::isinf(p)) throw EConvertError(Format("%g is no lamp power", {value}));
  if (RoundHalfEven(2.0L * p) > kInt32Max)
    throw EConvertError(Format("%g does not fit the lamp power", {value}));
  return p;
}

// 300 becomes 44 and 256 becomes 0.
uint8_t LowByte(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

// The instrument whose worker this thread is (null elsewhere). The device is closed by the last
// of the worker's exit and the host calls on the instrument: on the worker it disconnects from the
// laser but keeps the library use, which the destructor gives back on a thread that may wait.
// (Releasing it on the worker would wait for the loader's lock, which a host unloading the plug-in
// holds while it joins that worker.) A close of another laser from this worker, say from a host
// callback, is an ordinary close.
thread_local const TFenmarkLS* tLaserWorker = nullptr;

}  // namespace

// Empty input, "auto" in any letter case, no "COM", or anything other than digits after it all
// give 0. "COM3" gives 3 and "COM260" gives 4. The search for "COM" is case-sensitive, so "com3"
// gives 0.
uint8_t PortNumber(std::string_view comName) {
  if (comName.empty()) return 0;
  if (comName.size() == 4) {
    std::string lower(comName);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "auto") return 0;
  }
  size_t at = comName.find("COM");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = comName.substr(at + 3);
  if (digits.empty()) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Stops before the value can overflow: any number above 2147483647 gives 0.
    if (n > kInt32Max) return 0;
  }
  return LowByte(n);
}

// ---- settings and opening

void TFenmarkLS::LoadSettings() {
  TInstrument::LoadSettings();
  OldLaserLogic = ReadConfigBool("OldLaserLogic", false);
  ComName = ReadConfigString("ComName", "");
}

void TFenmarkLS::SetLaserName(const std::string& name) {
  std::lock_guard<std::mutex> g(DataLock);
  LaserName = name;
}

bool TFenmarkLS::OpenDevice() {
  // -1 marks that no initialisation has succeeded, which keeps the RepeatMs timer in Turn idle.
  LastInit = -1;
  // A repeated open takes no second library use.
  if (Opened) return true;
  DbgWrite("Load FENMARK CTRL Laser module", 4);
  std::vector<std::string> failure;
  // The result is kept even when false; Turn and CloseDevice test it before touching the library.
  LibraryHeld = LaserLibrary().Acquire(failure);
  for (const std::string& line : failure) DbgWrite(line, 1);
  DbgWriteFmt("Finding FENMARK Laser device #%d @%s", {0, ComName}, 2);
  const uint8_t port = PortNumber(ComName);
  if (LibraryHeld) {
    try {
      const TLaserCalls& lib = LaserLibrary().Calls();
      // A nonzero result means connected; only then is Connected set, so after a failed connect
      // the worker only processes state requests.
      if (lib.ConnectToLaser(port) != 0) {
        uint8_t model = 0;
        lib.GetModelID(&model);
        std::string name = Format("LASER model #%d", {model});
        SetLaserName(name);
        DbgWrite(name + " OK", 4);
        Connected = true;
        uint8_t delay = 0;
        // A delay is overwritten only when its read succeeds; otherwise the previous value stays.
        if (lib.GetDelayQsw(&delay, 0) != 0) QswDelay0 = delay;
        delay = 0;
        if (lib.GetDelayQsw(&delay, 1) != 0) QswDelay1 = delay;
      } else {
        SetLaserName(Driver ? Driver->DriverName() + " unknown" : std::string(" unknown"));
        DbgWrite("LASER NOT FOUND!", 1);
      }
    } catch (const std::exception& e) {
      DbgWrite(std::string("Exception in lsmng: ") + e.what(), 0);
    }
  } else {
    Connected = false;
  }
  // Opened is set and true is returned even without a library or a laser.
  Opened = true;
  return true;
}

void TFenmarkLS::CloseDevice() {
  try {
    if (!LibraryHeld.load()) return;
    try {
      // The exchange lets only one of the concurrent closes call DisconnectFromLaser.
      if (Opened && Connected.exchange(false)) {
        LaserLibrary().Calls().DisconnectFromLaser();
        DbgWrite("LASER disconnected", 4);
      }
    } catch (...) {
    }
    if (tLaserWorker == this) return;
    // The exchange, shared with the destructor, guarantees exactly one Release per use taken.
    if (LibraryHeld.exchange(false)) LaserLibrary().Release();
  } catch (...) {
  }
}

TFenmarkLS::~TFenmarkLS() {
  try {
    if (LibraryHeld.exchange(false)) LaserLibrary().Release();
  } catch (...) {
  }
}

// ---- worker

bool TFenmarkLS::Pause(uint32_t ms) { return WaitTerminated(ms); }

int32_t TFenmarkLS::Execute() {
  // Lets CloseDevice recognise a close that runs on this worker.
  tLaserWorker = this;
  Ready = false;
  while (Step()) {
  }
  return 0;
}

bool TFenmarkLS::Step() {
  // Pause answers true once the worker is terminated, which ends the loop.
  if (Pause(TurnMs)) return false;
  Turn();
  return !Stopped();
}

void TFenmarkLS::Turn() {
  if (!(LibraryHeld && Opened && Connected)) {
    // Without a laser the host's state requests still take effect.
    ProcessPendingState();
    return;
  }
  uint8_t alarm = 0;
  if (LaserLibrary().Calls().GetAlarmState(&alarm) != 0) AlarmState = alarm;
  if (Stopped()) return;
  ProcessPendingState();
  const int32_t state = GetState();
  // In stStart no new reason to initialise is raised, but a NeedInit already set still runs below.
  if (state != stStart) {
    if (!Ready && state == stPrerun) NeedInit = true;
    const uint64_t now = GetTickMs();
    const int64_t last = LastInit;
    // Initialises again RepeatMs after the last success; the now > last test keeps the unsigned
    // subtraction from wrapping.
    if (last != -1 && now > static_cast<uint64_t>(last) &&
        now - static_cast<uint64_t>(last) > RepeatMs)
      NeedInit = true;
    if (Pending && now > PendingUntil) {
      Pending = false;
      NeedInit = true;
    }
  }
  // While the quiet period runs, a requested initialisation waits.
  if (NeedInit && !Pending) {
    NeedInit = false;
    // Snapshot compared after InitLaser to detect host changes made during it.
    const uint32_t changes = HostChanges.load();
    bool ready = InitLaser();
    {
      // A host write or PRERUN request while the laser was initialised: the laser has not got
      // the host's latest settings, so it is not ready (the pending initialisation follows).
      std::lock_guard<std::mutex> g(DataLock);
      ready = ready && HostChanges.load() == changes;
      Ready = ready;
    }
    DbgWrite(ready ? "READY" : "UNREADY", 4);
    if (ready) CallNotify(ncPositionChanged);
  }
}

// Makes at most four attempts, numbered 0 to 3. Sent goes straight to the next attempt so the
// state is read again, and Failed pauses RetryMs first. For example Failed, Sent, Done returns
// true after one pause.
bool TFenmarkLS::Retry(const std::function<TTry(int tryNo)>& attempt) {
  for (int n = 0; n < 4; ++n) {
    switch (attempt(n)) {
      case TTry::Done: return true;
      case TTry::Stopped: return false;
      case TTry::Sent: break;
      case TTry::Failed:
        if (Pause(RetryMs)) return false;
        break;
    }
  }
  DbgWrite("Giving UP", 1);
  return false;
}

// The first attempt uses the power state InitLaser read; later attempts read it again.
bool TFenmarkLS::LampOn(uint8_t powerState) {
  const TLaserCalls& lib = LaserLibrary().Calls();
  return Retry([&](int tryNo) {
    if (tryNo > 0) {
      // The toggle may have worked although it reported a failure: look again first.
      if (Stopped()) return TTry::Stopped;
      powerState = 0;
      if (lib.GetPowerState(&powerState) == 0) {
        DbgWrite("Can NOT get power state", 1);
        return TTry::Failed;
      }
      DbgWrite("Get power state OK", 4);
    }
    if (powerState & LampOnBit) {
      DbgWrite("Report that lamp is ON", 4);
      return TTry::Done;
    }
    DbgWrite("Power state says - LAMP is OFF. Try to turn ON", 4);
    if (Stopped()) return TTry::Stopped;
    if (lib.StartStopLampEx() != 0) {
      DbgWrite("Lamp change state OK", 4);
      return TTry::Done;
    }
    DbgWrite("Lamp change state FAIL", 1);
    return TTry::Failed;
  });
}

// Each attempt reads the state and is done once it equals DoneState; otherwise it sends the change
// and the next attempt checks the result. A fourth Sent ends in "Giving UP".
bool TFenmarkLS::StartPart(int ch, const TStartPart& part) {
  return Retry([&](int) {
    if (Stopped()) return TTry::Stopped;
    uint8_t state = 0;
    if (!part.Read(&state)) {
      DbgWriteFmt(part.Unread, {ch}, 1);
      return TTry::Failed;
    }
    DbgWriteFmt(part.Got, {ch, state}, 4);
    if (state == part.DoneState) return TTry::Done;
    if (Stopped()) return TTry::Stopped;
    if (part.Change()) {
      DbgWriteFmt(part.Sent, {ch}, 4);
      return TTry::Sent;
    }
    DbgWriteFmt(part.Failed, {ch}, 1);
    return TTry::Failed;
  });
}

bool TFenmarkLS::Shutter(int ch) {
  const TLaserCalls& lib = LaserLibrary().Calls();
  const uint8_t c = static_cast<uint8_t>(ch);
  // For the shutter, state 0 counts as done, and a change result of 0 counts as sent.
  return StartPart(ch, {[&](uint8_t* state) { return lib.GetShutterState(state, c) != 0; },
                        [&] { return lib.ChangeShutterState(c) == 0; }, 0,
                        "Got SHUTTER%d state=%d OK", "Change SHUTTER%d sent",
                        "Change SHUTTER%d FAILED", "Can NOT change SHUTTER%d state"});
}

bool TFenmarkLS::Qsw(int ch) {
  const TLaserCalls& lib = LaserLibrary().Calls();
  const uint8_t c = static_cast<uint8_t>(ch);
  // For the Q-switch, state 1 counts as done, and a StartQSW result of 0 counts as sent.
  return StartPart(ch, {[&](uint8_t* state) { return lib.GetQswState(state, c) != 0; },
                        [&] { return lib.StartQSW(c) == 0; }, 1, "Got QSW%d state=%d OK",
                        "Start QSW%d sent", "Start QSW%d FAILED", "Can NOT get QSW%d state"});
}

bool TFenmarkLS::StartChannels() {
  // The old logic starts each channel's Q-switch before opening its shutter.
  const bool old = OldLaserLogic;
  DbgWrite(old ? "Using OLD-style laser initialisation logic"
               : "Using NEW-style laser initialisation logic",
           4);
  // Channel 0 comes before channel 1, and the first failing part ends the sequence.
  for (int ch = 0; ch < 2; ++ch) {
    if (old) {
      if (!Qsw(ch) || !Shutter(ch)) return false;
    } else {
      if (!Shutter(ch) || !Qsw(ch)) return false;
    }
  }
  return true;
}

// A failed alarm read or Q-switch mode is only logged; a failure of the lamp mode or of any
// retried step ends the initialisation with false.
bool TFenmarkLS::InitLaser() {
  Ready = false;
  LastInit = -1;
  const TLaserCalls& lib = LaserLibrary().Calls();
  if (Stopped()) return false;
  uint8_t alarm = 0;
  if (lib.GetAlarmState(&alarm) != 0) {
    AlarmState = alarm;
    DbgWriteFmt("Alarm state=0x%.2x got", {alarm}, 4);
  } else {
    DbgWrite("Alarm state NOT read", 4);
  }
  if (Stopped()) return false;
  if (lib.SetModeLamp(16) != 0) {
    DbgWrite("Lamp mode NOT set", 1);
    return false;
  }
  DbgWrite("Lamp mode set OK", 4);
  if (Stopped()) return false;
  if (lib.SetModeQsw(0) == 0)
    DbgWrite("QSW mode set OK", 4);
  else
    DbgWrite("QSW mode NOT set", 1);

  // A call of one try: Done when it answered as wanted, else its failure line and Failed.
  auto one = [this](bool ok, const char* good, const char* bad) {
    if (Stopped()) return TTry::Stopped;
    if (ok) {
      DbgWrite(good, 4);
      return TTry::Done;
    }
    DbgWrite(bad, 1);
    return TTry::Failed;
  };
  auto delayStep = [&](const std::atomic<int32_t>& delay, uint8_t ch, const char* good,
                       const char* bad) {
    return Retry([&](int) {
      if (Stopped()) return TTry::Stopped;
      // The delay is loaded on each attempt, so a host write made between attempts is the one
      // sent.
      return one(lib.SetDelayQsw(LowByte(delay.load()), ch) == 0, good, bad);
    });
  };
  if (!delayStep(QswDelay0, 0, "QSW1 delay set OK", "QSW1 delay NOT set")) return false;
  if (!delayStep(QswDelay1, 1, "QSW2 delay set OK", "QSW2 delay NOT set")) return false;
  if (!Retry([&](int) {
        if (Stopped()) return TTry::Stopped;
        const uint8_t power = LowByte(RoundHalfEven(2.0L * LampPower.load()));
        return one(lib.SetPowerLamp(power) == 0, "Lamp power set OK", "Lamp power NOT set");
      }))
    return false;
  uint8_t powerState = 0;
  if (!Retry([&](int) {
        if (Stopped()) return TTry::Stopped;
        powerState = 0;
        return one(lib.GetPowerState(&powerState) != 0, "Get power state OK",
                   "Can NOT get power state");
      }))
    return false;
  if (!LampOn(powerState)) return false;
  if (!StartChannels()) return false;
  DbgWrite("Recently got here", 4);
  // Set only on full success, which starts the RepeatMs timer.
  LastInit = static_cast<int64_t>(GetTickMs());
  return true;
}

// ---- states

void TFenmarkLS::HostChanged() {
  // Under DataLock, so Turn's comparison of HostChanges and its store of Ready cannot interleave
  // with this.
  std::lock_guard<std::mutex> g(DataLock);
  HostChanges.fetch_add(1);
  Ready = false;
}

bool TFenmarkLS::SetState(int32_t state) {
  // A host request for PRERUN counts as a host change, so an initialisation already running does
  // not end Ready.
  if (state == stPrerun) HostChanged();
  return TInstrument::SetState(state);
}

void TFenmarkLS::ChangeState(int32_t state) {
  // Asks the worker for an initialisation directly, without a quiet period.
  if (state == stPrerun) {
    NeedInit = true;
    Ready = false;
  }
  SetStateInternal(state);
}

// ---- zones

bool TFenmarkLS::GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t,
                             std::string& text) {
  if (!IsLaser(zoneType, zoneIndex, paramGroup)) return false;
  std::lock_guard<std::mutex> g(DataLock);
  text = LaserName;
  return true;
}

bool TFenmarkLS::SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                              int32_t paramItem, int32_t valueKind, long double value) {
  // Host writes are refused while the state is stStart.
  if (GetState() == stStart) return false;
  if (!IsLaser(zoneType, zoneIndex, paramGroup)) return false;
  switch (valueKind) {
    case vkDelay:
      if (paramItem == 0) {
        // The checked functions throw before anything is stored, so a rejected value arms no
        // initialisation.
        QswDelay0 = CheckedDelay(value);
      } else if (paramItem == 1) {
        QswDelay1 = CheckedDelay(value);
      } else {
        return false;
      }
      break;
    case vkLampPower:
      LampPower = CheckedPower(value);
      break;
    default:
      return false;
  }
  // The laser is initialised again once the host has made no change for QuietMs.
  HostChanged();
  PendingUntil = GetTickMs() + QuietMs;
  Pending = true;
  return true;
}

long double TFenmarkLS::GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                     int32_t paramItem, int32_t valueKind) {
  if (!IsLaser(zoneType, zoneIndex, paramGroup)) return NoValue;
  switch (valueKind) {
    case vkDelay:
      if (paramItem == 0) return QswDelay0.load();
      if (paramItem == 1) return QswDelay1.load();
      return NoValue;
    case vkLampPower: return LampPower.load();
    // Ready is reported as 1 or 0.
    case vkReady: return Ready ? 1.0L : 0.0L;
    default: return NoValue;
  }
}

bool TFenmarkLS::CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                    int32_t, int32_t) {
  return IsLaser(zoneType, zoneIndex, paramGroup);
}

bool TFenmarkLS::CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                     int32_t, int32_t) {
  return IsLaser(zoneType, zoneIndex, paramGroup);
}

void RegisterUnit() {
  DriverClass = DriverClassOf<TFenmarkLSDriver>("TFenmarkLSDriver");
  InstrumentClass = InstrumentClassOf<TFenmarkLS>("TFenmarkLS");
}

}  // namespace vt::lsmain
