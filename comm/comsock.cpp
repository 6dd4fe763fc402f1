/*
 * Socket client transports over one base. TBaseSocket keeps the descriptor in Handle (-1 when
 * closed) and reads within a time-out split into seconds and microseconds. It writes everything
 * and reconnects once when nothing went out, and it closes under the write lock while counting
 * waiters, so a connect in progress on another thread can give up. TSocket and TSocket6 parse
 * their whole name before storing the resolved peer, picking one resolved address at random on
 * each SetName. TunixSocket stores its path as given and checks it only in Open. Each Open takes
 * the write lock and closes a held descriptor before connecting.
 */
#include "comm/comsock.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <random>

#include "comm/WSockEx.h"
#include "comm/fdio.h"
#include "framework/strtools.h"
#include "framework/ticks.h"

namespace vt {
namespace {

constexpr uint16_t kDefaultPort = 9100;

// A port number: decimal digits only, at most 65535.
bool ParsePort(std::string_view text, uint16_t& port) {
  // The five-character limit refuses "100000" before conversion, while "65536" converts and fails
  // the range check.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars must consume every character: "80x" stops at 'x' and fails, and so does a sign or a
  // space.
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// Strips leading zeros so that a long run of zeros still reads as a small number.
std::string_view TrimZeros(std::string_view digits) {
  // The loop stops one short of the end, so an all-zero text keeps a single "0": "000" gives "0"
  // and "0080" gives "80".
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

// One of count entries at random; each call seeds a local generator from the clock, so
// concurrent callers share no state.
int PickRandom(int count) {
  // Zero or one entry answers index 0 without seeding a generator.
  if (count <= 1) return 0;
  static std::atomic<uint32_t> calls{0};
  // The call counter makes two calls in the same millisecond seed differently.
  std::seed_seq seed{static_cast<uint32_t>(GetTickMs()), calls.fetch_add(1),
                     static_cast<uint32_t>(std::random_device{}())};
  std::minstd_rand gen(seed);
  return std::uniform_int_distribution<int>(0, count - 1)(gen);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TBaseSocket

TBaseSocket::TBaseSocket(const char* typeName) : TCommModule(typeName) {
  Handle.store(-1);
  SocketStartup();
}

TBaseSocket::~TBaseSocket() { TBaseSocket::Close(); }

bool TBaseSocket::IsOpen() const { return Handle.load() != -1; }

void TBaseSocket::SetTimeout(int32_t ms) {
  TCommModule::SetTimeout(ms);
  int32_t t = Timeout.load();
  // Example: 2500 ms gives 2 s and 500000 µs.
  ReadTimeoutSec.store(t / 1000);
  ReadTimeoutUSec.store((t % 1000) * 1000);
}

int TBaseSocket::ReadTimeoutMs() const {
  return fdio::TimeoutMs(ReadTimeoutSec.load(), ReadTimeoutUSec.load());
}

std::unique_lock<std::recursive_mutex> TBaseSocket::LockForClose() {
  // The counter rises before the lock is requested and falls once it is held, so it is positive
  // while this Close waits.
  closeWaiters_.fetch_add(1);
  auto lock = LockWrite();
  closeWaiters_.fetch_sub(1);
  return lock;
}

bool TBaseSocket::Close() {
  auto lock = LockForClose();
  // The exchange lets only one of two racing closes get the descriptor. Shutting down before
  // closing ends a receive blocked on it.
  int fd = Handle.exchange(-1);
  if (fd != -1) {
    ::shutdown(fd, SHUT_RDWR);
    fdio::CloseOnce(fd);
  }
  return true;
}

void TBaseSocket::CloseIfHolding(int fd) {
  auto lock = LockWrite();
  // The comparison is made under the write lock, so a descriptor that a reconnect stored meanwhile
  // stays open.
  if (Handle.load() == fd) Close();
}

bool TBaseSocket::Connected(int fd) {
  // A negative descriptor records errno, so callers must keep errno as the failed call left it.
  if (fd < 0) {
    SetError(errno);
    return false;
  }
  Handle.store(fd);
  return true;
}

int32_t TBaseSocket::Write(const void* buf, int32_t len) {
  auto lock = LockWrite();
  if (len > 0 && !buf) {
    SetError(EFAULT);
    return -1;
  }
  int err = 0;
  int32_t n = fdio::WriteAll(Handle.load(), buf, len, true, err);
  if (err) SetError(err);
  // Only -1 (nothing sent) triggers the reconnect, and a partial count is returned as is. Close
  // and Open can run here because the write lock is recursive.
  if (n == -1) {
    Close();
    if (Open()) {
      n = fdio::WriteAll(Handle.load(), buf, len, true, err);
      if (err) SetError(err);
    }
  }
  return n;
}

int32_t TBaseSocket::Read(void* buf, int32_t len) {
  int fd = Handle.load();
  if (fd == -1) {
    SetError(EBADF);
    return 0;
  }
  // The closed check comes first, so a closed transport reports EBADF even for an empty buffer.
  if (!buf || len <= 0) return 0;
  // Passing &Handle lets the wait notice that a reconnect replaced the descriptor.
  fdio::ReadResult r = fdio::ReadWithin(fd, buf, len, ReadTimeoutMs(), true, &Handle);
  switch (r.kind) {
    case fdio::ReadResult::Data: return r.count;
    case fdio::ReadResult::Timeout:
    case fdio::ReadResult::Replaced: return 0;  // a reconnect replaced the descriptor meanwhile
    case fdio::ReadResult::WaitFailed:
      SetError(r.err);
      CloseIfHolding(fd);
      return 0;
    case fdio::ReadResult::End: SetError(EPIPE); break;  // the peer has closed
    case fdio::ReadResult::Error: SetError(r.err); break;
  }
  // The rest of the time-out is waited out, so that a caller that keeps reading does not spin.
  SleepMs(static_cast<uint32_t>(r.leftMs));
  // End answers 0 like a time-out, leaving EPIPE for LastError, while Error answers -1.
  return r.kind == fdio::ReadResult::End ? 0 : -1;
}

int32_t TBaseSocket::Purge() {
  char scratch[1024];
  // One Read, waiting up to the read time-out; the error code is answered only when that Read
  // failed.
  return Read(scratch, sizeof scratch) == -1 ? LastError() : 0;
}

int32_t TBaseSocket::LastError() { return TakeError(); }

std::string TBaseSocket::ErrorText(int32_t code) { return SocketErrorText(code); }

int32_t TBaseSocket::InQueue() {
  int fd = Handle.load();
  // A closed socket answers 100 rather than 0; the following Read then sets EBADF.
  if (fd == -1) return 100;
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) {
    SetError(errno);
    return 0;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// TSocket

TSocket::TSocket() : TSocket("TSocket") {}
TSocket::TSocket(const char* typeName) : TBaseSocket(typeName) {}

const TCommClass& TSocket::Class() {
  static constexpr TCommClass cls{"TSocket",
                                  [] { return std::unique_ptr<TCommModule>(new TSocket); }};
  return cls;
}

void TSocket::SetName(const std::string& name) {
  size_t colon = name.find(':');
  // Any prefix other than "tcp" leaves name, address and port unchanged.
  if (colon == std::string::npos || name.compare(0, colon, "tcp") != 0) return;
  std::string_view rest = std::string_view(name).substr(colon + 1);
  size_t colon2 = rest.find(':');
  // The host runs to the second colon and the port text is everything after it, so in "tcp:h:1:2"
  // the port text is "1:2", which ParsePort refuses.
  std::string host(rest.substr(0, colon2));
  std::string_view portText = colon2 == std::string_view::npos ? std::string_view{}
                                                               : rest.substr(colon2 + 1);
  // "tcp:h" and "tcp:h:" both get 9100, and "tcp:h:00080" trims to 80.
  uint16_t port = kDefaultPort;
  if (!portText.empty() && !ParsePort(TrimZeros(portText), port)) return;
  THINF info;
  ResolveHost(host, info);
  // An unresolved host keeps the previous name and peer.
  if (info.Count == 0) return;
  Address = info.Addrs[PickRandom(info.Count)];
  Port = port;
  TCommModule::SetName(name);
}

bool TSocket::Open() {
  auto lock = LockWrite();
  if (Handle.load() != -1) Close();
  int fd = ConnectSocket(Port, 0, Address, in_addr{}, CloseWaiters());
  if (!Connected(fd)) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // A failed getsockname leaves the local fields as they were and still answers true.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    LocalAddress = local.sin_addr;
    LocalPort = ntohs(local.sin_port);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TunixSocket

TunixSocket::TunixSocket() : TSocket("TunixSocket") {}

const TCommClass& TunixSocket::Class() {
  static constexpr TCommClass cls{"TunixSocket",
                                  [] { return std::unique_ptr<TCommModule>(new TunixSocket); }};
  return cls;
}

void TunixSocket::SetName(const std::string& name) {
  size_t colon = name.find(':');
  if (colon == std::string::npos || name.compare(0, colon, "unix") != 0) return;
  Path = name.substr(colon + 1);
  Name = name;
}

bool TunixSocket::Open() {
  auto lock = LockWrite();
  if (Handle.load() != -1) Close();
  // An empty path would name an abstract socket, a longer one does not fit the address, and a
  // zero byte would cut it short: all fail.
  if (Path.empty() || Path.size() > kMaxPath || Path.find('\0') != std::string::npos) {
    // EINVAL covers both the empty path and an embedded zero byte; a 108-byte path gives
    // ENAMETOOLONG.
    SetError(Path.size() > kMaxPath ? ENAMETOOLONG : EINVAL);
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Connected(-1);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa is zero-initialised, so a path of at most 107 bytes stays terminated.
  std::memcpy(sa.sun_path, Path.data(), Path.size());
  if (ConnectFd(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, CloseWaiters()) != 0) {
    // errno is saved across CloseOnce so that Connected records the connect error.
    int e = errno;
    fdio::CloseOnce(fd);
    errno = e;
    return Connected(-1);
  }
  return Connected(fd);
}

// ---------------------------------------------------------------------------------------------
// TSocket6

TSocket6::TSocket6() : TBaseSocket("TSocket6") {}

const TCommClass& TSocket6::Class() {
  static constexpr TCommClass cls{"TSocket6",
                                  [] { return std::unique_ptr<TCommModule>(new TSocket6); }};
  return cls;
}

void TSocket6::SetName(const std::string& name) {
  constexpr std::string_view kPrefix = "tcp6:";
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return;
  // The port is the run of trailing digits. Example: "tcp6:[::1]:80" gives "80", ':' stands before
  // it, and the host is the five characters "[::1]".
  std::string digitText = TrailingDigits(name);
  size_t digits = name.size() - digitText.size();
  std::string host;
  uint16_t port = 0;
  if (!digitText.empty()) {
    // A colon must stand in front of the port digits (the prefix's own colon when the host is
    // left out).
    if (name[digits - 1] != ':') return;
    if (!ParsePort(TrimZeros(digitText), port)) return;
    if (digits - 1 > kPrefix.size())
      host = name.substr(kPrefix.size(), digits - 1 - kPrefix.size());
  }
  // Each bracket is removed on its own, so a lone "[" or "]" is dropped too.
  if (!host.empty() && host.front() == '[') host.erase(0, 1);
  if (!host.empty() && host.back() == ']') host.pop_back();
  Tin6array addrs;
  // A failed resolution keeps the previous name and peer.
  if (!ResolveHost6(host, addrs)) return;
  Address = addrs[PickRandom(static_cast<int>(addrs.size()))];
  Port = port;
  TCommModule::SetName(name);
}

bool TSocket6::Open() {
  auto lock = LockWrite();
  if (Handle.load() != -1) Close();
  // The socket binds any local address on port 0, and CloseWaiters lets a Close on another thread
  // end the connect.
  int fd = ConnectSocket6(Address, Port, in6addr_any, 0, CloseWaiters());
  if (!Connected(fd)) return false;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    LocalAddress = local.sin6_addr;
    LocalPort = ntohs(local.sin6_port);
  }
  return true;
}

void RegisterSocketTransports() {
  // The prefixes are registered in the order tcp, tcp6, unix.
  RegisterCommClass("tcp:", "", TSocket::Class());
  RegisterCommClass("tcp6:", "", TSocket6::Class());
  RegisterCommClass("unix:", "", TunixSocket::Class());
}

}  // namespace vt
