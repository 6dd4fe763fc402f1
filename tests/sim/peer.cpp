/*
 * Runs one I/O thread for each simulated device. The thread polls a wake pipe, an optional
 * listening socket and the single current connection. It accepts connections, reads and splits
 * lines, runs handlers and scripted answers, and writes out a FIFO queue of timed output items.
 * Script and observation calls lock mu_. Calls that add output write to the wake pipe so the
 * thread works out its timeout again. Waiters block on cv_, which is notified after connects,
 * receives, disconnects and each output item. PtyPeer, TcpPeer and UnixPeer each prepare a
 * descriptor and then call Start. Stop has to run before they free their own resources.
 */
#include "sim/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vt::sim {
namespace {

using Clock = std::chrono::steady_clock;

// When an unterminated line passes 1 MiB, the line buffer is cleared so memory stays bounded. The
// raw bytes are still recorded.
constexpr size_t kMaxLine = 1 << 20;      // a line that grows beyond this is dropped
// Poll timeouts never exceed this, so stop_ and due times are checked at least this often.
constexpr int kIdlePollMs = 200;          // the I/O thread's longest sleep

// The message ends with strerror(errno), so callers set errno first (UnixPeer sets ENAMETOOLONG).
[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("sim: ") + what + ": " + std::strerror(errno));
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) Fail("fcntl");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Peer

Peer::Peer() : start_(Clock::now()) {
  // A non-blocking pipe means Wake never blocks and the drain loops stop once the pipe is empty.
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe2");
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
}

Peer::~Peer() {
  // The thread must be joined before the pipe it polls is closed.
  Stop();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Peer::Start(int listenFd, int connFd) {
  listen_ = listenFd;
  // A ready descriptor such as the pty master counts as connection 1. With no listening socket,
  // listen_ stays -1, which poll ignores.
  if (connFd >= 0) {
    SetNonBlocking(connFd);
    conn_.store(connFd);
    std::lock_guard<std::mutex> lk(mu_);
    connections_ = 1;
  }
  thread_ = std::thread([this] { Run(); });
}

void Peer::Stop() {
  if (thread_.joinable()) {
    // Wake makes the thread leave poll at once instead of after up to kIdlePollMs.
    stop_.store(true);
    Wake();
    thread_.join();
  }
  // exchange lets only one caller get the descriptor, so it is closed once.
  int c = conn_.exchange(-1);
  if (c >= 0) ::close(c);
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

void Peer::SetWriteStallMs(int ms) { writeStallMs_.store(ms); }

// Returns false when the peer is stopping, on a hard error, when no progress is made within
// writeStallMs_, or when the connection closes or is replaced while waiting.
bool Peer::WriteOut(int fd, std::string_view s) {
  size_t done = 0;
  Clock::time_point progress = Clock::now();
  while (done < s.size()) {
    if (stop_.load()) return false;
    // MSG_NOSIGNAL makes a write to a closed socket fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    // The pty master is not a socket, so send fails with ENOTSOCK and plain write is used instead.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, s.data() + done, s.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A negative limit means no stall limit. With a limit of 500 after 420 ms without progress,
    // the wait is 80 ms.
    const int limit = writeStallMs_.load();
    int wait = kIdlePollMs;
    if (limit >= 0) {
      const auto stalled =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress).count();
      if (stalled >= limit) return false;
      wait = static_cast<int>(std::min<int64_t>(limit - stalled, kIdlePollMs));
    }
    // POLLIN is watched too, so incoming bytes are recorded while the write is blocked.
    pollfd p[2] = {{fd, POLLOUT | POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int r = ::poll(p, 2, wait);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    // The wake bytes are drained so the pipe does not keep poll returning at once.
    if (p[1].revents) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (p[0].revents & POLLIN) {
      Receive();  // what the other side sends is recorded while this write waits
      // Receive may have disconnected on end of file, so the rest of this item is dropped.
      if (conn_.load() != fd) return false;
    }
  }
  return true;
}

void Peer::Wake() {
  char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
}

// Milliseconds on the steady clock since this Peer was built; every recorded time uses this base.
int64_t Peer::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

void Peer::OnLine(LineHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  onLine_ = std::move(h);
}

void Peer::OnRaw(RawHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  onRaw_ = std::move(h);
}

void Peer::OnConnect(ConnectHandler h) {
  std::lock_guard<std::mutex> lk(mu_);
  onConnect_ = std::move(h);
}

void Peer::SetLineEnd(std::string lineEnd) {
  std::lock_guard<std::mutex> lk(mu_);
  // An empty line end would make find return 0 on every pass and the split loop would never end,
  // so empty resets to CR LF.
  lineEnd_ = lineEnd.empty() ? "\r\n" : std::move(lineEnd);
}

// Rules are checked in order for each line, and every rule whose request matches fires, including
// duplicates.
void Peer::Answer(std::string request, std::vector<std::string> replyLines, uint32_t delayMs) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.push_back({std::move(request), {std::move(replyLines), delayMs}});
}

void Peer::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  silent_ = silent;
}

void Peer::Queue(Out out) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    out_.push_back(std::move(out));
  }
  // Wake is called after the lock is released so the thread works out its timeout again for the
  // new item.
  Wake();
}

void Peer::Send(std::string_view bytes, uint32_t delayMs) {
  Queue({Out::Bytes, std::string(bytes), false, Clock::now() + std::chrono::milliseconds(delayMs)});
}

void Peer::SendLine(std::string_view line, uint32_t delayMs) {
  std::string s(line);
  s += "\r\n";
  Send(s, delayMs);
}

// The pieces are queued under one lock, so no other item gets between them. For example, 10 bytes
// in pieces of 4 with gap 5 and delay 20 go out as 4, 4 and 2 bytes, due at 20, 25 and 30 ms. A
// piece size of 0 is treated as 1 so the loop always moves forward.
void Peer::SendSplit(std::string_view bytes, size_t pieceSize, uint32_t gapMs, uint32_t delayMs) {
  if (pieceSize == 0) pieceSize = 1;
  auto due = Clock::now() + std::chrono::milliseconds(delayMs);
  std::lock_guard<std::mutex> lk(mu_);
  for (size_t i = 0; i < bytes.size(); i += pieceSize) {
    out_.push_back({Out::Bytes, std::string(bytes.substr(i, pieceSize)), false, due});
    due += std::chrono::milliseconds(gapMs);
  }
  Wake();
}

void Peer::SendGarbage(size_t count, uint32_t seed, uint32_t delayMs) {
  std::string s(count, '\0');
  // A zero xorshift state stays zero forever, so seed 0 is replaced by 1.
  uint32_t x = seed ? seed : 1;
  for (char& c : s) {  // xorshift32: the same bytes for the same seed
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  Send(s, delayMs);
}

void Peer::HangUp(uint32_t delayMs, bool reset) {
  // The close goes through the same FIFO queue, so it happens after every send queued before it.
  Queue({Out::Close, {}, reset, Clock::now() + std::chrono::milliseconds(delayMs)});
}

std::vector<RxChunk> Peer::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rx_;
}

std::string Peer::ReceivedBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::string all;
  all.reserve(rxBytes_);
  for (const RxChunk& c : rx_) all += c.bytes;
  return all;
}

std::vector<std::string> Peer::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}

// lineBuf_ is kept, so a partial line received earlier is still finished by later bytes.
void Peer::ClearReceived() {
  std::lock_guard<std::mutex> lk(mu_);
  rx_.clear();
  rxBytes_ = 0;
  lines_.clear();
}

int Peer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connections_;
}

bool Peer::Connected() const { return conn_.load() >= 0; }

bool Peer::Wait(uint32_t timeoutMs, const std::function<bool()>& done) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
}

bool Peer::WaitBytes(size_t count, uint32_t timeoutMs) const {
  return Wait(timeoutMs, [&] { return rxBytes_ >= count; });
}

bool Peer::WaitLine(std::string_view line, uint32_t timeoutMs) const {
  return Wait(timeoutMs,
              [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

bool Peer::WaitConnections(int count, uint32_t timeoutMs) const {
  // Checks both that at least count connections were accepted and that one is open now.
  return Wait(timeoutMs, [&] { return connections_ >= count && conn_.load() >= 0; });
}

bool Peer::WaitDisconnected(uint32_t timeoutMs) const {
  // Once the descriptor is closed too, so that the other side sees the hang-up.
  return Wait(timeoutMs, [&] { return conn_.load() < 0 && closing_.load() == 0; });
}

bool Peer::WaitIdle(uint32_t timeoutMs) const {
  // busy_ covers an item that has been popped but is still being written or closed.
  return Wait(timeoutMs, [&] { return out_.empty() && !busy_; });
}

void Peer::Run() {
  while (!stop_.load()) {
    int timeout = kIdlePollMs;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!out_.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(out_.front().due -
                                                                          Clock::now());
        // The timeout is one millisecond past the front item's due time, clamped between 0 and
        // 200. For example, 37.6 ms is truncated to 37 and then becomes 38, so poll does not wake
        // just before the item is due.
        timeout = static_cast<int>(std::clamp<int64_t>(wait.count() + 1, 0, kIdlePollMs));
      }
    }
    // poll ignores negative descriptors, so a pty peer with no listener and a peer with no
    // connection work the same way.
    pollfd p[3] = {{wakeRead_, POLLIN, 0}, {listen_, POLLIN, 0}, {conn_.load(), POLLIN, 0}};
    int r = ::poll(p, 3, timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && p[0].revents) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    if (stop_.load()) break;
    if (r > 0 && p[1].revents) Accept();
    // The descriptor is checked again because Accept may have replaced the connection earlier in
    // this pass.
    if (r > 0 && p[2].fd >= 0 && p[2].fd == conn_.load() && p[2].revents) Receive();
    // DoOutput runs on every pass, timeouts included, which is how delayed items leave on time.
    DoOutput();
  }
  // Notifying at exit lets waiters check their conditions again after the thread has ended.
  std::lock_guard<std::mutex> lk(mu_);
  cv_.notify_all();
}

void Peer::Accept() {
  int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  Disconnect(false);  // one connection at a time: a new one replaces the old
  ConnectHandler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conn_.store(fd);
    ++connections_;
    // A partial line from the old connection must not be joined to bytes from the new one.
    lineBuf_.clear();
    // A silent peer skips its connect handler as well.
    if (!silent_) h = onConnect_;
    cv_.notify_all();
  }
  // The handler runs without the lock because sending takes mu_.
  if (h) h(*this);
}

void Peer::Receive() {
  int fd = conn_.load();
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {  // the other side closed (or the terminal failed)
    Disconnect(false);
    return;
  }
  std::string_view chunk(buf, static_cast<size_t>(n));
  RxChunk rx{NowMs(), 0, std::string(chunk)};
  RawHandler raw;
  LineHandler onLine;
  std::vector<std::string> lines;
  std::vector<std::pair<std::vector<std::string>, uint32_t>> answers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Each chunk is tagged with the running connection count, which tells connections apart.
    rx.connection = connections_;
    lineBuf_.append(chunk);
    size_t pos;
    // For example, a buffer of "AB\r\nCD" yields the line "AB" and keeps "CD".
    while ((pos = lineBuf_.find(lineEnd_)) != std::string::npos) {
      lines.push_back(lineBuf_.substr(0, pos));
      lineBuf_.erase(0, pos + lineEnd_.size());
    }
    if (lineBuf_.size() > kMaxLine) lineBuf_.clear();
    // While silent, bytes and lines are still recorded, but no handler or answer runs.
    if (!silent_) {
      raw = onRaw_;
      onLine = onLine_;
      for (const std::string& l : lines)
        for (const auto& rule : rules_)
          if (rule.first == l) answers.push_back(rule.second);
    }
  }
  // Handlers run first; what arrived is published after them, so a test that waits for a line
  // also sees everything its handler did.
  if (raw) raw(*this, chunk);
  for (const auto& [replies, delay] : answers)
    for (size_t i = 0; i < replies.size(); ++i) SendLine(replies[i], i == 0 ? delay : 0);
  if (onLine)
    for (const std::string& l : lines) onLine(*this, l);
  std::lock_guard<std::mutex> lk(mu_);
  rxBytes_ += rx.bytes.size();
  rx_.push_back(std::move(rx));
  lines_.insert(lines_.end(), lines.begin(), lines.end());
  cv_.notify_all();
}

void Peer::Disconnect(bool reset) {
  // closing_ goes up before the descriptor is taken, so WaitDisconnected never sees conn_ at -1
  // while the close is still pending.
  ++closing_;
  int fd = conn_.exchange(-1);
  if (fd < 0) {
    --closing_;
    return;
  }
  if (reset) {
    // A linger time of zero makes close send a reset instead of a normal shutdown.
    linger lg{1, 0};  // an abortive close: the other side gets a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(fd);
  std::lock_guard<std::mutex> lk(mu_);
  // The decrement happens under mu_ so the notify cannot be missed by a waiter that is checking
  // its condition.
  --closing_;
  cv_.notify_all();
}

void Peer::DoOutput() {
  for (;;) {
    Out item;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Only the front item is checked, so a later item never jumps ahead of an earlier one that
      // is not yet due.
      if (out_.empty() || out_.front().due > Clock::now()) return;
      item = std::move(out_.front());
      out_.pop_front();
      busy_ = true;
    }
    if (item.kind == Out::Close) {
      Disconnect(item.reset);
    } else {
      int fd = conn_.load();
      // Bytes queued while no connection is open are discarded. A failed write drops the
      // connection.
      if (fd >= 0 && !WriteOut(fd, item.bytes)) Disconnect(false);
    }
    std::lock_guard<std::mutex> lk(mu_);
    busy_ = false;
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// PtyPeer

PtyPeer::PtyPeer() {
  int master = -1;
  char name[256] = {};
  // The slave is kept open here and its path is what the driver opens. The master becomes the
  // connection.
  if (::openpty(&master, &slave_, name, nullptr, nullptr) != 0) Fail("openpty");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Raw mode turns off echo and line processing, so bytes pass through unchanged in both
  // directions.
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  path_ = name;
  Start(-1, master);
}

PtyPeer::~PtyPeer() {
  Stop();
  // The slave is closed only after the thread has stopped.
  if (slave_ >= 0) ::close(slave_);
}

// ---------------------------------------------------------------------------------------------
// TcpPeer

TcpPeer::TcpPeer(bool ipv6) : ipv6_(ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A zeroed address has port 0, so bind picks a free port and getsockname reads it back.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    Fail("listen");
  }
  // The port is stored in host byte order for CommName.
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  Start(fd, -1);
}

std::string TcpPeer::CommName() const {
  return (ipv6_ ? "tcp6:[::1]:" : "tcp:127.0.0.1:") + std::to_string(port_);
}

// Checks that IPv6 loopback can be bound, using a temporary socket that is closed again.
bool TcpPeer::Ipv6Available() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// UnixPeer

UnixPeer::UnixPeer(size_t pathLength) {
  // mkdtemp replaces the Xs and creates a private directory for the socket file.
  char tmpl[] = "/tmp/vtsim.XXXXXX";
  if (!::mkdtemp(tmpl)) Fail("mkdtemp");
  dir_ = tmpl;
  std::string file = "dev.sock";
  size_t fixed = dir_.size() + 1 + file.size();
  // Pads the file name with 'x' so the whole path has exactly pathLength characters. The directory
  // is 17 characters, so fixed is 26, and a pathLength of 40 adds 14 x's in front of "dev.sock".
  if (pathLength > fixed) file.insert(0, pathLength - fixed, 'x');
  path_ = dir_ + "/" + file;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Fail("socket");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path that fills it is rejected.
  if (path_.size() >= sizeof sa.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    Fail("unix path");
  }
  std::memcpy(sa.sun_path, path_.data(), path_.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    Fail("listen");
  }
  Start(fd, -1);
}

UnixPeer::~UnixPeer() {
  // The socket file and its directory are removed after the thread stops.
  Stop();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

DevicePort::DevicePort(Link link) {
  // Any link other than Pty gets an IPv4 loopback TCP peer.
  if (link == Link::Pty) {
    auto p = std::make_unique<PtyPeer>();
    pty_ = p.get();
    owned_ = std::move(p);
  } else {
    auto p = std::make_unique<TcpPeer>();
    tcp_ = p.get();
    owned_ = std::move(p);
  }
  peer_ = owned_.get();
}

// With a peer passed in, CommName returns the name given here and MasterFd returns -1.
DevicePort::DevicePort(std::unique_ptr<Peer> peer, std::string commName)
    : owned_(std::move(peer)), commName_(std::move(commName)) {
  peer_ = owned_.get();
}

std::string DevicePort::CommName() const {
  return pty_ ? pty_->SlavePath() : tcp_ ? tcp_->CommName() : commName_;
}

int DevicePort::MasterFd() const { return pty_ ? pty_->MasterFd() : -1; }

// Stops the I/O thread and closes its descriptors; the peer object itself is freed with the
// DevicePort.
void DevicePort::Close() { peer_->Stop(); }

}  // namespace vt::sim
