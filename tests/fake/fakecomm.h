// A scripted transport for protocol tests without a device. Register it in a test binary with
// `vt::fake::Registration reg;` and name a port "fake:<script>"; the test drives the script of
// that name: bytes to deliver, errors to inject, and a log of every write with its thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.h"

namespace vt::fake {

struct WriteRecord {
  std::string bytes;
  std::thread::id thread;
  uint64_t tickMs;
};

class Script {
 public:
  // Bytes the next reads deliver (each call is one chunk; a read takes at most its length).
  void PushRead(const std::string& bytes);
  // The next read fails: it answers -1 and LastError answers code.
  void InjectError(int32_t code);
  // Open fails.
  void SetOpenFails(bool fails);

  std::vector<WriteRecord> Writes();
  std::string Written();  // all written bytes joined
  bool WaitWritten(const std::string& text, int timeoutMs);
  int ReadCalls();
  int Opens();
  bool IsOpen();

 private:
  friend class TFakeComm;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> reads_;
  std::deque<int32_t> errors_;
  std::vector<WriteRecord> writes_;
  bool openFails_ = false;
  bool open_ = false;
  int readCalls_ = 0;
  int opens_ = 0;
};

// The script of a port name "fake:<name>" (made on first use, kept for the process).
std::shared_ptr<Script> ScriptFor(const std::string& name);
// Forgets every script.
void ResetScripts();

class TFakeComm : public TCommModule {
 public:
  TFakeComm();
  ~TFakeComm() override;
  static const TCommClass& Class();

  bool Open() override;
  bool Close() override;
  int32_t Write(const void* buf, int32_t len) override;
  int32_t Read(void* buf, int32_t len) override;
  int32_t Purge() override;
  int32_t LastError() override;
  std::string ErrorText(int32_t code) override;
  int32_t InQueue() override;
  bool IsOpen() const override;

 private:
  std::shared_ptr<Script> script_;
  std::atomic<bool> open_{false};
};

// Registers "fake" while it lives.
class Registration {
 public:
  Registration() : reg_("fake", "", TFakeComm::Class()) {}

 private:
  ScopedCommClass reg_;
};

}  // namespace vt::fake
