// Captures what the process writes to standard output (descriptor 1) while the object lives:
// the descriptor is pointed at a pipe that a thread drains. What was captured is written on to
// the real standard output when the capture ends, so nothing is lost from a test's log.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vt::sim {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written so far (waits, bounded, until what was written before the call has
  // passed the pipe).
  std::string Text();
  // Text() split into lines (without their LF).
  std::vector<std::string> Lines();
  // Ends the capture and answers everything captured.
  std::string Finish();

 private:
  void Drain();
  int saved_ = -1;
  int readEnd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned syncs_ = 0;
  std::string text_;
  std::thread thread_;
  bool finished_ = false;
};

// Splits text at LF (a last line without LF counts too).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace vt::sim
