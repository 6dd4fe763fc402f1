/*
 * Loads libusb on first demand and fills the global Libusb table by name lookup. LoadLibusb tries
 * the two file names in order and keeps the first handle it gets. It then looks up every entry and
 * checks the called ones. A failure is recorded in gError and leaves gBound false, so the next
 * call retries. The other functions report this state under the same mutex.
 */
#include "comm/usblib.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "framework/anymod.h"

namespace vt {

TLibusbEntries Libusb;

namespace {
const char* const kDefaultFirst = "libusb-1.0.so";  // the development package's name
const char* const kDefaultSecond = "libusb-1.0.so.0";  // the run-time package's name

std::mutex gLock;
void* gHandle = nullptr;
std::atomic<bool> gBound{false};
std::atomic<int> gLookups{0};
std::string gError;
std::string gFirst = kDefaultFirst;
std::string gSecond = kDefaultSecond;

// Looks every name up into Libusb; the first called entry found missing, or empty.
std::string BindEntries() {
  gLookups.fetch_add(1, std::memory_order_relaxed);
#define VT_LIBUSB_LOOKUP(name) \
  Libusb.name = reinterpret_cast<decltype(Libusb.name)>(dlsym(gHandle, #name));
  VT_LIBUSB_ENTRIES(VT_LIBUSB_LOOKUP)
#undef VT_LIBUSB_LOOKUP
#define VT_LIBUSB_CHECK(name) \
  if (!Libusb.name) return #name;
  VT_LIBUSB_CALLED(VT_LIBUSB_CHECK)
#undef VT_LIBUSB_CHECK
  return {};
}
}  // namespace

bool LoadLibusb() {
  if (gBound.load(std::memory_order_acquire)) return true;
  try {
    std::lock_guard<std::mutex> g(gLock);
    if (gBound.load(std::memory_order_relaxed)) return true;
    // A handle kept from an earlier attempt whose binding failed is reused, so a retry only looks
    // the names up again.
    if (!gHandle) {
      std::string why;
      for (const std::string* name : {&gFirst, &gSecond}) {
        if (name->empty()) continue;
        gHandle = Module::Load(*name);
        if (gHandle) break;
        // Example: both loads fail with messages A and B, and gError becomes "A; B".
        if (!why.empty()) why += "; ";
        why += Module::LastError();
      }
      if (!gHandle) {
        gError = why.empty() ? "no library name" : why;
        return false;
      }
    }
    std::string missing = BindEntries();
    if (!missing.empty()) {
      gError = "entry point " + missing + " not found";
      return false;
    }
    gError.clear();
    // Published only after every pointer is stored, for the unlocked fast path at the start.
    gBound.store(true, std::memory_order_release);
    return true;
  } catch (...) {
    return false;
  }
}

std::string LibusbLoadError() {
  std::lock_guard<std::mutex> g(gLock);
  return gError;
}

void* LibusbHandle() {
  std::lock_guard<std::mutex> g(gLock);
  return gHandle;
}

int LibusbLookups() { return gLookups.load(std::memory_order_relaxed); }

void SetLibusbNamesForTest(const char* first, const char* second) {
  std::lock_guard<std::mutex> g(gLock);
  gFirst = first ? first : kDefaultFirst;
  gSecond = second ? second : kDefaultSecond;
}

void ResetLibusbForTest() {
  std::lock_guard<std::mutex> g(gLock);
  gBound.store(false, std::memory_order_release);
  // The handle is forgotten, not closed; the next LoadLibusb loads by name again.
  gHandle = nullptr;
  gError.clear();
  gLookups.store(0, std::memory_order_relaxed);
  Libusb = TLibusbEntries{};
}

}  // namespace vt
