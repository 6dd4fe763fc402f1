// A locale whose decimal separator is ",", set for the whole process while the object lives, as a
// host may set one. When the machine has none installed, one is compiled with localedef into a
// temporary directory (LOCPATH). Active() tells whether it could be set; the old locale comes back
// at the end.
#pragma once
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>

namespace host {

class CommaLocale {
 public:
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    active_ = Try();
    if (!active_) {
      char tmpl[] = "/tmp/vt-locale-XXXXXX";
      if (mkdtemp(tmpl)) {
        dir_ = tmpl;
        const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) {
          setenv("LOCPATH", dir_.c_str(), 1);
          active_ = Try();
        }
      }
    }
    if (active_) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.2f", 4.25);
      active_ = std::string(buf) == "4,25";
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (!dir_.empty()) {
      unsetenv("LOCPATH");
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool Active() const { return active_; }

 private:
  static bool Try() {
    return std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "ru_RU.UTF-8");
  }
  std::string saved_;
  std::string dir_;
  bool active_ = false;
};

}  // namespace host
