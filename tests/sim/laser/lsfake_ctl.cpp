/*
 * Controls the fake laser library through a private temporary directory: the constructor creates
 * it and exports it as LSFAKE_DIR, Script swaps in a new script file, and Calls parses the
 * append-only "calls" record that the fake and Note write one line per event. Each record line
 * holds time, thread id and name, then tokens: numbers as arguments, "*" for an out-pointer, "= n"
 * for the result and "byte n" for the written byte. Briefs reduces parsed calls to short strings
 * for comparison.
 */
#include "sim/laser/lsfake_ctl.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lsfake {

std::string Call::Brief() const {
  std::string s = name;
  for (int64_t a : args) s += " " + std::to_string(a);
  return s;
}

Fake::Fake() {
  char tmpl[] = "/tmp/lsfake.XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  setenv("LSFAKE_DIR", dir_.c_str(), 1);
}

Fake::~Fake() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Fake::Script(const std::string& text) {
  // A new file under the name: the fake sees the change by the file's identity.
  std::string tmp = dir_ + "/script.new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text << "\n";
  }
  // rename replaces the old script in one step, so the fake never reads a half-written file; the
  // temporary file sits in the same directory as the target.
  std::rename(tmp.c_str(), (dir_ + "/script").c_str());
}

std::vector<Call> Fake::Calls(size_t from) const {
  std::vector<Call> out;
  std::ifstream f(dir_ + "/calls");
  std::string line;
  size_t index = 0;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // from counts non-empty lines only, so Calls(n) with n taken from an earlier Count() returns
    // just the events recorded since then.
    if (index++ < from) continue;
    std::istringstream in(line);
    Call c;
    in >> c.atMs >> c.tid >> c.name;
    std::string w;
    while (in >> w) {
      if (w == "*") {
        c.pointer = true;
      } else if (w == "=") {
        in >> c.result;
      } else if (w == "byte") {
        in >> c.byte;
      } else {
        // Any other token must be a number; std::stoll throws on anything else.
        c.args.push_back(std::stoll(w));
      }
    }
    out.push_back(c);
  }
  return out;
}

void Fake::Note(const std::string& name) const {
  // O_APPEND puts each write at the current end of the file, even while the fake appends too.
  int fd = open((dir_ + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  // Only time, thread and name: Calls parses such a line with no arguments, pointer or result.
  std::string line = std::to_string(now) + " " + std::to_string(syscall(SYS_gettid)) + " " + name + "\n";
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

std::string Fake::VariantDir(const std::string& variant) {
  return std::string(VT_LSFAKE_DIR) + "/" + variant;
}

std::vector<std::string> Briefs(const std::vector<Call>& calls, long tid) {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    if (c.name == "load" || c.name == "unload") continue;
    if (tid != 0 && c.tid != tid) continue;
    out.push_back(c.Brief());
  }
  return out;
}

}  // namespace lsfake
