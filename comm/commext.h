// The external module bridge "ext:<module>[:<parameters>]": loads a shared object that exports
// get_icomm (and optionally free_icomm) and forwards the transport operations to the icomm
// interface it hands out. The module name ends at the first colon after the prefix; the rest,
// colons and all, is the parameter text (empty without it). A name without the prefix is taken
// whole as the module name.
//
// Interfaces: every interface get_icomm gives is disposed of exactly once: by free_icomm in Close
// when the module exports it, else by one _Release when the bridge is renamed, get_icomm answers
// a negative result, or the bridge is destroyed. Nothing is called on it afterwards, and it is
// never disposed of while another bridge call on it runs. After free_icomm, Open first obtains a
// new interface as SetName does. Modules are never unloaded.
//
// Threads: the worker reads, host threads write; SetName, Open and Close run under the write
// lock. The module must accept calls from several threads, as with any transport. There is no
// descriptor to wait on: PollFd is -1, InQueue always 100 (so a reader asks the module for 100
// bytes at a time), and the module's Read does the waiting. A module's Read may answer at once,
// though: after a Read that brought nothing (0, a negative count, a count above the one asked)
// ReadTimeoutMs answers 0 until a Read brings data, so the reader waits on its own wake-up (at
// least 1 ms) before it reads again instead of spinning.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "comm/comm.h"

namespace vt {

// get_icomm(parameters, address of an interface variable): negative when there is none.
using TGetIcomm = int32_t(VT_CDECL*)(const char* params, icomm** out);
// free_icomm(interface): greater than 0 when the link was closed.
using TFreeIcomm = int32_t(VT_CDECL*)(icomm* itf);

class TExtComm : public TCommModule {
 public:
  TExtComm();
  ~TExtComm() override;
  static const TCommClass& Class();

  std::string ModuleName;
  std::string Params;
  void* ModuleHandle = nullptr;  // never unloaded
  TGetIcomm GetIcomm = nullptr;
  TFreeIcomm FreeIcomm = nullptr;

  // Parses the name; an open bridge is closed, gets its module and a new interface
  // (OpenModule) and is opened again with the new parameters.
  void SetName(const std::string& name) override;
  // Loads the named module when it is not the loaded one, disposes of a held interface and asks
  // get_icomm for a new one; writes its lines to the console.
  void OpenModule();
  void SetTimeout(int32_t ms) override;
  // The interface's Open with the parameters: Handle 1 when it answers above 0, else 0.
  bool Open() override;
  // free_icomm on the held interface (Handle 0); false without free_icomm or an interface.
  bool Close() override;
  int32_t Write(const void* buf, int32_t len) override;
  // A count above len answers -1, with one console line per interface.
  int32_t Read(void* buf, int32_t len) override;
  int32_t Purge() override;
  // The base's (Timeout), or 0 after a Read that brought nothing: it may answer at once.
  int ReadTimeoutMs() const override;
  int32_t LastError() override;
  int32_t SetFlags(int32_t flags) override;
  // The module's text when it answers true with a length of 0 to 256; else empty.
  std::string ErrorText(int32_t code) override;
  const char* GetTypeName() const override;
  // Whether an interface is held (tests).
  bool HasInterface() const;

 private:
  // Calls on the interface hold the gate shared; obtaining and disposing hold it alone.
  class Gate {
   public:
    void Enter();
    void Leave();
    void Lock();
    void Unlock();

   private:
    std::mutex m_;
    std::condition_variable cv_;
    int active_ = 0;
    bool exclusive_ = false;
  };
  struct Shared;
  struct Exclusive;

  // _Release of the held interface (the gate held alone).
  void ReleaseHeld();

  mutable Gate gate_;
  icomm* Comm = nullptr;  // guarded by gate_
  std::string loadedName_;
  bool freedByClose_ = false;
  std::atomic<bool> timeoutSet_{false};
  std::atomic<bool> overlongReported_{false};
  std::atomic<bool> idle_{false};  // the module's last Read brought nothing
};

// Registers "ext:" (the plug-in's start-up routine).
void RegisterExtCommTransport();

}  // namespace vt
