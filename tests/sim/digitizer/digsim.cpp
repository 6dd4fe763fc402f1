#include "sim/digitizer/digsim.h"

#include <chrono>

namespace vt::sim {

using Clock = std::chrono::steady_clock;

namespace {
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
}  // namespace

std::string DigitizerSim::Frame(int64_t f, const Shape& shape, const Pattern& pattern) {
  std::string header(24, static_cast<char>(Filler));
  Put32(header, 0, shape.badMagic ? 0x89ABCDEEu : 0x89ABCDEFu);
  Put32(header, 8, shape.dataLength);
  Put16(header, 20, shape.extraLength);
  std::string data(std::max<size_t>(shape.dataBytes, FullData), static_cast<char>(Filler));
  for (int r = 0; r < Records; ++r) {
    const size_t at = static_cast<size_t>(r) * RecordBytes;
    Put16(data, at + 4, StartCell(f, r));
    for (int i = 0; i < Samples; ++i) {
      const uint16_t v = pattern ? pattern(f, r, i) : DefaultValue(f, r, i);
      Put16(data, at + 8 + 2 * static_cast<size_t>(i), static_cast<uint16_t>(0xF000 | (v & 0xFFF)));
    }
  }
  data.resize(shape.dataBytes);
  return header + data + std::string(shape.extraLength, static_cast<char>(Filler)) +
         std::string(8, static_cast<char>(Filler));
}

std::string DigitizerSim::Garbage(size_t count, uint32_t seed) {
  std::string g(count, '\0');
  uint32_t s = seed * 2654435761u + 12345u;
  for (char& c : g) {
    s = s * 1664525u + 1013904223u;
    uint8_t b = static_cast<uint8_t>(s >> 24);
    if (b == 0xEF) b = 0xEE;
    c = static_cast<char>(b);
  }
  return g;
}

DigitizerSim::DigitizerSim(DevicePort::Link link)
    : port_(link), startOnConnect_(link == DevicePort::Link::Tcp) {
  port_.peer().SetWriteStallMs(-1);
  thread_ = std::thread([this] { Run(); });
}

DigitizerSim::~DigitizerSim() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
  port_.Close();
}

void DigitizerSim::SetPattern(Pattern p) {
  std::lock_guard<std::mutex> g(mu_);
  pattern_ = std::move(p);
}
void DigitizerSim::SetRate(double fps) {
  std::lock_guard<std::mutex> g(mu_);
  rate_ = fps;
}
void DigitizerSim::SetFrameLimit(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  limit_ = frames;
}
void DigitizerSim::SetWriteSize(size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  writeSize_ = bytes;
}
void DigitizerSim::SetShape(int64_t frame, Shape shape) {
  std::lock_guard<std::mutex> g(mu_);
  shapes_[frame] = shape;
}
void DigitizerSim::SetExtraLength(uint16_t n) {
  std::lock_guard<std::mutex> g(mu_);
  extra_ = n;
}
void DigitizerSim::AddGarbage(int64_t frame, std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  garbage_[frame] += bytes;
}
void DigitizerSim::DropByte(int64_t offset) {
  std::lock_guard<std::mutex> g(mu_);
  drops_.insert(offset);
}
void DigitizerSim::PauseAt(int64_t frame, size_t byte, uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  pauses_[{frame, byte}] = ms;
}
void DigitizerSim::HangUpAfter(int64_t frames) {
  std::lock_guard<std::mutex> g(mu_);
  hangUpAfter_ = frames;
}
void DigitizerSim::SetStartOnConnect(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  startOnConnect_ = on;
  cv_.notify_all();
}
void DigitizerSim::Start() {
  std::lock_guard<std::mutex> g(mu_);
  started_ = true;
  cv_.notify_all();
}

bool DigitizerSim::WaitFramesSent(int64_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                      [&] { return framesSent_.load() >= n || stop_.load(); }) &&
         framesSent_.load() >= n;
}

std::string DigitizerSim::Build(int64_t f, std::vector<std::pair<size_t, uint32_t>>& pauses) {
  std::lock_guard<std::mutex> g(mu_);
  Shape shape;
  shape.extraLength = extra_;
  if (auto it = shapes_.find(f); it != shapes_.end()) shape = it->second;
  std::string front;
  if (auto it = garbage_.find(f); it != garbage_.end()) front = it->second;
  const std::string bytes = front + Frame(f, shape, pattern_);
  std::vector<std::pair<size_t, uint32_t>> cuts;
  for (auto it = pauses_.lower_bound({f, 0}); it != pauses_.end() && it->first.first == f; ++it)
    if (it->first.second < bytes.size() - front.size())
      cuts.push_back({front.size() + it->first.second, it->second});
  const int64_t begin = offset_;
  offset_ += static_cast<int64_t>(bytes.size());
  if (drops_.empty()) {
    pauses = std::move(cuts);
    return bytes;
  }
  std::string out;
  out.reserve(bytes.size());
  size_t cut = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    while (cut < cuts.size() && cuts[cut].first == i) pauses.push_back({out.size(), cuts[cut++].second});
    if (!drops_.count(begin + static_cast<int64_t>(i))) out += bytes[i];
  }
  return out;
}

bool DigitizerSim::Emit(const std::string& bytes) {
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

void DigitizerSim::Run() {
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
    const std::string bytes = Build(f, pauses);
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
