// The plug-in's one driver object: the instrument table, handles, host request forwarding with
// exception guards, and the driver log.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/devtypes2005.h"
#include "framework/drvlife.h"
#include "framework/zoneid.h"

namespace vt {

class TDriver;
class TInstrument;

// Class references of the device unit, as factories.
struct TDriverClass {
  const char* Name = nullptr;
  TDriver* (*Create)(TLogProc logProc, void* logContext) = nullptr;
};
struct TInstrumentClass {
  const char* Name = nullptr;
  size_t InstanceSize = 0;
  TInstrument* (*Create)() = nullptr;
};

template <class D>
TDriverClass DriverClassOf(const char* name) {
  return {name, [](TLogProc p, void* c) -> TDriver* { return new D(p, c); }};
}
template <class I>
TInstrumentClass InstrumentClassOf(const char* name) {
  return {name, sizeof(I), []() -> TInstrument* { return new I(); }};
}

// Unit globals. DriverClass and InstrumentClass are set by the device unit's start-up registration.
extern std::atomic<TDriver*> Driver;
extern TDriverClass DriverClass;
extern TInstrumentClass InstrumentClass;

// A host call's hold on an instrument: while it lives, closing the instrument waits before the
// object is freed; an instrument closed while the call outlasted the wait is freed by the hold's
// release (framework/hostcalls.h).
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
  TDriver(TLogProc logProc, void* logContext);
  ~TDriver() override;
  TDriver(const TDriver&) = delete;
  TDriver& operator=(const TDriver&) = delete;

  virtual std::string DriverName() const = 0;
  // The driver class name printed by the guards ("<class>.SetZoneValue <message>").
  virtual const char* ClassName() const { return "TDriver"; }

  virtual int32_t OpenInstrument(int32_t instrumentNo, TNotify notifyProc, TLogProc logProc,
                                 void* context);
  virtual bool CloseInstrument(int32_t handle);
  virtual bool SetState(int32_t handle, int32_t state);
  virtual int32_t GetState(int32_t handle);
  virtual bool Update(int32_t handle, uint8_t mode);
  virtual bool OpenChannel(int32_t handle, void* callback, void* context, int32_t channel);
  virtual bool CloseChannel(int32_t handle, int32_t channel);
  virtual bool GetChannelInfo(int32_t handle, int32_t channel, TChannelInfo* info);
  virtual float GetChannelFrequency(int32_t handle, int32_t channel);
  virtual float SetChannelFrequency(int32_t handle, int32_t channel, float frequency);
  virtual double ConvertChannelValue(int32_t handle, int32_t channel, double value);
  virtual bool GetZoneInfo(int32_t handle, int32_t zone, int32_t param, char* buf,
                           int32_t* bufSize);
  virtual bool SetZoneValue(int32_t handle, int32_t zone, int32_t param, int32_t valueKind,
                            long double value);
  virtual long double GetZoneValue(int32_t handle, int32_t zone, int32_t param, int32_t valueKind);
  virtual bool CheckReadZoneValue(int32_t handle, int32_t zone, int32_t param, int32_t valueKind);
  virtual bool CheckWriteZoneValue(int32_t handle, int32_t zone, int32_t param, int32_t valueKind);
  virtual bool SetProgRamp(int32_t handle, int32_t zone, int32_t param, int32_t index,
                           int32_t size, void* buffer);
  virtual bool GetProgRamp(int32_t handle, int32_t zone, int32_t param, int32_t index,
                           int32_t* size, void* buffer);
  virtual bool SetSamplEx(int32_t handle, int32_t a, int32_t b, int32_t c);
  virtual int32_t GetSample(int32_t handle, int32_t a, int32_t b);
  virtual int32_t GetEventParam(int32_t handle, int32_t a, int32_t b);
  virtual bool SetEventParam(int32_t handle, int32_t a, int32_t b, int32_t c);
  virtual bool SetCluster(int32_t handle, ICluster* cluster);

  int32_t NewId();
  int IndexOfId(int32_t handle);
  int InstrumentCount();
  int FindFreeSlot();
  void Log(std::string_view msg) override;

 protected:
  // The instrument with this handle, held for the duration of one host call.
  TInstrumentRef Acquire(int32_t handle);
  // Guard line of a failed guarded operation: class name, label, message.
  void LogGuard(const char* label, const std::exception& e);

  TLogProc LogProc;
  void* LogContext;

 private:
  static TInstrument* Reserved() { return reinterpret_cast<TInstrument*>(uintptr_t{0xAA}); }
  static bool IsInstrument(TInstrument* p) { return p != nullptr && p != Reserved(); }
  // The table's steps (framework/drvlife.h).
  THeldObject* TakeFrom(int32_t n, int32_t& slot, int32_t& handle) override;
  void EmptySlot(int32_t slot) override { SetSlot(slot, nullptr); }
  void Trim(int32_t n) override;
  std::vector<THeldObject*> TableInstruments() override;
  std::string CloseErrorLine(const std::string& message) override {
    return "Error in closing instrument:" + message;
  }
  void AfterCloseByHost() override { ClosedByHost = true; }
  void FreeInstrument(TInstrument* ins);
  void SetSlot(int index, TInstrument* p);

  std::vector<TInstrument*> Instruments;  // guarded by TableLock
  int32_t LastId = 0;                     // guarded by Lock
  // Serialises table changes; never held while an instrument is freed (a close waits for host
  // calls and joins a worker, and a worker's callback may open or close instruments).
  std::recursive_mutex Lock;
  std::mutex TableLock;                   // brief guard of the vector for lookups
  std::atomic<bool> ClosedByHost{false};  // log lines go to standard output
};

}  // namespace vt
