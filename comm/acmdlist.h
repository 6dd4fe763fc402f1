// The queue of text commands a device driver has yet to send: host threads add, the worker pops.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace vt {

class TStrCmdList {
 public:
  void Add(const std::string& s);
  // Inserts before the element at index when 0 <= index < Count; any other index does nothing.
  void Insert(int index, const std::string& s);
  // Puts s at the front (or appends to an empty queue), in one locked step.
  void AddFirst(const std::string& s);
  // The oldest command, removed; the empty text when the queue is empty.
  void Pop(std::string& s);
  std::string Pop();
  void Clear();
  int Count();
  // Called (outside the lock) after every Add, Insert or AddFirst; the comm instrument uses it
  // to wake its worker so a queued command goes out at once.
  void SetOnAdd(std::function<void()> f);

 private:
  void Added();
  std::mutex Lock;
  std::deque<std::string> List;
  std::function<void()> OnAdd;
};

}  // namespace vt
