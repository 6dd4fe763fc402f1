// The threads of this process as the kernel lists them (/proc/self/task), for tests that check
// that a plug-in's threads end.
#pragma once
#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace host {

// Whether the process runs under a user-mode emulator (qemu-user): its main thread then carries
// the emulator's name, and the emulator runs threads of its own that come and go, so a count of
// threads says nothing about the plug-in's.
inline bool UnderEmulator() {
  static const bool emulated = [] {
    std::ifstream f("/proc/self/comm");
    std::string comm;
    std::getline(f, comm);
    const std::string self = program_invocation_short_name;
    return comm != self.substr(0, comm.size()) || comm.empty();
  }();
  return emulated;
}

// The number of threads of the process.
inline int ThreadCount() {
  // A first thread, started and joined, lets a sanitizer start its own background thread now.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Whether the process has `want` threads (always true under an emulator, where a count means
// nothing; a line says so once).
inline bool ThreadCountIs(int want) {
  if (UnderEmulator()) {
    static const bool said = [] {
      std::printf("thread counts not checked: the emulator runs threads of its own\n");
      return true;
    }();
    (void)said;
    return true;
  }
  return ThreadCount() == want;
}

// Whether the thread with this kernel id still runs.
inline bool ThreadAlive(int tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

}  // namespace host
