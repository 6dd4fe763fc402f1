// The simulated LVDS detector board: a raw pseudo-terminal of the simulator base linked as
// "\\.\CorvDev" in a fresh temporary directory (the working directory of a test), and the
// data-ready FIFO "CORVALE_EVENT" beside it.
//
// It splits what the access layer writes into the board's records (kept with their times): a
// record begins with its command word ($10 to $14: two words, and after $10 the three words of
// the series' third step), 0 (stop), 1 (go), or any other word (an open record of three words;
// so a board of 0, 1 or 16 to 20 pixels cannot be simulated). In each open sequence it answers
// the status read after the first open record and the register read after the stop that follows
// the second; an open record straight after a first one (a refused open that gives the board
// back) is not answered. After each go it produces LeadIn frames, a block of
// (LineCount + 1) / 2 frames whose first frame is marked, and the next block's marked first
// frame, in batches of at most Batch frames that never hold two marks, each announced by one
// signal; then it waits for the next go. A stop ends production (a go not yet under way too),
// and one outside the open sequence drops the frames not read yet. Before a batch with a mark it
// waits until what it wrote before has been read (the terminal's input queue stayed empty for a
// while), so no read of the layer spans two marks; frames that stay unread while the terminal
// is full, or after the last batch, are signalled again.
//
// Frames are NPix + 1 words, NPix the last open record's count. Word w of frame f (f counts from
// the block's first frame, lead-in frames negative) holds Contents(go, f, w); the status word
// carries the mark (bit 2) and (f + 128) & 255 in bits 8 to 15.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/detectors/corvmain/LVDS_un/records.h"
#include "sim/peer.h"

namespace vt::sim {

class CorvBoard {
 public:
  enum class Kind { Open, Stop, Go, Mode, SeriesIt, SeriesTime, SeriesDump, SeriesCount, SeriesN };
  struct Record {
    int64_t ms;  // since the board was made
    Kind kind;
    lvds::TWords words;
  };
  enum class EndMark { Present, MissingOnce, MissingAlways };
  enum class StatusReply { Answer, None, Short };
  using Contents = std::function<uint32_t(int go, int frame, uint32_t word)>;

  // Default contents: (go & 255) << 24 | ((frame + 128) & 255) << 16 | (word & 65535).
  static uint32_t DefaultContents(int go, int frame, uint32_t word);

  CorvBoard();
  ~CorvBoard();
  CorvBoard(const CorvBoard&) = delete;
  CorvBoard& operator=(const CorvBoard&) = delete;

  const std::string& Dir() const { return dir_; }
  PtyPeer& peer() { return *pty_; }

  // --- settings (any time; production reads them at each go)
  void SetStatus(const lvds::TLvdsStatus& s);
  void SetContents(Contents c);
  void SetLeadIn(int frames);
  void SetBatch(int frames);  // at least 1
  void SetPaceMs(int ms);     // pause between batches
  // --- faults
  void SetEndMark(EndMark m);
  void SetNoMark(bool on);
  void SetSilent(bool on);  // no frames after a go
  void SetStatusReply(StatusReply r);
  void HangUp();
  // One signal now (a byte into the FIFO).
  void Signal(int bytes = 1);

  // --- observation
  std::vector<Record> Records() const;
  std::vector<Record> RecordsOf(Kind k) const;
  void ClearRecords();
  bool WaitRecords(Kind k, size_t count, int timeoutMs) const;
  int Gos() const;
  int64_t FramesSent() const { return framesSent_.load(); }
  int Signals() const { return signals_.load(); }
  // Until production of the last go has ended (all batches written or stopped).
  bool WaitIdle(int timeoutMs) const;
  int BlockFrames() const;

 private:
  void OnBytes(std::string_view bytes);
  void React(const Record& r);
  void Produce();
  bool WaitConsumed(uint64_t gen);
  bool WriteBatch(uint64_t gen, const std::string& bytes);
  bool Current(uint64_t gen) const { return gen_.load() == gen && !quit_.load(); }

  std::string dir_;
  std::unique_ptr<PtyPeer> pty_;
  PtyPeer* peer_ = nullptr;  // the same peer for its own handlers, never reset while they run
  int fifo_ = -1;
  int slave_ = -1;  // for the count of unread bytes
  const std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // guarded by mu_
  lvds::TLvdsStatus status_{};
  Contents contents_;
  int leadIn_ = 2, batch_ = 15, paceMs_ = 0;
  EndMark endMark_ = EndMark::Present;
  bool noMark_ = false, silent_ = false;
  StatusReply statusReply_ = StatusReply::Answer;
  std::vector<Record> records_;
  int gos_ = 0;
  bool goPending_ = false;
  bool stopped_ = false;  // the last record was a stop outside the open sequence
  bool producing_ = false;
  uint32_t npix_ = 0;
  int seqOpens_ = 0;
  int64_t stopMs_ = 0;  // when the stop after a first open record came
  bool endMissedOnce_ = false;
  // I/O thread only
  std::vector<uint8_t> rx_;
  bool expectStep3_ = false;

  std::atomic<uint64_t> gen_{0};  // bumped by every go and stop
  std::atomic<bool> quit_{false};
  std::atomic<int64_t> framesSent_{0};
  std::atomic<int> signals_{0};
  std::thread producer_;
};

// Runs a test in a directory and goes back afterwards.
class WorkDir {
 public:
  explicit WorkDir(const std::string& dir);
  ~WorkDir();

 private:
  std::string old_;
};

}  // namespace vt::sim
