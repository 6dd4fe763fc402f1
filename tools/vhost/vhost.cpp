// vhost: a small command-line stand-in for the host. It loads a plug-in with dlopen, opens
// instruments and drives them with one command per line (from a script file, the arguments or
// standard input), printing log lines, notifications and data as they arrive.
//
//   vhost <plugin.so> [-f script] [command; command; ...]
//
// Commands (zone and parameter ids are given as their halves):
//   open N                 open instrument N (drvOpenEx on first use)
//   close                  close the current instrument;  driver-close  frees the driver
//   get ZT ZI PG PI KIND   read a zone value            set ZT ZI PG PI KIND VALUE
//   info ZT ZI PG PI       read a zone text             list ZT ZI PG COUNT  (texts of items)
//   state S / getstate     request / read the state     update MODE
//   channel C              open data channel C          data N MS  (wait for N data calls)
//   wait EVENT MS          wait for the next notification EVENT (the run fails without it)
//   sleep MS
//   echo TEXT              print TEXT                   quiet on|off  (log lines)
//   ramp ZT ZI PG PI INDEX X...   read a ramp: the values X go in, the answers come out
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/hostkit.h"

namespace {

const char* EventName(int32_t e) {
  switch (e) {
    case -1: return "values changed";
    case -2: return "run started";
    case -3: return "state changed";
    case -4: return "position changed";
    case -666: return "error";
    default: return "event";
  }
}

class Host {
 public:
  explicit Host(const std::string& path) : plugin_(path) {}
  bool Loaded() const { return plugin_.Loaded(); }
  const std::string& Error() const { return plugin_.Error(); }

  bool Run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#') return true;
    std::vector<double> a;
    std::string rest;
    std::getline(in, rest);
    std::istringstream nums(rest);
    double x;
    while (nums >> x) a.push_back(x);
    auto need = [&](size_t n) {
      if (a.size() < n) {
        std::printf("  ! %s needs %zu numbers\n", cmd.c_str(), n);
        return false;
      }
      return true;
    };
    auto zone = [&](size_t i) { return host::ZoneId(static_cast<int32_t>(a[i]), static_cast<int32_t>(a[i + 1])); };
    if (cmd == "echo") {
      std::printf("%s\n", rest.size() > 1 ? rest.c_str() + 1 : "");
    } else if (cmd == "quiet") {
      rec_.echo = rest.find("on") == std::string::npos;
    } else if (cmd == "open" && need(1)) {
      if (!driverOpen_) {
        driverOpen_ = plugin_.drvOpenEx(host::Recorder::LogCb, rec_.DriverLogContext()) != 0;
        if (!driverOpen_) {
          std::printf("  ! drvOpenEx failed\n");
          return false;
        }
      }
      handle_ = plugin_.Open(static_cast<int32_t>(a[0]), NotifyCb, nullptr, this);
      std::printf("> instrument %d: handle %d%s\n", static_cast<int>(a[0]), handle_,
                  handle_ ? "" : " (not opened)");
      return handle_ != 0;
    } else if (cmd == "close") {
      std::printf("> close: %s\n", plugin_.drvCloseInstrument(handle_) ? "ok" : "failed");
    } else if (cmd == "driver-close") {
      std::printf("> driver closed: %s\n", plugin_.drvClose() ? "ok" : "no driver");
      driverOpen_ = false;
    } else if (cmd == "get" && need(5)) {
      long double v = plugin_.GetValue(handle_, zone(0), zone(2), static_cast<int32_t>(a[4]));
      std::printf("> value %s = %.10Lg%s\n", Ids(a).c_str(), v, v == -1000.0L ? " (no value)" : "");
    } else if (cmd == "set" && need(6)) {
      bool ok = plugin_.SetValue(handle_, zone(0), zone(2), static_cast<int32_t>(a[4]), a[5]);
      std::printf("> set %s := %g: %s\n", Ids(a).c_str(), a[5], ok ? "accepted" : "refused");
    } else if (cmd == "info" && need(4)) {
      std::printf("> text %s = \"%s\"\n", Ids(a).c_str(), plugin_.ZoneText(handle_, zone(0), zone(2)).c_str());
    } else if (cmd == "list" && need(4)) {
      for (int i = 0; i < static_cast<int>(a[3]); ++i) {
        std::string t = plugin_.ZoneText(handle_, zone(0), host::ZoneId(static_cast<int32_t>(a[2]), i));
        if (t != "<false>") std::printf(">   item %2d: \"%s\"\n", i, t.c_str());
      }
    } else if (cmd == "state" && need(1)) {
      plugin_.drvSetState(handle_, static_cast<int32_t>(a[0]));
      std::printf("> state %d requested\n", static_cast<int>(a[0]));
    } else if (cmd == "getstate") {
      std::printf("> state is %d\n", plugin_.drvGetState(handle_));
    } else if (cmd == "update" && need(1)) {
      std::printf("> update %d: %s\n", static_cast<int>(a[0]),
                  plugin_.drvUpdate && plugin_.drvUpdate(handle_, static_cast<int32_t>(a[0])) ? "ok" : "refused");
    } else if (cmd == "channel" && need(1)) {
      int c = static_cast<int>(a[0]);
      bool ok = plugin_.drvOpenDoubleChannelEx
                    ? plugin_.drvOpenDoubleChannelEx(handle_, host::Recorder::DoubleCb, rec_.ChannelContext(c), c)
                    : plugin_.drvOpenDoubleInfoChannel &&
                          plugin_.drvOpenDoubleInfoChannel(handle_, host::Recorder::DoubleInfoCb, rec_.ChannelContext(c), c);
      std::printf("> channel %d: %s\n", c, ok ? "open" : "refused");
    } else if (cmd == "data" && need(2)) {
      size_t want = shown_ + static_cast<size_t>(a[0]);
      rec_.WaitData(want, static_cast<int>(a[1]));
      auto data = rec_.Data();
      for (; shown_ < data.size() && shown_ < want; ++shown_) {
        const auto& d = data[shown_];
        std::printf("> data on channel %d:", d.channel);
        for (size_t i = 0; i < d.values.size() && i < 8; ++i) std::printf(" %g", d.values[i]);
        std::printf("\n");
      }
    } else if (cmd == "ramp" && need(6)) {
      std::vector<double> buf(a.begin() + 5, a.end());
      int32_t size = static_cast<int32_t>(buf.size() * sizeof(double));
      bool ok = plugin_.drvGetProgRampEx &&
                plugin_.drvGetProgRampEx(handle_, zone(0), zone(2), static_cast<int32_t>(a[4]), &size,
                                         buf.data());
      std::printf("> ramp %s index %d:", Ids({a.begin(), a.begin() + 4}).c_str(),
                  static_cast<int>(a[4]));
      if (!ok) std::printf(" refused");
      for (size_t i = 0; ok && i < buf.size(); ++i) std::printf(" %g -> %.6g", a[5 + i], buf[i]);
      std::printf("\n");
    } else if (cmd == "wait" && need(2)) {
      // Each wait takes the next notification of its kind; one that never comes ends the run
      // with a failure, so a script's expectation cannot pass unnoticed.
      const int32_t event = static_cast<int32_t>(a[0]);
      const int ms = static_cast<int>(a[1]);
      if (!rec_.WaitNotification(event, ms, ++waits_[event])) {
        std::printf("  ! no notification %d (%s) within %d ms\n", event, EventName(event), ms);
        return false;
      }
      return true;
    } else if (cmd == "sleep" && need(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(a[0])));
    } else if (cmd != "get" && cmd != "set" && cmd != "info" && cmd != "list" && cmd != "open" &&
               cmd != "state" && cmd != "update" && cmd != "channel" && cmd != "data" &&
               cmd != "wait" && cmd != "sleep" && cmd != "ramp") {
      std::printf("  ! unknown command: %s\n", cmd.c_str());
    }
    return true;
  }

  void Finish() {
    if (driverOpen_) plugin_.drvClose();
  }

  host::Recorder rec_;

 private:
  static std::string Ids(const std::vector<double>& a) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%d,%d / %d,%d / kind %d]", static_cast<int>(a[0]),
                  static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3]),
                  a.size() > 4 ? static_cast<int>(a[4]) : -1);
    std::string s = buf;
    if (a.size() <= 4) s.erase(s.find(" / kind"), std::string::npos), s += "]";
    return s;
  }
  static void VT_STDCALL NotifyCb(void* ctx, int32_t event, int32_t handle) {
    std::printf("  notification %d (%s) from handle %d\n", event, EventName(event), handle);
    std::fflush(stdout);
    auto& rec = static_cast<Host*>(ctx)->rec_;
    host::Recorder::NotifyCb(rec.NotifyContext(), event, handle);
  }

  host::Plugin plugin_;
  bool driverOpen_ = false;
  int32_t handle_ = 0;
  size_t shown_ = 0;
  std::map<int, int> waits_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vhost <plugin.so> [-f script] [command; command; ...]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Host h(argv[1]);
  if (!h.Loaded()) {
    std::fprintf(stderr, "vhost: cannot load %s: %s\n", argv[1], h.Error().c_str());
    return 1;
  }
  h.rec_.echo = true;
  std::vector<std::string> lines;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-f" && i + 1 < argc) {
      std::ifstream f(argv[++i]);
      for (std::string l; std::getline(f, l);) lines.push_back(l);
      continue;
    }
    std::string cur;
    for (char c : arg) {
      if (c == ';') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    lines.push_back(cur);
  }
  bool ok = true;
  if (lines.empty()) {
    for (std::string l; std::getline(std::cin, l);) ok = h.Run(l) && ok;
  } else {
    for (auto& l : lines)
      if (!h.Run(l)) {
        size_t from = l.find_first_not_of(' ');
        std::fprintf(stderr, "vhost: the session stopped at \"%s\"\n",
                     from == std::string::npos ? "" : l.c_str() + from);
        ok = false;
        break;
      }
  }
  h.Finish();
  return ok ? 0 : 1;
}
