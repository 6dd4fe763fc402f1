// Socket transports: "tcp:" (TSocket, IPv4), "tcp6:" (TSocket6) and "unix:" (TunixSocket, a
// Unix-domain stream socket), client connections on blocking descriptors over one base.
//
//   tcp:<host>[:<port>]       numeric IPv4 address or host name; port decimal 0..65535, empty
//                             or absent 9100
//   tcp6:<host>:<port>        host optionally in square brackets; the port is the trailing
//                             digits; no port digits: the empty host (::1)
//   unix:<path>               at most 107 bytes
//
// A name that does not fit is not stored: the transport keeps its previous name and peer.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "comm/comm.h"

namespace vt {

class TBaseSocket : public TCommModule {
 public:
  explicit TBaseSocket(const char* typeName);
  ~TBaseSocket() override;

  std::atomic<int32_t> ReadTimeoutSec{0};
  std::atomic<int32_t> ReadTimeoutUSec{0};

  void SetTimeout(int32_t ms) override;
  // Shuts both directions down and closes. A connect in progress on another thread (the
  // reconnect inside Write) gives up, so Close never waits for the system's connect time-out.
  bool Close() override;
  // Sends everything; when nothing could be sent, closes, opens again and sends once more.
  int32_t Write(const void* buf, int32_t len) override;
  // Bytes received within the read time-out; 0 on time-out or when the peer has closed
  // (LastError then answers 32), -1 on a receive error.
  int32_t Read(void* buf, int32_t len) override;
  // Reads away up to 1024 bytes.
  int32_t Purge() override;
  int32_t LastError() override;
  std::string ErrorText(int32_t code) override;
  // 100 when closed, else the bytes waiting (0 when that cannot be asked).
  int32_t InQueue() override;
  bool IsOpen() const override;
  int PollFd() const override { return Handle.load(); }
  int ReadTimeoutMs() const override;

 protected:
  // Positive while a Close waits for the write lock; connects in progress watch it.
  const std::atomic<int32_t>* CloseWaiters() const { return &closeWaiters_; }
  // The write lock for a close: a connect in progress under it gives up while this waits.
  std::unique_lock<std::recursive_mutex> LockForClose();
  // Stores a connected descriptor, or the error of a failed connect; the result of Open.
  bool Connected(int fd);

 private:
  // Closes only when the transport still holds fd (a reconnect may have replaced it).
  void CloseIfHolding(int fd);
  std::atomic<int32_t> closeWaiters_{0};
};

class TSocket : public TBaseSocket {
 public:
  TSocket();
  static const TCommClass& Class();

  in_addr Address{};
  uint16_t Port = 0;
  in_addr LocalAddress{};
  uint16_t LocalPort = 0;

  void SetName(const std::string& name) override;
  bool Open() override;

 protected:
  explicit TSocket(const char* typeName);
};

class TunixSocket : public TSocket {
 public:
  TunixSocket();
  static const TCommClass& Class();

  static constexpr size_t kMaxPath = 107;  // the socket address holds 108 bytes with the zero
  std::string Path;

  // Stores the name directly (no close or reopen).
  void SetName(const std::string& name) override;
  // An empty path or one longer than kMaxPath fails.
  bool Open() override;
};

class TSocket6 : public TBaseSocket {
 public:
  TSocket6();
  static const TCommClass& Class();

  in6_addr Address{};
  uint16_t Port = 0;
  in6_addr LocalAddress{};
  uint16_t LocalPort = 0;

  void SetName(const std::string& name) override;
  bool Open() override;
};

// Registers "tcp:", "tcp6:" and "unix:", in that order (the plug-in's start-up routine).
void RegisterSocketTransports();

}  // namespace vt
