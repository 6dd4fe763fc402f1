// The tests' handle on the fake libusb: its scripting entries, looked up in the copy the code
// under test bound (the same file, hence the same instance).
#pragma once
#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake/libusb/fakeusb.h"

namespace vt::fakeusb {

struct Api {
#define VT_FAKEUSB_ENTRIES(X)                                                                   \
  X(fake_usb_reset) X(fake_usb_add_device) X(fake_usb_set_init_status)                          \
  X(fake_usb_set_list_status) X(fake_usb_push_in) X(fake_usb_in_queued)                         \
  X(fake_usb_push_out_result) X(fake_usb_out_data) X(fake_usb_set_out_handler)                  \
  X(fake_usb_unplug) X(fake_usb_refs) X(fake_usb_open_handles) X(fake_usb_pending)              \
  X(fake_usb_log_count) X(fake_usb_log_entry) X(fake_usb_log_clear) X(fake_usb_wake)            \
  X(fake_usb_fail_submits) X(fake_usb_fail_open) X(fake_usb_set_submit_handler)                \
  X(fake_usb_set_event_wait_ms) X(fake_usb_refusals) X(fake_usb_callback_threads)
#define VT_FAKEUSB_FIELD(name) decltype(&::name) name = nullptr;
  VT_FAKEUSB_ENTRIES(VT_FAKEUSB_FIELD)
#undef VT_FAKEUSB_FIELD

  // Loads the library by name or path (already loaded by the code under test, normally).
  explicit Api(const std::string& library) {
    void* h = dlopen(library.c_str(), RTLD_NOW);
    if (!h) throw std::runtime_error(std::string("fake libusb not loaded: ") + dlerror());
#define VT_FAKEUSB_LOOKUP(name)                                                           \
  name = reinterpret_cast<decltype(name)>(dlsym(h, #name));                               \
  if (!name) throw std::runtime_error("fake libusb lacks " #name);
    VT_FAKEUSB_ENTRIES(VT_FAKEUSB_LOOKUP)
#undef VT_FAKEUSB_LOOKUP
  }

  // The call log, entry names and arguments only.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    char buf[256];
    for (int i = 0, n = fake_usb_log_count(); i < n; ++i)
      if (fake_usb_log_entry(i, buf, sizeof buf) >= 0) out.emplace_back(buf);
    return out;
  }
  // The log without the event-handling and string-reading entries, for order checks.
  std::vector<std::string> Calls(const std::vector<std::string>& skipPrefixes = {}) const {
    std::vector<std::string> out;
    for (const std::string& e : Log()) {
      bool skip = false;
      for (const std::string& p : skipPrefixes) skip = skip || e.rfind(p, 0) == 0;
      if (!skip) out.push_back(e);
    }
    return out;
  }
  // The threads that ran transfer callbacks since the last clear; clear forgets them.
  std::vector<long> CallbackThreads(bool clear = false) const {
    std::vector<long> t(64);
    const int n = fake_usb_callback_threads(t.data(), static_cast<int>(t.size()), clear ? 1 : 0);
    t.resize(static_cast<size_t>(n < 64 ? n : 64));
    return t;
  }
  std::string Out(int dev, uint8_t ep, bool clear = true) const {
    std::string s(static_cast<size_t>(fake_usb_out_data(dev, ep, nullptr, 0, 0)), '\0');
    fake_usb_out_data(dev, ep, s.data(), static_cast<int>(s.size()), clear ? 1 : 0);
    return s;
  }
  void PushIn(int dev, uint8_t ep, int status, const std::string& bytes) const {
    fake_usb_push_in(dev, ep, status, bytes.data(), static_cast<int>(bytes.size()));
  }
};

// A device with identifiers and strings; everything else normal.
inline fake_usb_device Device(uint16_t vid, uint16_t pid, const char* man = "ACME",
                              const char* prod = "Matrix", const char* serial = "SN1",
                              uint8_t bus = 1, uint8_t port = 2) {
  fake_usb_device d{};
  d.idVendor = vid;
  d.idProduct = pid;
  d.bcdDevice = 0x0100;
  d.bcdUSB = 0x0200;
  d.bMaxPacketSize0 = 64;
  d.bus = bus;
  d.port = port;
  d.strings[0] = man;
  d.strings[1] = prod;
  d.strings[2] = serial;
  return d;
}

}  // namespace vt::fakeusb
