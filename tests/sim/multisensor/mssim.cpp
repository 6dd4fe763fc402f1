#include "sim/multisensor/mssim.h"

#include <chrono>

namespace vt::sim {

using Clock = std::chrono::steady_clock;

MultisensorSim::MultisensorSim(DevicePort::Link link)
    : port_(link), startOnConnect_(link == DevicePort::Link::Tcp) {
  port_.peer().SetWriteStallMs(-1);
  thread_ = std::thread([this] { Run(); });
}

MultisensorSim::~MultisensorSim() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
  port_.Close();
}

void MultisensorSim::SetPattern(Pattern p) {
  std::lock_guard<std::mutex> g(mu_);
  pattern_ = std::move(p);
}
void MultisensorSim::SetRate(double fps) {
  std::lock_guard<std::mutex> g(mu_);
  rate_ = fps;
}
void MultisensorSim::SetFrameLimit(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  limit_ = frames;
}
void MultisensorSim::SetWriteSize(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  writeSize_ = bytes;
}
void MultisensorSim::AddMarker(int64_t frame, int word) {
  std::lock_guard<std::mutex> g(mu_);
  markers_[frame].insert(word);
}
void MultisensorSim::DropByte(int64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  drops_.insert(offset);
}
void MultisensorSim::AddByte(int64_t offset, uint8_t b) {
  std::lock_guard<std::mutex> g(mu_);
  adds_.emplace(offset, b);
}
void MultisensorSim::PauseAt(int64_t frame, int word, uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  pauses_[{frame, word}] = ms;
}
void MultisensorSim::HangUpAfter(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  hangUpAfter_ = frames;
}
void MultisensorSim::SetStartOnConnect(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  startOnConnect_ = on;
  cv_.notify_all();
}
void MultisensorSim::Start() {
  std::lock_guard<std::mutex> g(mu_);
  started_ = true;
  cv_.notify_all();
}

bool MultisensorSim::WaitFramesSent(int64_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return framesSent_.load() >= n || stop_.load(); }) &&
         framesSent_.load() >= n;
}

std::string MultisensorSim::BuildFrame(int64_t f,
                                       std::vector<std::pair<size_t, uint32_t>>& pauses) {
  std::lock_guard<std::mutex> g(mu_);
  const std::set<int>* marks = nullptr;
  if (auto it = markers_.find(f); it != markers_.end()) marks = &it->second;
  std::string words;
  words.reserve(FrameBytes + 64);
  std::vector<std::pair<size_t, uint32_t>> cuts;  // positions in words
  for (int sensor = 0; sensor < Sensors; ++sensor)
    for (int pixel = 0; pixel < BlockWords; ++pixel) {
      const int w = sensor * BlockWords + pixel;
      if (auto it = pauses_.find({f, w}); it != pauses_.end()) cuts.push_back({words.size(), it->second});
      if (marks && marks->count(w)) words.append(4, '\x99');
      const uint32_t c = pattern_ ? pattern_(f, sensor, pixel) : DefaultCount(f, sensor, pixel);
      const char word[4] = {static_cast<char>(Filler), static_cast<char>(c >> 16),
                            static_cast<char>(c >> 8), static_cast<char>(c)};
      words.append(word, 4);
    }
  // Drops and additions at stream offsets.
  const int64_t begin = offset_, end = offset_ + static_cast<int64_t>(words.size());
  offset_ = end;
  if (drops_.empty() && adds_.empty()) {
    pauses = std::move(cuts);
    return words;
  }
  std::string out;
  out.reserve(words.size() + 16);
  size_t cut = 0;
  for (int64_t off = begin; off < end; ++off) {
    const size_t i = static_cast<size_t>(off - begin);
    while (cut < cuts.size() && cuts[cut].first == i) pauses.push_back({out.size(), cuts[cut++].second});
    for (auto [a, e] = adds_.equal_range(off); a != e; ++a) out += static_cast<char>(a->second);
    if (!drops_.count(off)) out += words[i];
  }
  return out;
}

bool MultisensorSim::Emit(const std::string& bytes) {
  if (bytes.empty()) return true;
  size_t piece;
  {
    std::lock_guard<std::mutex> g(mu_);
    piece = writeSize_;
  }
  if (piece > 0)
    peer().SendSplit(bytes, piece, 0);
  else
    peer().Send(bytes);
  // One frame in flight: wait until the reader took it, however long flow control holds it.
  while (!peer().WaitIdle(200))
    if (Stopping()) return false;
  return !Stopping();
}

void MultisensorSim::Run() {
  {
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      if (started_ || (startOnConnect_ && port_.peer().Connections() > 0)) break;
      cv_.wait_for(g, std::chrono::milliseconds(5));
    }
    if (stop_) return;
  }
  const Clock::time_point t0 = Clock::now();
  for (int64_t f = 0;; ++f) {
    double rate;
    int64_t limit, hangUp;
    {
      std::lock_guard<std::mutex> g(mu_);
      rate = rate_;
      limit = limit_;
      hangUp = hangUpAfter_;
    }
    if (Stopping() || (limit >= 0 && f >= limit)) break;
    if (rate > 0) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(f) / rate));
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_until(g, due, [this] { return stop_.load(); });
      if (stop_) break;
    }
    std::vector<std::pair<size_t, uint32_t>> pauses;
    const std::string bytes = BuildFrame(f, pauses);
    size_t from = 0;
    bool ok = true;
    for (const auto& [at, ms] : pauses) {
      ok = Emit(bytes.substr(from, at - from));
      if (!ok) break;
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
      from = at;
    }
    if (!ok || !Emit(bytes.substr(from))) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      framesSent_ = f + 1;
      cv_.notify_all();
    }
    if (hangUp >= 0 && f + 1 >= hangUp) {
      peer().HangUp();
      peer().WaitIdle(2000);
      break;
    }
    if (!peer().Connected()) break;  // the plug-in went away
  }
  std::lock_guard<std::mutex> g(mu_);
  cv_.notify_all();
}

}  // namespace vt::sim
