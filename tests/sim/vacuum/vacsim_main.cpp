// vacsim: the simulated vacuum controller as a program, for demonstrations with tools/vhost.
//
//   vacsim [--tcp] [--period MS] [--identity TEXT] [--quiet] [--seconds N]
//
// Prints the name the driver opens (ComName) on the first line of standard output: the pty
// slave path, or "tcp:127.0.0.1:<port>" with --tcp. Then it serves the controller's protocol,
// printing each command and reply on standard error (not with --quiet), until SIGINT or SIGTERM,
// or for N seconds.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/vacuum/vacsim.h"

int main(int argc, char** argv) {
  bool tcp = false, quiet = false;
  long period = 100, seconds = 0;
  std::string identity = "HASPRIN-01";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--tcp") {
      tcp = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--period" && more) {
      period = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--seconds" && more) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--identity" && more) {
      identity = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: vacsim [--tcp] [--period MS] [--identity TEXT] [--quiet] "
                   "[--seconds N]\n");
      return 2;
    }
  }
  // The signals are taken by sigtimedwait below, in every thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vt::sim::VacSim sim(tcp ? vt::sim::VacSim::Link::Tcp : vt::sim::VacSim::Link::Pty);
  sim.SetIdentity(identity);
  sim.SetReadingPeriod(period > 0 ? static_cast<uint32_t>(period) : 100);
  sim.SetVerbose(!quiet);
  std::printf("%s\n", sim.CommName().c_str());
  std::fflush(stdout);

  long waited = 0;
  for (;;) {
    timespec step{1, 0};
    int sig = sigtimedwait(&set, nullptr, &step);
    if (sig > 0) break;
    if (seconds > 0 && ++waited >= seconds) break;
  }
  if (!quiet) std::fprintf(stderr, "vacsim: %d readings sent, stopping\n", sim.ReadingsSent());
  return 0;
}
