// The USB comm-name parser on any text of up to 256 bytes: it never fails on its own input,
// answers true exactly for three tokens or more led by "us1" or "usb1", and sets the vendor and
// product identifiers from tokens 2 and 3, the last token that sets one winning. Seeds, among
// them names that once stopped the harness, are kept in fuzz/comm/corpus/usbname_fuzz/.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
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
  // Tokens 2 and 3 each set an identifier: a plain token its own (vendor, product), a "vid=" or
  // "pid=" token the one it names (another key none). When both set the same identifier, the
  // later wins; one that no token sets stays 0.
  int32_t vendor = 0, product = 0;
  for (int i = 1; i <= 2; ++i) {
    const std::string& tok = tokens[i];
    const size_t eq = tok.find('=');
    if (eq == std::string::npos) {
      (i == 1 ? vendor : product) = vt::HexToInt(tok);
      continue;
    }
    const std::string key = tok.substr(0, eq);
    const size_t end = tok.find('=', eq + 1);
    const std::string value = tok.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
    if (key == "vid") vendor = vt::HexToInt(value);
    else if (key == "pid") product = vt::HexToInt(value);
  }
  Check(t.VendorId == vendor, "vendor", name);
  Check(t.ProductId == product, "product", name);
  return 0;
}
