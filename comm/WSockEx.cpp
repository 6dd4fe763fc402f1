/*
 * Implements the socket helpers on POSIX: errno-based error reporting, strict IPv4 and IPv6 text
 * parsing, host lookup through getaddrinfo, and creating and connecting TCP client sockets.
 * ConnectSocket and ConnectSocket6 create a socket, then ConnectFd connects it without blocking.
 * ConnectFd polls in 100 ms slices so the caller's abort flag is seen, then restores the
 * descriptor's original flags. Any failure after creation closes the descriptor through Fail,
 * which keeps errno from the call that failed.
 */
#include "comm/WSockEx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/comm.h"
#include "comm/fdio.h"
#include "framework/ticks.h"

namespace vt {
namespace {

constexpr int kConnectSliceMs = 100;  // how often a connect in progress looks at its abort flag

// Closes fd keeping errno of the failure that led here; returns -1.
int Fail(int fd) {
  // Saved because the close in CloseOnce may overwrite errno.
  int e = errno;
  fdio::CloseOnce(fd);
  errno = e;
  return -1;
}

// A null flag never aborts; only a positive value does, so 0 or a negative value lets the connect
// go on.
bool Aborted(const std::atomic<int32_t>* abort) { return abort && abort->load() > 0; }

void SetIntOption(int fd, int level, int name) {
  int one = 1;
  ::setsockopt(fd, level, name, &one, sizeof one);
}

// Only EADDRINUSE is retried, 1 ms apart, with no sleep after the fourth attempt. Any other bind
// error closes fd and returns -1.
int BindWithRetry(int fd, const sockaddr* sa, socklen_t len) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    if (::bind(fd, sa, len) == 0) return fd;
    if (errno != EADDRINUSE) return Fail(fd);
    if (attempt < 4) SleepMs(1);
  }
  return fd;  // still in use after four attempts: returned unbound
}

}  // namespace

int SocketError() {
  int e = errno;
  // An interrupted call reports 0, so callers do not treat EINTR as a failure.
  return e == EINTR ? 0 : e;
}

std::string SocketErrorText(int code) { return SystemErrorText(code); }

int SocketStartup() { return 0; }

bool TryStrToHostAddr(std::string_view text, in_addr& addr) {
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  // All-ones and all-zero results are kept only for these exact spellings; any other text that
  // parses to them is refused.
  if (a.s_addr == INADDR_NONE && s != "255.255.255.255") return false;
  if (a.s_addr == INADDR_ANY && s != "0.0.0.0") return false;
  addr = a;
  return true;
}

bool TryStrToHostAddr6(std::string_view text, in6_addr& addr) {
  std::string s(text);
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  // "::" parses, but it is refused here.
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return false;
  addr = a;
  return true;
}

void ResolveHost(const std::string& host, THINF& info) {
  // Reset first, so every early return (empty host, failed lookup) leaves Count at 0 and Name
  // empty.
  info = THINF{};
  in_addr a{};
  if (TryStrToHostAddr(host, a)) {
    info.Name = host;
    info.Count = 1;
    info.Addrs[0] = a;
    info.AddrText[0] = host;
    return;
  }
  if (host.empty()) return;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return;
  for (addrinfo* p = res; p && info.Count < kMaxHostAddrs; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    in_addr addr = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    bool seen = false;
    for (int i = 0; i < info.Count; ++i) seen = seen || info.Addrs[i].s_addr == addr.s_addr;
    if (seen) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, text, sizeof text);
    info.Addrs[info.Count] = addr;
    info.AddrText[info.Count] = text;
    ++info.Count;
  }
  ::freeaddrinfo(res);
}

bool ResolveHost6(const std::string& host, Tin6array& addrs) {
  addrs.clear();
  in6_addr a{};
  // An empty host means loopback. A looked-up name keeps only its first IPv6 result.
  if (host.empty()) {
    addrs.push_back(in6addr_loopback);
  } else if (TryStrToHostAddr6(host, a)) {
    addrs.push_back(a);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET6 && p->ai_addrlen >= sizeof(sockaddr_in6)) {
          addrs.push_back(reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr);
          break;
        }
      }
      ::freeaddrinfo(res);
    }
  }
  return !addrs.empty();
}

int CreateSocket(uint16_t localPort, bool bind, in_addr localAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR);
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY);
  if (localPort != 0 || bind || localAddress.s_addr != 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(localPort);
    sa.sin_addr = localAddress;
    return BindWithRetry(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  return fd;
}

int CreateSocket6(const in6_addr& localAddress, uint16_t localPort, bool bind) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR);
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY);
  if (localPort != 0 || bind || !IN6_IS_ADDR_UNSPECIFIED(&localAddress)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(localPort);
    sa.sin6_addr = localAddress;
    return BindWithRetry(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  return fd;
}

int ConnectFd(int fd, const sockaddr* sa, socklen_t len, const std::atomic<int32_t>* abort) {
  int flags = ::fcntl(fd, F_GETFL);
  // The original flags are kept so that the last step can restore them once connected.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = ::connect(fd, sa, len);
  // A Unix socket whose peer's backlog is full answers EAGAIN: a blocking connect would wait.
  while (r != 0 && errno == EAGAIN && sa->sa_family == AF_UNIX) {
    if (Aborted(abort)) {
      errno = ECANCELED;
      return -1;
    }
    // Retries every 10 ms, checking the abort flag before each retry.
    SleepMs(10);
    r = ::connect(fd, sa, len);
  }
  if (r != 0) {
    // EINTR is handled like EINPROGRESS: the non-blocking connect goes on in the background, and
    // its outcome is read after poll.
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    for (;;) {
      if (Aborted(abort)) {
        errno = ECANCELED;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, kConnectSliceMs);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return -1;
      // A quiet slice loops back so the abort flag is checked at least every kConnectSliceMs.
      if (pr == 0) continue;
      int err = 0;
      socklen_t elen = sizeof err;
      // SO_ERROR holds the outcome of the background connect; a nonzero value becomes errno.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return -1;
      if (err != 0) {
        errno = err;
        return -1;
      }
      break;
    }
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return -1;
  return 0;
}

int ConnectSocket(uint16_t port, uint16_t localPort, in_addr address, in_addr localAddress,
                  const std::atomic<int32_t>* abort) {
  // Passing bind false binds only when a local port or local address was given.
  int fd = CreateSocket(localPort, false, localAddress);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = address;
  if (ConnectFd(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, abort) != 0)
    return Fail(fd);
  return fd;
}

int ConnectSocket6(const in6_addr& address, uint16_t port, const in6_addr& localAddress,
                   uint16_t localPort, const std::atomic<int32_t>* abort) {
  int fd = CreateSocket6(localAddress, localPort, false);
  if (fd < 0) return -1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = address;
  if (ConnectFd(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, abort) != 0)
    return Fail(fd);
  return fd;
}

}  // namespace vt
