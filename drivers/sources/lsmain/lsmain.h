// The laser unit: a pulsed laser (flash lamp, two Q-switch channels, two shutters) driven through
// its maker's control library (lslib). The worker polls the alarm state every 500 ms turn and
// brings the laser into a ready state (lamp and Q-switch modes, delays, lamp power, lamp on,
// shutters, Q-switches) on a PRERUN request, 3 s after the last accepted host change, and again
// every 50 s after the last successful initialisation; the host reads the result as vkReady.
//
// Threads: host threads run the zone operations and SetState; they write the delays, the lamp
// power, Ready, Pending and PendingUntil (the deadline before the flag), all atomics. Clearing
// Ready on a host change and setting it after an initialisation happen behind DataLock, so a
// change made while the laser is initialised is never overwritten. LaserName is written by the
// worker while opening and read by the host behind DataLock. Library calls run on
// the worker only, except the disconnection and the release, which run on the thread that closes
// the instrument (after the worker has ended).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "drivers/sources/lsmain/lslib.h"
#include "framework/ad2005.h"

namespace vt::lsmain {

class TFenmarkLSDriver : public TDriver {
 public:
  using TDriver::TDriver;
  std::string DriverName() const override { return "FENMARK LS"; }
  const char* ClassName() const override { return "TFenmarkLSDriver"; }
};

// The library's port number for a "ComName": 0 for an empty name or "auto" (any case); else the
// decimal digits after the first "COM" up to the end, 0 when they are anything else or do not
// fit 32 bits signed; the low 8 bits of that.
uint8_t PortNumber(std::string_view comName);

class TFenmarkLS : public TInstrument {
 public:
  ~TFenmarkLS() override;
  const char* ClassName() const override { return "TFenmarkLS"; }

  bool OpenDevice() override;
  void CloseDevice() override;
  void ReleaseDevice() override;
  void Disconnect();
  int32_t Execute() override;
  void ChangeState(int32_t state) override;
  void LoadSettings() override;
  bool SetState(int32_t state) override;
  bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   std::string& text) override;
  bool SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                    int32_t valueKind, long double value) override;
  long double GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;
  bool CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t valueKind) override;
  bool CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;

  // Value kinds of the laser's zone.
  static constexpr int32_t vkDelay = 14, vkLampPower = 23, vkReady = 3019;
  // Bit of the power state that tells a lit lamp.
  static constexpr uint8_t LampOnBit = 0x40;
  static constexpr uint32_t TurnMs = 500, RetryMs = 100, QuietMs = 3000, RepeatMs = 50000;

 protected:
  // One worker turn after its pause: poll, apply a state request, check the triggers, initialise.
  // Answers false when the instrument is told to stop.
  bool Step();
  void Turn();
  // Brings the laser into its ready state; true when it is ready.
  bool InitLaser();
  // The worker's pauses; true when the instrument is told to stop (which ends them early).
  virtual bool Pause(uint32_t ms);

  std::string ComName;  // settled before the worker starts
  std::string LaserName;  // behind DataLock
  std::atomic<bool> Opened{false};
  std::atomic<bool> Connected{false};
  bool OldLaserLogic = false;  // settled before the worker starts
  std::atomic<double> LampPower{0.0};
  std::atomic<int32_t> QswDelay0{0};
  std::atomic<int32_t> QswDelay1{0};
  std::atomic<uint8_t> AlarmState{0};
  std::atomic<int64_t> LastInit{-1};  // tick of the last successful initialisation, -1: none
  std::atomic<uint64_t> PendingUntil{0};
  std::atomic<bool> Ready{false};
  // Counts the host's accepted writes and PRERUN requests; an initialisation reports READY only
  // when none came while it ran. Raised, and compared before Ready is set, under DataLock.
  std::atomic<uint32_t> HostChanges{0};
  std::atomic<bool> NeedInit{false};
  std::atomic<bool> Pending{false};
  // This instrument holds a use of the library (taken at opening, given back by CloseDevice off
  // the worker, else by the destructor).
  std::atomic<bool> LibraryHeld{false};

 private:
  bool Stopped() const { return Terminated.load(); }
  // Outcome of one try of a retried step.
  enum class TTry { Done, Failed, Sent, Stopped };
  // One of InitLaser's retried steps: up to 4 tries, a pause after each failed one (not after a
  // command reported sent), "Giving UP" after the fourth.
  bool Retry(const std::function<TTry(int tryNo)>& attempt);
  bool LampOn(uint8_t powerState);
  // A shutter or a Q-switch of one channel: read its state until it is DoneState, changing it
  // while it is not; up to 4 tries.
  struct TStartPart {
    std::function<bool(uint8_t* state)> Read;  // true: the state was read
    std::function<bool()> Change;              // true: the change was sent
    uint8_t DoneState;
    const char *Got, *Sent, *Failed, *Unread;  // formats of the lines, channel (and state)
  };
  bool StartPart(int ch, const TStartPart& part);
  bool Shutter(int ch);
  bool Qsw(int ch);
  bool StartChannels();
  // A host write or PRERUN request: Ready cleared and the change counted (host threads).
  void HostChanged();
  void SetLaserName(const std::string& name);
};

// Stores the driver and instrument classes of this unit in DriverClass and InstrumentClass.
void RegisterUnit();

}  // namespace vt::lsmain
