/*
 * Connects a Peer to one device of the fake libusb through a Unix socket pair. The peer's I/O
 * thread works on one end. OnOut writes OUT-endpoint data into the other end, and Bridge reads
 * that end and pushes the bytes as IN completions. Teardown reverses construction: the OUT handler
 * is cleared, the bridge is joined, the peer is stopped, then the bridge's end is closed. sizesMu_
 * guards the completion sizes that SetCompletionSizes and Bridge share.
 */
#include "sim/usbpeer.h"

#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace vt::sim {

UsbPeer::UsbPeer(const std::string& fakeLibrary, uint16_t vid, uint16_t pid, uint8_t in,
                 uint8_t out)
    : fake_(fakeLibrary), vid_(vid), pid_(pid), in_(in), out_(out) {
  fake_usb_device d = fakeusb::Device(vid, pid, "Sim", "USB peer", "0001");
  dev_ = fake_.fake_usb_add_device(&d);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("socketpair failed");
  bridgeFd_ = sv[1];
  // When the bridge holds back, the device's writes wait instead of running into a stall limit.
  SetWriteStallMs(-1);
  fake_.fake_usb_set_out_handler(&UsbPeer::OnOut, this);
  Start(-1, sv[0]);
  bridge_ = std::thread([this] { Bridge(); });
}

UsbPeer::~UsbPeer() {
  // Cleared first so the fake no longer calls OnOut on an object whose members are going away.
  fake_.fake_usb_set_out_handler(nullptr, nullptr);
  stop_.store(true);
  if (bridge_.joinable()) bridge_.join();
  Stop();
  if (bridgeFd_ >= 0) ::close(bridgeFd_);
}

std::string UsbPeer::CommName() const {
  char b[64];
  // vid 0x1234, pid 0x5678 with the default endpoints give "usb1:1234:5678:in=81:out=02".
  std::snprintf(b, sizeof b, "usb1:%04x:%04x:in=%02x:out=%02x", vid_, pid_, in_, out_);
  return b;
}

void UsbPeer::SetCompletionSizes(std::vector<size_t> sizes, bool timeoutEnds) {
  std::lock_guard<std::mutex> g(sizesMu_);
  sizes_ = std::move(sizes);
  // A new list always starts from its first size.
  nextSize_ = 0;
  timeoutEnds_ = timeoutEnds;
}

void UsbPeer::Unplug() { fake_.fake_usb_unplug(dev_); }

void UsbPeer::OnOut(void* user, int dev, uint8_t ep, const uint8_t* data, int len) {
  auto* self = static_cast<UsbPeer*>(user);
  // Data for another device or endpoint, or arriving during shutdown, is dropped.
  if (dev != self->dev_ || ep != self->out_ || self->stop_.load()) return;
  // The peer reads the other end all the time; a blocking write of a command is short.
  int done = 0;
  while (done < len) {
    ssize_t n = ::send(self->bridgeFd_, data + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // On a failed send, the rest of this OUT write is dropped.
    if (n <= 0) return;
    done += static_cast<int>(n);
  }
}

void UsbPeer::Bridge() {
  std::string pending;
  char buf[65536];
  while (!stop_.load()) {
    // While more than 262144 bytes wait on the IN endpoint, nothing is read, so the socket fills
    // and the peer's writes block.
    if (static_cast<size_t>(fake_.fake_usb_in_queued(dev_, in_)) > InQueueLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p{bridgeFd_, POLLIN, 0};
    int r = poll(&p, 1, 20);
    // A 20 ms quiet gap ends a partial completion: with sizes {512}, a device that sends 300 bytes
    // and stops yields one 300-byte completion.
    if (r == 0 && !pending.empty()) {
      // The device stopped short of a completion's size: what it sent goes as one.
      std::lock_guard<std::mutex> g(sizesMu_);
      fake_.fake_usb_push_in(dev_, in_,
                             timeoutEnds_ ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_COMPLETED,
                             pending.data(), static_cast<int>(pending.size()));
      pending.clear();
    }
    if (r <= 0) continue;
    ssize_t n = ::recv(bridgeFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) {
      // A zero read means the peer closed its end, which ends the bridge.
      if (n == 0) return;
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(sizesMu_);
    while (!pending.empty()) {
      // Without sizes, 25000 pending bytes go as 10240, 10240 and 4520.
      size_t size = pending.size() < 10240 ? pending.size() : 10240;
      if (!sizes_.empty()) {
        size = sizes_[nextSize_ % sizes_.size()];
        // Sizes repeat in turn, and 0 or anything above 10240 counts as 10240, so {64, 0} gives
        // 64, 10240, 64 and so on.
        if (size == 0 || size > 10240) size = 10240;
        // The short remainder waits for more bytes or for the quiet-gap flush.
        if (pending.size() < size) break;  // waits for the rest of the completion
        ++nextSize_;
      }
      fake_.fake_usb_push_in(dev_, in_,
                             timeoutEnds_ ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_COMPLETED,
                             pending.data(), static_cast<int>(size));
      pending.erase(0, size);
    }
  }
}

}  // namespace vt::sim
