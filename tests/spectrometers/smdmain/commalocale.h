// A locale whose decimal separator is ",", for showing that numbers on the wire keep their ".":
// an installed one when there is, else one compiled once per process with localedef into a
// temporary directory that LOCPATH then names.
#pragma once
#include <clocale>
#include <cstdlib>
#include <string>

#include "host/hostkit.h"

namespace smdtest {

// Sets LC_ALL to a decimal-comma locale; answers the locale that was in force before, or "" when
// no such locale can be had.
inline std::string UseCommaLocale() {
  const char* old = std::setlocale(LC_ALL, nullptr);
  const std::string saved = old ? old : "C";
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_ALL, name)) return saved;
  static const std::string dir = [] {
    std::string d = host::SharedSettings().Path() + "/locale";
    std::string cmd = "mkdir -p '" + d + "' && localedef -i de_DE -f UTF-8 -c '" + d +
                      "/de_DE.UTF-8' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  if (dir.empty()) return "";
  setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return saved;
  return "";
}

// Whether printf now writes a decimal comma.
inline bool CommaInForce() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  return std::string(buf) == "1,5";
}

}  // namespace smdtest
