/*
 * Simulates a matrix detector: the peer's line callback records each command and, under mu_,
 * answers it at once or schedules timed work, which a single background thread in Run executes in
 * due-time order on the peer's clock. Each job carries the generation current when it was
 * scheduled; Cancel, on STOP or ESC, bumps the generation and clears the queue so nothing
 * scheduled earlier fires. Blocks are built from the pattern and sent whole, in pieces or cut
 * short; sent_ counts completed blocks and wakes WaitBlocks. The constructor registers the
 * callbacks before starting the thread, and the destructor closes the port before stopping and
 * joining it.
 */
#include "sim/matrix/matsim.h"

#include <chrono>
#include <cstdlib>
#include <utility>

namespace vt::sim {

namespace {

// Splits on every comma and keeps empty fields: "a,,b" gives three fields, and "" gives one empty
// field.
std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(',', start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

MatrixSim::MatrixSim(Link link) : MatrixSim(DevicePort(link)) {}

MatrixSim::MatrixSim(DevicePort port) : port_(std::move(port)) {
  // Set before the callbacks and the thread exist, so the identity and 64x3 geometry are in place
  // before any IIRD can arrive.
  SetIdentity("DORVEL-2", 64, 3, 32);
  port_.peer().OnRaw([this](Peer&, std::string_view bytes) {
    int escs = 0;
    for (char c : bytes) escs += c == '\x1B';
    if (escs == 0) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int i = 0; i < escs; ++i) commands_.push_back("<ESC>");
      // ESC acts like STOP: Cancel drops every scheduled exposure and video block.
      Cancel();
    }
    cv_.notify_all();
  });
  port_.peer().OnLine([this](Peer&, const std::string& line) { OnLine(line); });
  thread_ = std::thread([this] { Run(); });
}

MatrixSim::~MatrixSim() {
  // The port is closed before the job thread is stopped, so no further command callbacks take mu_
  // while stop_ is set and the thread is joined.
  port_.Close();
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

int64_t MatrixSim::Now() const { return port_.peer().NowMs(); }

// ---- script

void MatrixSim::SetIdentityParams(const std::string& params) {
  std::lock_guard<std::mutex> g(mu_);
  identity_ = params;
}

void MatrixSim::SetIdentityLine(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  identityLine_ = line;
}

void MatrixSim::SetIdentity(const std::string& name, int width, int height, int bits) {
  {
    std::lock_guard<std::mutex> g(mu_);
    identity_ = name + " " + std::to_string(width) + "x" + std::to_string(height) + "," +
                std::to_string(width) + "," + std::to_string(bits) + ",25,2,0,0,G,T,0.0,65535.0";
  }
  SetGeometry(width, height);
}

void MatrixSim::SetGeometry(int width, int height) {
  std::lock_guard<std::mutex> g(mu_);
  width_ = width;
  height_ = height;
}

void MatrixSim::SetPattern(Pattern p) {
  std::lock_guard<std::mutex> g(mu_);
  pattern_ = std::move(p);
}
void MatrixSim::SetExposureMs(uint32_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  exposureMs_ = ms;
}
void MatrixSim::SetDoneWord(const std::string& word) {
  std::lock_guard<std::mutex> g(mu_);
  doneWord_ = word;
}
void MatrixSim::SetExposures(int n) {
  std::lock_guard<std::mutex> g(mu_);
  exposures_ = n;
}
void MatrixSim::SetVideo(bool on, bool sixteen) {
  std::lock_guard<std::mutex> g(mu_);
  video_ = on;
  videoSixteen_ = sixteen;
}
void MatrixSim::SetSubFrames(int n) {
  std::lock_guard<std::mutex> g(mu_);
  // Clamped to at least 1 because it is the divisor of the video frame index.
  subFrames_ = n < 1 ? 1 : n;
}
void MatrixSim::SetInput(int bit, int value) {
  std::lock_guard<std::mutex> g(mu_);
  inputBit_ = bit;
  inputValue_ = value;
}
void MatrixSim::SetEcho(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  echo_ = on;
}
void MatrixSim::SetAbortOnIdentity(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  abortOnIdentity_ = on;
}
void MatrixSim::SetBlockPieces(size_t size, uint32_t gapMs) {
  std::lock_guard<std::mutex> g(mu_);
  pieceSize_ = size;
  pieceGapMs_ = gapMs;
}
void MatrixSim::CutNextBlock(int64_t k, bool abort, bool hangUp) {
  std::lock_guard<std::mutex> g(mu_);
  cutAt_ = k;
  cutAbort_ = abort;
  cutHangUp_ = hangUp;
}
void MatrixSim::Ignore(const std::string& word) {
  std::lock_guard<std::mutex> g(mu_);
  ignored_.push_back(word);
}

void MatrixSim::SendLine(const std::string& line, uint32_t delayMs) {
  port_.peer().SendLine(line, delayMs);
}

// ---- observation

std::vector<std::string> MatrixSim::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
void MatrixSim::ClearCommands() {
  std::lock_guard<std::mutex> g(mu_);
  commands_.clear();
}
int MatrixSim::CountCommand(const std::string& cmd) const {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& c : commands_) n += c == cmd;
  return n;
}
bool MatrixSim::WaitCommand(const std::string& cmd, uint32_t timeoutMs, int count) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const auto& c : commands_) n += c == cmd;
    return n >= count;
  });
}
int64_t MatrixSim::BlocksSent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}
bool MatrixSim::WaitBlocks(int64_t n, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return sent_ >= n; });
}

// Rebuilds a block from the current pattern and geometry with the same byte order as QueueBlock,
// so tests can compare with what was sent; the pattern is copied so it runs outside the lock.
std::string MatrixSim::BlockBytes(int64_t seq, int idx, int bytesPerPoint) const {
  Pattern p;
  int64_t points;
  {
    std::lock_guard<std::mutex> g(mu_);
    p = pattern_;
    points = int64_t{width_} * height_;
  }
  std::string s;
  s.reserve(static_cast<size_t>(points * bytesPerPoint));
  for (int64_t k = 0; k < points; ++k) {
    const uint32_t v = p(seq, idx, k);
    // Low byte first: with 2 bytes per point, 0x00412345 gives 0x45 then 0x23.
    for (int b = 0; b < bytesPerPoint; ++b) s += static_cast<char>(v >> (8 * b));
  }
  return s;
}

// ---- answers

void MatrixSim::OnLine(const std::string& received) {
  // An ESC (recorded as it arrives) resets the link: what came before it on the line is dropped.
  std::string line = received;
  const size_t esc = line.rfind('\x1B');
  if (esc != std::string::npos) line.erase(0, esc + 1);
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    commands_.push_back(line);
    // The echo is sent before any answer because both go out here, in order, under the lock.
    if (echo_) port_.peer().SendLine(line);
    bool ignore = false;
    // Ignore matches by prefix: ignoring "LDGO" also swallows "LDGO 1"; an ignored command is
    // still recorded.
    for (const auto& w : ignored_) ignore |= line.compare(0, w.size(), w) == 0;
    if (!ignore) Answer(line);
  }
  cv_.notify_all();
}

void MatrixSim::Answer(const std::string& cmd) {
  Peer& peer = port_.peer();
  // The word is the first four characters and arguments start after the separator at index 4:
  // "CHWR 7" gives word "CHWR", args "7" and swapped "WRCH".
  const std::string word = cmd.substr(0, 4);
  const std::string args = cmd.size() > 5 ? cmd.substr(5) : "";
  const std::string swapped = word.size() == 4 ? word.substr(2, 2) + word.substr(0, 2) : word;
  if (word == "IIRD") {
    peer.SendLine(abortOnIdentity_         ? "ABLD identity"
                  : !identityLine_.empty() ? identityLine_
                                           : "RDII " + identity_);
  } else if (word == "LDCF") {
    const std::vector<std::string> f = Fields(args);
    // Series length comes from the fourth field, 1 with fewer than four; a ninth field of 8 forces
    // 1: "0,0,0,10" gives 10, "0,0,0,10,0,0,0,0,8" gives 1.
    configured_ = f.size() >= 4 ? std::atoi(f[3].c_str()) : 1;
    if (f.size() >= 9 && std::atoi(f[8].c_str()) == 8) configured_ = 1;
    peer.SendLine("CFLD");
  } else if (word == "LDGO") {
    ScheduleExposures();
  } else if (word == "YRSB" || word == "SRSB") {
    const std::vector<std::string> f = Fields(args);
    const int a = f.size() >= 1 ? std::atoi(f[0].c_str()) : 0;
    // A lone argument means one block: "YRSB 2" queues block 2 only, while "YRSB 1,3" queues
    // blocks 1, 2 and 3, each headed "SBYR 1,3,idx".
    const int b = f.size() >= 2 ? std::atoi(f[1].c_str()) : a;
    for (int i = a; i <= b; ++i) QueueBlock(a, b, i, word == "SRSB");
  } else if (word == "STOP") {
    Cancel();
  } else if (word == "ILRD") {
    peer.SendLine("RDIL " + std::to_string(inputBit_) + "," + std::to_string(inputValue_));
  } else if (word == "PGWR" || word == "NDGO" || word == "CHWR" || word == "OLWR") {
    peer.SendLine(args.empty() ? swapped : swapped + " " + args);
  } else {
    peer.SendLine("BAD COMMAND");
  }
}

void MatrixSim::QueueBlock(int a, int b, int idx, bool sixteen) {
  Peer& peer = port_.peer();
  const std::string dev = sixteen ? "SR" : "YR";
  // seq_ advances for every block made, cut or whole; sent_ counts only complete ones.
  const int64_t seq = seq_++;
  std::string data;
  {
    // BlockBytes takes the lock itself: build the block here with the same rule.
    const int64_t points = int64_t{width_} * height_;
    // 16-bit blocks keep the low two bytes of each pattern value, 32-bit ones all four: a 64x3
    // block is 384 or 768 data bytes.
    const int bpp = sixteen ? 2 : 4;
    data.reserve(static_cast<size_t>(points * bpp));
    for (int64_t k = 0; k < points; ++k) {
      const uint32_t v = pattern_(seq, idx, k);
      for (int x = 0; x < bpp; ++x) data += static_cast<char>(v >> (8 * x));
    }
  }
  std::string head = "SB" + dev + " " + std::to_string(a) + "," + std::to_string(b) + "," +
                     std::to_string(idx) + "\r\n";
  // A cut sends the header and the first k data bytes with no end line, and is one-shot: cutAt_
  // returns to -1 and sent_ does not advance.
  if (cutAt_ >= 0) {
    const size_t k = static_cast<size_t>(cutAt_);
    peer.Send(head + data.substr(0, k));
    if (cutAbort_) peer.SendLine("ABLD cut", 20);
    if (cutHangUp_) peer.HangUp(20);
    cutAt_ = -1;
    return;
  }
  std::string all = head + data + "EN" + dev + "\r\n";
  if (pieceSize_ > 0)
    peer.SendSplit(all, pieceSize_, pieceGapMs_);
  else
    peer.Send(all);
  ++sent_;
}

void MatrixSim::ScheduleExposures() {
  // The script's count wins, else the LDCF series length with a floor of 1: exposures_ 0 and
  // configured_ 10 give 10 done words.
  const int n = exposures_ > 0 ? exposures_ : configured_ < 1 ? 1 : configured_;
  const int64_t now = Now();
  if (video_) {
    At(now + exposureMs_, [this] {
      // One exposure, its block, and the next exposure: until STOP or ESC.
      port_.peer().SendLine(doneWord_);
      // The frame index cycles modulo subFrames_: with 3 sub-frames the blocks carry 0, 1, 2, 0,
      // and so on.
      const int idx = static_cast<int>(videoFrame_++ % subFrames_);
      QueueBlock(0, 0, idx, videoSixteen_);
      videoNext_ = true;  // the next exposure once this block is out
    });
    return;
  }
  for (int i = 0; i < n; ++i)
    At(now + int64_t{exposureMs_} * (i + 1), [this] {
      port_.peer().SendLine(doneWord_);
    });
}

void MatrixSim::At(int64_t ms, std::function<void()> f) {
  // The multimap keyed by due time keeps jobs ordered and allows several at the same time; each
  // job keeps the generation of its scheduling.
  jobs_.emplace(ms, Job{generation_, std::move(f)});
  cv_.notify_all();
}

void MatrixSim::Cancel() {
  ++generation_;
  jobs_.clear();
}

void MatrixSim::Run() {
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(g);
      continue;
    }
    const int64_t due = jobs_.begin()->first;
    const int64_t now = Now();
    if (due > now) {
      // Wakes early when a job is added or on stop, then reads the earliest due time again.
      cv_.wait_for(g, std::chrono::milliseconds(due - now));
      continue;
    }
    Job job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    // Jobs run under the lock, so a STOP or ESC handled meanwhile cannot be overtaken.
    if (job.generation == generation_) job.run();
    cv_.notify_all();
    if (videoNext_) {
      // A streaming device is paced by its link: the next exposure starts once the block has
      // been written.
      videoNext_ = false;
      // The generation is captured before unlocking, so a STOP or ESC during the wait prevents the
      // next exposure.
      const uint64_t gen = generation_;
      g.unlock();
      // The lock is released for up to 5000 ms so commands and callbacks can proceed while the
      // block drains.
      port_.peer().WaitIdle(5000);
      g.lock();
      if (gen == generation_ && !stop_ && video_) ScheduleExposures();
    }
  }
}

}  // namespace vt::sim
