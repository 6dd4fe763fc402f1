#include "comm/comm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "comm/fdio.h"
#include "comm/ttyio.h"
#include "framework/strutils.h"
#include "framework/ticks.h"

namespace vt {

std::string SystemErrorText(int32_t code) {
  char buf[256];
  return strerror_r(code, buf, sizeof buf);  // the GNU form returns the text
}

bool IsClosingError(int32_t err) {
  switch (err) {
    case 32: case 38: case 50: case 51: case 52: case 53: case 54:
    case EIO: case ENXIO: case ENODEV: case ECONNRESET: case ECONNABORTED: case ENOTCONN:
    case ESHUTDOWN:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// icomm: C entries that turn the interface pointer back into the object. No exception leaves
// them; a failure answers the entry's "nothing done" value.

struct IcommEntries {
  static TCommModule* M(icomm* self) { return TCommModule::FromIntf(self); }

  static int32_t VT_CDECL QueryInterface(icomm* self, const void* /*iid*/, icomm** out) {
    if (!out) return static_cast<int32_t>(0x80004003u);  // E_POINTER: nowhere to store it
    _AddRef(self);
    *out = self;
    return 0;
  }
  static int32_t VT_CDECL _AddRef(icomm* self) {
    return M(self)->RefCount.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  static int32_t VT_CDECL _Release(icomm* self) {
    TCommModule* m = M(self);
    int32_t n = m->RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0 && m->interfaceOwned_.load(std::memory_order_acquire)) delete m;
    return n;
  }
  static int32_t VT_CDECL Open(icomm* self, const char* name) {
    try {
      TCommModule* m = M(self);
      m->SetName(name ? name : "");
      return m->Open() ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }
  static int32_t VT_CDECL Close(icomm* self) {
    try {
      return M(self)->Close() ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }
  static const char* VT_CDECL GetTypeName(icomm* self) { return M(self)->GetTypeName(); }
  static int32_t VT_CDECL SetTimeout(icomm* self, int32_t ms) {
    TCommModule* m = M(self);
    try {
      m->SetTimeout(ms);
    } catch (...) {
    }
    return m->Timeout.load();
  }
  static int32_t VT_CDECL Write(icomm* self, const void* buf, int32_t len) {
    try {
      return M(self)->Write(buf, len);
    } catch (...) {
      return -1;
    }
  }
  static int32_t VT_CDECL Read(icomm* self, void* buf, int32_t len) {
    try {
      return M(self)->Read(buf, len);
    } catch (...) {
      return 0;
    }
  }
  static int32_t VT_CDECL Purge(icomm* self) {
    try {
      return M(self)->Purge();
    } catch (...) {
      return -1;
    }
  }
  static int32_t VT_CDECL LastError(icomm* self) {
    try {
      return M(self)->LastError();
    } catch (...) {
      return -1;
    }
  }
  static int32_t VT_CDECL SetFlags(icomm* self, int32_t flags) {
    try {
      return M(self)->SetFlags(flags);
    } catch (...) {
      return -1;
    }
  }
  // Copies the text only when it is shorter than the caller's length; no terminating zero.
  static int32_t VT_CDECL ErrorText(icomm* self, int32_t code, char* buf, int32_t* len) {
    if (!buf || !len) return 0;
    try {
      std::string text = M(self)->ErrorText(code);
      if (static_cast<int64_t>(text.size()) >= static_cast<int64_t>(*len)) return 0;
      *len = static_cast<int32_t>(text.size());
      std::memcpy(buf, text.data(), text.size());
      return 1;
    } catch (...) {
      return 0;
    }
  }
  static int32_t VT_CDECL InQueue(icomm* self) {
    try {
      return M(self)->InQueue();
    } catch (...) {
      return 0;
    }
  }
  static int32_t VT_CDECL GetTimeout(icomm* self) { return M(self)->Timeout.load(); }

  static constexpr icommVtbl kTable{QueryInterface, _AddRef,   _Release,  Open,     Close,
                                    GetTypeName,    SetTimeout, Write,    Read,     Purge,
                                    LastError,      SetFlags,   ErrorText, InQueue, GetTimeout};
};

// ---------------------------------------------------------------------------------------------
// TCommModule

TCommModule::TCommModule(const char* typeName)
    : TypeName(typeName ? typeName : ""), intf_{{&IcommEntries::kTable}, this} {}

TCommModule::~TCommModule() = default;

TCommModule* TCommModule::FromIntf(icomm* itf) {
  if (!itf || itf->lpVtbl != &IcommEntries::kTable) return nullptr;
  return reinterpret_cast<IcommObj*>(itf)->owner;
}

icomm* TCommModule::ReleaseToInterface(std::unique_ptr<TCommModule> m) {
  if (!m) return nullptr;
  TCommModule* p = m.release();
  p->interfaceOwned_.store(true, std::memory_order_release);
  p->RefCount.fetch_add(1, std::memory_order_acq_rel);
  return p->Intf();
}

void TCommModule::SetError(int code) {
  if (code != EINTR) lastError_.store(code, std::memory_order_relaxed);
}

void TCommModule::SetName(const std::string& newName) {
  if (newName == Name) return;
  bool wasOpen = IsOpen();
  if (wasOpen) Close();
  Name = newName;
  if (wasOpen) Open();  // its result is not reported
}

void TCommModule::SetTimeout(int32_t ms) {
  if (ms >= 0) Timeout.store(ms);
}

int32_t TCommModule::SetFlags(int32_t) { return 0; }

int32_t TCommModule::InQueue() { return 100; }

bool TCommModule::IsOpen() const {
  int32_t h = Handle.load();
  return h != -1 && h != 0;
}

const char* TCommModule::GetTypeName() const { return TypeName.c_str(); }

int32_t TCommModule::WriteStr(std::string_view s) {
  if (s.empty()) return Write(nullptr, 0);
  size_t n = std::min<size_t>(s.size(), INT32_MAX);
  return Write(s.data(), static_cast<int32_t>(n));
}

// ---------------------------------------------------------------------------------------------
// Registry

namespace {
std::atomic<TCommClassFactory*> g_factory{nullptr};
}

void TCommClassFactory::RegisterCommClass(std::string_view prefix, std::string_view sub,
                                          const TCommClass& cls) {
  Items.push_back({std::string(prefix.substr(0, 4)), std::string(sub.substr(0, 2)), &cls});
}

const TCommClass& TCommClassFactory::GetCommClass(std::string_view name) const {
  std::string_view p4 = name.substr(0, std::min<size_t>(4, name.size()));
  std::string_view p2 = name.substr(0, std::min<size_t>(2, name.size()));
  for (const TCommClassItem& item : Items) {
    if (p4 == item.Prefix) return *item.CommClass;
    if (!p2.empty() && p2 == item.Sub) return *item.CommClass;
  }
  return TComm::Class();
}

bool TCommClassFactory::UnregisterCommClass(const TCommClass& cls) {
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) {
    if (it->CommClass == &cls) {
      Items.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

TCommClassFactory& CommClassFactory() {
  TCommClassFactory* f = g_factory.load(std::memory_order_acquire);
  if (f) return *f;
  auto fresh = std::make_unique<TCommClassFactory>();
  if (g_factory.compare_exchange_strong(f, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *f;  // another thread was first
}

void RegisterCommClass(std::string_view prefix, std::string_view sub, const TCommClass& cls) {
  CommClassFactory().RegisterCommClass(prefix, sub, cls);
}

const TCommClass& GetCommClass(std::string_view name) {
  return CommClassFactory().GetCommClass(name);
}

std::unique_ptr<TCommModule> CreateComm(const std::string& name) {
  std::unique_ptr<TCommModule> m = GetCommClass(name).Create();
  m->SetName(name);
  return m;
}

void InitCommRegistry() {
  FinalizeCommRegistry();
  RegisterCommClass("", "", TComm::Class());
}

void FinalizeCommRegistry() { delete g_factory.exchange(nullptr, std::memory_order_acq_rel); }

ScopedCommClass::ScopedCommClass(std::string_view prefix, std::string_view sub,
                                 const TCommClass& cls)
    : cls_(cls) {
  RegisterCommClass(prefix, sub, cls);
}

ScopedCommClass::~ScopedCommClass() { CommClassFactory().UnregisterCommClass(cls_); }

// ---------------------------------------------------------------------------------------------
// TComm

namespace {

struct RateEntry {
  int32_t rate;
  uint32_t code;
};

// Rates and the kernel's speed codes, in table order.
constexpr RateEntry kRates[] = {
    {0, 0},           {50, 1},          {75, 2},          {110, 3},         {134, 4},
    {150, 5},         {200, 6},         {300, 7},         {600, 8},         {1200, 9},
    {1800, 10},       {2400, 11},       {4800, 12},       {9600, 13},       {19200, 14},
    {38400, 15},      {57600, 4097},    {115200, 4098},   {230400, 4099},   {460800, 4100},
    {500000, 4101},   {576000, 4102},   {921600, 4103},   {1000000, 4104},  {1152000, 4105},
    {1500000, 4106},  {2000000, 4107},  {2500000, 4108},  {3000000, 4109},  {3500000, 4110},
    {4000000, 4111}};
static_assert(std::size(kRates) == 31);

void Log(std::string_view fmt, std::initializer_list<FmtArg> args) {
  WriteMsgFmt(fmt, args, 0, MsgKindMessage);
}

// A hang-up of the terminal reads as a broken pipe, so that callers see a lost connection.
int TtyError(int e) { return e == EIO ? EPIPE : e; }

void SetBits(uint32_t& word, uint32_t bits, bool on) { word = on ? word | bits : word & ~bits; }

// The flag-word bits that reach the terminal: 13 RTS/CTS flow control, 8 XON/XOFF in both
// directions with restart on any character, 1 parity generation and checking.
void ApplyFlagWord(tty::Termios2& t, uint32_t flags) {
  SetBits(t.c_cflag, tty::kCRTSCTS, flags & (1u << 13));
  SetBits(t.c_iflag, tty::kIXON | tty::kIXOFF | tty::kIXANY, flags & (1u << 8));
  SetBits(t.c_cflag, tty::kPARENB, flags & (1u << 1));
}

}  // namespace

TComm::TComm() : TCommModule("TComm") {
  Name = "COM1";
  Handle.store(-1);
}

TComm::~TComm() { TComm::Close(); }

const TCommClass& TComm::Class() {
  static constexpr TCommClass cls{"TComm",
                                  [] { return std::unique_ptr<TCommModule>(new TComm); }};
  return cls;
}

uint32_t TComm::RateCode(int32_t rate) {
  for (const RateEntry& e : kRates)
    if (e.rate == rate) return e.code;
  return 0;
}

int32_t TComm::ParseParity(std::string_view text) {
  if (text.empty()) return 0;
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  switch (c) {
    case 'E': return 2;
    case 'O': return 1;
    case 'M': return 3;
    default: return 0;
  }
}

bool TComm::IsOpen() const { return Handle.load() != -1; }

void TComm::SetTimeout(int32_t ms) {
  TCommModule::SetTimeout(ms);
  int32_t t = Timeout.load();
  ReadTimeoutSec.store(t / 1000);
  ReadTimeoutUSec.store((t % 1000) * 1000);
}

int TComm::ReadTimeoutMs() const {
  return fdio::TimeoutMs(ReadTimeoutSec.load(), ReadTimeoutUSec.load());
}

bool TComm::Open() {
  auto lock = LockWrite();
  if (Handle.load() != -1) Close();
  NotATerminal.store(false);
  int fd = ::open(Name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetError(errno);
    return false;
  }
  // A terminal is taken exclusively: a lock held elsewhere makes the port busy; TIOCEXCL keeps
  // others from opening it meanwhile (where the terminal supports it).
  tty::Termios2 t;
  if (tty::GetAttr(fd, t) == 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      fdio::CloseOnce(fd);
      SetError(EBUSY);
      return false;
    }
    exclusive_ = tty::SetExclusive(fd, true) == 0;
  }
  Handle.store(fd);
  if (ApplySetup() == Setup::Failed) {
    int e = TakeError();
    Close();
    SetError(e);
    return false;
  }
  return true;
}

bool TComm::Close() {
  auto lock = LockWrite();
  int fd = Handle.exchange(-1);
  if (fd != -1) {
    if (exclusive_) tty::SetExclusive(fd, false);
    fdio::CloseOnce(fd);
  }
  exclusive_ = false;
  return true;
}

int32_t TComm::Write(const void* buf, int32_t len) {
  auto lock = LockWrite();
  int fd = Handle.load();
  if (fd == -1) {
    SetError(EBADF);
    return -1;
  }
  if (NotATerminal.load()) return len;  // replay: discarded
  if (len <= 0) return 0;
  if (!buf) {
    SetError(EFAULT);
    return -1;
  }
  int err = 0;
  int32_t n = fdio::WriteAll(fd, buf, len, false, err);
  if (err) SetError(TtyError(err));
  return n;
}

int32_t TComm::Read(void* buf, int32_t len) {
  int fd = Handle.load();
  if (fd == -1) {
    SetError(EBADF);
    return 0;
  }
  if (!buf || len <= 0) return 0;
  fdio::ReadResult r = fdio::ReadWithin(fd, buf, len, ReadTimeoutMs(), false, &Handle);
  switch (r.kind) {
    case fdio::ReadResult::Data: return r.count;
    case fdio::ReadResult::Timeout:
    case fdio::ReadResult::Replaced: return 0;  // closed meanwhile
    case fdio::ReadResult::WaitFailed: SetError(r.err); return 0;
    case fdio::ReadResult::End:
      if (NotATerminal.load()) return 0;  // end of the replay file
      SetError(EPIPE);                    // a terminal that hung up
      break;
    case fdio::ReadResult::Error: SetError(TtyError(r.err)); break;
  }
  // Hang-up or a read error: the rest of the time-out is waited out, so that a caller that
  // keeps reading does not spin.
  SleepMs(static_cast<uint32_t>(r.leftMs));
  return 0;
}

// A closed port keeps the error that closed it or failed its open.
void TComm::MeasureQueue() {
  int fd = Handle.load();
  if (fd == -1) return;
  int n = 0;
  if (tty::InputQueue(fd, n) == 0)
    QueueIn.store(n);
  else
    SetError(TtyError(errno));
}

int32_t TComm::LastError() {
  MeasureQueue();
  return TakeError();
}

int32_t TComm::InQueue() {
  MeasureQueue();
  return QueueIn.load();
}

int32_t TComm::Purge() {
  MeasureQueue();
  {
    // Under the write lock: a Close on another thread cannot hand the descriptor number to
    // another port before the flush reaches it.
    auto lock = LockWrite();
    int fd = Handle.load();
    if (fd != -1 && !NotATerminal.load() && tty::FlushBoth(fd) != 0) SetError(TtyError(errno));
  }
  return LastError();
}

int32_t TComm::SetFlags(int32_t flags) {
  auto lock = LockWrite();
  int fd = Handle.load();
  tty::Termios2 t;
  if (fd == -1 || tty::GetAttr(fd, t) != 0) return -1;  // nothing could be changed
  ApplyFlagWord(t, static_cast<uint32_t>(flags));
  return tty::SetAttr(fd, t) == 0 ? 0 : -1;
}

std::string TComm::ErrorText(int32_t code) { return SystemErrorText(code); }

void TComm::SetParam(int32_t index, int32_t value) {
  switch (index) {
    case 0: BaudRate = value; break;
    case 1: Parity = value; break;
    case 2: ByteSize = value; break;
    case 3: StopBits = value; break;
    case 4: Timeout.store(value); break;  // the field only; the read time-out stays
    case 5: XonXoff = value; break;
    case 6: DtrControl = value; break;
    case 7: DsrFlow = value; break;
    case 8: RtsControl = value; break;
    case 9: CtsFlow = value; break;
    case 10: DsrSensitivity = value; break;
    default: return;
  }
  SetupPort();
}

bool TComm::SetModemLine(int32_t code) {
  auto lock = LockWrite();  // the line changes on this port's descriptor, never on a reused one
  int fd = Handle.load();
  if (fd == -1) return false;
  bool raise;
  uint32_t bit;
  switch (code) {
    case 3: raise = true, bit = tty::kTIOCM_RTS; break;
    case 4: raise = false, bit = tty::kTIOCM_RTS; break;
    case 5: raise = true, bit = tty::kTIOCM_DTR; break;
    case 6: raise = false, bit = tty::kTIOCM_DTR; break;
    default: {
      uint32_t bits = 0;  // no line changes; the answer is whether the lines can be reached
      return tty::ModemState(fd, bits) == 0;
    }
  }
  return tty::ModemLines(fd, raise, bit) == 0;
}

void TComm::SetupPort() {
  auto lock = LockWrite();
  ApplySetup();
}

bool TComm::Rewind() {
  auto lock = LockWrite();
  int fd = Handle.load();
  return fd != -1 && ::lseek(fd, 0, SEEK_SET) == 0;
}

TComm::Setup TComm::ApplySetup() {
  NotATerminal.store(false);
  // The flag word of a device-control block; the values are shifted, not masked.
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  uint32_t flags = 1u | u(CtsFlow) << 2 | u(DsrFlow) << 3 | u(DtrControl) << 4 |
                   u(DsrSensitivity) << 6 | u(XonXoff) << 8 | u(XonXoff) << 9 |
                   u(RtsControl) << 12;
  int fd = Handle.load();
  if (fd == -1) return Setup::NoPort;

  tty::Termios2 t;
  if (tty::GetAttr(fd, t) != 0) {
    // Replay only for a regular file or a device that is no terminal; any other failure of
    // the terminal request fails the port.
    int e = errno;
    struct stat st{};
    if (e == ENOTTY || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))) {
      NotATerminal.store(true);
      return Setup::NotTerminal;
    }
    SetError(TtyError(e));
    return Setup::Failed;
  }
  Log("tcgetattr OK!", {});
  // The speeds as the C library reports them from the control flags.
  uint32_t ospeed = t.c_cflag & tty::kCBAUD;
  uint32_t ispeed = ospeed;
  tty::MakeRaw(t);
  t.c_cflag |= tty::kCREAD | tty::kCLOCAL | tty::kHUPCL;
  Log("term.ospeed=%.08x term.ispeed=%.08x flag=%.08x", {ospeed, ispeed, t.c_cflag});

  t.c_cflag &= ~tty::kCSIZE;
  switch (ByteSize) {
    case 6: t.c_cflag |= tty::kCS6; break;
    case 7: t.c_cflag |= tty::kCS7; break;
    case 8: t.c_cflag |= tty::kCS8; break;
    default: t.c_cflag |= tty::kCS5; break;
  }
  if (Parity == 1) t.c_cflag |= tty::kPARODD;
  if (Parity == 2) t.c_cflag &= ~tty::kPARODD;
  SetBits(t.c_cflag, tty::kCSTOPB, StopBits > 0);

  uint32_t code = RateCode(BaudRate);
  t.c_cflag = (t.c_cflag & ~(tty::kCBAUD | tty::kCIBAUD)) | code | (code << tty::kIBSHIFT);
  t.c_ispeed = t.c_ospeed = code;

  ApplyFlagWord(t, flags);

  if (code != 0) {
    Log("new ospeed=%.08x ispeed=%.08x flag=%.08x", {code, code, t.c_cflag});
    int r = tty::SetAttr(fd, t);
    Log("tcsetattr res=%d", {r});
  } else {
    // A rate outside the table (or 0): the exact rate through termios2, 8 data bits without
    // parity; the other settings above are not applied on this path. When the extended
    // attributes cannot be read, nothing is written (it would write a blank structure).
    tty::Termios2 t2;
    int r = tty::GetAttr2(fd, t2);
    Log("TCGETS2 result=%d", {r});
    if (r == 0) {
      tty::MakeRaw(t2);  // the same raw set-up, done on the extended structure
      t2.c_cflag = (t2.c_cflag & ~tty::kCBAUD) | tty::kBOTHER;
      t2.c_ispeed = t2.c_ospeed = static_cast<uint32_t>(BaudRate);
      r = tty::SetAttr2(fd, t2);
      Log("TCSETS2 result=%d", {r});
    }
  }

  SetModemLine(DtrControl != 0 ? 5 : 6);
  SetModemLine(RtsControl != 0 ? 3 : 4);
  return Setup::Terminal;
}

}  // namespace vt
