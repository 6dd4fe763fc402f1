#include "sim/corvale/corvsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vt::sim {

namespace {

constexpr const char* kDeviceName = "\\\\.\\CorvDev";
constexpr const char* kEventName = "CORVALE_EVENT";
// A second open record within this time of the stop after the first belongs to the same open.
constexpr int64_t kSequenceGapMs = 1000;
// Bytes written to the terminal reach its input queue a moment later: it counts as read only
// once it has stayed empty for this long.
constexpr int kQuietMs = 20;
// Unread bytes that do not change for this long are signalled again.
constexpr int kResignalMs = 5;
// Frames written since the last mark that fill at least this much have pushed it out of the
// terminal's buffer: the mark has been read.
constexpr size_t kTerminalBytes = 32768;

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(what); }

size_t WordsOf(uint32_t first, bool step3) {
  if (step3) return 3;
  switch (first) {
    case 0:
    case 1:
      return 1;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
      return 2;
    default:
      return 3;
  }
}

CorvBoard::Kind KindOf(uint32_t first, bool step3) {
  using K = CorvBoard::Kind;
  if (step3) return K::SeriesDump;
  switch (first) {
    case 0: return K::Stop;
    case 1: return K::Go;
    case 0x10: return K::SeriesTime;
    case 0x11: return K::SeriesCount;
    case 0x12: return K::Mode;
    case 0x13: return K::SeriesIt;
    case 0x14: return K::SeriesN;
    default: return K::Open;
  }
}

}  // namespace

uint32_t CorvBoard::DefaultContents(int go, int frame, uint32_t word) {
  return static_cast<uint32_t>(go & 0xFF) << 24 |
         static_cast<uint32_t>((frame + 128) & 0xFF) << 16 | (word & 0xFFFFu);
}

CorvBoard::CorvBoard() : start_(std::chrono::steady_clock::now()) {
  char tmpl[] = "/tmp/corvboard.XXXXXX";
  if (!mkdtemp(tmpl)) Fail("mkdtemp");
  dir_ = tmpl;
  contents_ = &DefaultContents;
  status_.ArraySize = 8;
  status_.LineCount = 4;
  pty_ = std::make_unique<PtyPeer>();
  peer_ = pty_.get();
  pty_->SetWriteStallMs(-1);
  slave_ = ::open(pty_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (::symlink(pty_->SlavePath().c_str(), (dir_ + "/" + kDeviceName).c_str()) != 0)
    Fail("symlink");
  const std::string fifo = dir_ + "/" + kEventName;
  if (::mkfifo(fifo.c_str(), 0600) != 0) Fail("mkfifo");
  fifo_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  pty_->OnRaw([this](Peer&, std::string_view bytes) { OnBytes(bytes); });
  producer_ = std::thread([this] { Produce(); });
}

CorvBoard::~CorvBoard() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
    ++gen_;
  }
  cv_.notify_all();
  producer_.join();
  pty_.reset();
  if (fifo_ >= 0) ::close(fifo_);
  if (slave_ >= 0) ::close(slave_);
  ::unlink((dir_ + "/" + kDeviceName).c_str());
  ::unlink((dir_ + "/" + kEventName).c_str());
  // Files a test made there (dump files) go too.
  const std::string rm = "rm -rf '" + dir_ + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
}

// ---- settings

void CorvBoard::SetStatus(const lvds::TLvdsStatus& s) {
  std::lock_guard<std::mutex> g(mu_);
  status_ = s;
}
void CorvBoard::SetContents(Contents c) {
  std::lock_guard<std::mutex> g(mu_);
  contents_ = c ? std::move(c) : Contents(&DefaultContents);
}
void CorvBoard::SetLeadIn(int frames) {
  std::lock_guard<std::mutex> g(mu_);
  leadIn_ = frames < 0 ? 0 : frames;
}
void CorvBoard::SetBatch(int frames) {
  std::lock_guard<std::mutex> g(mu_);
  batch_ = frames < 1 ? 1 : frames;
}
void CorvBoard::SetPaceMs(int ms) {
  std::lock_guard<std::mutex> g(mu_);
  paceMs_ = ms < 0 ? 0 : ms;
}
void CorvBoard::SetEndMark(EndMark m) {
  std::lock_guard<std::mutex> g(mu_);
  endMark_ = m;
  endMissedOnce_ = false;
}
void CorvBoard::SetNoMark(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  noMark_ = on;
}
void CorvBoard::SetSilent(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  silent_ = on;
}
void CorvBoard::SetStatusReply(StatusReply r) {
  std::lock_guard<std::mutex> g(mu_);
  statusReply_ = r;
}
void CorvBoard::HangUp() { pty_->HangUp(); }

void CorvBoard::Signal(int bytes) {
  const std::string b(static_cast<size_t>(bytes), '\x01');
  if (::write(fifo_, b.data(), b.size()) > 0) signals_ += 1;
}

// ---- observation

std::vector<CorvBoard::Record> CorvBoard::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}
std::vector<CorvBoard::Record> CorvBoard::RecordsOf(Kind k) const {
  std::vector<Record> out;
  for (const Record& r : Records())
    if (r.kind == k) out.push_back(r);
  return out;
}
void CorvBoard::ClearRecords() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}
bool CorvBoard::WaitRecords(Kind k, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const Record& r : records_) n += r.kind == k;
    return n >= count;
  });
}
int CorvBoard::Gos() const {
  std::lock_guard<std::mutex> g(mu_);
  return gos_;
}
bool CorvBoard::WaitIdle(int timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return !producing_ && !goPending_; });
}
int CorvBoard::BlockFrames() const {
  std::lock_guard<std::mutex> g(mu_);
  return (status_.LineCount + 1) / 2;
}

// ---- records

void CorvBoard::OnBytes(std::string_view bytes) {
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  while (rx_.size() - at >= 4) {
    auto word = [&](size_t i) {
      const uint8_t* p = rx_.data() + at + 4 * i;
      return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
    };
    const uint32_t first = word(0);
    const size_t n = WordsOf(first, expectStep3_);
    if (rx_.size() - at < 4 * n) break;
    Record r;
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start_)
               .count();
    r.kind = KindOf(first, expectStep3_);
    for (size_t i = 0; i < n; ++i) r.words.push_back(word(i));
    expectStep3_ = r.kind == Kind::SeriesTime;
    at += 4 * n;
    React(r);
  }
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
}

void CorvBoard::React(const Record& r) {
  std::lock_guard<std::mutex> g(mu_);
  records_.push_back(r);
  auto answerStatus = [&] {
    std::vector<uint8_t> b = lvds::EncodeStatus(status_);
    if (statusReply_ == StatusReply::None) return;
    if (statusReply_ == StatusReply::Short) b.resize(6);
    peer_->Send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  };
  switch (r.kind) {
    case Kind::Open:
      npix_ = r.words[0];
      if (seqOpens_ == 2 && r.ms - stopMs_ <= kSequenceGapMs) {
        seqOpens_ = 3;
      } else if (seqOpens_ == 1) {
        seqOpens_ = 0;  // a refused open giving the board back: no status read follows
      } else {
        answerStatus();
        seqOpens_ = 1;
      }
      break;
    case Kind::Stop:
      if (seqOpens_ == 1) {
        seqOpens_ = 2;
        stopMs_ = r.ms;
      } else if (seqOpens_ == 3) {
        const std::vector<uint8_t> reg = lvds::WordBytes({5, 0});
        peer_->Send(std::string_view(reinterpret_cast<const char*>(reg.data()), reg.size()));
        seqOpens_ = 0;
      } else {
        seqOpens_ = 0;
        // A stop outside the open sequence resets the board's buffer: frames not read yet go
        // (also those a production that was under way writes after it, see Produce).
        stopped_ = true;
        if (slave_ >= 0) ::tcflush(slave_, TCIFLUSH);
      }
      goPending_ = false;  // a go the producer has not taken yet is ended too
      ++gen_;
      break;
    case Kind::Go:
      stopped_ = false;
      ++gos_;
      ++gen_;
      goPending_ = true;
      break;
    default:
      break;
  }
  cv_.notify_all();
}

// ---- production

namespace {

// Unread input of the terminal that stays the same for a while was not taken: it is announced
// again.
struct UnreadWatch {
  int slave;
  std::chrono::milliseconds after;
  int last = -1;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // The unread bytes now; stuck is set when there are some and they did not change for `after`.
  int Look(bool& stuck) {
    int unread = 0;
    if (slave >= 0) ::ioctl(slave, FIONREAD, &unread);
    const auto now = std::chrono::steady_clock::now();
    stuck = false;
    if (unread != last) {
      last = unread;
      since = now;
    } else if (unread > 0 && now - since >= after) {
      stuck = true;
      since = now;
    }
    return unread;
  }
};

}  // namespace

bool CorvBoard::WaitConsumed(uint64_t gen) {
  int zeros = 0;
  UnreadWatch watch{slave_, std::chrono::milliseconds(kResignalMs)};
  while (Current(gen)) {
    const bool idle = pty_->WaitIdle(0);
    bool stuck;
    const int unread = watch.Look(stuck);
    if (idle && unread == 0) {
      if (++zeros >= kQuietMs) return true;
    } else {
      zeros = 0;
    }
    if (stuck) Signal();  // what is there was not taken: announce it again
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool CorvBoard::WriteBatch(uint64_t gen, const std::string& bytes) {
  // Straight to the terminal (the peer's own output is only the open sequence's answers, which
  // never overlap production); while the terminal is full and nobody reads, signal again.
  const int fd = pty_->MasterFd();
  if (fd < 0) return false;
  size_t at = 0;
  unsigned spins = 0;
  UnreadWatch watch{slave_, std::chrono::milliseconds(1)};
  while (at < bytes.size()) {
    if (!Current(gen)) return false;
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The master's POLLOUT comes late after the reader drains the terminal: look again after a
    // yield before sleeping.
    if (++spins % 64 != 0) {
      std::this_thread::yield();
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1);
    bool stuck;
    watch.Look(stuck);
    if (stuck) Signal();  // the terminal is full and nobody reads: frames are ready
  }
  return true;
}

void CorvBoard::Produce() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return quit_.load() || goPending_; });
    if (quit_) return;
    goPending_ = false;
    const uint64_t gen = gen_.load();
    if (silent_) continue;
    producing_ = true;
    const int go = gos_, lead = leadIn_, batchMax = batch_, pace = paceMs_;
    const int bf = (status_.LineCount + 1) / 2;
    const uint32_t npix = npix_;
    const Contents contents = contents_;
    bool endMark = !noMark_;
    if (endMark_ == EndMark::MissingAlways) endMark = false;
    if (endMark_ == EndMark::MissingOnce && !endMissedOnce_) {
      endMissedOnce_ = true;
      endMark = false;
    }
    const bool startMark = !noMark_;
    g.unlock();

    // The frames of this go, cut into batches.
    struct Batch {
      std::string bytes;
      int frames = 0;
      bool marked = false;
      size_t markAt = 0;  // byte offset of the mark frame in bytes
    };
    std::vector<Batch> batches(1);
    const size_t frameBytes = (static_cast<size_t>(npix) + 1) * 4;
    for (int f = -lead; f <= bf; ++f) {
      const bool mark = (f == 0 && startMark) || (f == bf && endMark);
      if (batches.back().frames >= batchMax || (mark && batches.back().marked))
        batches.emplace_back();
      Batch& b = batches.back();
      if (mark) {
        b.marked = true;
        b.markAt = b.bytes.size();
      }
      std::string frame(frameBytes, '\0');
      for (uint32_t w = 0; w <= npix; ++w) {
        const uint32_t v = w < npix ? contents(go, f, w)
                                    : (mark ? lvds::FrameStartMark : 0u) |
                                          static_cast<uint32_t>((f + 128) & 0xFF) << 8;
        for (int i = 0; i < 4; ++i) frame[4 * w + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
      }
      b.bytes += frame;
      ++b.frames;
    }

    size_t sinceMark = SIZE_MAX;  // bytes written since the last mark frame began
    for (size_t k = 0; k < batches.size() && Current(gen); ++k) {
      const Batch& b = batches[k];
      if (b.frames == 0) continue;
      if (b.marked && sinceMark < kTerminalBytes && !WaitConsumed(gen)) break;
      Signal();
      if (!WriteBatch(gen, b.bytes)) break;
      framesSent_ += b.frames;
      sinceMark = b.marked ? b.bytes.size() - b.markAt
                           : (sinceMark == SIZE_MAX ? SIZE_MAX : sinceMark + b.bytes.size());
      if (pace > 0) {
        std::unique_lock<std::mutex> p(mu_);
        cv_.wait_for(p, std::chrono::milliseconds(pace), [&] { return !Current(gen); });
      }
    }

    g.lock();
    producing_ = false;
    if (stopped_ && slave_ >= 0) ::tcflush(slave_, TCIFLUSH);
    cv_.notify_all();
    // Until the next go or stop: what is left unread is signalled again.
    UnreadWatch watch{slave_, std::chrono::milliseconds(kResignalMs)};
    while (Current(gen) && !goPending_) {
      cv_.wait_for(g, std::chrono::milliseconds(5));
      bool stuck;
      watch.Look(stuck);
      if (stuck) {
        g.unlock();
        Signal();
        g.lock();
      }
    }
  }
}

// ---- working directory

WorkDir::WorkDir(const std::string& dir) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  if (::chdir(dir.c_str()) != 0) Fail("chdir");
}

WorkDir::~WorkDir() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::fprintf(stderr, "chdir back failed\n");
}

}  // namespace vt::sim
