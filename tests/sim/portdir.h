// Serial ports for the port search of the comm instrument: links ttyS0, ttyS1, ... in a fresh
// directory, each pointing at a terminal (a simulator's pty), with the search prefix pointed
// there while the object lives.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comm/ac2005.h"

namespace vt::sim {

class SearchPorts {
 public:
  explicit SearchPorts(const std::vector<std::string>& terminals) {
    char tmpl[] = "/tmp/vt-ports-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    for (size_t n = 0; n < terminals.size(); ++n)
      std::filesystem::create_symlink(terminals[n], dir_ + "/ttyS" + std::to_string(n));
    TcommInstrument::SetSearchPrefix((dir_ + "/ttyS").c_str());
  }
  ~SearchPorts() {
    TcommInstrument::SetSearchPrefix(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SearchPorts(const SearchPorts&) = delete;
  SearchPorts& operator=(const SearchPorts&) = delete;

 private:
  std::string dir_;
};

}  // namespace vt::sim
