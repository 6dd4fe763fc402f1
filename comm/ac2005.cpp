#include "comm/ac2005.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "framework/proc.h"
#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt {

namespace {
std::mutex g_prefixLock;
std::string& SearchPrefix() {
  static std::string prefix;  // empty: the system's serial ports
  return prefix;
}
}  // namespace

void TcommInstrument::SetSearchPrefix(const char* prefix) {
  std::lock_guard<std::mutex> g(g_prefixLock);
  SearchPrefix() = prefix ? prefix : "";
}

std::string TcommInstrument::SerialPortName(int n) {
  std::lock_guard<std::mutex> g(g_prefixLock);
  const std::string& p = SearchPrefix();
  return (p.empty() ? std::string("/dev/ttyS") : p) + std::to_string(n);
}

TcommInstrument::TcommInstrument() {
  WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcommInstrument::~TcommInstrument() {
  if (WakeFd >= 0) close(WakeFd);
}

void TcommInstrument::LoadSettings() {
  TInstrument::LoadSettings();
  ComName = ReadConfigString("ComName", "");
  ComRate = ReadConfigInteger("ComRate", 0);
  ComWord = ReadConfigInteger("ComWord", 0);
  ComStop = ReadConfigInteger("ComStop", -1);
  ComParity = ReadConfigString("ComParity", "");
  DefaultFrequency = static_cast<float>(ReadConfigFloat("DriverFreq", DefaultFrequency));
  IgnoreDetect = ReadConfigBool("IgnoreDetect", false);
}

bool TcommInstrument::IsCommOpen() { return Comm && Comm->IsOpen(); }

void TcommInstrument::SetDetectWait(uint32_t ms) {
  uint32_t cur = DetectWait.load();
  while (ms > cur && !DetectWait.compare_exchange_weak(cur, ms)) {
  }
}

void TcommInstrument::ConfigureComm(TCommModule& target) { target.SetTimeout(0); }

void TcommInstrument::ConfigureTextPort(TCommModule& target, int32_t rate) {
  if (auto* serial = dynamic_cast<TComm*>(&target)) {
    serial->SetParam(0, rate);
    serial->SetParam(1, 0);
    serial->SetParam(3, 0);
  }
  target.SetTimeout(100);
}

void TcommInstrument::SendDetectLine(TCommModule& target, std::string_view line) {
  auto* serial = dynamic_cast<TComm*>(&target);
  if (serial) {
    serial->SetModemLine(5);
    serial->SetModemLine(3);
  }
  target.Purge();
  SetDetectWait(serial ? 1000 : 2000);
  target.WriteStr(line);
}

bool TcommInstrument::SendDetect(std::unique_ptr<TCommModule>& target) {
  target.reset();
  return false;
}

bool TcommInstrument::CheckDetect(std::unique_ptr<TCommModule>& target) {
  target.reset();
  return false;
}

std::unique_ptr<TCommModule> TcommInstrument::OpenComm(const std::string& name, bool showError,
                                                       int32_t rate, int32_t word, int32_t stop,
                                                       const std::string& parity) {
  std::unique_ptr<TCommModule> t = CreateComm(name);
  ConfigureComm(*t);
  if (auto* serial = dynamic_cast<TComm*>(t.get())) {
    if (rate > 0) serial->SetParam(0, rate);
    if (word > 0) serial->SetParam(2, word);
    if (stop >= 0) serial->SetParam(3, stop);
    if (!parity.empty()) serial->SetParam(1, TComm::ParseParity(parity));
  }
  if (!t->Open()) {
    if (showError) DbgWrite("Can't connect to port " + name, 0);
    return nullptr;
  }
  DbgWrite("Connected to port " + name, 4);
  auto* serial = dynamic_cast<TComm*>(t.get());
  ReadProc = serial && serial->NotATerminal ? TReadProc::FileReadLoop : TReadProc::ReadLoop;
  return t;
}

bool TcommInstrument::OpenDevice() {
  bool wasOpen = IsCommOpen();
  DetectWait = 0;
  if (wasOpen) return true;
  if (!ComName.empty()) {
    DbgWrite("Opening specified comm: " + ComName, 4);
    Comm = OpenComm(ComName, true, ComRate, ComWord, ComStop, ComParity);
    if (Comm) {
      ResetDetect();
      if (!SendDetect(Comm)) {
        Comm.reset();
      } else {
        WaitTerminated(DetectWait);
        ResetDetect();
        if (!CheckDetect(Comm)) {
          DbgWrite("Not found at " + ComName, 1);
          Comm.reset();
        }
      }
    }
  } else {
    std::vector<std::unique_ptr<TCommModule>> candidates(256);
    int counted = 0;
    for (int n = 0; n < 256; ++n) {
      candidates[n] = OpenComm(SerialPortName(n), false, ComRate, ComWord, ComStop, ComParity);
      if (!candidates[n]) continue;
      ResetDetect();
      if (SendDetect(candidates[n]))
        ++counted;
      else
        candidates[n].reset();
    }
    Comm.reset();
    if (counted == 0) {
      DbgWrite("No COMMs to test", 1);
    } else {
      WaitTerminated(DetectWait);
      for (int n = 0; n < 256 && !Comm; ++n) {
        if (!candidates[n]) continue;
        ResetDetect();
        if (!CheckDetect(candidates[n])) {
          // A driver may have taken the candidate over as Comm before judging it: Comm is only
          // ever the accepted one.
          Comm.reset();
          continue;
        }
        if (candidates[n]) Comm = std::move(candidates[n]);
      }
      candidates.clear();  // every other candidate is freed
      if (!Comm) DbgWrite("Not found at any COMM", 1);
    }
    if (Comm) {
      auto* serial = dynamic_cast<TComm*>(Comm.get());
      ReadProc = serial && serial->NotATerminal ? TReadProc::FileReadLoop : TReadProc::ReadLoop;
    }
  }
  bool open = IsCommOpen();
  if (open) {
    DbgWrite("Found at " + Comm->Name, 4);
    SetStateInternal(stNormal);
  }
  return open;
}

void TcommInstrument::CloseDevice() { Comm.reset(); }

void TcommInstrument::Poll() { ProcessPendingState(); }

int32_t TcommInstrument::Execute() {
  OnThreadStart();
  try {
    while (!Terminated) {
      if (IsCommOpen()) {
        Poll();
        if (UseReader && !Terminated) {
          if (ReadProc == TReadProc::ReadLoop)
            ReadLoop();
          else if (ReadProc == TReadProc::FileReadLoop)
            FileReadLoop();
        }
      } else {
        if (ClosedCount == 0) DbgWrite("Connection closed from the peer", 0);
        ++ClosedCount;
        CallNotify(ncError);
        WaitTerminated(500);
      }
    }
  } catch (...) {
    OnThreadStop();
    throw;
  }
  OnThreadStop();
  return 0;
}

void TcommInstrument::WakeReader() {
  if (WakeFd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(WakeFd, &one, sizeof one);
    (void)r;
  }
}

void TcommInstrument::WakeWorker() {
  TInstrument::WakeWorker();
  WakeReader();
}

bool TcommInstrument::SetState(int32_t state) {
  bool ok = TInstrument::SetState(state);
  WakeReader();  // applied by the next Poll, not after the read time-out
  return ok;
}

void TcommInstrument::WatchQueue(TStrCmdList& q) {
  q.SetOnAdd([this] { WakeReader(); });
}

void TcommInstrument::DrainWake() {
  uint64_t v;
  while (WakeFd >= 0 && read(WakeFd, &v, sizeof v) > 0) {
  }
}

int TcommInstrument::ReadWaitMs() {
  // The transport's own read time-out, at least 1 ms: a read that does not wait must not make the
  // worker spin.
  int t = Comm->ReadTimeoutMs();
  return t < 1 ? 1 : t;
}

bool TcommInstrument::WaitInput() {
  int fd = Comm->PollFd();
  if (WakeFd < 0) return true;
  int timeout = ReadWaitMs();
  if (fd < 0) {
    // No descriptor to wait on: the transport's own read waits, unless it answers at once; then
    // the pass waits the 1 ms floor here (a wake-up ends it early).
    if (Comm->ReadTimeoutMs() >= 1) return true;
    pollfd w = {WakeFd, POLLIN, 0};
    int r;
    do {
      r = poll(&w, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      DrainWake();
      return false;
    }
    return true;
  }
  pollfd p[2] = {{fd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
  int r;
  do {
    r = poll(p, 2, timeout);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;  // nothing within the time-out
  if (p[1].revents) DrainWake();
  return p[0].revents != 0;
}

int32_t TcommInstrument::ReadRaw(uint8_t* buf, int32_t max) {
  int32_t r = Comm->Read(buf, max);
  if (r > max) {
    // A transport (an external module, say) that claims more than it was asked for: nothing of
    // it is trusted.
    DbgWrite(Format("Read of %s returned %d bytes for %d asked; dropped", {Comm->Name, r, max}), 1);
    return 0;
  }
  if (r > 0 && DebugLevel.load() >= 6) {
    DbgWrite(Format("RAW_READ %s length %d:", {Comm->Name, r}) + HexDump(buf, r, false), 6);
  }
  if (r > 0) ProcessBytes(buf, r);
  return r;
}

void TcommInstrument::ProcessBytes(const uint8_t* data, int32_t count) {
  for (int32_t i = 0; i < count && !Terminated; ++i) ProcessByte(data[i]);
}

void TcommInstrument::ReadLoop() {
  if (!ReadBuffer) ReadBuffer.reset(new uint8_t[ReadBufferSize]);
  // One pass is bounded whatever each read brings: it takes at most ReadBufferSize bytes in all
  // and ends once it has lasted ReadPassMs, whichever comes first. A transport that answers a
  // few bytes per read while bytes keep coming (an external module: its InQueue is always 100)
  // thus never keeps Poll, queued commands and state requests waiting.
  const uint64_t start = GetTickMs();
  int32_t total = 0;
  bool last = false;
  int32_t n, r;
  do {
    n = Comm->InQueue();
    if (n > ReadBufferSize) n = ReadBufferSize;
    if (n <= 0) {
      CheckCommError();
      if (!IsCommOpen()) return;
      n = ReadBufferSize;
      last = true;
      if (!WaitInput()) return;  // woken (something to send) or nothing arrived
    }
    if (n > ReadBufferSize - total) return;  // the pass has taken its bytes
    r = ReadRaw(ReadBuffer.get(), n);
    if (r <= 0) {
      CheckCommError();
      // A read that brought nothing from a transport without a descriptor ends the pass, which
      // then waits as an idle pass does: nothing when the transport's Read waited itself, else
      // the 1 ms floor (a wake-up ends it early), so the worker does not spin.
      if (!last && Comm->PollFd() < 0 && IsCommOpen()) WaitInput();
    } else {
      total += r;
    }
    n -= r;
  } while (!Terminated && n > 0 && r > 0 && !last && IsCommOpen() &&
           GetTickMs() - start < ReadPassMs);
}

void TcommInstrument::FileReadLoop() {
  if (!ReadBuffer) ReadBuffer.reset(new uint8_t[ReadBufferSize]);
  int32_t r = ReadRaw(ReadBuffer.get(), 100);
  uint32_t pause = static_cast<uint32_t>(LogSleep.load());
  if (r < 100) {
    if (auto* serial = dynamic_cast<TComm*>(Comm.get())) serial->Rewind();
    DbgWrite("File loop " + std::string(53, '-'), 2);
    // The end of the file waits at least the read time-out, so an empty file with LogSleep 0
    // does not make the worker spin.
    pause = std::max(pause, static_cast<uint32_t>(ReadWaitMs()));
  }
  WaitTerminated(pause);
}

bool TcommInstrument::IsClosingError(int32_t err) { return vt::IsClosingError(err); }

void TcommInstrument::CheckCommError() {
  if (!Comm) return;
  int32_t err = Comm->LastError();
  if (err == 0) return;
  if (DebugLevel.load() > 0) {
    DbgWrite(Format("thid=%d comm=%s err=%s",
                    {static_cast<int>(syscall(SYS_gettid)), ComName, Comm->ErrorText(err)}),
             1);
    if (auto* serial = dynamic_cast<TComm*>(Comm.get()))
      DbgWrite(Format("Queue In/Out: %d/%d", {serial->QueueIn.load(), serial->QueueOut}), 1);
  }
  if (IsClosingError(err)) {
    Comm->Close();
    WaitTerminated(100);
  }
}

void TcommInstrument::ChangeState(int32_t newState) {
  if (GetState() != newState) {
    SetStateInternal(newState);
    DbgWrite("Software changes state: " + StateName(newState), 4);
    if (newState == stStart)
      CallNotify(ncRunStarted);
    else if (newState != stPrerun)
      CallNotify(ncStateChanged);
  } else {
    SetStateInternal(newState);
  }
}

}  // namespace vt
