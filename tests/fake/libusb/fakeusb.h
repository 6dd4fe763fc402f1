// The scripting interface of the fake libusb-1.0.so (tests only). The fake exports the libusb
// entries the USB transport calls, with the installed header's types, plus these fake_usb_*
// entries; a test reaches them by loading the same file the code under test bound (same path,
// same instance).
//
// Like the real library, transfers complete only inside event handling of their context, and
// callbacks run there, on the thread that handles events, under the context's event-handling
// lock: a synchronous transfer submits a transfer of its own and handles events until it has
// completed, itself or by waiting while another thread holds that lock. A callback that does not
// return holds every synchronous transfer of every thread. Each context that lists a device gets
// its own device object; a handle belongs to the context of the device object it was opened from.
// libusb_close forgets the transfers still in flight on the handle (they never complete).
//
// A synchronous transfer (libusb_bulk_transfer) is refused with LIBUSB_ERROR_BUSY, an entry
// "libusb_bulk_transfer refused: ..." in the call log and a line on standard error while another
// thread handles events on the same context: a thread counts as handling events there from its
// first event handling on it until the thread ends or the context is exited. (The real library
// lets the two overlap, and then runs the transfer's callback on the other thread and may free
// the transfer while that callback still uses it.)
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One scripted device. A string status below 0 makes reading that string fail with it; an
// open status below 0 makes libusb_open fail with it.
struct fake_usb_device {
  uint16_t idVendor, idProduct, bcdDevice, bcdUSB;
  uint8_t bMaxPacketSize0, bus, port;
  const char* strings[3];  // manufacturer, product, serial (copied)
  int string_status[3];
  int open_status;
};

// Called with the bytes of every bulk OUT transfer (synchronous or not) as the device takes them:
// at its submission, on the submitting thread, outside the library's lock (the transfer then
// completes at the next event handling of its context; a cancel no longer changes its result).
// The handler may push IN data. Set to null to remove.
typedef void (*fake_usb_out_handler)(void* user, int dev, uint8_t ep, const uint8_t* data,
                                     int len);

// Forgets devices, scripts, captures, the call log and the statuses; not while handles are open.
void fake_usb_reset(void);
// Adds a device at the end of the device list; answers its index.
int fake_usb_add_device(const struct fake_usb_device* d);
// After `after` more successful opens of dev, one libusb_open of it answers status.
void fake_usb_fail_open(int dev, int after, int status);
// Status answered by libusb_init and libusb_get_device_list (0: normal).
void fake_usb_set_init_status(int status);
void fake_usb_set_list_status(int status);
// Queues one IN completion on endpoint ep of device dev: a transfer pending there completes with
// status and these bytes (at most its length; a longer block completes in pieces). Status
// LIBUSB_TRANSFER_TIMED_OUT with bytes gives a time-out that carries partial data. A synchronous
// IN transfer takes queued data too.
void fake_usb_push_in(int dev, uint8_t ep, int status, const void* data, int len);
// Bytes queued on an IN endpoint and not yet delivered.
int fake_usb_in_queued(int dev, uint8_t ep);
// The next OUT transfer on ep answers status with count bytes sent (count < 0: all of them). Results queue in order; without one the transfer succeeds whole.
void fake_usb_push_out_result(int dev, uint8_t ep, int status, int count);
// Copies up to max captured OUT bytes of ep into buf (buf may be null) and answers how many
// are captured in all; clear drops them.
int fake_usb_out_data(int dev, uint8_t ep, void* buf, int max, int clear);
void fake_usb_set_out_handler(fake_usb_out_handler h, void* user);
// Unplugs dev: pending transfers complete LIBUSB_TRANSFER_NO_DEVICE at the next event handling,
// and later calls on its handles answer LIBUSB_ERROR_NO_DEVICE.
void fake_usb_unplug(int dev);
// References held on dev (0 once everything was unreferenced) and open handles on it.
int fake_usb_refs(int dev);
int fake_usb_open_handles(int dev);
// Asynchronous transfers submitted and not yet completed, on any device (a synchronous
// transfer's own are not counted).
int fake_usb_pending(void);
// The call log: entries "name args" with the thread that called (the caller's gettid()).
int fake_usb_log_count(void);
// Copies entry i as "name args" (NUL-terminated, cut at max - 1) and answers its thread id, or
// -1 when there is no such entry.
long fake_usb_log_entry(int i, char* buf, int max);
void fake_usb_log_clear(void);
// The next count submissions answer status.
void fake_usb_fail_submits(int status, int count);
// Wakes event handling (e.g. after pushing data from a thread that is not a handler).
void fake_usb_wake(void);
// Called after each successful asynchronous submission, on the submitting thread, outside the
// library's locks (a test may hold that thread there). Set to null to remove.
typedef void (*fake_usb_submit_handler)(void* user, int dev, uint8_t ep);
void fake_usb_set_submit_handler(fake_usb_submit_handler h, void* user);
// ms > 0: every event handling waits up to ms whatever time limit its caller gave (a handling
// that is not ended by a completion, a wake or its caller's completion flag then shows as a
// long wait); 0 restores the callers' limits. Wakes event handling.
void fake_usb_set_event_wait_ms(int ms);
// Synchronous transfers refused since the last reset (see above).
int fake_usb_refusals(void);
// The threads (gettid()) that ran transfer callbacks since the last reset or clear: copies up to
// max of them into tids (may be null), answers how many there are; clear forgets them.
int fake_usb_callback_threads(long* tids, int max, int clear);

#ifdef __cplusplus
}
#endif
