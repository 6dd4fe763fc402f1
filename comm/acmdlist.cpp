/*
 * Locked command queues: every list access in TStrCmdList and TCmdList happens under the object's
 * own mutex. Producers append, and a consumer takes the oldest first. The adding methods of
 * TStrCmdList fire OnAdd once the lock is released. TCmdList builds its items only through its
 * factory and owns them until Delete, Clear or destruction frees them.
 */
#include "comm/acmdlist.h"

#include <algorithm>

namespace vt {

void TStrCmdList::Added() {
  // OnAdd is copied under the lock and called after the lock is released. A callback that adds
  // again or replaces itself therefore does not deadlock on the non-recursive mutex.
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
  // The string is moved out before pop_front destroys the element.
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

namespace vt {

std::unique_ptr<TBasicCommand> TCommand::Create(const uint8_t* data, int32_t len) {
  // The whole 32-bit count is checked, so 256 or 277 never wraps to a small count.
  if (len < 0 || len > MaxLen || (len > 0 && !data)) return nullptr;
  auto c = std::make_unique<TCommand>();
  c->Len = static_cast<uint8_t>(len);
  std::copy(data, data + len, c->Data);
  return c;
}

// A null factory falls back to TCommand::Create, so ItemClass_ is never null and Add can call it
// unchecked.
TCmdList::TCmdList(TCommandClass itemClass)
    : ItemClass_(itemClass ? itemClass : &TCommand::Create) {}

TCmdList::~TCmdList() { Clear(); }

TBasicCommand* TCmdList::Add(const uint8_t* data, int32_t len) {
  // The factory runs before the lock is taken, so building an item does not hold the queue's lock.
  std::unique_ptr<TBasicCommand> item = ItemClass_(data, len);
  if (!item) return nullptr;
  // The raw pointer is taken before the move empties item.
  TBasicCommand* p = item.get();
  std::lock_guard<std::mutex> g(Lock);
  Items.push_back(std::move(item));
  return p;
}

TBasicCommand* TCmdList::First() {
  std::lock_guard<std::mutex> g(Lock);
  return Items.empty() ? nullptr : Items.front().get();
}

void TCmdList::Delete(int32_t index) {
  // Locals are destroyed in reverse order, so the guard unlocks before gone frees the item.
  std::unique_ptr<TBasicCommand> gone;  // freed outside the lock
  std::lock_guard<std::mutex> g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= Items.size()) return;
  gone = std::move(Items[index]);
  Items.erase(Items.begin() + index);
}

void TCmdList::Clear() {
  std::lock_guard<std::mutex> g(Lock);
  while (!Items.empty()) Items.pop_back();
}

int32_t TCmdList::Count() {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int32_t>(Items.size());
}

}  // namespace vt
