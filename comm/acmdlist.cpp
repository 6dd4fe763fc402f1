#include "comm/acmdlist.h"

namespace vt {

void TStrCmdList::Added() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(Lock);
    f = OnAdd;
  }
  if (f) f();
}

void TStrCmdList::Add(const std::string& s) {
  {
    std::lock_guard<std::mutex> g(Lock);
    List.push_back(s);
  }
  Added();
}

void TStrCmdList::Insert(int index, const std::string& s) {
  {
    std::lock_guard<std::mutex> g(Lock);
    // The bounds are checked under the lock, so a concurrent Pop cannot move them.
    if (index < 0 || static_cast<size_t>(index) >= List.size()) return;
    List.insert(List.begin() + index, s);
  }
  Added();
}

void TStrCmdList::AddFirst(const std::string& s) {
  {
    std::lock_guard<std::mutex> g(Lock);
    List.push_front(s);
  }
  Added();
}

void TStrCmdList::Pop(std::string& s) {
  std::lock_guard<std::mutex> g(Lock);
  if (List.empty()) {
    s.clear();
    return;
  }
  s = std::move(List.front());
  List.pop_front();
}

std::string TStrCmdList::Pop() {
  std::string s;
  Pop(s);
  return s;
}

void TStrCmdList::Clear() {
  std::lock_guard<std::mutex> g(Lock);
  List.clear();
}

int TStrCmdList::Count() {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int>(List.size());
}

void TStrCmdList::SetOnAdd(std::function<void()> f) {
  std::lock_guard<std::mutex> g(Lock);
  OnAdd = std::move(f);
}

}  // namespace vt
