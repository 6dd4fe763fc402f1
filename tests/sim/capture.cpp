/*
 * Routes descriptor 1 into a pipe while the object lives, and a background thread appends each
 * chunk it reads to a mutex-guarded string. Text() writes a numbered marker through descriptor 1
 * and waits until the drain thread has appended it, so everything written before the call has
 * arrived. It then removes the marker. Finish() puts the real descriptor back, joins the thread
 * and writes the captured text on to the real output; later calls only return the stored text.
 */
#include "sim/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vt::sim {
namespace {

// Bound on Text()'s wait; if the marker has not come through by then, Text() returns what has
// arrived so far.
constexpr int kSyncWaitMs = 2000;

void WriteFd(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    lines.emplace_back(text.substr(pos, lf - pos));
    // "a\n\nb" gives "a", "", "b"; a trailing LF adds no empty line, and empty text gives no
    // lines.
    pos = lf + 1;
  }
  return lines;
}

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("capture: pipe2 failed");
  saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(p[1], 1) < 0) throw std::runtime_error("capture: dup2 failed");
  ::close(p[1]);
  readEnd_ = p[0];
  thread_ = std::thread([this] { Drain(); });
}

StdoutCapture::~StdoutCapture() { Finish(); }

void StdoutCapture::Drain() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the write end is gone: the capture has ended
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::string StdoutCapture::Text() {
  std::unique_lock<std::mutex> lk(mu_);
  if (finished_) return text_;
  std::string marker = "\x01vt-capture-sync-" + std::to_string(++syncs_) + "\x01";
  // The lock is dropped while writing because a full pipe blocks the write until Drain(), which
  // needs the lock, empties it.
  lk.unlock();
  std::fflush(stdout);
  WriteFd(1, marker);
  lk.lock();
  cv_.wait_for(lk, std::chrono::milliseconds(kSyncWaitMs),
               [&] { return text_.find(marker) != std::string::npos; });
  size_t at = text_.find(marker);
  if (at != std::string::npos) text_.erase(at, marker.size());
  return text_;
}

std::vector<std::string> StdoutCapture::Lines() { return SplitLines(Text()); }

std::string StdoutCapture::Finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (finished_) return text_;
  }
  std::fflush(stdout);
  ::dup2(saved_, 1);  // drops the pipe's last write end: the drain thread sees the end
  // Joined before closing the read end so Drain() never reads a closed descriptor.
  thread_.join();
  ::close(readEnd_);
  std::lock_guard<std::mutex> lk(mu_);
  finished_ = true;
  WriteFd(saved_, text_);  // what the test would have shown without the capture
  ::close(saved_);
  return text_;
}

}  // namespace vt::sim
