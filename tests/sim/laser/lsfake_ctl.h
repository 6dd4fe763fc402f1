// The tests' side of the fake laser library: a directory of this process (LSFAKE_DIR) with the
// script the fake answers from and the calls it records. The fake itself is picked per test
// process through LD_LIBRARY_PATH and never opened here.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace lsfake {

struct Call {
  int64_t atMs = 0;  // steady clock (CLOCK_MONOTONIC)
  long tid = 0;
  std::string name;  // an entry, "load", "unload", or a note of the test
  std::vector<int64_t> args;  // byte and channel arguments as the fake received them (32 bits)
  bool pointer = false;       // the entry got an out-pointer
  int64_t result = 0;
  int byte = -1;  // the byte written to the out-pointer, -1: none
  // "SetDelayQsw 44 0", "GetQswState 1", "load": name and arguments.
  std::string Brief() const;
};

class Fake {
 public:
  // Makes the directory and points LSFAKE_DIR at it (before any instrument loads the fake).
  Fake();
  ~Fake();
  const std::string& Dir() const { return dir_; }
  // Replaces the script; the fake starts every queue afresh.
  void Script(const std::string& text);
  // Every recorded event so far, or from index from on.
  std::vector<Call> Calls(size_t from = 0) const;
  size_t Count() const { return Calls().size(); }
  // Appends a line of the test's own (e.g. a pause) to the record.
  void Note(const std::string& name) const;
  // The directory of a variant of the fake ("complete", "no-GetModelID", "none").
  static std::string VariantDir(const std::string& variant);

 private:
  std::string dir_;
};

// Brief() of each call, optionally only those of one thread, leaving out load and unload.
std::vector<std::string> Briefs(const std::vector<Call>& calls, long tid = 0);

}  // namespace lsfake
