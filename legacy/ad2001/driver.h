// The older generation's driver object: the table of instruments indexed by the host's
// instrument number, the module-wide handle counter, the zone gates in front of the instrument's
// zone operations, the driver log and the older one-function log writer.
//
// Threads: any host thread may call. The table and LastId change under Lock, which is never held
// across a host callback or a device opening; opening number n reserves slot n first, so a second
// open of n (also while the first still detects) answers 0 at once. A host call holds its
// instrument (TInstrumentRef) and a close waits for the calls in flight; closing and keeping work
// as in the current generation (framework/hostcalls.h). The log callback and its
// context are one pair behind LogLock, copied before the call.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "framework/devtypes2005.h"
#include "framework/drvlife.h"

namespace vt::legacy {

class TDriver;
class TInstrument;

// Class references of the device unit, as factories. Create makes the object only; the driver
// runs the instrument's creation steps (TInstrument::Start) on the calling host thread.
struct TDriverClass {
  const char* Name = nullptr;
  TDriver* (*Create)() = nullptr;
};
struct TInstrumentClass {
  const char* Name = nullptr;
  TInstrument* (*Create)() = nullptr;
};

template <class D>
TDriverClass DriverClassOf(const char* name) {
  return {name, []() -> TDriver* { return new D(); }};
}
template <class I>
TInstrumentClass InstrumentClassOf(const char* name) {
  return {name, []() -> TInstrument* { return new I(); }};
}

// Unit globals. DriverClass and InstrumentClass are set by the device unit's registration.
extern std::atomic<TDriver*> Driver;
extern TDriverClass DriverClass;
extern TInstrumentClass InstrumentClass;
// The handle counter: module-wide, 0 at load, counting on across drivers.
extern int32_t LastId;

// Host instrument numbers above this are refused.
constexpr int32_t MaxInstrumentNo = 65535;

// The settings key of an instrument number.
std::string ConfigKey(int32_t instrumentNo);

// The older log writer: nothing for an empty message; otherwise the local time stamp and a TAB
// (withTime), the prefixes ("P1 on P2 " for two, "P " for one) and the message, on stdout.
void WriteMessage(std::string_view msg, std::string_view prefix1, std::string_view prefix2,
                  bool withTime);

// A host call's hold on an instrument: while it lives, a close waits before freeing the object.
class TInstrumentRef {
 public:
  explicit TInstrumentRef(TInstrument* p = nullptr) : p_(p) {}
  TInstrumentRef(TInstrumentRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TInstrumentRef(const TInstrumentRef&) = delete;
  TInstrumentRef& operator=(const TInstrumentRef&) = delete;
  ~TInstrumentRef();
  TInstrument* operator->() const { return p_; }
  TInstrument* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  TInstrument* p_;
};

class TDriver : public TDriverLife {
 public:
  TDriver();
  ~TDriver() override;
  TDriver(const TDriver&) = delete;
  TDriver& operator=(const TDriver&) = delete;

  virtual std::string DriverName() const = 0;
  // The class name printed by the export guards ("<class>.SetZoneValue <message>").
  virtual const char* ClassName() const { return "TDriver"; }

  virtual int32_t OpenInstrument(int32_t instrumentNo, TNotify notify, void* context);
  virtual bool CloseInstrument(int32_t handle);
  virtual bool OpenChannel(int32_t handle, TDoubleCallback callback, void* context,
                           int32_t channel);
  virtual bool CloseChannel(int32_t handle, int32_t channel);
  virtual bool GetChannelInfo(int32_t handle, int32_t channel, TChannelInfo* info);
  virtual float GetChannelFrequency(int32_t handle, int32_t channel);
  virtual float SetChannelFrequency(int32_t handle, int32_t channel, float frequency);
  virtual double ConvertChannelValue(int32_t handle, int32_t channel, double value);
  virtual int32_t GetState(int32_t handle);
  virtual bool SetState(int32_t handle, int32_t state);
  virtual bool GetZoneInfo(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                           int32_t paramGroup, int32_t paramItem, char* buf, int32_t* bufSize);
  virtual bool SetZoneValue(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                            int32_t paramGroup, int32_t paramItem, int32_t valueKind,
                            long double value);
  virtual long double GetZoneValue(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                                   int32_t paramGroup, int32_t paramItem, int32_t valueKind);
  virtual bool CheckReadZoneValue(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                                  int32_t paramGroup, int32_t paramItem, int32_t valueKind);
  virtual bool CheckWriteZoneValue(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                                   int32_t paramGroup, int32_t paramItem, int32_t valueKind);
  virtual bool SetProgRamp(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                           int32_t paramGroup, int32_t paramItem, int32_t index, int32_t size,
                           void* buffer);
  virtual bool GetProgRamp(int32_t handle, int32_t zoneType, int32_t zoneIndex,
                           int32_t paramGroup, int32_t paramItem, int32_t index, int32_t* size,
                           void* buffer);
  virtual bool Update(int32_t handle, int32_t lock);

  // The next free handle: LastId counts on, skipping 0 and handles in use.
  int32_t NewId();
  // The slot of the instrument with this handle, -1 when none (never for 0 or a reserved slot).
  int IndexOfId(int32_t handle);
  int32_t InstrumentCount();
  void Log(std::string_view msg) override;
  // Replaces the host's log callback and its context together (null: lines go to stdout).
  void SetLogProc(TLogProc proc, void* context);
  // The host's log callback and its context; false once drvClose ended (no lines at all then).
  bool LogTarget(TLogProc& proc, void*& context);

 protected:
  // The instrument with this handle, held for one host call; empty when none.
  TInstrumentRef Acquire(int32_t handle);

 private:
  // The table's steps (framework/drvlife.h).
  THeldObject* TakeFrom(int32_t n, int32_t& slot, int32_t& handle) override;
  void EmptySlot(int32_t index) override;
  void Trim(int32_t n) override;
  std::vector<THeldObject*> TableInstruments() override;
  std::string CloseErrorLine(const std::string& message) override {
    return "Error in closing instrument: " + message;
  }
  void AfterCloseByHost() override { Dying = true; }  // later lines: none
  void FreeInstrument(TInstrument* ins);

  std::atomic<bool> Dying{false};
  std::mutex LogLock;
  TLogProc LogProc = nullptr;
  void* LogContext = nullptr;

  std::mutex Lock;                       // the table, ById and LastId
  std::vector<TInstrument*> Instruments;  // by host number; Reserved() while opening or closing
  std::unordered_map<int32_t, int32_t> ById;  // handle -> slot of the open instruments
};

}  // namespace vt::legacy
