// The USB comm-name parser on any text of up to 256 bytes: it never fails on its own input,
// answers true exactly for three tokens or more led by "us1" or "usb1", and reads a plain
// four-digit identifier in token 2 or 3 as hexadecimal.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm/comusb1.h"
#include "framework/proc.h"

namespace {
void Check(bool ok, const char* what, const std::string& name) {
  if (ok) return;
  std::fprintf(stderr, "usbname_fuzz: %s\n  name: '%s'\n", what, name.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The endpoint lines go to standard output; keep the fuzzer's own output readable.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dup2(fd, 1);
  return 0;
}

// A comm name is a settings value: a longer text reaches no other path, only more console lines
// (one per endpoint token), which would bring the rate below a thousand names a second.
constexpr size_t kMaxName = 256;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxName) return 0;
  std::string name(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> tokens(1);
  for (char c : name) {
    if (c == ':' || c == ';') tokens.emplace_back();
    else tokens.back() += c;
  }
  vt::TlibusbComm t;
  t.Name = name;
  const bool ok = t.ParseCommName();
  Check(ok == (tokens.size() >= 3 && (tokens[0] == "us1" || tokens[0] == "usb1")),
        "parse result", name);
  if (!ok) return 0;
  if (tokens[1].find('=') == std::string::npos)
    Check(t.VendorId == vt::HexToInt(tokens[1]), "vendor", name);
  if (tokens[2].find('=') == std::string::npos)
    Check(t.ProductId == vt::HexToInt(tokens[2]), "product", name);
  return 0;
}
