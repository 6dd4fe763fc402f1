// A device unit's driver in-process, as a plug-in's start-up routine would make it: the comm
// registry with the socket transports, the unit's registration, then the driver, logging to a
// recorder. For tests that need a test seam of the comm layer (the serial port search prefix).
#pragma once
#include <memory>
#include <string>

#include "comm/comsock.h"
#include "framework/ad2005.h"
#include "host/hostkit.h"

namespace vt::test {

class UnitDriver {
 public:
  explicit UnitDriver(void (*registerUnit)()) {
    InitCommRegistry();
    RegisterSocketTransports();
    registerUnit();
    driver_.reset(DriverClass.Create(host::Recorder::LogCb, rec.DriverLogContext()));
  }
  ~UnitDriver() {
    // As drvClose does: an instrument closed from a callback may still hold the driver.
    if (TDriver* d = driver_.release()) d->CloseByHost();
    FinalizeCommRegistry();
  }
  UnitDriver(const UnitDriver&) = delete;
  UnitDriver& operator=(const UnitDriver&) = delete;

  TDriver* operator->() const { return driver_.get(); }
  int32_t Open(int32_t no) {
    return driver_->OpenInstrument(no, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
  }
  // The zone text of an instrument ("" when there is none).
  std::string ZoneText(int32_t h, int32_t zone, int32_t param) {
    char buf[256];
    int32_t size = sizeof buf;
    if (!driver_->GetZoneInfo(h, zone, param, buf, &size)) return "";
    return std::string(buf, static_cast<size_t>(size));
  }

  host::Recorder rec;

 private:
  std::unique_ptr<TDriver> driver_;
};

}  // namespace vt::test
