/* A stand-in for the laser maker's control library, written from the driver's contract only.
 *
 * Every entry takes each argument as a full 32-bit value and answers wider than the contract (the
 * bits above a byte or 32-bit result are garbage), so a driver that declares an entry wrongly
 * sees the difference. Answers come from a script file that the test may replace at any time;
 * every call is recorded in a calls file. Both live in the directory named by LSFAKE_DIR:
 *
 *   script:  one line per entry, or per entry and channel ("GetQswState/1"):
 *              <entry>[/<channel>] <answer> <answer> ...
 *            an answer is <result>[:<byte>] (decimal or 0x hex); the byte is written to the
 *            entry's out-pointer, none when it is missing. The answers are given in turn, the last
 *            one repeating. "slow <entry>|* <ms>" makes calls take that long. A replaced script
 *            starts every queue afresh. Entries without a line answer as a healthy laser.
 *   calls:   one line per event: "<ms> <tid> load", "<ms> <tid> unload", or
 *            "<ms> <tid> <entry> <arguments> = <result>[ byte <b>]" with "*" for a pointer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MAX_KEYS 96
#define MAX_ANSWERS 48
#define MAX_SLOW 48

typedef struct {
  uint32_t result;
  int byte; /* -1: nothing written */
} answer_t;

typedef struct {
  char name[40];
  int channel; /* -1: any */
  int count;
  int next;
  answer_t answers[MAX_ANSWERS];
} queue_t;

typedef struct {
  char name[40]; /* "*" for every entry */
  int ms;
} slow_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static char g_dir[512];
static int g_calls = -1;
static queue_t g_queues[MAX_KEYS];
static int g_nqueues;
static slow_t g_slow[MAX_SLOW];
static int g_nslow;
static struct stat g_seen; /* identity of the script last read */
static int g_have_seen;

/* A healthy laser (single answers: their queues never move). */
static queue_t g_defaults[] = {
    {"ConnectToLaser", -1, 1, 0, {{1, -1}}},
    {"DisconnectFromLaser", -1, 1, 0, {{0, -1}}},
    {"GetModelID", -1, 1, 0, {{0, 7}}},
    {"GetDelayQsw", 0, 1, 0, {{1, 120}}},
    {"GetDelayQsw", 1, 1, 0, {{1, 140}}},
    {"GetAlarmState", -1, 1, 0, {{1, 0}}},
    {"SetModeLamp", -1, 1, 0, {{0, -1}}},
    {"SetModeQsw", -1, 1, 0, {{0, -1}}},
    {"SetDelayQsw", -1, 1, 0, {{0, -1}}},
    {"SetPowerLamp", -1, 1, 0, {{0, -1}}},
    {"GetPowerState", -1, 1, 0, {{1, 0x40}}},
    {"StartStopLampEx", -1, 1, 0, {{1, -1}}},
    {"GetShutterState", -1, 1, 0, {{1, 0}}},
    {"ChangeShutterState", -1, 1, 0, {{0, -1}}},
    {"GetQswState", -1, 1, 0, {{1, 1}}},
    {"StartQSW", -1, 1, 0, {{0, -1}}},
};

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void record(const char* line, int64_t at) {
  char buf[512];
  int n;
  if (g_calls < 0) return;
  n = snprintf(buf, sizeof buf, "%lld %ld %s\n", (long long)at, (long)syscall(SYS_gettid), line);
  if (n > 0 && n < (int)sizeof buf) {
    ssize_t w = write(g_calls, buf, (size_t)n);
    (void)w;
  }
}

static uint32_t parse_num(const char* s, char** end) {
  return (uint32_t)strtoul(s, end, 0);
}

/* Reads the script again when the file was replaced or changed (lock held). */
static void load_script(void) {
  char path[600];
  struct stat st;
  FILE* f;
  char line[2048];
  snprintf(path, sizeof path, "%s/script", g_dir);
  if (stat(path, &st) != 0) {
    if (g_have_seen) {
      g_nqueues = 0;
      g_nslow = 0;
      g_have_seen = 0;
    }
    return;
  }
  if (g_have_seen && st.st_ino == g_seen.st_ino && st.st_size == g_seen.st_size &&
      st.st_mtim.tv_sec == g_seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == g_seen.st_mtim.tv_nsec)
    return;
  g_seen = st;
  g_have_seen = 1;
  g_nqueues = 0;
  g_nslow = 0;
  f = fopen(path, "r");
  if (!f) return;
  while (fgets(line, sizeof line, f)) {
    char* p = line;
    char word[64];
    int used = 0;
    if (sscanf(p, "%63s%n", word, &used) != 1 || word[0] == '#') continue;
    p += used;
    if (strcmp(word, "slow") == 0) {
      char name[40];
      int ms;
      if (g_nslow < MAX_SLOW && sscanf(p, "%39s %d", name, &ms) == 2) {
        strcpy(g_slow[g_nslow].name, name);
        g_slow[g_nslow].ms = ms;
        ++g_nslow;
      }
      continue;
    }
    if (g_nqueues >= MAX_KEYS) continue;
    queue_t* q = &g_queues[g_nqueues];
    memset(q, 0, sizeof *q);
    q->channel = -1;
    {
      char* slash = strchr(word, '/');
      if (slash) {
        *slash = 0;
        q->channel = atoi(slash + 1);
      }
    }
    snprintf(q->name, sizeof q->name, "%.39s", word);
    for (;;) {
      char item[64];
      char* end;
      if (q->count >= MAX_ANSWERS || sscanf(p, "%63s%n", item, &used) != 1) break;
      p += used;
      q->answers[q->count].result = parse_num(item, &end);
      q->answers[q->count].byte = *end == ':' ? (int)(parse_num(end + 1, &end) & 0xFF) : -1;
      ++q->count;
    }
    if (q->count > 0) ++g_nqueues;
  }
  fclose(f);
}

static answer_t take(queue_t* q) {
  answer_t a = q->answers[q->next];
  if (q->next + 1 < q->count) ++q->next;
  return a;
}

/* The first queue of name for this channel, else for any channel, or NULL. */
static queue_t* find(queue_t* qs, int n, const char* name, int channel) {
  int i;
  if (channel >= 0)
    for (i = 0; i < n; ++i)
      if (qs[i].channel == channel && strcmp(qs[i].name, name) == 0) return &qs[i];
  for (i = 0; i < n; ++i)
    if (qs[i].channel == -1 && strcmp(qs[i].name, name) == 0) return &qs[i];
  return NULL;
}

/* The answer of one call and how long it is to take. */
static answer_t answer_for(const char* name, int channel, int* slow_ms) {
  answer_t a = {0, -1};
  queue_t* q;
  int i;
  pthread_mutex_lock(&g_lock);
  load_script();
  q = find(g_queues, g_nqueues, name, channel);
  if (!q) q = find(g_defaults, (int)(sizeof g_defaults / sizeof g_defaults[0]), name, channel);
  if (q) a = take(q);
  *slow_ms = 0;
  for (i = 0; i < g_nslow; ++i)
    if (strcmp(g_slow[i].name, "*") == 0 || strcmp(g_slow[i].name, name) == 0)
      *slow_ms = g_slow[i].ms;
  pthread_mutex_unlock(&g_lock);
  return a;
}

static void pause_ms(int ms) {
  struct timespec ts;
  if (ms <= 0) return;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

/* Results wider than the contract: garbage above a byte result, and above a 32-bit one where the
   register is wider. A scripted result wider than a byte is returned as it stands. */
#define GARBAGE ((uintptr_t)0xA5C3E100u)
static uintptr_t byte_result(uint32_t r) {
  return r > 0xFF ? (uintptr_t)r : (GARBAGE | (uintptr_t)r);
}
static uintptr_t int32_result(uint32_t r) {
  uintptr_t v = r;
#if UINTPTR_MAX > 0xFFFFFFFFu
  v |= (uintptr_t)0x5A3C1E0Fu << 32;
#endif
  return v;
}

/* One call: looks up the answer, writes the out-byte, takes its time, records it. */
static answer_t call(const char* name, unsigned char* out, int nargs, uint32_t a0, uint32_t a1,
                     int channel_arg) {
  char line[256];
  int n, slow;
  int64_t at = now_ms();
  int channel = channel_arg >= 0 ? (int)(channel_arg == 0 ? a0 : a1) : -1;
  answer_t a = answer_for(name, channel, &slow);
  pause_ms(slow);
  if (out && a.byte >= 0) *out = (unsigned char)a.byte;
  n = snprintf(line, sizeof line, "%s", name);
  if (out) n += snprintf(line + n, sizeof line - (size_t)n, " *");
  if (nargs >= 1) n += snprintf(line + n, sizeof line - (size_t)n, " %lu", (unsigned long)a0);
  if (nargs >= 2) n += snprintf(line + n, sizeof line - (size_t)n, " %lu", (unsigned long)a1);
  n += snprintf(line + n, sizeof line - (size_t)n, " = %lu", (unsigned long)a.result);
  if (out && a.byte >= 0) snprintf(line + n, sizeof line - (size_t)n, " byte %d", a.byte);
  record(line, at);
  return a;
}

#define API __attribute__((visibility("default")))

API uintptr_t ConnectToLaser(uint32_t port) {
  return int32_result(call("ConnectToLaser", NULL, 1, port, 0, -1).result);
}
API uintptr_t DisconnectFromLaser(void) {
  call("DisconnectFromLaser", NULL, 0, 0, 0, -1);
  return GARBAGE;
}
API uintptr_t GetModelID(unsigned char* model) {
  call("GetModelID", model, 0, 0, 0, -1);
  return GARBAGE;
}
API uintptr_t GetDelayQsw(unsigned char* delay, uint32_t ch) {
  return byte_result(call("GetDelayQsw", delay, 1, ch, 0, 0).result);
}
API uintptr_t GetAlarmState(unsigned char* state) {
  return byte_result(call("GetAlarmState", state, 0, 0, 0, -1).result);
}
API uintptr_t SetModeLamp(uint32_t mode) {
  return byte_result(call("SetModeLamp", NULL, 1, mode, 0, -1).result);
}
API uintptr_t SetModeQsw(uint32_t mode) {
  return byte_result(call("SetModeQsw", NULL, 1, mode, 0, -1).result);
}
API uintptr_t SetDelayQsw(uint32_t delay, uint32_t ch) {
  return byte_result(call("SetDelayQsw", NULL, 2, delay, ch, 1).result);
}
API uintptr_t SetPowerLamp(uint32_t power) {
  return byte_result(call("SetPowerLamp", NULL, 1, power, 0, -1).result);
}
API uintptr_t GetPowerState(unsigned char* state) {
  return byte_result(call("GetPowerState", state, 0, 0, 0, -1).result);
}
API uintptr_t StartStopLampEx(void) {
  return byte_result(call("StartStopLampEx", NULL, 0, 0, 0, -1).result);
}
API uintptr_t GetShutterState(unsigned char* state, uint32_t ch) {
  return int32_result(call("GetShutterState", state, 1, ch, 0, 0).result);
}
API uintptr_t ChangeShutterState(uint32_t ch) {
  return byte_result(call("ChangeShutterState", NULL, 1, ch, 0, 0).result);
}
API uintptr_t GetQswState(unsigned char* state, uint32_t ch) {
  return byte_result(call("GetQswState", state, 1, ch, 0, 0).result);
}
API uintptr_t StartQSW(uint32_t ch) {
  return byte_result(call("StartQSW", NULL, 1, ch, 0, 0).result);
}

/* The entries the driver never calls: a call is recorded, so that it shows. */
#define CALLED(name)
#define UNCALLED(name)                        \
  API uintptr_t name(void) {                  \
    call(#name, NULL, 0, 0, 0, -1);           \
    return GARBAGE;                           \
  }
#include "entries.def"

__attribute__((constructor)) static void fake_load(void) {
  const char* dir = getenv("LSFAKE_DIR");
  if (dir && strlen(dir) < sizeof g_dir) {
    char path[600];
    strcpy(g_dir, dir);
    snprintf(path, sizeof path, "%s/calls", g_dir);
    g_calls = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  record("load", now_ms());
}

__attribute__((destructor)) static void fake_unload(void) {
  record("unload", now_ms());
  if (g_calls >= 0) close(g_calls);
  g_calls = -1;
}
