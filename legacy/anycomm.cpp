/*
 * Port setup and the worker loop of the comm-driven instrument. OpenDevice reads the port settings
 * from the settings store. It then either opens the named port or probes numbered serial ports. A
 * port counts as found only after a handshake: SendDetect, one shared wait of DetectWait
 * milliseconds, then CheckDetect. Execute then loops Poll, a pause and one read turn until a stop
 * is requested. The search prefix is class-wide state behind g_prefixLock.
 */
#include "legacy/anycomm.h"

#include <mutex>
#include <vector>

#include "framework/textfmt.h"
#include "framework/ticks.h"

namespace vt::legacy {

namespace {
std::mutex g_prefixLock;
// The prefix is returned by reference, so every reader and writer holds g_prefixLock while using
// it.
std::string& SearchPrefix() {
  static std::string prefix;  // empty: the system's serial ports
  return prefix;
}
}  // namespace

void TCOMMInstrument::SetSearchPrefix(const char* prefix) {
  std::lock_guard<std::mutex> g(g_prefixLock);
  SearchPrefix() = prefix ? prefix : "";
}

std::string TCOMMInstrument::SerialPortName(int n) {
  std::lock_guard<std::mutex> g(g_prefixLock);
  const std::string& p = SearchPrefix();
  // Example: with the prefix empty, n 3 gives "/dev/ttyS3"; with the prefix "/tmp/p", it gives
  // "/tmp/p3".
  return (p.empty() ? std::string("/dev/ttyS") : p) + std::to_string(n);
}

TCOMMInstrument::TCOMMInstrument() { UseReader = true; }

bool TCOMMInstrument::IsCommOpen() { return Comm && Comm->IsOpen(); }

void TCOMMInstrument::SetDetectWait(uint32_t ms) {
  // On a failed exchange cur is reloaded, and the loop ends once ms no longer exceeds it.
  // Concurrent callers therefore leave the largest value: stored 50, a call with 200 stores 200,
  // and a later call with 30 changes nothing.
  uint32_t cur = DetectWait.load();
  while (ms > cur && !DetectWait.compare_exchange_weak(cur, ms)) {
  }
}

void TCOMMInstrument::ConfigureComm(TCommModule& target) { target.SetTimeout(0); }

// The base detection steps release the module and report failure, so without overrides Search
// accepts no port and OpenDevice fails.
bool TCOMMInstrument::SendDetect(std::unique_ptr<TCommModule>& target) {
  target.reset();
  return false;
}

bool TCOMMInstrument::CheckDetect(std::unique_ptr<TCommModule>& target) {
  target.reset();
  return false;
}

std::unique_ptr<TCommModule> TCOMMInstrument::OpenComm(const std::string& name, bool showError,
                                                       int32_t rate, int32_t word, int32_t stop,
                                                       const std::string& parity) {
  std::unique_ptr<TCommModule> t = CreateComm(name);
  ConfigureComm(*t);
  // Only TComm transports take these settings. The "unset" values OpenDevice uses when the store
  // has no entry (rate 0, word 0, stop -1, empty parity) leave that setting untouched.
  if (auto* serial = dynamic_cast<TComm*>(t.get())) {
    if (rate > 0) serial->SetParam(0, rate);
    if (word > 0) serial->SetParam(2, word);
    if (stop >= 0) serial->SetParam(3, stop);
    if (!parity.empty()) serial->SetParam(1, TComm::ParseParity(parity));
  }
  // The search passes showError false, so a name that cannot be opened logs only its "Opening
  // autodetect comm" line.
  if (!t->Open()) {
    if (showError) DbgLog("Can't connect to port " + name);
    return nullptr;
  }
  DbgLog("Connected to port " + name);
  return t;
}

void TCOMMInstrument::Search(int32_t rate, int32_t word, int32_t stop,
                             const std::string& parity) {
  std::vector<std::unique_ptr<TCommModule>> candidates;
  // Every port is opened and sent its detection request first, and all candidates are judged after
  // one shared wait. The wait is paid once, not once per port.
  for (int n = 0; n < 256; ++n) {
    std::string name = SerialPortName(n);
    DbgLog("Opening autodetect comm: " + name);
    std::unique_ptr<TCommModule> c = OpenComm(name, false, rate, word, stop, parity);
    if (!c) continue;
    ResetDetect();
    // SendDetect may return true yet release the module, so the pointer is checked as well.
    if (SendDetect(c) && c) candidates.push_back(std::move(c));
  }
  Comm.reset();
  if (candidates.empty()) {
    DbgLog("No COMMs to test");
    return;
  }
  // DetectWait is the largest wait any SendDetect asked for through SetDetectWait since OpenDevice
  // reset it to 0.
  SleepMs(DetectWait.load());
  for (auto& c : candidates) {
    ResetDetect();
    // The module is moved out so that CheckDetect can release it. Candidates left after the break
    // are destroyed by the clear below.
    std::unique_ptr<TCommModule> judged = std::move(c);
    if (CheckDetect(judged) && judged) {
      Comm = std::move(judged);  // the first one found; the others go below
      break;
    }
  }
  candidates.clear();
  if (!Comm) DbgLog("Not found at any COMM");
}

bool TCOMMInstrument::OpenDevice() {
  if (IsCommOpen()) return true;
  // This reset is needed because SetDetectWait only raises the value, so a wait from an earlier
  // open would otherwise carry over.
  DetectWait = 0;
  TStoreClass storeClass = ConfigClass();
  DbgLog(std::string("storage class=") + storeClass.Name);

  std::string name, parity;
  int32_t rate = 0, word = 0, stop = -1;
  {
    // The store lives in its own scope, so it is destroyed before any port is opened. Without the
    // key, name stays empty and a search runs with no serial settings applied.
    std::unique_ptr<TConfigStorage> store(storeClass.Create());
    store->SetRootKey(1);
    store->SetAccess(1);
    if (store->OpenKey(ConfigKey(), false)) {
      DbgLog("Reg opened");
      name = store->ReadString("ComName", "");
      rate = store->ReadInteger("ComRate", 0);
      word = store->ReadInteger("ComWord", 0);
      stop = store->ReadInteger("ComStop", -1);
      parity = store->ReadString("ComParity", "");
      // DefaultFrequency is kept when the store has no DriverFreq entry.
      DefaultFrequency = static_cast<float>(store->ReadFloat("DriverFreq", DefaultFrequency));
      IgnoreDetect = store->ReadBool("IgnoreDetect", false);
      DebugLevel = store->ReadInteger("DebugLevel", 0);
    } else {
      DbgLog("Reg not opened!");
      DebugLevel = 0;
    }
  }

  if (name.empty()) {
    Search(rate, word, stop, parity);
  } else {
    DbgLog("Opening specified comm: " + name);
    Comm = OpenComm(name, true, rate, word, stop, parity);
    if (Comm) {
      ResetDetect();
      // A SendDetect that returns true but releases the module leaves Comm null. The IsCommOpen
      // check below then reports a failure.
      if (!SendDetect(Comm)) {
        Comm.reset();
      } else if (Comm) {
        SleepMs(DetectWait.load());
        ResetDetect();
        if (!CheckDetect(Comm)) {
          DbgLog("Not found at " + name);
          Comm.reset();
        }
      }
    }
  }

  if (!IsCommOpen()) {
    Comm.reset();
    return false;
  }
  DbgLog("Found at " + Comm->Name);
  Comm->Purge();
  SetStateInternal(stNormal);
  return true;
}

void TCOMMInstrument::CloseDevice() { Comm.reset(); }

void TCOMMInstrument::Poll() {
  int32_t requested;
  // The request is taken once. A request equal to the current state is used up without a
  // notification. stStart sends ncRunStarted, stPrerun sends nothing, and any other state sends
  // ncStateChanged.
  if (!TakeRequestedState(requested)) return;
  if (GetState() == requested) return;
  SetStateInternal(requested);
  AppliedState = requested;
  DbgLog("Software changes state: " + StateNames(requested));
  if (requested == stStart)
    CallNotify(ncRunStarted);
  else if (requested != stPrerun)
    CallNotify(ncStateChanged);
}

void TCOMMInstrument::ProcessBytes(const uint8_t* data, int32_t count) {
  // Terminated is checked before each byte, so a stop ends a long piece early.
  for (int32_t i = 0; i < count && !Terminated; ++i) ProcessByte(data[i]);
}

// ReplayTurn serves a transport flagged NotATerminal: a short read means the end was reached, so
// the content is rewound and repeats. Example: a 250-byte source reads 100, 100, then 50, and the
// short read rewinds it.
void TCOMMInstrument::ReplayTurn(TComm& file) {
  uint8_t buf[ReadPiece];
  int32_t r = file.Read(buf, ReadPiece);
  if (r > ReadPiece) r = 0;  // a read never claims more than it was asked for
  if (r > 0) ProcessBytes(buf, r);
  if (r < ReadPiece) file.Rewind();
  Pause(ReplayPauseMs);
}

void TCOMMInstrument::ReadTurn() {
  CheckCommError();
  if (!IsCommOpen()) return;  // the connection is gone: the next turns only wait
  auto* serial = dynamic_cast<TComm*>(Comm.get());
  // The budget is the serial input queue count, else 8192. Example: QueueIn 250 reads 100, 100,
  // then 50 and stops on the short read. With a budget of 0, the do-while still makes one read.
  int32_t budget = serial ? serial->QueueIn.load() : 8192;
  uint8_t buf[ReadPiece];
  int32_t r;
  do {
    r = Comm->Read(buf, ReadPiece);
    if (r > ReadPiece) r = 0;  // a read never claims more than it was asked for
    if (r < 0) r = 0;
    budget -= r;
    if (r > 0) ProcessBytes(buf, r);
  } while (!Terminated && budget > 0 && r == ReadPiece);
}

int32_t TCOMMInstrument::Execute() {
  OnThreadStart();
  try {
    while (!Terminated) {
      if (IsCommOpen()) {
        Poll();
        Pause(TurnMs);
        // Stop and port state are rechecked because both can change during the pause.
        if (UseReader && !Terminated && IsCommOpen()) {
          auto* serial = dynamic_cast<TComm*>(Comm.get());
          if (serial && serial->NotATerminal)
            ReplayTurn(*serial);
          else
            ReadTurn();
        }
      } else {
        Pause(ClosedWaitMs);
      }
    }
  } catch (...) {
    // OnThreadStop runs on both the normal and the exceptional exit, and the exception is
    // rethrown.
    OnThreadStop();
    throw;
  }
  OnThreadStop();
  return 0;
}

void TCOMMInstrument::CheckCommError() {
  if (!Comm) return;
  int32_t err = Comm->LastError();
  if (err == 0) return;
  // Error text and queue counts are logged only when the stored DebugLevel is above 0.
  if (DebugLevel.load() > 0) {
    DbgLog(Comm->ErrorText(err));
    if (auto* serial = dynamic_cast<TComm*>(Comm.get()))
      DbgLog(Format("Queue In/Out: %d/%d", {serial->QueueIn.load(), serial->QueueOut}));
  }
  // A lost connection closes the transport quietly; the worker then only waits.
  if (IsClosingError(err)) Comm->Close();
}

}  // namespace vt::legacy
