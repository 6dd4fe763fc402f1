// The tests' side of the fake external module: its counters and call log, read through its
// extra export from the copy the bridge loaded (same path, same instance).
#pragma once
#include <dlfcn.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vt::extmod {

inline std::string Path(const char* variant = "extmod") {
  return std::string(VT_EXTMOD_DIR) + "/lib" + variant + ".so";
}

struct Report {
  std::map<std::string, int> counts;  // get free release addref open read write faults live overlaps rlenmin rlenmax
  std::vector<std::string> calls;     // "entry itf=N args tid=T"
  int Calls(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// The report of the module at path; clear starts new counters and a new log.
inline Report Take(const std::string& path, bool clear = true) {
  Report r;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return r;
  auto fn = reinterpret_cast<int32_t (*)(char*, int32_t, int32_t)>(dlsym(h, "extmod_report"));
  if (fn) {
    std::string buf(static_cast<size_t>(fn(nullptr, 0, 0)) + 1, '\0');
    fn(buf.data(), static_cast<int32_t>(buf.size()), clear ? 1 : 0);
    std::istringstream in(buf.c_str());
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (first) {
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
          size_t eq = w.find('=');
          if (eq != std::string::npos) r.counts[w.substr(0, eq)] = std::stoi(w.substr(eq + 1));
        }
        first = false;
      } else {
        r.calls.push_back(line);
      }
    }
  }
  dlclose(h);
  return r;
}

}  // namespace vt::extmod
