// The device simulator base: the far end of a port that the code under test opens, played by a
// test. One I/O thread per peer reads what the port sends, records every byte with a time stamp,
// hands complete lines (or raw chunks) to the test's handler and writes the scripted answers.
//
// Kinds of peer (same scripting interface):
//   PtyPeer   a pseudo-terminal; the code under test opens SlavePath() as its serial port
//   TcpPeer   a loopback TCP listener (IPv4 or IPv6); CommName() is "tcp:..." or "tcp6:..."
//   UnixPeer  a Unix-domain stream listener in a temporary directory; CommName() is "unix:..."
//
// Scripting:
//   peer.OnLine([](sim::Peer& p, const std::string& line) {
//     if (line == "IIRD") p.SendLine("RDII 1.0", 20);   // answer after 20 ms
//   });
//   peer.Answer("STOP", {"POTS"});       // a fixed request/reply rule
//   peer.SetSilent(true);                // receive and record, answer nothing
//   peer.SendSplit("RDII 1.0\r\n", 3, 10);  // a reply in pieces of 3 bytes, 10 ms apart
//   peer.SendGarbage(64);                // 64 arbitrary bytes
//   peer.HangUp();                       // close the connection (pty: the master side)
//
// Output runs in the order it was queued: each item waits for its own delay (counted from the
// call) and for the items before it. Handlers run on the peer's I/O thread, never under the
// peer's lock, and may call every method; received data is published (Received, Lines, the
// waits) only after the handlers for it have run. Every wait takes a bound in milliseconds.
// Time here is the real monotonic clock, independent of any clock the code under test is given.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::sim {

// A piece of received data as it arrived.
struct RxChunk {
  int64_t ms;       // milliseconds since the peer was created
  int connection;   // 1 for the first connection, 2 for the next, ...
  std::string bytes;
};

class Peer {
 public:
  using LineHandler = std::function<void(Peer&, const std::string& line)>;
  using RawHandler = std::function<void(Peer&, std::string_view bytes)>;
  using ConnectHandler = std::function<void(Peer&)>;

  virtual ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // --- script ---
  // Every received line, without its line end.
  void OnLine(LineHandler h);
  // Every received chunk, before it is split into lines.
  void OnRaw(RawHandler h);
  // Every accepted connection (sockets), before its first byte.
  void OnConnect(ConnectHandler h);
  // The line end of received lines; "\r\n" unless changed.
  void SetLineEnd(std::string lineEnd);
  // A rule checked before the line handler: a line equal to request is answered with the reply
  // lines (each followed by CR LF), the first after delayMs.
  void Answer(std::string request, std::vector<std::string> replyLines, uint32_t delayMs = 0);
  // A silent peer records what it receives and runs no rule or handler.
  void SetSilent(bool silent);
  // A write that makes no progress for ms milliseconds ends the connection (1000 unless changed).
  // Negative: no limit; the write waits for the other side to read (receiving meanwhile) until it
  // can go on, the connection ends or the peer stops.
  void SetWriteStallMs(int ms);

  // --- output (queued; thread-safe) ---
  void Send(std::string_view bytes, uint32_t delayMs = 0);
  void SendLine(std::string_view line, uint32_t delayMs = 0);  // line + CR LF
  // bytes in pieces of pieceSize, written gapMs apart.
  void SendSplit(std::string_view bytes, size_t pieceSize, uint32_t gapMs, uint32_t delayMs = 0);
  // count reproducible arbitrary bytes (every value may occur).
  void SendGarbage(size_t count, uint32_t seed = 1, uint32_t delayMs = 0);
  // Closes the current connection once the output before it is written; reset sends a TCP
  // reset instead of an orderly close. A pty peer closes its master side: the port hangs up.
  void HangUp(uint32_t delayMs = 0, bool reset = false);

  // --- observation ---
  std::vector<RxChunk> Received() const;
  std::string ReceivedBytes() const;
  std::vector<std::string> Lines() const;
  void ClearReceived();
  int Connections() const;  // connections accepted so far (a pty counts as one)
  bool Connected() const;   // a connection is open now
  bool WaitBytes(size_t count, uint32_t timeoutMs) const;
  bool WaitLine(std::string_view line, uint32_t timeoutMs) const;
  bool WaitConnections(int count, uint32_t timeoutMs) const;
  bool WaitDisconnected(uint32_t timeoutMs) const;
  // Until every queued output item has been carried out.
  bool WaitIdle(uint32_t timeoutMs) const;
  // Milliseconds since the peer was created (the time base of RxChunk::ms).
  int64_t NowMs() const;

 protected:
  Peer();
  // Starts the I/O thread on a listening socket (accepts connections) or on a connection that
  // is already open (a pty master). The peer takes both descriptors over.
  void Start(int listenFd, int connFd);
  // Stops and joins the I/O thread and closes the descriptors; safe to call twice.
  void Stop();
  friend class DevicePort;
  int ConnFd() const { return conn_.load(); }

 private:
  struct Out {
    enum Kind { Bytes, Close } kind;
    std::string bytes;
    bool reset = false;
    std::chrono::steady_clock::time_point due;
  };
  void Run();
  void Wake();
  void Accept();
  void Receive();
  void DoOutput();
  void Disconnect(bool reset);
  void Queue(Out out);
  // Writes all bytes to the connection; false when it fails or stalls beyond the limit. While it
  // waits for room it goes on receiving.
  bool WriteOut(int fd, std::string_view s);
  bool Wait(uint32_t timeoutMs, const std::function<bool()>& done) const;

  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // guarded by mu_
  LineHandler onLine_;
  RawHandler onRaw_;
  ConnectHandler onConnect_;
  std::vector<std::pair<std::string, std::pair<std::vector<std::string>, uint32_t>>> rules_;
  std::string lineEnd_ = "\r\n";
  bool silent_ = false;
  std::deque<Out> out_;
  bool busy_ = false;  // an output item is being written
  std::vector<RxChunk> rx_;
  size_t rxBytes_ = 0;
  std::vector<std::string> lines_;
  int connections_ = 0;
  // I/O thread only
  std::string lineBuf_;
  int listen_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<int> closing_{0};  // disconnects between taking conn_ and closing it
  std::atomic<bool> stop_{false};
  std::atomic<int> writeStallMs_{1000};
  std::thread thread_;
};

// A pseudo-terminal. The peer keeps a slave descriptor of its own open, so the terminal stays
// in place while the code under test opens and closes it; it is set raw at creation.
class PtyPeer : public Peer {
 public:
  PtyPeer();
  ~PtyPeer() override;
  const std::string& SlavePath() const { return path_; }
  // The master side (terminal settings of the slave can be read and set through it); -1 after
  // a hang-up.
  int MasterFd() const { return ConnFd(); }

 private:
  std::string path_;
  int slave_ = -1;
};

// A loopback TCP listener on an ephemeral port.
class TcpPeer : public Peer {
 public:
  explicit TcpPeer(bool ipv6 = false);
  uint16_t Port() const { return port_; }
  std::string CommName() const;  // "tcp:127.0.0.1:<port>" or "tcp6:[::1]:<port>"
  // Whether this machine can listen on the IPv6 loopback address.
  static bool Ipv6Available();

 private:
  bool ipv6_;
  uint16_t port_ = 0;
};

// A Unix-domain stream listener at a socket file in a fresh temporary directory (removed
// again); pathLength, when given, pads the directory so the socket path has exactly that length.
class UnixPeer : public Peer {
 public:
  explicit UnixPeer(size_t pathLength = 0);
  ~UnixPeer() override;
  const std::string& Path() const { return path_; }
  std::string CommName() const { return "unix:" + path_; }

 private:
  std::string dir_, path_;
};

// The port a simulated device answers on: a pseudo-terminal or a loopback TCP peer, chosen at
// creation, or a peer of another kind (a simulated USB device, say) handed over with its comm
// name. peer() stays valid until the port is destroyed; Close() stops the peer's I/O thread
// first, so a device can end its handlers before its own state goes.
class DevicePort {
 public:
  enum class Link { Pty, Tcp };
  explicit DevicePort(Link link);
  DevicePort(std::unique_ptr<Peer> peer, std::string commName);
  Peer& peer() const { return *peer_; }
  std::string CommName() const;  // the slave path, "tcp:127.0.0.1:<port>" or the name given
  int MasterFd() const;          // the pty master, -1 for TCP
  void Close();

 private:
  std::unique_ptr<Peer> owned_;
  Peer* peer_ = nullptr;
  PtyPeer* pty_ = nullptr;
  TcpPeer* tcp_ = nullptr;
  std::string commName_;  // a peer handed over
};

}  // namespace vt::sim
