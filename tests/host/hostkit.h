// Host test kit: loads a plug-in with dlopen exactly as the host does, resolves its exports by
// name and records what comes back through the stdcall callbacks (driver and instrument log
// lines, notifications with handles, data calls), with bounded waits.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/devtypes2005.h"

namespace host {

using vt::TChannelInfo;
using vt::TDoubleInfo;

struct Notification {
  int32_t event;
  int32_t handle;
  int64_t atMs;  // steady clock
};

struct DataCall {
  int channel;
  bool withInfo;
  int32_t count;
  uint32_t flags;
  std::vector<double> values;     // doubles as received (records of two for SendDouble)
  std::vector<uint16_t> samples;  // 16-bit frame samples
  TDoubleInfo info{};
  std::thread::id thread;
};

int64_t NowMs();
// Polls pred every 5 ms until it holds (true) or timeoutMs have passed (false).
bool WaitUntil(int timeoutMs, const std::function<bool()>& pred);

class Recorder {
 public:
  // Context values to hand to the plug-in.
  void* DriverLogContext() { return &driverCtx_; }
  void* InstrumentLogContext() { return &insCtx_; }
  // The instrument context serves both the notify and the instrument log callback, as the host
  // hands one context to fcbInitializeEx.
  void* NotifyContext() { return &insCtx_; }
  void* ChannelContext(int channel);

  static void VT_STDCALL LogCb(void* ctx, const char* msg);
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t handle);
  static void VT_STDCALL DoubleInfoCb(void* ctx, const void* data, int32_t count, uint32_t flags,
                                      const TDoubleInfo* info);
  static void VT_STDCALL DoubleCb(void* ctx, const void* data, int32_t count, uint32_t flags);

  std::vector<std::string> DriverLog();
  std::vector<std::string> InstrumentLog();
  std::vector<std::string> AllLog();  // both, in arrival order
  std::vector<Notification> Notifications();
  std::vector<DataCall> Data();
  void Clear();

  // Number of log lines (driver and instrument) containing text.
  int CountLog(const std::string& text);
  bool WaitLog(const std::string& text, int timeoutMs, int count = 1);
  bool WaitNotification(int32_t event, int timeoutMs, int count = 1);
  bool WaitData(size_t count, int timeoutMs);
  // Runs inside the notify callback (e.g. to block it); set before the plug-in notifies.
  std::function<void(int32_t event, int32_t handle)> onNotify;
  // When set, every log line is also printed (for tools and debugging).
  bool echo = false;

 private:
  struct Ctx {
    Recorder* self;
    int kind;  // 0 driver log, 1 instrument log, 2 channel
    int channel;
  };
  template <class Pred>
  bool WaitFor(int timeoutMs, Pred pred);
  void AddLog(int kind, const char* msg);

  std::mutex m_;
  std::condition_variable cv_;
  Ctx driverCtx_{this, 0, 0};
  Ctx insCtx_{this, 1, 0};
  std::deque<Ctx> channelCtx_;
  std::vector<std::string> driverLog_, insLog_, allLog_;
  std::vector<Notification> notes_;
  std::vector<DataCall> data_;
};

// One loaded plug-in and its exports (null when a plug-in does not export a name).
class Plugin {
 public:
  explicit Plugin(const std::string& path, bool keepMapped = true);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  bool Loaded() const { return handle_ != nullptr; }
  const std::string& Error() const { return error_; }
  void* Symbol(const char* name) const;
  bool Has(const char* name) const { return Symbol(name) != nullptr; }
  // Unloads now (the destructor does it otherwise).
  void Unload();

  using Bool32 = int32_t;
  Bool32(VT_STDCALL* drvOpenEx)(vt::TLogProc, void*) = nullptr;
  Bool32(VT_STDCALL* drvClose)() = nullptr;
  int32_t(VT_STDCALL* fcbInitialize)(int32_t, vt::TNotify, void*) = nullptr;
  int32_t(VT_STDCALL* fcbInitializeEx)(int32_t, vt::TNotify, vt::TLogProc, void*) = nullptr;
  int32_t(VT_STDCALL* drvOpenInstrument)(int32_t, vt::TNotify, void*) = nullptr;
  int32_t(VT_STDCALL* drvOpenInstrumentEx)(int32_t, vt::TNotify, vt::TLogProc, void*) = nullptr;
  Bool32(VT_STDCALL* drvCloseInstrument)(int32_t) = nullptr;
  Bool32(VT_STDCALL* drvSetState)(int32_t, int32_t) = nullptr;
  int32_t(VT_STDCALL* drvGetState)(int32_t) = nullptr;
  Bool32(VT_STDCALL* drvUpdate)(int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvOpenDoubleInfoChannel)(int32_t, vt::TDoubleInfoCallback, void*,
                                               int32_t) = nullptr;
  Bool32(VT_STDCALL* drvOpenDoubleChannelEx)(int32_t, vt::TDoubleCallback, void*, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvCloseChannelEx)(int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvGetChannelInfo)(int32_t, int32_t, TChannelInfo*) = nullptr;
  float(VT_STDCALL* drvGetChannelFrequency)(int32_t, int32_t) = nullptr;
  float(VT_STDCALL* drvSetChannelFrequency)(int32_t, int32_t, float) = nullptr;
  Bool32(VT_STDCALL* drvGetZoneInfo)(int32_t, int32_t, int32_t, char*, int32_t*) = nullptr;
  Bool32(VT_STDCALL* fcbSetZoneValueEx)(int32_t, int32_t, int32_t, int32_t, long double) = nullptr;
  long double(VT_STDCALL* fcbGetZoneValueEx)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* fcbCheckReadZoneValue)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* fcbCheckWriteZoneValue)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvSetZoneValue)(int32_t, int32_t, int32_t, int32_t, long double) = nullptr;
  long double(VT_STDCALL* drvGetZoneValue)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvCheckReadZoneValue)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvCheckWriteZoneValue)(int32_t, int32_t, int32_t, int32_t) = nullptr;
  Bool32(VT_STDCALL* drvSetProgRampEx)(int32_t, int32_t, int32_t, int32_t, int32_t, void*) = nullptr;
  Bool32(VT_STDCALL* drvGetProgRampEx)(int32_t, int32_t, int32_t, int32_t, int32_t*, void*) = nullptr;
  // The older column answers these two with an 8-bit Boolean (1 or 0): the same exports read
  // through pointers that take only the low byte of the result.
  uint8_t(VT_STDCALL* drvGetZoneInfo8)(int32_t, int32_t, int32_t, char*, int32_t*) = nullptr;
  uint8_t(VT_STDCALL* drvUpdate8)(int32_t, int32_t) = nullptr;

  // Convenience: the zone value setters/getters whichever name set the plug-in exports.
  Bool32 SetValue(int32_t h, int32_t zone, int32_t param, int32_t kind, long double v) const;
  long double GetValue(int32_t h, int32_t zone, int32_t param, int32_t kind) const;
  int32_t Open(int32_t no, vt::TNotify notify, vt::TLogProc log, void* ctx) const;
  // The zone text as the host reads it (length from BufSize), or "<false>".
  std::string ZoneText(int32_t h, int32_t zone, int32_t param, int32_t capacity = 1024) const;

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The older generation's column of the host API: its 18 export names.
const std::vector<std::string>& OlderColumn();

// Path of a shipped plug-in (build/<preset>/plugins/lib<name>.so) or a test plug-in.
std::string PluginPath(const std::string& name);
std::string TestPluginPath(const std::string& name);

constexpr int32_t ZoneId(int32_t high, int32_t low) {
  return static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | (static_cast<uint32_t>(low) & 0xFFFFu));
}

// A temporary settings directory: sets VANTREL to it and writes etc/<file> there. A plug-in
// reads VANTREL once per load, so tests share one directory per process (SharedSettings).
class SettingsDir {
 public:
  SettingsDir();
  ~SettingsDir();
  const std::string& Path() const { return dir_; }
  // Writes the settings file (name without directory, e.g. "Vantrel.ini") with this content.
  void Write(const std::string& file, const std::string& content);

 private:
  std::string dir_;
  std::string oldEnv_;
  bool hadEnv_ = false;
};

// The process-wide settings directory; made (and VANTREL set) on the first call.
SettingsDir& SharedSettings();

}  // namespace host
