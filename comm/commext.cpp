/*
 * Loads an external module by name, obtains an icomm interface from its get_icomm entry and
 * forwards each transport call through that interface's table. A Gate lets ordinary calls (Shared)
 * run side by side, while OpenModule, Close and the destructor (Exclusive) bar new calls and wait
 * for running ones to finish, so the held interface is never released during a call. The write
 * lock orders SetName, OpenModule, Open, Close and Write; Read and the queries take only the
 * shared side of the gate.
 */
#include "comm/commext.h"

#include <dlfcn.h>

#include <cstdint>

#include "framework/anymod.h"
#include "framework/strutils.h"

namespace vt {

// ---------------------------------------------------------------------------------------------
// Gate

void TExtComm::Gate::Enter() {
  // Waits out any exclusive holder, then counts this call as active.
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !exclusive_; });
  ++active_;
}

void TExtComm::Gate::Leave() {
  std::lock_guard<std::mutex> g(m_);
  // The last active call out wakes a Lock that is waiting for the count to reach zero.
  if (--active_ == 0) cv_.notify_all();
}

// A second exclusive caller first waits for the first to finish; setting the flag before draining
// keeps new callers from slipping in while the active ones finish.
void TExtComm::Gate::Lock() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !exclusive_; });
  exclusive_ = true;  // new calls wait from now on
  cv_.wait(l, [this] { return active_ == 0; });
}

// The flag is cleared under the mutex and the wake-up sent after it, so waiting Enter and Lock
// calls see the cleared flag.
void TExtComm::Gate::Unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    exclusive_ = false;
  }
  cv_.notify_all();
}

struct TExtComm::Shared {
  explicit Shared(Gate& g) : g_(g) { g_.Enter(); }
  ~Shared() { g_.Leave(); }
  Gate& g_;
};

struct TExtComm::Exclusive {
  explicit Exclusive(Gate& g) : g_(g) { g_.Lock(); }
  ~Exclusive() { g_.Unlock(); }
  Gate& g_;
};

// ---------------------------------------------------------------------------------------------
// TExtComm

namespace {
// The table of an interface, or null when the module handed out something without one.
const icommVtbl* Table(icomm* itf) { return itf ? itf->lpVtbl : nullptr; }
}  // namespace

TExtComm::TExtComm() : TCommModule("TExtComm") {}

// Close frees the interface through free_icomm when the module has one; otherwise the exclusive
// section releases it through its own _Release.
TExtComm::~TExtComm() {
  try {
    auto lock = LockWrite();
    Close();
    Exclusive x(gate_);
    ReleaseHeld();
  } catch (...) {
  }
}

const TCommClass& TExtComm::Class() {
  static constexpr TCommClass cls{"TExtComm",
                                  [] { return std::unique_ptr<TCommModule>(new TExtComm); }};
  return cls;
}

bool TExtComm::HasInterface() const {
  Shared s(gate_);
  return Comm != nullptr;
}

void TExtComm::ReleaseHeld() {
  // Comm is cleared before _Release runs; callers hold the gate exclusively.
  icomm* itf = Comm;
  Comm = nullptr;
  const icommVtbl* t = Table(itf);
  if (t && t->_Release) t->_Release(itf);
}

void TExtComm::SetName(const std::string& name) {
  auto lock = LockWrite();
  constexpr std::string_view kPrefix = "ext:";
  std::string module = name, params;
  // Example: "ext:foo:a=1" gives module "foo" and params "a=1"; "ext:foo" gives module "foo" and
  // no params; a name without the prefix is taken whole as the module.
  if (name.compare(0, kPrefix.size(), kPrefix) == 0) {
    std::string rest = name.substr(kPrefix.size());
    size_t colon = rest.find(':');
    module = rest.substr(0, colon);
    if (colon != std::string::npos) params = rest.substr(colon + 1);
  }
  const bool wasOpen = IsOpen();
  if (wasOpen) Close();
  Name = name;
  ModuleName = module;
  Params = params;
  OpenModule();
  if (wasOpen) Open();  // its result is not reported
}

void TExtComm::OpenModule() {
  auto lock = LockWrite();
  Exclusive x(gate_);
  ReleaseHeld();
  freedByClose_ = false;
  overlongReported_.store(false);
  std::string loadError;
  // The loaded module is reused when its name matches, so only the interface is renewed.
  if (!ModuleHandle || loadedName_ != ModuleName) {
    // Another module is loaded beside the old one, which stays loaded.
    ModuleHandle = Module::Load(ModuleName);
    loadedName_ = ModuleHandle ? ModuleName : std::string();
    if (!ModuleHandle) loadError = Module::LastError();
    GetIcomm = nullptr;
    FreeIcomm = nullptr;
  }
  WriteMsgFmt("%s.OpenModule %s hMod=%d params=%s",
              {TypeName, ModuleName,
               static_cast<long long>(reinterpret_cast<intptr_t>(ModuleHandle)), Params},
              0, MsgKindMessage);
  if (!ModuleHandle) {
    WriteMsg(loadError.empty() ? "module not loaded" : loadError, -1, MsgKindError);
    return;
  }
  // Clears any earlier loader error, so the text read after dlsym belongs to this lookup.
  dlerror();
  GetIcomm = reinterpret_cast<TGetIcomm>(dlsym(ModuleHandle, "get_icomm"));
  if (!GetIcomm) {
    const char* e = dlerror();
    WriteMsg(e ? e : "get_icomm not found", -1, MsgKindError);
    FreeIcomm = nullptr;
    return;
  }
  // free_icomm may be missing; Close then returns false and keeps the interface.
  FreeIcomm = reinterpret_cast<TFreeIcomm>(dlsym(ModuleHandle, "free_icomm"));
  icomm* itf = nullptr;
  int32_t res = GetIcomm(Params.c_str(), &itf);
  WriteMsgFmt("opened comm interface res=%d icomm=%p", {res, static_cast<const void*>(itf)}, 0,
              MsgKindMessage);
  Comm = itf;
  // Any negative result drops what the module stored; a null interface with a non-negative result
  // leaves Comm null.
  if (res < 0) {
    ReleaseHeld();  // whatever the module stored
  } else if (itf && !Table(itf)) {
    // Nothing can be called on an interface without a table, not even its release.
    WriteMsg("TExtComm.OpenModule: the interface has no table", -1, MsgKindError);
    Comm = nullptr;
  }
}

void TExtComm::SetTimeout(int32_t ms) {
  TCommModule::SetTimeout(ms);
  // Remembered so that Open can hand the time-out to the fresh interface it gets after free_icomm.
  timeoutSet_.store(true);
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  if (t && t->SetTimeout) t->SetTimeout(Comm, ms);
}

bool TExtComm::Open() {
  auto lock = LockWrite();
  if (freedByClose_) {
    // free_icomm took the last interface: a new one, as SetName gets it.
    OpenModule();
    if (timeoutSet_.load()) {
      Shared s(gate_);
      const icommVtbl* t = Table(Comm);
      if (t && t->SetTimeout) t->SetTimeout(Comm, Timeout.load());
    }
  }
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  if (t && t->Open) {
    // Handle is 1 only when the module's Open answers above 0; the base IsOpen counts 0 as closed.
    Handle.store(t->Open(Comm, Params.c_str()) > 0 ? 1 : 0);
  } else {
    Handle.store(0);
  }
  return Handle.load() > 0;
}

bool TExtComm::Close() {
  auto lock = LockWrite();
  Exclusive x(gate_);
  if (!FreeIcomm || !Comm) return false;
  icomm* itf = Comm;
  Comm = nullptr;
  // The next Open fetches a new interface through OpenModule.
  freedByClose_ = true;
  int32_t r = FreeIcomm(itf);
  Handle.store(0);
  return r > 0;
}

int32_t TExtComm::Write(const void* buf, int32_t len) {
  auto lock = LockWrite();
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  return t && t->Write ? t->Write(Comm, buf, len) : 0;
}

int32_t TExtComm::Read(void* buf, int32_t len) {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  if (!t || !t->Read) return 0;
  int32_t r = t->Read(Comm, buf, len);
  // An answer longer than asked becomes -1 and is logged only once for each OpenModule.
  if (r > len) {
    if (!overlongReported_.exchange(true))
      WriteMsgFmt("%s.Read: the module answered %d bytes for %d asked", {TypeName, r, len}, -1,
                  MsgKindError);
    r = -1;
  }
  // After a read that gave 0 or less, ReadTimeoutMs answers 0 until a read delivers data.
  idle_.store(r <= 0);
  return r;
}

int TExtComm::ReadTimeoutMs() const { return idle_.load() ? 0 : TCommModule::ReadTimeoutMs(); }

int32_t TExtComm::Purge() {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  return t && t->Purge ? t->Purge(Comm) : 0;
}

int32_t TExtComm::LastError() {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  return t && t->LastError ? t->LastError(Comm) : 0;
}

int32_t TExtComm::SetFlags(int32_t flags) {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  return t && t->SetFlags ? t->SetFlags(Comm, flags) : 0;
}

std::string TExtComm::ErrorText(int32_t code) {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  if (!t || !t->ErrorText) return std::string();
  // The entry copies only texts shorter than len; the extra zeroed byte leaves room after 256
  // characters, and lengths outside 0..256 are refused.
  char buf[257] = {};
  int32_t len = 256;
  if (!icomm_bool(t->ErrorText(Comm, code, buf, &len)) || len < 0 || len > 256)
    return std::string();
  return std::string(buf, static_cast<size_t>(len));
}

const char* TExtComm::GetTypeName() const {
  Shared s(gate_);
  const icommVtbl* t = Table(Comm);
  const char* name = t && t->GetTypeName ? t->GetTypeName(Comm) : nullptr;
  // Falls back to "TExtComm" when the module names no type.
  return name ? name : TCommModule::GetTypeName();
}

// Names beginning "ext:" select this class unless an earlier registration matches them first.
void RegisterExtCommTransport() { RegisterCommClass("ext:", "", TExtComm::Class()); }

}  // namespace vt
