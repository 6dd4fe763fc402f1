/*
 * Gives protocol tests a serial-like port whose traffic comes from a named Script instead of a
 * device. A port named "fake:<name>" finds or makes that script in a process-wide map on Open, and
 * keeps it through a shared pointer. The port's Read, Write and Close work on the script's queues
 * and write log under the script's own mutex. Its condition variable wakes blocked readers and
 * WaitWritten callers whenever bytes, errors, writes or a close arrive.
 */
#include "fake/fakecomm.h"

#include <cstring>
#include <map>

#include "framework/ticks.h"

namespace vt::fake {

namespace {
// Guards only the name-to-script map; each Script locks its own queues with its member mutex.
std::mutex g_m;
std::map<std::string, std::shared_ptr<Script>>& Scripts() {
  static std::map<std::string, std::shared_ptr<Script>> s;
  return s;
}
}  // namespace

std::shared_ptr<Script> ScriptFor(const std::string& name) {
  std::lock_guard<std::mutex> g(g_m);
  // operator[] inserts a null pointer for a new name, so the first call makes the script and later
  // calls share it.
  auto& s = Scripts()[name];
  if (!s) s = std::make_shared<Script>();
  return s;
}

void ResetScripts() {
  std::lock_guard<std::mutex> g(g_m);
  // An open port keeps its old script through its shared pointer; a later Open of that name gets a
  // new, empty one.
  Scripts().clear();
}

void Script::PushRead(const std::string& bytes) {
  std::lock_guard<std::mutex> g(m_);
  reads_.push_back(bytes);
  cv_.notify_all();
}
void Script::InjectError(int32_t code) {
  std::lock_guard<std::mutex> g(m_);
  errors_.push_back(code);
  cv_.notify_all();
}
void Script::SetOpenFails(bool fails) {
  std::lock_guard<std::mutex> g(m_);
  openFails_ = fails;
}
std::vector<WriteRecord> Script::Writes() {
  std::lock_guard<std::mutex> g(m_);
  return writes_;
}
std::string Script::Written() {
  std::lock_guard<std::mutex> g(m_);
  std::string s;
  for (auto& w : writes_) s += w.bytes;
  return s;
}
bool Script::WaitWritten(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_);
  // The joined text is rebuilt on each wake, so "AB" then "C" still matches "ABC".
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    std::string s;
    for (auto& w : writes_) s += w.bytes;
    return s.find(text) != std::string::npos;
  });
}
int Script::ReadCalls() {
  std::lock_guard<std::mutex> g(m_);
  return readCalls_;
}
int Script::Opens() {
  std::lock_guard<std::mutex> g(m_);
  return opens_;
}
bool Script::IsOpen() {
  std::lock_guard<std::mutex> g(m_);
  return open_;
}

TFakeComm::TFakeComm() : TCommModule("TFakeComm") {}

TFakeComm::~TFakeComm() { Close(); }

const TCommClass& TFakeComm::Class() {
  static const TCommClass cls{"TFakeComm",
                              []() -> std::unique_ptr<TCommModule> { return std::make_unique<TFakeComm>(); }};
  return cls;
}

bool TFakeComm::Open() {
  // "fake:loop" and "loop" both select the script named loop.
  std::string name = Name.rfind("fake:", 0) == 0 ? Name.substr(5) : Name;
  script_ = ScriptFor(name);
  std::lock_guard<std::mutex> g(script_->m_);
  // Counted before the failure check, so failed opens show in Opens too.
  ++script_->opens_;
  if (script_->openFails_) return false;
  script_->open_ = true;
  open_ = true;
  Handle = 1;
  return true;
}

bool TFakeComm::Close() {
  auto lock = LockWrite();
  // A second Close finds false and answers true at once; the notify lets a waiting Read see the
  // close and return.
  if (!open_.exchange(false)) return true;
  Handle = -1;
  if (script_) {
    std::lock_guard<std::mutex> g(script_->m_);
    script_->open_ = false;
    script_->cv_.notify_all();
  }
  return true;
}

int32_t TFakeComm::Write(const void* buf, int32_t len) {
  auto lock = LockWrite();
  if (!open_ || !script_) return -1;
  if (len < 0 || (len > 0 && !buf)) return 0;  // nothing written, as a real port answers
  std::lock_guard<std::mutex> g(script_->m_);
  script_->writes_.push_back(WriteRecord{
      std::string(static_cast<const char*>(buf), static_cast<size_t>(len)),
      std::this_thread::get_id(), GetTickMs()});
  script_->cv_.notify_all();
  return len;
}

int32_t TFakeComm::Read(void* buf, int32_t len) {
  if (!open_ || !script_ || len <= 0) return -1;
  std::unique_lock<std::mutex> g(script_->m_);
  ++script_->readCalls_;
  // Waits up to Timeout milliseconds for a chunk, an injected error or a close; queued bytes are
  // served before any queued error.
  script_->cv_.wait_for(g, std::chrono::milliseconds(Timeout.load()), [&] {
    return !script_->reads_.empty() || !script_->errors_.empty() || !open_;
  });
  if (!script_->reads_.empty()) {
    std::string& front = script_->reads_.front();
    // A chunk longer than the buffer spans several reads: "abcdef" with len 4 gives "abcd", then
    // "ef".
    int32_t n = static_cast<int32_t>(std::min<size_t>(front.size(), static_cast<size_t>(len)));
    std::memcpy(buf, front.data(), static_cast<size_t>(n));
    front.erase(0, static_cast<size_t>(n));
    if (front.empty()) script_->reads_.pop_front();
    return n;
  }
  if (!script_->errors_.empty()) {
    SetError(script_->errors_.front());
    script_->errors_.pop_front();
    return -1;
  }
  // Timeout or close with nothing queued answers 0.
  return 0;
}

int32_t TFakeComm::Purge() {
  if (!script_) return 0;
  std::lock_guard<std::mutex> g(script_->m_);
  // Only queued bytes are dropped; injected errors stay queued.
  script_->reads_.clear();
  return 1;
}

int32_t TFakeComm::LastError() { return TakeError(); }

std::string TFakeComm::ErrorText(int32_t code) { return SystemErrorText(code); }

int32_t TFakeComm::InQueue() {
  if (!script_) return 0;
  std::lock_guard<std::mutex> g(script_->m_);
  // Only the front chunk counts: with "ab" then "cde" queued this answers 2.
  return script_->reads_.empty() ? 0 : static_cast<int32_t>(script_->reads_.front().size());
}

bool TFakeComm::IsOpen() const { return open_; }

}  // namespace vt::fake
