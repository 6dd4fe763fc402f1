// The libusb-1.0 binding: the library is loaded by file name at run time and never linked, so a
// plug-in loads and works with its other transports on a machine without libusb. The entry
// points keep the C calling convention and the pointer types of the installed libusb header.
//
// LoadLibusb loads "libusb-1.0.so", else "libusb-1.0.so.0", looks the 80 names up once and
// checks every entry the USB transport calls; a missing one leaves the binding unbound (false,
// looked up again on the next call). It runs under a mutex; the bound state is published with
// release and read with acquire, so a caller that saw true may use every pointer.
#pragma once
#include <libusb-1.0/libusb.h>

#include <string>

namespace vt {

// Every entry name, in binding order (80).
#define VT_LIBUSB_ENTRIES(X)                                                                       \
  X(libusb_init) X(libusb_exit) X(libusb_set_debug) X(libusb_get_version)                         \
  X(libusb_has_capability) X(libusb_error_name) X(libusb_setlocale) X(libusb_strerror)            \
  X(libusb_get_device_list) X(libusb_free_device_list) X(libusb_ref_device)                       \
  X(libusb_unref_device) X(libusb_get_configuration) X(libusb_get_device_descriptor)              \
  X(libusb_get_active_config_descriptor) X(libusb_get_config_descriptor)                          \
  X(libusb_get_config_descriptor_by_value) X(libusb_free_config_descriptor)                       \
  X(libusb_get_ss_endpoint_companion_descriptor) X(libusb_free_ss_endpoint_companion_descriptor)  \
  X(libusb_get_bos_descriptor) X(libusb_free_bos_descriptor)                                      \
  X(libusb_get_usb_2_0_extension_descriptor) X(libusb_free_usb_2_0_extension_descriptor)          \
  X(libusb_get_ss_usb_device_capability_descriptor)                                               \
  X(libusb_free_ss_usb_device_capability_descriptor) X(libusb_get_container_id_descriptor)        \
  X(libusb_free_container_id_descriptor) X(libusb_get_bus_number) X(libusb_get_port_number)       \
  X(libusb_get_port_numbers) X(libusb_get_port_path) X(libusb_get_parent)                         \
  X(libusb_get_device_address) X(libusb_get_device_speed) X(libusb_get_max_packet_size)           \
  X(libusb_get_max_iso_packet_size) X(libusb_open) X(libusb_close) X(libusb_get_device)           \
  X(libusb_set_configuration) X(libusb_claim_interface) X(libusb_release_interface)               \
  X(libusb_open_device_with_vid_pid) X(libusb_set_interface_alt_setting) X(libusb_clear_halt)     \
  X(libusb_reset_device) X(libusb_alloc_streams) X(libusb_free_streams)                           \
  X(libusb_kernel_driver_active) X(libusb_detach_kernel_driver) X(libusb_attach_kernel_driver)    \
  X(libusb_set_auto_detach_kernel_driver) X(libusb_alloc_transfer) X(libusb_submit_transfer)      \
  X(libusb_cancel_transfer) X(libusb_free_transfer) X(libusb_transfer_set_stream_id)              \
  X(libusb_transfer_get_stream_id) X(libusb_control_transfer) X(libusb_bulk_transfer)             \
  X(libusb_interrupt_transfer) X(libusb_get_string_descriptor_ascii) X(libusb_try_lock_events)    \
  X(libusb_lock_events) X(libusb_unlock_events) X(libusb_event_handling_ok)                       \
  X(libusb_event_handler_active) X(libusb_lock_event_waiters) X(libusb_unlock_event_waiters)      \
  X(libusb_wait_for_event) X(libusb_handle_events_timeout)                                        \
  X(libusb_handle_events_timeout_completed) X(libusb_handle_events)                               \
  X(libusb_handle_events_completed) X(libusb_handle_events_locked)                                \
  X(libusb_pollfds_handle_timeouts) X(libusb_get_next_timeout) X(libusb_hotplug_register_callback) \
  X(libusb_hotplug_deregister_callback)

// The entries the USB transport calls; each must be found for the binding to count as bound. (It
// makes no synchronous transfer: libusb_bulk_transfer is only looked up.)
#define VT_LIBUSB_CALLED(X)                                                                        \
  X(libusb_init) X(libusb_exit) X(libusb_error_name) X(libusb_get_device_list)                    \
  X(libusb_free_device_list) X(libusb_ref_device) X(libusb_unref_device)                          \
  X(libusb_get_device_descriptor) X(libusb_get_bus_number) X(libusb_get_port_number)              \
  X(libusb_open) X(libusb_close) X(libusb_claim_interface) X(libusb_release_interface)            \
  X(libusb_set_configuration) X(libusb_clear_halt) X(libusb_reset_device)                         \
  X(libusb_alloc_transfer) X(libusb_submit_transfer) X(libusb_cancel_transfer)                    \
  X(libusb_free_transfer) X(libusb_get_string_descriptor_ascii)                                  \
  X(libusb_handle_events_timeout_completed)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// One pointer per entry name, typed from the header's declaration; empty when not found.
struct TLibusbEntries {
#define VT_LIBUSB_FIELD(name) decltype(&::name) name = nullptr;
  VT_LIBUSB_ENTRIES(VT_LIBUSB_FIELD)
#undef VT_LIBUSB_FIELD
};
#pragma GCC diagnostic pop

constexpr int LibusbEntryCount = 80;

// The bound entry points; valid once LoadLibusb has answered true.
extern TLibusbEntries Libusb;

// Loads and binds the library (see above); true when bound. On false, LibusbLoadError tells why.
bool LoadLibusb();
// Why the last LoadLibusb of any thread failed: the loader's message for each name tried, or
// the missing entry ("entry point libusb_xxx not found"); empty after a success.
std::string LibusbLoadError();
// The handle of the loaded library (nullptr when none is loaded).
void* LibusbHandle();
// How many times the names were looked up (tests: the binding looks up only once).
int LibusbLookups();

// Test seams (test binaries only): the two file names tried (nullptr restores the defaults), and
// forgetting the loaded library and the bound state (the library itself stays loaded).
void SetLibusbNamesForTest(const char* first, const char* second);
void ResetLibusbForTest();

}  // namespace vt
