// The serial port search of a comm instrument over two candidate ports, for unit tests: ttyV0 and
// ttyV1 are links (in a fresh directory below the shared settings directory) to two simulated
// devices' ports, found through the search-prefix seam. The instrument's log goes to a recorder.
#pragma once
#include <filesystem>
#include <string>

#include "comm/ac2005.h"
#include "host/hostkit.h"
#include "sim/capture.h"

namespace vt::sim {

struct SearchResult {
  int32_t handle;   // what opening instrument 1 answered (the instrument is closed again)
  std::string dir;  // where the candidate links were made
};

// Opens instrument 1 of a Driver with an empty ComName over the candidates first and second (port
// names) and closes it again. The settings of instrument 1 must leave ComName empty.
template <class Driver>
SearchResult SearchTwoPorts(const std::string& first, const std::string& second,
                            host::Recorder& rec) {
  static std::string prefix;  // the seam keeps a copy; this one outlives the search anyway
  SearchResult r{0, host::SharedSettings().Path() + "/ports"};
  std::filesystem::remove_all(r.dir);
  std::filesystem::create_directories(r.dir);
  std::filesystem::create_symlink(first, r.dir + "/ttyV0");
  std::filesystem::create_symlink(second, r.dir + "/ttyV1");
  prefix = r.dir + "/ttyV";
  TcommInstrument::SetSearchPrefix(prefix.c_str());
  {
    StdoutCapture quiet;  // the serial set-up's console lines
    Driver driver(host::Recorder::LogCb, rec.DriverLogContext());
    r.handle = driver.OpenInstrument(1, host::Recorder::NotifyCb, nullptr, rec.NotifyContext());
    if (r.handle) driver.CloseInstrument(r.handle);
  }
  TcommInstrument::SetSearchPrefix(nullptr);
  return r;
}

}  // namespace vt::sim
