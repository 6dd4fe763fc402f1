// The communication module base TCommModule, its icomm binary interface, the registry of comm
// name prefixes (TCommClassFactory) and the serial port TComm, the registry's default class.
//
// Threads: a transport belongs to one instrument. Its worker thread reads; host threads may
// write at the same time. Writes and Close share one write lock per transport (LockWrite), which
// a caller may also hold across a whole command; so do the serial port's other requests on its
// descriptor (line set-up, modem lines, flush, rewind). Reads take no lock. Handle, Timeout and
// the stored error are atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "comm/icomm.h"

namespace vt {

class TCommModule;

// The class reference of a transport: its class name and a function creating an instance.
struct TCommClass {
  const char* Name;
  std::unique_ptr<TCommModule> (*Create)();
};

// The system's message text for an error number ("Unknown error -1" for unknown codes).
std::string SystemErrorText(int32_t code);
// Whether a transport's error code means the connection is gone (EPIPE for end of file or a
// hang-up, a reset or vanished peer, a device that went away): a reader closes the transport.
bool IsClosingError(int32_t err);

class TCommModule {
 public:
  explicit TCommModule(const char* typeName);
  // Concrete transports close themselves in their own destructors.
  virtual ~TCommModule();
  TCommModule(const TCommModule&) = delete;
  TCommModule& operator=(const TCommModule&) = delete;

  std::atomic<int32_t> RefCount{0};  // icomm references
  std::string Name;                  // the comm name as given to SetName
  std::string TypeName;              // the concrete class name
  std::atomic<int32_t> Timeout{0};   // read time-out in milliseconds
  std::atomic<int32_t> Handle{0};    // descriptor or handle; see IsOpen

  // Re-open rule: a new name closes an open transport, is stored, and opens it again.
  virtual void SetName(const std::string& newName);
  // Takes Ms when Ms >= 0; a negative value is ignored.
  virtual void SetTimeout(int32_t ms);
  virtual bool Open() = 0;
  virtual bool Close() = 0;
  virtual int32_t Write(const void* buf, int32_t len) = 0;
  // Bytes read; 0 when nothing arrived within Timeout.
  virtual int32_t Read(void* buf, int32_t len) = 0;
  virtual int32_t Purge() = 0;
  // The error of the transport's last failing call, 0 when nothing failed since the last
  // question. A lost connection (end of file, hang-up) reads as EPIPE (32).
  virtual int32_t LastError() = 0;
  virtual int32_t SetFlags(int32_t flags);
  virtual std::string ErrorText(int32_t code) = 0;
  // Bytes a reader may ask for without waiting.
  virtual int32_t InQueue();
  // Handle neither -1 nor 0. Transports on descriptors count only -1 as closed.
  virtual bool IsOpen() const;
  virtual const char* GetTypeName() const;
  // The descriptor a reader may wait on with poll() together with other descriptors, or -1 when
  // the transport has none (its own Read waits then).
  virtual int PollFd() const { return -1; }
  // How long one Read waits for input, in milliseconds (0: it answers at once). The base answers
  // Timeout; transports whose read time-out lives elsewhere answer their own.
  virtual int ReadTimeoutMs() const;

  // Write of the characters of S (an empty S writes a null pointer and count 0).
  int32_t WriteStr(std::string_view s);

  // The write lock: held by Write and Close; hold it across a command whose bytes must not
  // interleave with another thread's writes. Re-entrant, so Write may run under it.
  std::unique_lock<std::recursive_mutex> LockWrite() {
    return std::unique_lock<std::recursive_mutex>(writeMutex_);
  }

  // The icomm interface of this object (no reference is added).
  icomm* Intf() { return &intf_.itf; }
  // The object behind an icomm interface that one of these objects handed out.
  static TCommModule* FromIntf(icomm* itf);
  // Hands the object over to its icomm references: returns the interface with one reference,
  // and the last _Release destroys the object. Objects kept by an owner are never destroyed by
  // _Release.
  static icomm* ReleaseToInterface(std::unique_ptr<TCommModule> m);

 protected:
  // Stores the error of a failing call; EINTR counts as none.
  void SetError(int code);
  // The stored error, cleared.
  int32_t TakeError() { return lastError_.exchange(0, std::memory_order_relaxed); }

 private:
  friend struct IcommEntries;
  struct IcommObj {
    icomm itf;
    TCommModule* owner;
  };
  IcommObj intf_;
  std::atomic<bool> interfaceOwned_{false};
  std::atomic<int32_t> lastError_{0};
  std::recursive_mutex writeMutex_;
};

// One registration of the registry.
struct TCommClassItem {
  std::string Prefix;  // at most 4 characters, compared with the first 4 of a comm name
  std::string Sub;     // at most 2 characters, compared with the first 2 when not empty
  const TCommClass* CommClass;
};

class TCommClassFactory {
 public:
  std::vector<TCommClassItem> Items;  // registration order

  // Appends an item, Prefix cut to 4 characters and Sub to 2.
  void RegisterCommClass(std::string_view prefix, std::string_view sub, const TCommClass& cls);
  // The class for a comm name: the first item whose Prefix equals the name's first 4 characters
  // or whose Sub equals its first 2 (when those are not empty); TComm when none matches.
  const TCommClass& GetCommClass(std::string_view name) const;
  // Removes the last registration of cls (test seam).
  bool UnregisterCommClass(const TCommClass& cls);
};

// The registry of this library, created on the first call.
TCommClassFactory& CommClassFactory();
void RegisterCommClass(std::string_view prefix, std::string_view sub, const TCommClass& cls);
const TCommClass& GetCommClass(std::string_view name);
// A transport for a comm name, created through the registry and named (not opened).
std::unique_ptr<TCommModule> CreateComm(const std::string& name);

// Start-up and unload of the registry: a fresh registry whose first item is TComm with an empty
// prefix; the plug-in's start-up routine calls the transport registrations after it.
void InitCommRegistry();
void FinalizeCommRegistry();

// Test seam: a registration that lasts as long as this object.
class ScopedCommClass {
 public:
  ScopedCommClass(std::string_view prefix, std::string_view sub, const TCommClass& cls);
  ~ScopedCommClass();
  ScopedCommClass(const ScopedCommClass&) = delete;
  ScopedCommClass& operator=(const ScopedCommClass&) = delete;

 private:
  const TCommClass& cls_;
};

// The serial port: a terminal device driven through the kernel's termios, with exact rates
// outside the standard table. A path that names a regular file (or a device that is no
// terminal) opens in replay mode: writes are discarded, reads deliver the file.
class TComm : public TCommModule {
 public:
  TComm();
  ~TComm() override;
  static const TCommClass& Class();

  int32_t BaudRate = 9600;
  int32_t Parity = 0;  // 0 none, 1 odd, 2 even, 3 mark
  int32_t ByteSize = 8;
  int32_t StopBits = 0;  // 0 one, > 0 two
  int32_t XonXoff = 0;
  int32_t DtrControl = 0;
  int32_t DsrFlow = 0;
  int32_t RtsControl = 0;  // 2 or 3 also selects RTS/CTS flow control
  int32_t CtsFlow = 0;
  int32_t DsrSensitivity = 0;
  std::atomic<bool> NotATerminal{false};  // replay mode
  std::atomic<int32_t> QueueIn{0};        // input queue at the last successful measurement
  int32_t QueueOut = 0;                   // never measured
  std::atomic<int32_t> ReadTimeoutSec{0};
  std::atomic<int32_t> ReadTimeoutUSec{0};

  void SetTimeout(int32_t ms) override;
  bool Open() override;
  bool Close() override;
  int32_t Write(const void* buf, int32_t len) override;
  int32_t Read(void* buf, int32_t len) override;
  int32_t Purge() override;
  int32_t LastError() override;
  int32_t SetFlags(int32_t flags) override;
  std::string ErrorText(int32_t code) override;
  int32_t InQueue() override;
  bool IsOpen() const override;
  int PollFd() const override { return Handle.load(); }
  // The read time-out in force (SetParam 4 changes only the Timeout field, not this).
  int ReadTimeoutMs() const override;

  // Numbered settings 0..10 (BaudRate, Parity, ByteSize, StopBits, Timeout, XonXoff,
  // DtrControl, DsrFlow, RtsControl, CtsFlow, DsrSensitivity); re-applied at once when open.
  void SetParam(int32_t index, int32_t value);
  // 3 raise RTS, 4 lower RTS, 5 raise DTR, 6 lower DTR.
  bool SetModemLine(int32_t code);
  // Applies all settings to the open descriptor.
  void SetupPort();
  // First letter, upper-cased: E 2, O 1, M 3, anything else 0.
  static int32_t ParseParity(std::string_view text);
  // Replay mode: back to the start of the file.
  bool Rewind();

  // The standard rate table: the kernel speed code of a rate, 0 when it is not in the table.
  static uint32_t RateCode(int32_t rate);

 private:
  enum class Setup { NoPort, Terminal, NotTerminal, Failed };
  Setup ApplySetup();
  void MeasureQueue();
  bool exclusive_ = false;  // TIOCEXCL is set on the open descriptor
};

}  // namespace vt
