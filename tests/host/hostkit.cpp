/*
 * Loads a driver plug-in with dlopen and resolves its exported entry points into function pointers
 * that tests call directly or through wrappers, which prefer the fcb form when it is exported.
 * Recorder is handed to the plug-in as callback contexts: log lines, notifications and data blocks
 * are stored under one mutex, and each store wakes waiters on a condition variable. Tests then
 * read copies of the stored vectors, or block in WaitLog, WaitNotification or WaitData until a
 * count is reached. SettingsDir points the VANTREL variable at a temporary directory and writes
 * files under its etc folder.
 */
#include "host/hostkit.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace host {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls every 5 ms rather than waiting on a signal, so a result can come up to about 5 ms late.
// The predicate is checked before the deadline, so one that is already true returns true even with
// a timeout of 0.
bool WaitUntil(int timeoutMs, const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- Recorder

void* Recorder::ChannelContext(int channel) {
  std::lock_guard<std::mutex> g(m_);
  // The first call for a channel adds a context holding this recorder and that channel; later
  // calls for the same channel return the same pointer.
  for (auto& c : channelCtx_)
    if (c.channel == channel) return &c;
  channelCtx_.push_back(Ctx{this, 2, channel});
  return &channelCtx_.back();
}

void Recorder::AddLog(int kind, const char* msg) {
  // A null message is recorded as "<null>". The echo is printed before the lock is taken.
  std::string line = msg ? msg : "<null>";
  if (echo) std::printf("%s\n", line.c_str());
  std::lock_guard<std::mutex> g(m_);
  (kind == 0 ? driverLog_ : insLog_).push_back(line);
  allLog_.push_back(line);
  cv_.notify_all();
}

void VT_STDCALL Recorder::LogCb(void* ctx, const char* msg) {
  auto* c = static_cast<Ctx*>(ctx);
  c->self->AddLog(c->kind, msg);
}

void VT_STDCALL Recorder::NotifyCb(void* ctx, int32_t event, int32_t handle) {
  auto* self = static_cast<Ctx*>(ctx)->self;
  // The onNotify hook runs before m_ is taken, so a hook that reads the recorder does not deadlock
  // on it.
  if (self->onNotify) self->onNotify(event, handle);
  std::lock_guard<std::mutex> g(self->m_);
  self->notes_.push_back(Notification{event, handle, NowMs()});
  self->cv_.notify_all();
}

void VT_STDCALL Recorder::DoubleInfoCb(void* ctx, const void* data, int32_t count, uint32_t flags,
                                       const TDoubleInfo* info) {
  auto* c = static_cast<Ctx*>(ctx);
  DataCall d{c->channel, true, count, flags, {}, {}, {}, std::this_thread::get_id()};
  if (info) d.info = *info;
  if (data && count > 0) {
    // With DoubleInfoFlags16 the block is read as count uint16 samples; otherwise, including when
    // info is null, it is read as count doubles.
    if (info && info->Flags == vt::DoubleInfoFlags16) {
      auto* p = static_cast<const uint16_t*>(data);
      d.samples.assign(p, p + count);
    } else {
      auto* p = static_cast<const double*>(data);
      d.values.assign(p, p + count);
    }
  }
  std::lock_guard<std::mutex> g(c->self->m_);
  c->self->data_.push_back(std::move(d));
  c->self->cv_.notify_all();
}

void VT_STDCALL Recorder::DoubleCb(void* ctx, const void* data, int32_t count, uint32_t flags) {
  auto* c = static_cast<Ctx*>(ctx);
  DataCall d{c->channel, false, count, flags, {}, {}, {}, std::this_thread::get_id()};
  if (data && count > 0) {
    auto* p = static_cast<const double*>(data);
    // Here count is a number of pairs, so count 3 reads 6 doubles.
    d.values.assign(p, p + 2 * count);  // records of value and abscissa
  }
  std::lock_guard<std::mutex> g(c->self->m_);
  c->self->data_.push_back(std::move(d));
  c->self->cv_.notify_all();
}

std::vector<std::string> Recorder::DriverLog() {
  std::lock_guard<std::mutex> g(m_);
  return driverLog_;
}
std::vector<std::string> Recorder::InstrumentLog() {
  std::lock_guard<std::mutex> g(m_);
  return insLog_;
}
std::vector<std::string> Recorder::AllLog() {
  std::lock_guard<std::mutex> g(m_);
  return allLog_;
}
std::vector<Notification> Recorder::Notifications() {
  std::lock_guard<std::mutex> g(m_);
  return notes_;
}
std::vector<DataCall> Recorder::Data() {
  std::lock_guard<std::mutex> g(m_);
  return data_;
}
void Recorder::Clear() {
  std::lock_guard<std::mutex> g(m_);
  driverLog_.clear();
  insLog_.clear();
  allLog_.clear();
  notes_.clear();
  data_.clear();
}

template <class Pred>
bool Recorder::WaitFor(int timeoutMs, Pred pred) {
  // The predicate runs with m_ held, so callers read the vectors directly. At timeout the result
  // is the predicate's last value.
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
}

int Recorder::CountLog(const std::string& text) {
  std::lock_guard<std::mutex> g(m_);
  int n = 0;
  // Counts lines that contain the text, not occurrences: a line that contains it twice adds 1.
  for (auto& l : allLog_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

bool Recorder::WaitLog(const std::string& text, int timeoutMs, int count) {
  return WaitFor(timeoutMs, [&] {
    int n = 0;
    for (auto& l : allLog_)
      if (l.find(text) != std::string::npos) ++n;
    return n >= count;
  });
}

bool Recorder::WaitNotification(int32_t event, int timeoutMs, int count) {
  return WaitFor(timeoutMs, [&] {
    int n = 0;
    for (auto& x : notes_)
      if (x.event == event) ++n;
    return n >= count;
  });
}

bool Recorder::WaitData(size_t count, int timeoutMs) {
  return WaitFor(timeoutMs, [&] { return data_.size() >= count; });
}

// ---- Plugin

Plugin::Plugin(const std::string& path, bool keepMapped) {
  // Kept mapped after dlclose, so leak reports can name plug-in frames.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (keepMapped ? RTLD_NODELETE : 0));
  // On failure error_ keeps the dlerror text and no symbol is resolved.
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
// Each pointer gets the export of its own name. A missing export leaves it null, which SetValue,
// GetValue and Open check before falling back.
#define VT_RESOLVE(name) name = reinterpret_cast<decltype(name)>(Symbol(#name))
  VT_RESOLVE(drvOpenEx);
  VT_RESOLVE(drvClose);
  VT_RESOLVE(fcbInitialize);
  VT_RESOLVE(fcbInitializeEx);
  VT_RESOLVE(drvOpenInstrument);
  VT_RESOLVE(drvOpenInstrumentEx);
  VT_RESOLVE(drvCloseInstrument);
  VT_RESOLVE(drvSetState);
  VT_RESOLVE(drvGetState);
  VT_RESOLVE(drvUpdate);
  VT_RESOLVE(drvOpenDoubleInfoChannel);
  VT_RESOLVE(drvOpenDoubleChannelEx);
  VT_RESOLVE(drvCloseChannelEx);
  VT_RESOLVE(drvGetChannelInfo);
  VT_RESOLVE(drvGetChannelFrequency);
  VT_RESOLVE(drvSetChannelFrequency);
  VT_RESOLVE(drvGetZoneInfo);
  VT_RESOLVE(fcbSetZoneValueEx);
  VT_RESOLVE(fcbGetZoneValueEx);
  VT_RESOLVE(fcbCheckReadZoneValue);
  VT_RESOLVE(fcbCheckWriteZoneValue);
  VT_RESOLVE(drvSetZoneValue);
  VT_RESOLVE(drvGetZoneValue);
  VT_RESOLVE(drvCheckReadZoneValue);
  VT_RESOLVE(drvCheckWriteZoneValue);
  VT_RESOLVE(drvSetProgRampEx);
  VT_RESOLVE(drvGetProgRampEx);
#undef VT_RESOLVE
  // The same two exports are resolved again under a second function type.
  drvGetZoneInfo8 = reinterpret_cast<decltype(drvGetZoneInfo8)>(Symbol("drvGetZoneInfo"));
  drvUpdate8 = reinterpret_cast<decltype(drvUpdate8)>(Symbol("drvUpdate"));
}

Plugin::~Plugin() { Unload(); }

void Plugin::Unload() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* Plugin::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

Plugin::Bool32 Plugin::SetValue(int32_t h, int32_t zone, int32_t param, int32_t kind,
                                long double v) const {
  auto f = fcbSetZoneValueEx ? fcbSetZoneValueEx : drvSetZoneValue;
  return f(h, zone, param, kind, v);
}

long double Plugin::GetValue(int32_t h, int32_t zone, int32_t param, int32_t kind) const {
  auto f = fcbGetZoneValueEx ? fcbGetZoneValueEx : drvGetZoneValue;
  return f(h, zone, param, kind);
}

int32_t Plugin::Open(int32_t no, vt::TNotify notify, vt::TLogProc log, void* ctx) const {
  auto f = fcbInitializeEx ? fcbInitializeEx : drvOpenInstrumentEx;
  return f(no, notify, log, ctx);
}

std::string Plugin::ZoneText(int32_t h, int32_t zone, int32_t param, int32_t capacity) const {
  // The buffer is pre-filled with 0x7F and size is in and out: capacity goes in, and the plug-in's
  // length comes back. For example, capacity 16 with size set to 5 gives the first 5 bytes. A
  // capacity of 0 or less still allocates one byte.
  std::vector<char> buf(static_cast<size_t>(capacity > 0 ? capacity : 1), '\x7F');
  int32_t size = capacity;
  if (!drvGetZoneInfo(h, zone, param, buf.data(), &size)) return "<false>";
  return std::string(buf.data(), static_cast<size_t>(size));
}

std::string PluginPath(const std::string& name) {
  return std::string(VT_PLUGIN_DIR) + "/lib" + name + ".so";
}
std::string TestPluginPath(const std::string& name) {
  return std::string(VT_TEST_PLUGIN_DIR) + "/lib" + name + ".so";
}

const std::vector<std::string>& OlderColumn() {
  // A fixed list of 18 entry-point names, built once on first use.
  static const std::vector<std::string> names{
      "drvOpenEx",          "drvClose",           "fcbInitialize",        "drvCloseInstrument",
      "drvOpenDoubleChannelEx", "drvCloseChannelEx", "drvGetChannelInfo", "drvGetChannelFrequency",
      "drvSetState",        "drvGetState",        "drvGetZoneInfo",       "fcbSetZoneValueEx",
      "fcbGetZoneValueEx",  "fcbCheckReadZoneValue", "fcbCheckWriteZoneValue", "drvSetProgRampEx",
      "drvGetProgRampEx",   "drvUpdate"};
  return names;
}

// ---- SettingsDir

SettingsDir::SettingsDir() {
  char tmpl[] = "/tmp/vtsettingsXXXXXX";
  char* d = mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
  std::filesystem::create_directories(dir_ + "/etc");
  // The earlier VANTREL value is kept so the destructor can restore it, or unset the variable if
  // there was none.
  if (const char* old = getenv("VANTREL")) {
    hadEnv_ = true;
    oldEnv_ = old;
  }
  setenv("VANTREL", dir_.c_str(), 1);
}

SettingsDir::~SettingsDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (hadEnv_)
    setenv("VANTREL", oldEnv_.c_str(), 1);
  else
    unsetenv("VANTREL");
}

SettingsDir& SharedSettings() {
  // A function-local static is created on the first call and lives until process exit, so every
  // test shares one directory and one VANTREL value.
  static SettingsDir dir;
  return dir;
}

void SettingsDir::Write(const std::string& file, const std::string& content) {
  // Truncates, so each Write replaces the file's earlier content; binary mode writes the content
  // byte for byte.
  std::ofstream f(dir_ + "/etc/" + file, std::ios::binary | std::ios::trunc);
  f << content;
}

}  // namespace host
