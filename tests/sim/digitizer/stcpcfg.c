/* A stand-in for the digitizer's setup module, written from the plug-in's contract only: the C
 * entry `setup` appends its six arguments as one line to the file named by STCPCFG_LOG:
 *   "<int> <text> <text> <text> <null|ptr> <null|ptr>"
 * Variants (compile definitions): STCPCFG_NO_SETUP builds a module without the entry;
 * STCPCFG_SLOW makes the entry take 200 ms before it writes. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifdef STCPCFG_NO_SETUP
__attribute__((visibility("default"))) int32_t configure(int32_t unit) { return unit; }
#else
__attribute__((visibility("default"))) int32_t setup(int32_t unit, const char* a, const char* b,
                                                     const char* c, void* p, void* q) {
#ifdef STCPCFG_SLOW
  struct timespec ts = {0, 200 * 1000 * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
#endif
  const char* path = getenv("STCPCFG_LOG");
  if (!path) return -1;
  char line[512];
  int n = snprintf(line, sizeof line, "%d %s %s %s %s %s\n", (int)unit, a ? a : "(null)",
                   b ? b : "(null)", c ? c : "(null)", p ? "ptr" : "null", q ? "ptr" : "null");
  if (n < 0 || n >= (int)sizeof line) return -1;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ssize_t w = write(fd, line, (size_t)n); /* one write: lines never interleave */
  close(fd);
  return w == n ? 7 : -1;
}
#endif
