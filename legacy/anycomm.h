// The older comm-driven instrument: reads the port settings and opens or searches the port on
// the host thread (OpenDevice), then its worker turns every 10 ms: Poll, then a read of the port
// in pieces of 100 bytes handed to the device parser. A port the connection was lost on is
// closed without a notification and only waited on, 100 ms per turn.
//
// Threads: OpenDevice and CloseDevice run on host threads while no worker runs (inside Start and
// Finish); Execute, Poll, the reads and the parser run on the worker.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/comm.h"
#include "legacy/ad2001.h"

namespace vt::legacy {

class TCOMMInstrument : public TInstrument {
 public:
  TCOMMInstrument();
  const char* ClassName() const override { return "TCOMMInstrument"; }

  bool OpenDevice() override;
  void CloseDevice() override;
  int32_t Execute() override;

  virtual void OnThreadStart() {}
  // Applies a pending host state request.
  virtual void Poll();
  virtual void ProcessByte(uint8_t b) {}
  // One read's bytes: ProcessByte for each, stopping when a stop is requested.
  virtual void ProcessBytes(const uint8_t* data, int32_t count);
  virtual void OnThreadStop() {}
  virtual std::unique_ptr<TCommModule> OpenComm(const std::string& name, bool showError,
                                                int32_t rate, int32_t word, int32_t stop,
                                                const std::string& parity);
  virtual void ConfigureComm(TCommModule& target);
  virtual bool SendDetect(std::unique_ptr<TCommModule>& target);
  virtual bool CheckDetect(std::unique_ptr<TCommModule>& target);
  // Resets the parser and detection state before a candidate port is judged.
  virtual void ResetDetect() {}
  virtual void CheckCommError();

  // Raises DetectWait to ms when ms is larger.
  void SetDetectWait(uint32_t ms);
  static std::string SerialPortName(int n);
  bool IsCommOpen();

  // Test seam: the prefix of the serial port search, copied (nullptr or "" restores "/dev/ttyS").
  static void SetSearchPrefix(const char* prefix);

  // Pieces and pauses of the reader.
  static constexpr int32_t ReadPiece = 100;
  static constexpr uint32_t TurnMs = 10;
  static constexpr uint32_t ReplayPauseMs = 50;
  static constexpr uint32_t ClosedWaitMs = 100;

 protected:
  std::unique_ptr<TCommModule> Comm;
  std::atomic<uint32_t> DetectWait{0};
  std::atomic<int32_t> AppliedState{0};
  std::atomic<bool> IgnoreDetect{false};
  std::atomic<int32_t> DebugLevel{0};
  bool UseReader = true;

 private:
  void ReadTurn();
  void ReplayTurn(TComm& file);
  void Search(int32_t rate, int32_t word, int32_t stop, const std::string& parity);
};

}  // namespace vt::legacy
