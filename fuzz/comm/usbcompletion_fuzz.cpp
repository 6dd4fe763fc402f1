// Sequences of IN completions (status, endpoint, length, bytes) handed to the USB transport's
// transfer callback as libusb's event handling would, each then handled as the event loop does
// (synchronously, on this thread), in plain or packet mode, with submissions that
// may fail and the packet-mode recovery run whenever it is asked for. The library is replaced by
// stubs. Checks: in plain mode the ring receives exactly the bytes of completed and timed-out
// transfers, in order, until reception ends, and nothing after; in packet mode never more than
// the payloads; reception that ended stays ended.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/comusb1.h"

namespace {
int gSubmitStatus = 0;

int Submit(libusb_transfer*) { return gSubmitStatus; }
int ClearHaltStub(libusb_device_handle*, unsigned char) { return 0; }
const char* NameStub(int) { return "STATUS"; }
int BulkStub(libusb_device_handle*, unsigned char, unsigned char*, int len, int* done,
             unsigned int) {
  *done = len;
  return 0;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "usbcompletion_fuzz: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) dup2(fd, 1);
  vt::Libusb.libusb_submit_transfer = Submit;
  vt::Libusb.libusb_clear_halt = ClearHaltStub;
  vt::Libusb.libusb_error_name = NameStub;
  vt::Libusb.libusb_bulk_transfer = BulkStub;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  vt::TlibusbComm t;
  const bool packets = in.ConsumeBool();
  t.PacketMode.store(packets);
  t.ReadEndpoint.store(0x81);
  t.WriteEndpoint.store(0x02);
  libusb_transfer tr{};
  t.Transfer = &tr;
  gSubmitStatus = 0;
  t.SubmitRead();
  std::string expected, got;
  size_t payloads = 0;
  bool ended = false;
  int stalls = 0;
  char buf[16384];
  while (in.remaining_bytes() > 0 && !t.ReceptionEnded()) {
    static const int statuses[] = {LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_COMPLETED,
                                   LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_TIMED_OUT,
                                   LIBUSB_TRANSFER_STALL,     LIBUSB_TRANSFER_ERROR,
                                   LIBUSB_TRANSFER_CANCELLED, LIBUSB_TRANSFER_NO_DEVICE,
                                   LIBUSB_TRANSFER_OVERFLOW,  7};
    const int status = statuses[in.ConsumeIntegralInRange<int>(0, 9)];
    const uint8_t ep = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? 0x82 : 0x81;
    const std::string bytes = in.ConsumeBytesAsString(
        in.ConsumeIntegralInRange<size_t>(0, vt::TlibusbComm::ReadBufferSize));
    gSubmitStatus = in.ConsumeIntegralInRange<int>(0, 20) == 0 ? LIBUSB_ERROR_IO : 0;
    std::memcpy(t.ReadBuffer, bytes.data(), bytes.size());
    tr.status = static_cast<libusb_transfer_status>(status);
    tr.endpoint = ep;
    tr.actual_length = static_cast<int>(bytes.size());
    payloads += bytes.size();
    // The plain-mode model.
    if (!packets && !ended) {
      if (status == LIBUSB_TRANSFER_COMPLETED && ep == 0x81) {
        expected += bytes;
        if (!bytes.empty()) stalls = 0;
        ended = gSubmitStatus != 0;
      } else if (status == LIBUSB_TRANSFER_TIMED_OUT) {
        expected += bytes;
        if (!bytes.empty()) stalls = 0;
        ended = gSubmitStatus != 0;
      } else if (status == LIBUSB_TRANSFER_STALL) {
        ended = ++stalls >= 3 || gSubmitStatus != 0;
      } else {
        ended = true;
      }
    }
    // As libusb's event handling calls the transfer's callback, then the event loop.
    Check(tr.callback != nullptr, "transfer set up");
    tr.callback(&tr);
    Check(t.HandleCompletion(), "completion recorded");
    if (packets && t.RecoverFlag.load() == 1) t.Recover();
    int n;
    while ((n = t.Read(buf, sizeof buf)) > 0) got.append(buf, n);
    if (!packets) Check(t.ReceptionEnded() == ended, "end of reception");
  }
  if (!packets) Check(got == expected, "ring content");
  else Check(got.size() <= payloads, "more bytes than payloads");
  if (t.ReceptionEnded()) Check(t.LastError() == EPIPE, "LastError after the end");
  t.Transfer = nullptr;
  return 0;
}
