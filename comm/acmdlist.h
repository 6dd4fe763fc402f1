// The command queues a device driver has yet to send: host threads add, the worker takes.
// TStrCmdList holds text commands; TCmdList holds byte commands in a record class of the device
// unit's choice.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// A queued byte command. A record class derives from it and supplies a factory of the
// TCommandClass shape; the queue creates its items only through that factory, so the class
// decides the item's layout. A factory answers null for a command it refuses.
class TBasicCommand {
 public:
  virtual ~TBasicCommand() = default;
};

using TCommandClass = std::unique_ptr<TBasicCommand> (*)(const uint8_t* data, int32_t len);

// The standard record: up to 21 command bytes.
class TCommand : public TBasicCommand {
 public:
  static constexpr int32_t MaxLen = 21;
  // A count outside 0..MaxLen (or bytes missing for a non-zero count) is refused: null.
  static std::unique_ptr<TBasicCommand> Create(const uint8_t* data, int32_t len);

  uint8_t Len = 0;
  uint8_t Data[MaxLen] = {};
};

// A first-in-first-out queue of owned byte commands under one lock. Any thread may Add; one
// consumer (the worker) takes First, writes it, then deletes index 0. The pointer First hands
// out stays valid because only that consumer removes items; Clear and the destructor run only
// once the consumer has stopped.
class TCmdList {
 public:
  // A null class means TCommand.
  explicit TCmdList(TCommandClass itemClass = nullptr);
  ~TCmdList();
  TCmdList(const TCmdList&) = delete;
  TCmdList& operator=(const TCmdList&) = delete;

  // The new item, or null when the class refused the command (nothing queued). The item belongs
  // to the queue: the consumer may free it at any time, so a producer only tests it for null. The
  // caller's bytes are copied and may be reused at once.
  TBasicCommand* Add(const uint8_t* data, int32_t len);
  // The oldest item, left in the queue (borrowed), or null when the queue is empty.
  TBasicCommand* First();
  // Frees and removes the item at index when 0 <= index < Count; any other index does nothing.
  void Delete(int32_t index);
  // Frees and removes every item, the newest first.
  void Clear();
  int32_t Count();
  TCommandClass ItemClass() const { return ItemClass_; }

 private:
  const TCommandClass ItemClass_;
  std::mutex Lock;
  std::deque<std::unique_ptr<TBasicCommand>> Items;
};

}  // namespace vt
