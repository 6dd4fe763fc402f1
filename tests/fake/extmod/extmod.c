/* A fake external communication module for the "ext:" bridge, written against comm/icomm.h
 * only. Its parameter text, items "key=value" separated by ";", picks what it does:
 *
 *   get=N       get_icomm's result (0)             store=0     store no interface
 *   open=N      Open's result (1)                  free=N      free_icomm's result (1)
 *   data=TEXT   bytes Read hands out, once          over=N      Read answers len + N
 *   err=N       what LastError answers (0)          type=TEXT   GetTypeName's text
 *   etext=TEXT  ErrorText's text                    etlen=N     the length ErrorText reports
 *   etres=N     ErrorText's result (1)              rto=N       read time-out before SetTimeout
 *   relay=ADDR:PORT  Open connects to that TCP peer (numeric IPv4); Read and Write go to it
 *   idle=N      a Read with nothing to hand out answers N at once (no error code)
 *   drip=TEXT   once data is handed out, every Read answers one byte of TEXT at once, round
 *               and round: a module whose bytes keep coming one per Read
 *
 * A Read with nothing to hand out waits the read time-out (at least 1 ms) unless idle is given.
 * Writes that overlap on one interface (a second Write entering while one runs) are counted as
 * "overlaps"; a relay's Write pauses 1 ms between pieces of at most 4096 bytes, so that writes
 * from two threads without a lock above them do overlap. Every interface it
 * hands out is kept: once disposed of (free_icomm, or _Release to zero) it is poisoned, and any
 * later call on it is logged as a fault. extmod_report gives the counters (with the smallest and
 * the largest length a Read was asked for, 0 before any) and the call log
 * (entry, interface number, arguments, thread); clearing them with nothing alive also numbers
 * interfaces from 1 again. Built also without free_icomm (EXTMOD_NO_FREE), without get_icomm
 * (EXTMOD_NO_GET), and with a function that no library defines, called by Open
 * (EXTMOD_UNRESOLVED): a loader that binds at once refuses that one. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "comm/icomm.h"

#define EXPORT __attribute__((visibility("default")))
/* The variant without get_icomm uses only part of what follows. */
#define MAYBE_UNUSED __attribute__((unused))

typedef struct Config {
  int get, store, open, freeRes, over, err, etres, etlen, rto, idle, hasIdle;
  char data[4096];
  char type[64];
  char etext[1024];
  char relay[128];
  char drip[256];
} Config;

typedef struct ExtItf {
  icomm itf; /* first: the interface pointer is the object's address */
  struct ExtItf* next;
  int id;
  int refs;
  int disposed;
  Config cfg;
  size_t dataPos;
  int timeout;
  int fd;
  int lastErr;
  int writers; /* Writes running on this interface */
  size_t dripPos;
} ExtItf;

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static ExtItf* g_all MAYBE_UNUSED; /* every interface ever made (they are never freed) */
static int g_next MAYBE_UNUSED = 1;
static struct {
  int get, free, release, addref, open, read, write, faults, live, overlaps, rlenmin, rlenmax;
} g_n;
static char g_log[1 << 20];
static size_t g_logLen;

static long Tid(void) { return (long)syscall(SYS_gettid); }

static void Log(const char* fmt, ...) {
  char line[1200];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 32, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if ((size_t)n > sizeof line - 32) n = (int)(sizeof line - 32);
  n += snprintf(line + n, 32, " tid=%ld\n", Tid());
  pthread_mutex_lock(&g_mu);
  if (g_logLen + (size_t)n < sizeof g_log) {
    memcpy(g_log + g_logLen, line, (size_t)n);
    g_logLen += (size_t)n;
  }
  pthread_mutex_unlock(&g_mu);
}

static void Count(int* c) {
  pthread_mutex_lock(&g_mu);
  ++*c;
  pthread_mutex_unlock(&g_mu);
}

/* A call on a disposed interface: logged and counted; the call does nothing. */
static int Poisoned(ExtItf* x, const char* entry) {
  if (!x->disposed) return 0;
  Count(&g_n.faults);
  Log("FAULT %s itf=%d after dispose", entry, x->id);
  return 1;
}

static void Text(char* dst, size_t cap, const char* src, size_t len) {
  if (len >= cap) len = cap - 1;
  memcpy(dst, src, len);
  dst[len] = 0;
}

MAYBE_UNUSED static void Parse(Config* c, const char* params) {
  memset(c, 0, sizeof *c);
  c->store = 1;
  c->open = 1;
  c->freeRes = 1;
  c->etres = 1;
  c->etlen = INT_MIN; /* not given: the text's own length */
  strcpy(c->type, "TExtModComm");
  const char* p = params ? params : "";
  while (*p) {
    const char* end = strchr(p, ';');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    const char* eq = memchr(p, '=', len);
    if (eq) {
      size_t klen = (size_t)(eq - p), vlen = len - klen - 1;
      char v[4096];
      Text(v, sizeof v, eq + 1, vlen);
      int iv = atoi(v);
#define KEY(k) (klen == strlen(k) && strncmp(p, k, klen) == 0)
      if (KEY("get")) c->get = iv;
      else if (KEY("store")) c->store = iv;
      else if (KEY("open")) c->open = iv;
      else if (KEY("free")) c->freeRes = iv;
      else if (KEY("over")) c->over = iv;
      else if (KEY("err")) c->err = iv;
      else if (KEY("etres")) c->etres = iv;
      else if (KEY("etlen")) c->etlen = iv;
      else if (KEY("rto")) c->rto = iv;
      else if (KEY("idle")) c->idle = iv, c->hasIdle = 1;
      else if (KEY("data")) Text(c->data, sizeof c->data, v, vlen);
      else if (KEY("type")) Text(c->type, sizeof c->type, v, vlen);
      else if (KEY("etext")) Text(c->etext, sizeof c->etext, v, vlen);
      else if (KEY("relay")) Text(c->relay, sizeof c->relay, v, vlen);
      else if (KEY("drip")) Text(c->drip, sizeof c->drip, v, vlen);
#undef KEY
    }
    p += len;
    if (*p == ';') ++p;
  }
}

static void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

static void SetErr(ExtItf* x, int e) { __atomic_store_n(&x->lastErr, e, __ATOMIC_RELEASE); }

static void Dispose(ExtItf* x) {
  x->disposed = 1;
  if (x->fd >= 0) close(x->fd);
  x->fd = -1;
  pthread_mutex_lock(&g_mu);
  --g_n.live;
  pthread_mutex_unlock(&g_mu);
}

/* --- the 15 entries --- */

static int32_t VT_CDECL QueryInterface(icomm* self, const void* iid, icomm** out) {
  ExtItf* x = (ExtItf*)self;
  (void)iid;
  if (Poisoned(x, "QueryInterface")) return -1;
  Log("QueryInterface itf=%d", x->id);
  if (out) *out = NULL;
  return (int32_t)0x80004002u; /* no other interfaces */
}

static int32_t VT_CDECL AddRef(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "_AddRef")) return 0;
  Count(&g_n.addref);
  Log("_AddRef itf=%d", x->id);
  return __atomic_add_fetch(&x->refs, 1, __ATOMIC_ACQ_REL);
}

static int32_t VT_CDECL Release(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "_Release")) return 0;
  Count(&g_n.release);
  int n = __atomic_sub_fetch(&x->refs, 1, __ATOMIC_ACQ_REL);
  Log("_Release itf=%d refs=%d", x->id, n);
  if (n == 0) Dispose(x);
  return n;
}

#ifdef EXTMOD_UNRESOLVED
/* Defined nowhere: the module loads only with lazy binding, and this call would end the process. */
extern int32_t extmod_absent_entry(int32_t);
#endif

static int32_t VT_CDECL Open(icomm* self, const char* name) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "Open")) return 0;
#ifdef EXTMOD_UNRESOLVED
  if (extmod_absent_entry(1) == 0) return 0;
#endif
  Count(&g_n.open);
  Log("Open itf=%d name=%s", x->id, name ? name : "(null)");
  if (x->cfg.relay[0]) {
    char host[128];
    strcpy(host, x->cfg.relay);
    char* colon = strrchr(host, ':');
    if (!colon) return 0;
    *colon = 0;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(colon + 1));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return 0;
    if (x->fd >= 0) close(x->fd);
    x->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (x->fd < 0 || connect(x->fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
      SetErr(x, errno);
      if (x->fd >= 0) close(x->fd);
      x->fd = -1;
      return 0;
    }
    return 1;
  }
  return x->cfg.open;
}

static int32_t VT_CDECL Close(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "Close")) return 0;
  Log("Close itf=%d", x->id); /* the bridge closes through free_icomm, never here */
  return 1;
}

static const char* VT_CDECL GetTypeName(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "GetTypeName")) return "poisoned";
  Log("GetTypeName itf=%d", x->id);
  return x->cfg.type;
}

static int32_t VT_CDECL SetTimeout(icomm* self, int32_t ms) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "SetTimeout")) return 0;
  Log("SetTimeout itf=%d ms=%d", x->id, ms);
  if (ms >= 0) __atomic_store_n(&x->timeout, ms, __ATOMIC_RELEASE);
  return __atomic_load_n(&x->timeout, __ATOMIC_ACQUIRE);
}

static int32_t WriteOut(ExtItf* x, const void* buf, int32_t len) {
  if (x->fd < 0) return len;
  const char* p = (const char*)buf;
  int32_t done = 0;
  while (done < len) {
    if (done > 0) SleepMs(1);
    size_t piece = (size_t)(len - done) < 4096 ? (size_t)(len - done) : 4096;
    ssize_t n = send(x->fd, p + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetErr(x, n < 0 ? errno : EPIPE);
      return done ? done : -1;
    }
    done += (int32_t)n;
  }
  return done;
}

static int32_t VT_CDECL Write(icomm* self, const void* buf, int32_t len) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "Write")) return 0;
  Count(&g_n.write);
  if (__atomic_add_fetch(&x->writers, 1, __ATOMIC_ACQ_REL) > 1) Count(&g_n.overlaps);
  Log("Write itf=%d len=%d", x->id, len);
  int32_t r = WriteOut(x, buf, len);
  __atomic_sub_fetch(&x->writers, 1, __ATOMIC_ACQ_REL);
  return r;
}

static int32_t VT_CDECL Read(icomm* self, void* buf, int32_t len) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "Read")) return 0;
  pthread_mutex_lock(&g_mu);
  ++g_n.read;
  if (g_n.rlenmin == 0 || len < g_n.rlenmin) g_n.rlenmin = len;
  if (len > g_n.rlenmax) g_n.rlenmax = len;
  pthread_mutex_unlock(&g_mu);
  int timeout = __atomic_load_n(&x->timeout, __ATOMIC_ACQUIRE);
  int wait = timeout > 0 ? timeout : 1;
  if (x->cfg.over) {
    Log("Read itf=%d len=%d", x->id, len);
    return len + x->cfg.over;
  }
  if (x->fd >= 0) {
    struct pollfd p = {x->fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r <= 0) return 0;
    ssize_t n = recv(x->fd, buf, (size_t)(len > 0 ? len : 0), 0);
    if (n == 0) {
      SetErr(x, EPIPE);
      SleepMs(wait);
      return 0;
    }
    if (n < 0) {
      SetErr(x, errno);
      return -1;
    }
    return (int32_t)n;
  }
  size_t left = strlen(x->cfg.data) - x->dataPos;
  if (left == 0 && len > 0 && x->cfg.drip[0]) {
    ((char*)buf)[0] = x->cfg.drip[x->dripPos++ % strlen(x->cfg.drip)];
    return 1;
  }
  if ((left == 0 || len <= 0) && x->cfg.hasIdle) return x->cfg.idle;
  if (left == 0 || len <= 0) {
    SleepMs(wait);
    return 0;
  }
  size_t n = left < (size_t)len ? left : (size_t)len;
  memcpy(buf, x->cfg.data + x->dataPos, n);
  x->dataPos += n;
  Log("Read itf=%d len=%d got=%d", x->id, len, (int)n);
  return (int32_t)n;
}

static int32_t VT_CDECL Purge(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "Purge")) return 0;
  Log("Purge itf=%d", x->id);
  return 0;
}

static int32_t VT_CDECL LastError(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "LastError")) return 0;
  if (x->cfg.err) return x->cfg.err;
  return __atomic_exchange_n(&x->lastErr, 0, __ATOMIC_ACQ_REL);
}

static int32_t VT_CDECL SetFlags(icomm* self, int32_t flags) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "SetFlags")) return 0;
  Log("SetFlags itf=%d flags=%d", x->id, flags);
  return flags;
}

static int32_t VT_CDECL ErrorText(icomm* self, int32_t code, char* buf, int32_t* len) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "ErrorText")) return 0;
  Log("ErrorText itf=%d code=%d len=%d", x->id, code, len ? *len : -1);
  if (!buf || !len) return 0;
  size_t n = strlen(x->cfg.etext);
  if (n > (size_t)*len) n = (size_t)*len; /* never beyond what the caller gave */
  memcpy(buf, x->cfg.etext, n);
  *len = x->cfg.etlen != INT_MIN ? x->cfg.etlen : (int32_t)n;
  return x->cfg.etres;
}

static int32_t VT_CDECL InQueue(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "InQueue")) return 0;
  Log("InQueue itf=%d", x->id);
  return 0;
}

static int32_t VT_CDECL GetTimeout(icomm* self) {
  ExtItf* x = (ExtItf*)self;
  if (Poisoned(x, "GetTimeout")) return 0;
  Log("GetTimeout itf=%d", x->id);
  return __atomic_load_n(&x->timeout, __ATOMIC_ACQUIRE);
}

MAYBE_UNUSED static const icommVtbl kTable = {QueryInterface, AddRef,   Release,  Open,      Close,
                                 GetTypeName,    SetTimeout, Write,  Read,      Purge,
                                 LastError,      SetFlags, ErrorText, InQueue, GetTimeout};

/* --- the module's entries --- */

#ifndef EXTMOD_NO_GET
EXPORT int32_t get_icomm(const char* params, icomm** out) {
  Config c;
  Parse(&c, params);
  Count(&g_n.get);
  ExtItf* x = NULL;
  if (c.store && out) {
    x = (ExtItf*)calloc(1, sizeof *x);
    if (!x) return -1;
    x->itf.lpVtbl = &kTable;
    x->refs = 1;
    x->cfg = c;
    x->fd = -1;
    x->timeout = c.rto;
    pthread_mutex_lock(&g_mu);
    x->id = g_next++;
    x->next = g_all;
    g_all = x;
    ++g_n.live;
    pthread_mutex_unlock(&g_mu);
    *out = &x->itf;
  }
  Log("get_icomm params=%s res=%d itf=%d", params ? params : "(null)", c.get, x ? x->id : 0);
  return c.get;
}
#endif

#ifndef EXTMOD_NO_FREE
EXPORT int32_t free_icomm(icomm* itf) {
  Count(&g_n.free);
  ExtItf* x = (ExtItf*)itf;
  if (!x) {
    Count(&g_n.faults);
    Log("FAULT free_icomm itf=0");
    return 0;
  }
  if (Poisoned(x, "free_icomm")) return 0;
  Log("free_icomm itf=%d", x->id);
  Dispose(x);
  return x->cfg.freeRes;
}
#endif

/* Counters on the first line, then the call log; answers the full length (which may exceed
 * cap: only cap - 1 bytes and a zero are written). clear: start a new log and new counters. */
EXPORT int32_t extmod_report(char* buf, int32_t cap, int32_t clear) {
  char head[256];
  pthread_mutex_lock(&g_mu);
  int h = snprintf(head, sizeof head,
                   "counts get=%d free=%d release=%d addref=%d open=%d read=%d write=%d "
                   "faults=%d live=%d overlaps=%d rlenmin=%d rlenmax=%d\n",
                   g_n.get, g_n.free, g_n.release, g_n.addref, g_n.open, g_n.read, g_n.write,
                   g_n.faults, g_n.live, g_n.overlaps, g_n.rlenmin, g_n.rlenmax);
  size_t total = (size_t)h + g_logLen;
  if (buf && cap > 0) {
    size_t room = (size_t)cap - 1, a = (size_t)h < room ? (size_t)h : room;
    memcpy(buf, head, a);
    size_t b = g_logLen < room - a ? g_logLen : room - a;
    memcpy(buf + a, g_log, b);
    buf[a + b] = 0;
  }
  if (clear) {
    int live = g_n.live;
    memset(&g_n, 0, sizeof g_n);
    g_n.live = live;
    g_logLen = 0;
    if (live == 0) g_next = 1; /* with nothing alive, numbering starts again at 1 */
  }
  pthread_mutex_unlock(&g_mu);
  return (int32_t)total;
}
