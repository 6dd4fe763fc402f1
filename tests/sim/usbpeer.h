// A simulated USB device: a Peer (same scripting interface) behind the bulk endpoints of one
// device of the fake libusb. What the code under test writes to the OUT endpoint reaches the
// peer's handlers; what the peer sends becomes IN completions.
//
// The peer's I/O thread works on one end of a socket pair; a bridge thread reads the other end
// and queues the bytes on the IN endpoint in completions (of the sizes set, in turn; by default
// as they come, at most 10240 bytes), and the fake's OUT handler writes into it. Flow control:
// the bridge stops reading while more than InQueueLimit bytes wait on the IN endpoint, so a
// device that sends faster than the host reads is held back (its writes wait; the peer's write
// stall limit is off).
//
// The fake library is reached through its file (the same instance the code under test bound);
// one UsbPeer at a time per process (the fake has one OUT handler).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake/libusb/fakeusb_client.h"
#include "sim/peer.h"

namespace vt::sim {

class UsbPeer : public Peer {
 public:
  static constexpr size_t InQueueLimit = 262144;

  UsbPeer(const std::string& fakeLibrary, uint16_t vid, uint16_t pid, uint8_t in = 0x81,
          uint8_t out = 0x02);
  ~UsbPeer() override;

  // "usb1:VVVV:PPPP:in=II:out=OO".
  std::string CommName() const;
  int DeviceIndex() const { return dev_; }
  fakeusb::Api& Fake() { return fake_; }
  // Completions are cut to these sizes in turn (empty: as read, at most 10240); with
  // timeoutEnds each completion ends as a time-out that carries its bytes.
  void SetCompletionSizes(std::vector<size_t> sizes, bool timeoutEnds = false);
  // Pulls the device: pending transfers complete NO_DEVICE, later calls fail.
  void Unplug();

 private:
  static void OnOut(void* user, int dev, uint8_t ep, const uint8_t* data, int len);
  void Bridge();

  fakeusb::Api fake_;
  int dev_ = -1;
  uint16_t vid_, pid_;
  uint8_t in_, out_;
  int bridgeFd_ = -1;
  std::mutex sizesMu_;
  std::vector<size_t> sizes_;
  size_t nextSize_ = 0;
  bool timeoutEnds_ = false;
  std::atomic<bool> stop_{false};
  std::thread bridge_;
};

}  // namespace vt::sim
