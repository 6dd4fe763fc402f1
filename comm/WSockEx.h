// Socket helpers of the socket transports: error texts, address parsing, host resolution and
// the creation, binding and connection of IPv4 and IPv6 TCP client sockets. Every descriptor is
// created close-on-exec. Functions that fail return -1 (or false) with errno kept from the call
// that failed.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

constexpr int kMaxHostAddrs = 31;

// An IPv4 resolution: the name (set for numeric input only), the addresses and their texts.
struct THINF {
  std::string Name;
  int Count = 0;
  in_addr Addrs[kMaxHostAddrs]{};
  std::string AddrText[kMaxHostAddrs];
};

using Tin6array = std::vector<in6_addr>;

// The calling thread's last system error; an interrupted call (4) counts as none.
int SocketError();
std::string SocketErrorText(int code);
int SocketStartup();

// A dotted IPv4 address. 255.255.255.255 and 0.0.0.0 count only when spelled exactly so.
bool TryStrToHostAddr(std::string_view text, in_addr& addr);
// A textual IPv6 address; false for the unspecified address.
bool TryStrToHostAddr6(std::string_view text, in6_addr& addr);

// Numeric input: one address, its text also as the name. Otherwise a name lookup of at most 31
// IPv4 addresses. Count is 0 when nothing was found.
void ResolveHost(const std::string& host, THINF& info);
// Numeric input: one address. An empty host: the loopback address ::1. Otherwise a name lookup
// for one IPv6 address; a host that does not resolve gives false.
bool ResolveHost6(const std::string& host, Tin6array& addrs);

// A TCP socket with SO_REUSEADDR and TCP_NODELAY, bound when a local port, Bind or a local
// address is given (up to 4 attempts while the address is in use, 1 ms apart).
int CreateSocket(uint16_t localPort, bool bind, in_addr localAddress);
int CreateSocket6(const in6_addr& localAddress, uint16_t localPort, bool bind);

// Creates a socket and connects it. The connection takes as long as the system's connect; a
// positive value in *abort (when given) gives up early with ECANCELED. The descriptor is
// blocking again once connected.
int ConnectSocket(uint16_t port, uint16_t localPort, in_addr address, in_addr localAddress,
                  const std::atomic<int32_t>* abort = nullptr);
int ConnectSocket6(const in6_addr& address, uint16_t port, const in6_addr& localAddress,
                   uint16_t localPort, const std::atomic<int32_t>* abort = nullptr);

// Connects fd to the address as a blocking connect would, but watching *abort. 0 or -1.
int ConnectFd(int fd, const sockaddr* sa, socklen_t len, const std::atomic<int32_t>* abort);

}  // namespace vt
