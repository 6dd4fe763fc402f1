// What the two step-motor monochromator drivers on a port share: one command outstanding at a
// time (Busy until any reply line), the reply line assembly and split, stop and reset, the
// detection flow (purge, wait, "IIRD", one read), the status text, the identity, the action
// captions and the zone checks. A device driver adds its commands, its reply handling, its
// detection word and its zone texts.
//
// Threads: host threads run the zone operations, which only queue commands (Stop puts STOP at the
// front); Reset asks the worker to purge the port and send ESC. The worker sends, assembles and
// handles the replies. Identity sits behind DataLock; the other shared fields are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "comm/anycommc2005.h"
#include "drivers/spectrometers/stepmc/stepmcproto.h"

namespace vt::stepmc {

class TStepMC : public TCommMC {
 public:
  TStepMC();

  // The identity becomes the driver name, the limits and step scale their presets; then the
  // comm base opens (or searches) the port.
  bool OpenDevice() override;
  bool Update(uint8_t mode) override;
  bool GetChannelInfo(int32_t channel, TChannelInfo* info) override;
  // The status text, the identity (group -1) and the captions of actions 0..3.
  bool GetZoneInfo(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   std::string& text) override;
  bool CheckReadZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                          int32_t paramItem, int32_t valueKind) override;
  bool CheckWriteZoneValue(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup,
                           int32_t paramItem, int32_t valueKind) override;
  bool SetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t size, void* buffer) override;
  bool GetProgRamp(int32_t zoneType, int32_t zoneIndex, int32_t paramGroup, int32_t paramItem,
                   int32_t index, int32_t* size, void* buffer) override;

  void Poll() override;
  void ProcessByte(uint8_t b) override;
  void ConfigureComm(TCommModule& target) override;
  bool SendDetect(std::unique_ptr<TCommModule>& target) override;
  bool CheckDetect(std::unique_ptr<TCommModule>& target) override;
  void ResetDetect() override;

  long double GetWavelength(int32_t kind) override;
  void Stop() override;
  void Reset() override;

  // "BUSY" while a command is outstanding on a found device, else the detection status.
  std::string StatusText();

 protected:
  // The text an identity must contain for the device to be found.
  virtual const char* DetectWord() const = 0;
  // Handles a reply line of at least four characters, already split.
  virtual void HandleReply(const std::string& line, const TReply& reply) = 0;

  bool SendCommand(const std::string& text);
  // Sends event at most once per second (the wavelength-register replies).
  void ThrottledNotify(int16_t event);
  std::string GetIdentity();
  void SetIdentity(const std::string& id);

  std::atomic<double> CurrentWavelength{0};
  std::atomic<double> TargetWavelength{0};
  TStrCmdList CmdQueue;
  std::atomic<bool> Busy{false};
  std::atomic<uint64_t> NextPositionNotify{0};

 private:
  void HandleLine(const std::string& line);

  std::atomic<bool> ResetPending{false};  // the worker purges the port and sends ESC
  std::string Identity;                   // behind DataLock
  TLineAssembler Rx;                      // worker only
};

}  // namespace vt::stepmc
