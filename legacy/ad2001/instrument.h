// The older generation's instrument base. Creation runs on the calling host thread (Start):
// "Created", OpenDevice, the worker thread, then the handle; the worker only repeats the device
// step (Execute). Host state requests are only recorded here; the device step applies them.
//
// Threads: host threads call Start, Finish, the channel, state and zone operations; the worker
// runs Execute with the device protocol, SendDouble and CallNotify. The pending host state is one
// atomic word; the channel table sits behind ClientsLock, and callbacks are called outside it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/devtypes2005.h"
#include "framework/hostcalls.h"
#include "framework/reg.h"

namespace vt::legacy {

class TDriver;

// A channel of the older form: no change tag, no reserved word.
struct TClient {
  TDoubleCallback Callback;
  void* Context;
  float Frequency;
};

// A settings-store class with the name its log line prints.
struct TStoreClass {
  const char* Name;
  TConfigClass Create;
};

// Holds, closing and freeing: framework/hostcalls.h, as in the current generation.
class TInstrument : public THeldObject {
 public:
  TInstrument();
  virtual ~TInstrument();
  TInstrument(const TInstrument&) = delete;
  TInstrument& operator=(const TInstrument&) = delete;

  // The class name printed in log lines.
  virtual const char* ClassName() const { return "TInstrument"; }

  // Creation steps on the calling thread: store the arguments, "Created", OpenDevice, StartThread,
  // then Id := the driver's NewId; either step failing closes the device and leaves Id 0.
  void Start(TDriver* driver, int32_t instrumentNo, TNotify notify, void* context);
  // Closing steps before the object is deleted: StopThread, CloseDevice, no channels, "Freed".
  void Finish();

  // Virtual operations.
  virtual bool OpenDevice();
  virtual bool StartThread();
  virtual void CloseDevice() {}
  void StopThread() override;
  virtual int32_t Execute();
  virtual TStoreClass ConfigClass();
  virtual void CallNotify(int32_t code);
  virtual bool OpenChannel(TDoubleCallback callback, void* context, int32_t channel);
  virtual bool CloseChannel(int32_t channel);
  virtual double ConvertChannelValue(int32_t channel, double value) { return value; }
  virtual float GetChannelFrequency(int32_t channel);
  virtual float SetChannelFrequency(int32_t channel, float frequency);
  virtual bool GetChannelInfo(int32_t channel, TChannelInfo* info);
  virtual int32_t GetState() { return State.load(); }
  virtual bool SetState(int32_t state);
  virtual bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, std::string& text);
  virtual bool SetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                            int32_t paramItem, int32_t valueKind, long double value);
  virtual long double GetZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                   int32_t paramItem, int32_t valueKind);
  virtual bool CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                  int32_t paramItem, int32_t valueKind);
  virtual bool CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                                   int32_t paramItem, int32_t valueKind);
  virtual bool SetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t index, int32_t size, void* buffer);
  virtual bool GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t index, int32_t* size, void* buffer);
  // True for any argument: there is no lock counting.
  virtual bool Update(int32_t lock) { return true; }

  // The class-wide settings-store class; TIniStorage while none was stored.
  static void SetConfigClass(const TStoreClass* cls);

  // Channels.
  void SetClientCount(int32_t n);
  int32_t ClientCount();
  bool IsChannelOpen(int32_t channel);
  void SendDouble(int32_t channel, const void* data, int32_t count, uint32_t flags);

  void SetStateInternal(int32_t state) { State = state; }
  // The pending host request, taken: false when none waits.
  bool TakeRequestedState(int32_t& state);
  // "NORMAL" .. "COOLING" for 0..4, empty for 5..7, the number for anything else.
  static std::string StateNames(int32_t state);

  std::string ConfigKey() const;
  // "I<n>: " + message to the driver's log (stdout with a time stamp without a driver).
  void DbgLog(std::string_view msg);

  int32_t Handle() const { return Id.load(); }
  int32_t GetInstrumentNo() const { return InstrumentNo; }
  bool ThreadRunning() const { return Thread.joinable(); }

  // THeldObject.
  void RequestStop() override;
  bool OnWorkerThread() const override;
  void ReleaseDevice() override { CloseDeviceOnce(); }
  // Finish, then frees the object and its hold on the driver.
  void Dispose() override;

 protected:
  // The worker's pauses: waits ms milliseconds or until a stop is requested; true when stopped.
  virtual bool Pause(uint32_t ms);
  // Runs CloseDevice the first time only, whichever path (a failed start or Finish) gets there.
  void CloseDeviceOnce();

  TDriver* Driver = nullptr;
  int32_t InstrumentNo = 0;
  std::atomic<int32_t> Id{0};
  TNotify Notify = nullptr;
  void* Context = nullptr;
  std::atomic<int32_t> ThreadId{0};
  std::atomic<bool> Terminated{false};
  std::atomic<int32_t> State{0};
  float DefaultFrequency = 0;

 private:
  void WorkerThread();

  std::thread Thread;
  std::mutex WakeLock;
  std::condition_variable WakeCv;
  std::mutex ClientsLock;
  std::vector<TClient> Clients;
  // Bit 32 set: a request waits; the low 32 bits hold the state asked for.
  std::atomic<uint64_t> PendingState{0};
  std::atomic<bool> DeviceClosed{false};
  std::atomic<bool> WorkerRunning{false};  // a started worker has not yet returned
};

}  // namespace vt::legacy
