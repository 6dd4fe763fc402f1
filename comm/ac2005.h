// The instrument base for devices on a transport: port settings, opening a named port or
// searching the serial ports for the device, the worker loop that reads the transport and hands
// every byte to the device driver's parser, the lost-connection report and state-change
// notifications. A device driver fills in the hooks: ConfigureComm, SendDetect, CheckDetect,
// ResetDetect, Poll and ProcessByte (or ProcessBytes for a parser that takes whole reads).
//
// Threads: OpenDevice, Execute, the readers, Poll, ProcessBytes and CheckCommError run on the
// worker thread. Host threads queue commands (a queue watched with WatchQueue wakes the worker, so
// a queued command goes out at once instead of after the read time-out) and may write urgent
// commands to Comm under its write lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "comm/acmdlist.h"
#include "comm/comm.h"
#include "framework/ad2005.h"

namespace vt {

class TcommInstrument : public TInstrument {
 public:
  TcommInstrument();
  ~TcommInstrument() override;
  const char* ClassName() const override { return "TcommInstrument"; }

  bool OpenDevice() override;
  void CloseDevice() override;
  int32_t Execute() override;
  void ChangeState(int32_t newState) override;
  void LoadSettings() override;
  // Queues a host state request and wakes the worker's wait on the port.
  bool SetState(int32_t state) override;

  virtual void OnThreadStart() {}
  virtual void Poll();
  virtual void ProcessByte(uint8_t b) {}
  // Every read of the reader arrives here as one block. The default hands the bytes to
  // ProcessByte one by one and stops once Terminated is set; a parser that can take a block
  // overrides it and must give the same result for any split of the same bytes.
  virtual void ProcessBytes(const uint8_t* data, int32_t count);
  virtual void OnThreadStop() {}
  virtual std::unique_ptr<TCommModule> OpenComm(const std::string& name, bool showError,
                                                int32_t rate, int32_t word, int32_t stop,
                                                const std::string& parity);
  virtual void ConfigureComm(TCommModule& target);
  virtual bool SendDetect(std::unique_ptr<TCommModule>& target);
  virtual bool CheckDetect(std::unique_ptr<TCommModule>& target);
  // Resets the parser and detection state (receive buffer, line flags, counters, identity)
  // before a candidate port is judged.
  virtual void ResetDetect() {}
  virtual void CheckCommError();

  void SetDetectWait(uint32_t ms);
  // The port set-up of the text-protocol devices: on a serial port the rate, no parity and one
  // stop bit; on every transport a read time-out of 100 ms.
  static void ConfigureTextPort(TCommModule& target, int32_t rate);
  // Their detection request: on a serial port DTR and RTS raised; the input purged; a detection
  // wait of 1000 ms on a serial port, 2000 ms on any other transport; line written at once.
  void SendDetectLine(TCommModule& target, std::string_view line);
  int32_t ReadRaw(uint8_t* buf, int32_t max);
  void ReadLoop();
  void FileReadLoop();
  static std::string SerialPortName(int n);
  bool IsCommOpen();
  // Wakes the worker's wait on the transport (something to send, or a stop).
  void WakeReader();
  // Makes every command added to q wake the worker.
  void WatchQueue(TStrCmdList& q);
  // Whether an error code means the transport is gone.
  static bool IsClosingError(int32_t err);

  // Test seam: the prefix of the serial port search, copied (nullptr or "" restores "/dev/ttyS").
  static void SetSearchPrefix(const char* prefix);

 protected:
  void WakeWorker() override;

  std::unique_ptr<TCommModule> Comm;
  std::string ComName;
  int32_t ComRate = 0;
  int32_t ComWord = 0;
  int32_t ComStop = -1;
  std::string ComParity;
  std::atomic<uint32_t> DetectWait{0};
  bool IgnoreDetect = false;
  bool UseReader = true;
  enum class TReadProc { None, ReadLoop, FileReadLoop };
  TReadProc ReadProc = TReadProc::ReadLoop;
  int32_t ClosedCount = 0;

  static constexpr int32_t ReadBufferSize = 196608;
  // The longest one pass of ReadLoop goes on reading (it also ends after ReadBufferSize bytes).
  static constexpr uint64_t ReadPassMs = 100;

 private:
  // Waits up to the transport's time-out for input or a wake-up; false: nothing to read.
  bool WaitInput();
  // The transport's read time-out, at least 1 ms.
  int ReadWaitMs();
  void DrainWake();
  int WakeFd = -1;
  std::unique_ptr<uint8_t[]> ReadBuffer;  // made on the worker thread
};

}  // namespace vt
