// The instrument base: two-phase creation (C++ constructor initialises fields, Start runs the
// creation steps), the worker thread that opens the device and repeats Execute, the state queue,
// update locks, channels and notifications, settings access and the debug log.
//
// Threads: host threads call the zone, channel, state and update operations; the worker thread runs
// OpenDevice, Execute, ProcessPendingState (ChangeState) and the senders. Fields shared between
// them are atomics; the channel table, the state queue and Update each have their own small lock,
// and texts shared by a device class sit behind DataLock. No lock is held across a host callback.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/devtypes2005.h"
#include "framework/hostcalls.h"
#include "framework/reg.h"
#include "framework/textfmt.h"

namespace vt {

class TDriver;

// A manual-reset event.
class TEvent {
 public:
  void Set();
  void Reset();
  void Wait();
  // Waits at most ms milliseconds; answers whether the event is set.
  bool WaitFor(uint32_t ms);
  bool IsSet();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Holds, closing and freeing: see framework/hostcalls.h.
class TInstrument : public IUnknown, public THeldObject {
 public:
  TInstrument();
  virtual ~TInstrument();
  TInstrument(const TInstrument&) = delete;
  TInstrument& operator=(const TInstrument&) = delete;

  // Name printed in log lines (".CallNotify", ".DbgWrite").
  virtual const char* ClassName() const { return "TInstrument"; }

  // Creation steps: settings, worker thread, wait for the device; then AfterCreate.
  void Start(TDriver* driver, int32_t instrumentNo, TNotify notifyProc, TLogProc logProc,
             void* context);

  // IUnknown; counting never frees the object (the driver owns it).
  int32_t VT_STDCALL QueryInterface(const TGUID& iid, void** obj) override;
  int32_t VT_STDCALL _AddRef() override;
  int32_t VT_STDCALL _Release() override;

  // Virtual operations.
  virtual bool OpenDevice();
  virtual void CloseDevice();
  virtual bool StartThread();
  void StopThread() override;
  virtual int32_t Execute();
  virtual void SetStateInternal(int32_t state);
  virtual void ChangeState(int32_t state);
  virtual uint32_t ChannelFlags(int32_t channel, uint32_t flags);
  virtual void LoadSettings();
  virtual TConfigClass ConfigClass();
  virtual void CallNotify(int16_t event);
  virtual bool SetState(int32_t state);
  virtual int32_t GetState();
  virtual bool Update(uint8_t mode);
  virtual bool OpenChannel(void* callback, void* context, int32_t channel);
  virtual bool CloseChannel(int32_t channel);
  virtual bool GetChannelInfo(int32_t channel, TChannelInfo* info);
  virtual float GetChannelFrequency(int32_t channel);
  virtual float SetChannelFrequency(int32_t channel, float frequency);
  virtual double ConvertChannelValue(int32_t channel, double value);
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
  virtual bool SetSamplEx(int32_t a, int32_t b, int32_t c);
  virtual int32_t GetSample(int32_t a, int32_t b);
  virtual int32_t GetEventParam(int32_t a, int32_t b);
  virtual bool SetEventParam(int32_t a, int32_t b, int32_t c);
  virtual bool SetCluster(ICluster* cluster);

  // Worker thread and device-opened event.
  bool WaitForOpenedDevice();
  void SetDeviceOpened(bool value);
  bool ThreadRunning() const;
  // Without waiting: whether opening the device has failed, that is OpenDevice returned false,
  // or the worker thread has ended or never started. False while OpenDevice is still running and
  // once it has succeeded (until the worker ends). For a StartThread override that waits for
  // something the opened device must deliver.
  bool DeviceOpenFailed();
  // Interruptible pause of the worker: answers true when a stop was requested.
  bool WaitTerminated(uint32_t ms);

  // State queue.
  bool HasPendingState();
  void ProcessPendingState();
  static std::string StateName(int32_t state);

  // Channels.
  void SetClientCount(int32_t n);
  int32_t ClientCount();
  bool IsChannelInvalid(int32_t channel);
  bool IsChannelOpen(int32_t channel);
  void SendDoubleInfo(int32_t channel, const void* data, int32_t count, uint32_t flags,
                      const TDoubleInfo* info);
  void SendDouble(int32_t channel, const void* data, int32_t count, uint32_t flags);

  // Settings.
  std::string ConfigKey() const;
  bool OpenConfig(bool write);
  void CloseConfig();
  bool ConfigOpened() const;
  std::string ReadConfigString(const std::string& name, const std::string& def);
  int32_t ReadConfigInteger(const std::string& name, int32_t def);
  bool ReadConfigBool(const std::string& name, bool def);
  long double ReadConfigFloat(const std::string& name, long double def);
  bool ReadConfigBinary(const std::string& name, int32_t& size, void* buffer);
  bool WriteConfigBinary(const std::string& name, int32_t size, const void* buffer);

  // Debug log.
  void DbgWrite(std::string_view msg, uint8_t level);
  void DbgWriteW(std::u16string_view msg, uint8_t level);
  void DbgWriteFmt(std::string_view fmt, std::initializer_list<FmtArg> args, uint8_t level);
  void DbgWriteFmtW(std::u16string_view fmt, std::initializer_list<FmtArg> args, uint8_t level);

  int32_t Handle() const { return Id.load(); }
  int32_t GetInstrumentNo() const { return InstrumentNo; }

  // THeldObject.
  void RequestStop() override;
  bool OnWorkerThread() const override;
  // The device's last close: none when no worker ever opened it, or when StopThread (a failed
  // open) has closed it after the worker already.
  void ReleaseDevice() override {
    if (WorkerStarted && !StoppedAndClosed) CloseDevice();
  }
  // Joins the ended worker and frees the object and its hold on the driver.
  void Dispose() override;

 protected:
  // Runs after the creation steps (the device unit's work "after the inherited constructor").
  virtual void AfterCreate() {}
  // Called by StopThread after Terminated is set, before the join: wake the worker's waits.
  virtual void WakeWorker();

  TDriver* Driver = nullptr;
  int32_t InstrumentNo = 0;
  TNotify NotifyProc = nullptr;
  TLogProc LogProc = nullptr;
  void* Context = nullptr;
  std::atomic<int32_t> Id{0};
  std::atomic<uint8_t> DebugLevel{0};
  float DefaultFrequency = 0;
  std::atomic<int32_t> LogSleep{0};
  std::atomic<int32_t> ThreadId{0};
  std::atomic<bool> DeviceOpened{false};
  std::atomic<bool> Terminated{false};
  std::atomic<int32_t> State{0};
  std::atomic<uint64_t> StateTime{0};
  std::atomic<int32_t> UpdateLocks{0};
  std::atomic<uint64_t> UpdateDeadline{0};
  TConfigStorage* Config = nullptr;
  int32_t ConfigRefs = 0;
  ICluster* Cluster = nullptr;
  std::atomic<int32_t> RefCount{0};

  std::mutex DataLock;  // for device classes: texts and groups of values shared across threads

 private:
  int32_t InstrumentThread();
  bool ChannelTarget(int32_t channel, void*& callback, void*& context);

  std::thread Thread;
  std::atomic<bool> Running{false};    // a worker thread was started and not yet joined
  std::atomic<bool> WorkerEnded{false};  // the started worker thread has returned
  std::atomic<bool> WorkerStarted{false};     // a worker was started (and opened the device)
  std::atomic<bool> StoppedAndClosed{false};  // StopThread joined the worker and closed the device
  TEvent DeviceOpenedEvent;
  std::mutex WakeLock;
  std::condition_variable WakeCv;
  // Never held across a host callback: ChangeState runs without it (ProcessPendingState).
  std::recursive_mutex StateLock;
  std::deque<int32_t> StateQueue;
  bool Applying = false;  // a request taken off StateQueue is being applied; guarded by StateLock
  std::mutex UpdateLock;
  std::mutex ClientsLock;
  std::vector<TClient> Clients;
};

}  // namespace vt
