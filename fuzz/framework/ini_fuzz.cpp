// The INI parser of the settings files: any file content loads without a fault, and a rewrite
// changes nothing a reader sees.
//
// Input: a section, a name and a value to write (each a length-prefixed string), then the file.
// Checks:
//  - every listed section exists and every listed value name exists in it;
//  - the rendered file is a fixed point: loading it again renders the same text;
//  - after the write (when the writers' rules allow it and name and value are trimmed, which is
//    what a reader can see), every value reads the same from memory and from the rewritten file.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/drv_common.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ini_fuzz: %s\n", what);
  std::abort();
}

// The loader takes a path: the text goes into an in-memory file reached through /proc.
std::string FileWith(const std::string& text) {
  static int fd = memfd_create("ini_fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create failed");
  Check(ftruncate(fd, 0) == 0, "ftruncate failed");
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    Check(n > 0, "pwrite failed");
    done += static_cast<size_t>(n);
  }
  return "/proc/self/fd/" + std::to_string(fd);
}

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool Trimmed(const std::string& s) { return s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back())); }

// Every value of a (section, name) pair as `reg` reads it, in listing order.
std::string Readings(const vt::TIniReg& reg) {
  std::string out;
  vt::TStrLst sections, names;
  reg.ReadSections(sections);
  for (const auto& s : sections) {
    Check(reg.SectionExists(s), "a listed section does not exist");
    reg.ReadSection(s, names);
    for (const auto& n : names) {
      Check(reg.ValueExists(s, n), "a listed value does not exist");
      out += s + '\x01' + n + '\x02' + reg.ReadString(s, n, "\x03") + '\x04';
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string section = in.ConsumeRandomLengthString(24);
  std::string name = in.ConsumeRandomLengthString(24);
  std::string value = in.ConsumeRandomLengthString(48);
  std::string text = in.ConsumeRemainingBytesAsString();

  vt::TIniReg reg(FileWith(text));
  std::string first = reg.Render();
  {
    vt::TIniReg again(FileWith(first));
    Check(again.Render() == first, "the rendered file does not load back to the same text");
    Check(Readings(again) == Readings(reg), "a value reads differently after the rewrite");
  }

  if (vt::IniSectionAllowed(section) && vt::IniNameAllowed(name) && vt::IniValueAllowed(value) &&
      Trimmed(name) && Trimmed(value)) {
    reg.WriteString(section, name, value);
    Check(reg.ValueExists(section, name), "a written value does not exist");
    std::string rendered = reg.Render();
    vt::TIniReg after(FileWith(rendered));
    Check(after.Render() == rendered, "the file after a write does not load back to the same text");
    Check(Readings(after) == Readings(reg), "a value reads differently after a write and rewrite");
    Check(after.ReadString(section, name, "\x03") == reg.ReadString(section, name, "\x03"),
          "the written value reads differently from the file");
  }
  return 0;
}
