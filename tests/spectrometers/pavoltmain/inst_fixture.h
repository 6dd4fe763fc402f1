// An in-process scanning spectrometer instrument for unit tests: the instrument class on the fake
// transport, driven from the test thread (no worker), with its log, notifications and channel
// records captured and the clock replaced by a stepped one.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/spectrometers/pavoltmain/pavoltmain.h"
#include "fake/fakecomm.h"
#include "fake/fakeclock.h"
#include "framework/ticks.h"

namespace pavolt_test {

using vt::fake::FakeClock;

struct Record {
  int channel;
  double value, abscissa;
  int32_t count;
  uint32_t flags;
};

struct Capture {
  std::mutex m;
  std::vector<std::string> log;
  std::vector<int32_t> notes;
  std::vector<Record> data;
  struct Channel {
    Capture* self;
    int channel;
  } channels[vt::pavoltmain::ChannelCount];

  Capture() {
    for (int i = 0; i < vt::pavoltmain::ChannelCount; ++i) channels[i] = {this, i};
  }
  // Called (outside the capture's lock) with every log line while set.
  std::function<void(const std::string&)> onLog;

  static void VT_STDCALL Log(void* ctx, const char* msg) {
    auto* c = static_cast<Capture*>(ctx);
    {
      std::lock_guard<std::mutex> g(c->m);
      c->log.emplace_back(msg);
    }
    if (c->onLog) c->onLog(msg);
  }
  static void VT_STDCALL Notify(void* ctx, int32_t event, int32_t) {
    auto* c = static_cast<Capture*>(ctx);
    std::lock_guard<std::mutex> g(c->m);
    c->notes.push_back(event);
  }
  static void VT_STDCALL Data(void* ctx, const void* data, int32_t count, uint32_t flags) {
    auto* ch = static_cast<Channel*>(ctx);
    const auto* d = static_cast<const double*>(data);
    std::lock_guard<std::mutex> g(ch->self->m);
    ch->self->data.push_back({ch->channel, d[0], d[1], count, flags});
  }
  // Lines containing text.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& l : log) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<int32_t> TakeNotes() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(notes, {});
  }
  std::vector<Record> TakeData() {
    std::lock_guard<std::mutex> g(m);
    return std::exchange(data, {});
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m);
    log.clear();
    notes.clear();
    data.clear();
  }
};

// The instrument with its device opened on a fresh fake port, channels 0..5 open.
class TestInst : public vt::pavoltmain::TScanInst {
 public:
  explicit TestInst(Capture& cap, uint8_t debugLevel = 6) {
    static std::atomic<int> serial{0};
    name_ = "pavolt" + std::to_string(++serial);
    LogProc = &Capture::Log;
    NotifyProc = &Capture::Notify;
    Context = &cap;
    DebugLevel = debugLevel;
    OpenDefaults();
    auto port = std::make_unique<vt::fake::TFakeComm>();
    port->SetName("fake:" + name_);
    port->Open();
    Comm = std::move(port);
    script_ = vt::fake::ScriptFor(name_);
    AfterOpen();
    for (int ch = 0; ch < vt::pavoltmain::ChannelCount; ++ch)
      OpenChannel(reinterpret_cast<void*>(&Capture::Data), &cap.channels[ch], ch);
  }

  void Feed(const std::string& bytes) {
    for (unsigned char c : bytes) ProcessByte(c);
  }
  void Line(const std::string& line) { Feed(line + "\r\n"); }
  // The lines written since the last call (split at CR LF; ESC stays in front of its line).
  std::vector<std::string> Sent() {
    std::string all = script_->Written();
    std::string fresh = all.substr(std::min(mark_, all.size()));
    mark_ = all.size();
    std::vector<std::string> out;
    size_t p = 0;
    for (size_t e; (e = fresh.find("\r\n", p)) != std::string::npos; p = e + 2)
      out.push_back(fresh.substr(p, e - p));
    if (p < fresh.size()) out.push_back(fresh.substr(p));
    return out;
  }
  // Releases the start-up hold (the first line) without queuing anything.
  void Release() { Busy = false; }
  int32_t QueueCount() { return CmdQueue.Count(); }
  std::string LastError() {
    std::lock_guard<std::mutex> g(DataLock);
    return LastErrorText;
  }
  void SetRange(double start, double end, double step) {
    std::lock_guard<std::mutex> g(DataLock);
    ScanStart = start;
    ScanEnd = end;
    ScanStep = step;
  }
  double Start() {
    std::lock_guard<std::mutex> g(DataLock);
    return ScanStart;
  }
  std::shared_ptr<vt::fake::Script> Script() { return script_; }
  // The port's write lock (held by every write to the port).
  std::unique_lock<std::recursive_mutex> PortLock() { return Comm->LockWrite(); }
  int32_t PortInQueue() { return Comm->InQueue(); }

  using TScanInst::AdcCount;
  using TScanInst::Busy;
  using TScanInst::ChannelMask;
  using TScanInst::CounterCount;
  using TScanInst::DeviceType;
  using TScanInst::HvOn;
  using TScanInst::HvValue;
  using TScanInst::Kinetic;
  using TScanInst::KinMode;
  using TScanInst::LampOn;
  using TScanInst::LampSet;
  using TScanInst::LampValue;
  using TScanInst::ModulatorConfig;
  using TScanInst::ModulatorOn;
  using TScanInst::Mono;
  using TScanInst::PointCount;
  using TScanInst::PointIndex;
  using TScanInst::PointTimeMs;
  using TScanInst::ResendCount;
  using TScanInst::ReturnToStart;
  using TScanInst::RunFlag;
  using TScanInst::ScanActive;
  using TScanInst::ScanFlag;
  using TScanInst::ScanMono;
  using TScanInst::SdConstant;
  using TScanInst::SdCount;
  using TScanInst::ShortDataLogged;
  using TScanInst::State;
  using TScanInst::Values;

 private:
  std::string name_;
  std::shared_ptr<vt::fake::Script> script_;
  size_t mark_ = 0;
};

}  // namespace pavolt_test
