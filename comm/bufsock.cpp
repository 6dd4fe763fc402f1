#include "comm/bufsock.h"

#include <cctype>
#include <cerrno>

#include "comm/fdio.h"
#include "framework/ticks.h"

namespace vt {

TBufSocket::TBufSocket(uint32_t ringSize)
    : TSocket("TBufSocket"), Ring(std::make_unique<TnewRbuff>(ringSize)) {}

TBufSocket::~TBufSocket() { TBufSocket::Close(); }

const TCommClass& TBufSocket::Class() {
  static constexpr TCommClass cls{"TBufSocket",
                                  [] { return std::unique_ptr<TCommModule>(new TBufSocket); }};
  return cls;
}

void TBufSocket::SetName(const std::string& name) {
  std::string n = name;
  for (size_t i = 0; i + 4 <= n.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(n[i])) == 't' &&
        std::tolower(static_cast<unsigned char>(n[i + 1])) == 'c' &&
        std::tolower(static_cast<unsigned char>(n[i + 2])) == 'b' && n[i + 3] == ':') {
      n.replace(i, 4, "tcp:");
      i += 3;
    }
  }
  TSocket::SetName(n);
}

bool TBufSocket::Open() {
  auto lock = LockWrite();
  // TSocket::Open closes an open connection first (through Close: the reader stops).
  if (!TSocket::Open()) return false;
  Ring->Clear();
  readerError_.store(0);
  readerErrorTaken_.store(false);
  TakeError();  // what failed on the old connection does not concern the new one
  SetTimeout(5);
  StartReader();
  return true;
}

bool TBufSocket::Close() {
  auto lock = LockForClose();
  StopReader();
  Ring->Clear();
  return TBaseSocket::Close();
}

void TBufSocket::StartReader() {
  if (Reader) return;
  StopFlag.store(false);
  Reader = std::make_unique<TWorker>([this] { ReaderLoop(); }, true);
  Reader->SetPriority(TThreadPriority::TimeCritical);
  if (!Reader->Start()) {
    // No reader: the connection delivers nothing, so it reads as lost.
    Reader.reset();
    readerError_.store(ENOTCONN);
    Ring->SetEnded();
  }
}

void TBufSocket::StopReader() {
  if (!Reader) return;
  StopFlag.store(true);
  Ring->Wake();
  Reader.reset();  // joins: the reader notices StopFlag within one 5 ms wait
}

void TBufSocket::ReaderLoop() {
  uint8_t buf[ReaderChunk];  // on the worker's own stack: no allocation per read
  const int fd = Handle.load();
  // With the ring full the reader waits until there is room for a whole read, so a slow worker
  // does not meet a reader that wakes for every few bytes it frees.
  const uint32_t minRoom = MinCardinal(ReaderChunk, Ring->Size);
  int err = 0;
  while (!StopFlag.load()) {
    uint32_t room = Ring->FreeSpace();
    if (room == 0) {
      Ring->WaitFreeSpace(ReaderWaitMs, minRoom);
      continue;
    }
    int32_t want = static_cast<int32_t>(MinCardinal(room, ReaderChunk));
    fdio::ReadResult r = fdio::ReadWithin(fd, buf, want, ReaderWaitMs, true, &Handle);
    if (r.kind == fdio::ReadResult::Data) {
      Ring->Write(buf, static_cast<uint32_t>(r.count));  // fits: only this thread writes
      continue;
    }
    if (r.kind == fdio::ReadResult::Timeout) continue;
    if (r.kind == fdio::ReadResult::End || r.kind == fdio::ReadResult::Replaced)
      err = EPIPE;  // the peer has closed (or the descriptor is no longer this connection's)
    else
      err = r.err ? r.err : EIO;
    break;
  }
  if (err) {
    readerError_.store(err);
    Ring->SetEnded();
  }
}

int32_t TBufSocket::Read(void* buf, int32_t len) {
  if (!IsOpen() || !buf || len <= 0) return 0;
  if (Ring->Count() == 0) SleepMs(static_cast<uint32_t>(Timeout.load() / 4));
  return static_cast<int32_t>(Ring->Read(buf, static_cast<uint32_t>(len)));
}

int32_t TBufSocket::LastError() {
  if (IsOpen() && Ring->Ended()) {
    if (Ring->Count() > 0) return 0;  // bytes before the end go to the parser first
    if (!readerErrorTaken_.exchange(true)) return readerError_.load();
    return EPIPE;
  }
  return TBaseSocket::LastError();
}

void RegisterBufSocketTransport() { RegisterCommClass("tcb:", "", TBufSocket::Class()); }

}  // namespace vt
