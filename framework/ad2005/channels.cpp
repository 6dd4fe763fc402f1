// Channel table, data senders with the change tag, and notifications.
#include <atomic>

#include "framework/ad2005/instrument.h"
#include "framework/ticks.h"

namespace vt {

void TInstrument::SetClientCount(int32_t n) {
  if (n < 0) n = 0;
  std::lock_guard<std::mutex> g(ClientsLock);
  Clients.resize(static_cast<size_t>(n), TClient{nullptr, nullptr, nullptr, DefaultFrequency, 0});
}

int32_t TInstrument::ClientCount() {
  std::lock_guard<std::mutex> g(ClientsLock);
  return static_cast<int32_t>(Clients.size());
}

bool TInstrument::IsChannelInvalid(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  return channel < 0 || static_cast<size_t>(channel) >= Clients.size();
}

bool TInstrument::IsChannelOpen(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  return channel >= 0 && static_cast<size_t>(channel) < Clients.size() &&
         Clients[static_cast<size_t>(channel)].Callback != nullptr;
}

bool TInstrument::OpenChannel(void* callback, void* context, int32_t channel) {
  {
    std::lock_guard<std::mutex> g(ClientsLock);
    if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return false;
    TClient& c = Clients[static_cast<size_t>(channel)];
    if (c.Callback == nullptr) {
      c.Callback = callback;
      c.Context = context;
      return true;
    }
  }
  DbgWriteFmt("Channel %d already used", {channel}, 1);
  return false;
}

bool TInstrument::CloseChannel(int32_t channel) {
  {
    std::lock_guard<std::mutex> g(ClientsLock);
    if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return false;
    TClient& c = Clients[static_cast<size_t>(channel)];
    if (c.Callback != nullptr) {
      c.Callback = nullptr;
      c.Context = nullptr;
      return true;
    }
  }
  DbgWriteFmt("Channel %d already free", {channel}, 1);
  return false;
}

bool TInstrument::GetChannelInfo(int32_t, TChannelInfo*) {
  // An instrument class without channel descriptions answers false.
  return false;
}

float TInstrument::GetChannelFrequency(int32_t channel) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return 0.0f;
  return Clients[static_cast<size_t>(channel)].Frequency;
}

float TInstrument::SetChannelFrequency(int32_t channel, float frequency) {
  std::lock_guard<std::mutex> g(ClientsLock);
  if (channel < 0 || static_cast<size_t>(channel) >= Clients.size()) return 0.0f;
  Clients[static_cast<size_t>(channel)].Frequency = frequency;
  return frequency;
}

double TInstrument::ConvertChannelValue(int32_t, double value) { return value; }

uint32_t TInstrument::ChannelFlags(int32_t channel, uint32_t flags) {
  const uint32_t high = flags & 0xFF000000u;
  const uint32_t tag = flags & 0x00FFFFFFu;
  uint32_t low = 0;
  {
    std::lock_guard<std::mutex> g(ClientsLock);
    if (channel >= 0 && static_cast<size_t>(channel) < Clients.size()) {
      TClient& c = Clients[static_cast<size_t>(channel)];
      if (tag != c.LastCount) {
        low = tag;
        c.LastCount = tag;
      }
      return high | low;
    }
  }
  DbgWriteFmt("Channel %d is invalid", {channel}, 1);
  return high;
}

// Reads a channel's callback and context together, so a send never pairs a callback with the
// context of another registration. False when there is nothing to call.
bool TInstrument::ChannelTarget(int32_t channel, void*& callback, void*& context) {
  {
    std::lock_guard<std::mutex> g(ClientsLock);
    if (channel >= 0 && static_cast<size_t>(channel) < Clients.size()) {
      callback = Clients[static_cast<size_t>(channel)].Callback;
      context = Clients[static_cast<size_t>(channel)].Context;
      return callback != nullptr;  // a closed channel sends nothing and logs nothing
    }
  }
  DbgWriteFmt("Channel %d is invalid", {channel}, 1);
  return false;
}

void TInstrument::SendDoubleInfo(int32_t channel, const void* data, int32_t count,
                                 uint32_t flags, const TDoubleInfo* info) {
  // The hold covers the exception's line too.
  TCallbackScope scope(this);
  if (scope.Silenced()) return;  // closed: the host's context may be gone
  try {
    void *cb, *ctx;
    if (!ChannelTarget(channel, cb, ctx)) return;
    const uint32_t f = ChannelFlags(channel, flags);
    if (scope.Silenced()) return;
    reinterpret_cast<TDoubleInfoCallback>(cb)(ctx, data, count, f, info);
  } catch (const std::exception& e) {
    DbgWrite(std::string("Exception in DoubleInfoCallback: ") + e.what(), 1);
  } catch (...) {
    DbgWrite("Exception in DoubleInfoCallback: unknown exception", 1);
  }
}

void TInstrument::SendDouble(int32_t channel, const void* data, int32_t count, uint32_t flags) {
  // The hold covers the exception's line too.
  TCallbackScope scope(this);
  if (scope.Silenced()) return;  // closed: the host's context may be gone
  try {
    void *cb, *ctx;
    if (!ChannelTarget(channel, cb, ctx)) return;
    const uint32_t f = ChannelFlags(channel, flags);
    if (scope.Silenced()) return;
    reinterpret_cast<TDoubleCallback>(cb)(ctx, data, count, f);
  } catch (const std::exception& e) {
    DbgWrite(std::string("Exception in DoubleCallback: ") + e.what(), 1);
  } catch (...) {
    DbgWrite("Exception in DoubleCallback: unknown exception", 1);
  }
}

void TInstrument::CallNotify(int16_t event) {
  // The whole notification, its timing line included, holds the instrument (on whatever thread
  // it is made): a close meanwhile frees nothing under it.
  TCallbackScope scope(this);
  if (scope.Silenced()) return;  // closed: the host's context may be gone
  uint64_t t;
  StartTimer(t);
  try {
    if (NotifyProc) {
      const int32_t id = Id.load();
      if (scope.Silenced()) return;
      NotifyProc(Context, static_cast<int32_t>(event), id);
    } else {
      DbgWrite("No notify callback", 1);
    }
  } catch (...) {
    DbgWrite("Exception in Notify", 1);
  }
  uint64_t elapsed = ElapsedMs(t);
  if (elapsed > 100) {
    try {
      DbgWrite(std::string(ClassName()) +
                   Format(".CallNotify(%d) timed for %d ms",
                          {static_cast<int>(event), static_cast<long long>(elapsed)}),
               2);
    } catch (...) {
    }
  }
}

}  // namespace vt
