// HID report IDs of the I/O channel layer, reachable by white-box tests, and the open the registry
// uses.
#pragma once

#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi {

// Report ID of the short-report scheme (request type 1) for a payload of length bytes; 0x00, logged,
// for a payload no report holds.
std::uint8_t HID_GetReportID(std::uint16_t length);

// Report ID of the long-report scheme (request type 3); 0x00, logged, for an oversized payload.
std::uint8_t HID_Update_GetReportID(int length);

// The bodies of io_isOpen and io_write, and the exchange lock of a handle that is not null, called
// directly by the shared request/reply path rather than through the exported names.
int io_is_open(io_device *handle);
// Closes a USB channel whose device is already gone (its node hung up) before the hot-plug monitor
// acts on the unplug, so that an open check made right after an unplug finds it closed.
void io_close_if_gone(io_device *handle);
int io_send(io_device *handle, const void *data, int length);
// io_send without discarding unread input first, for a channel whose own reader thread owns the
// input (the label scale link).
int io_send_keeping_input(io_device *handle, const void *data, int length);
// True for a USB handle in HID report mode: a read of several reports keeps the ID of every report
// after the first.
bool io_hid_report_mode(const io_device *handle);
void io_exchange_lock(io_device *handle);
void io_exchange_unlock(io_device *handle);

// io_pollin with the timeout followed by one io_read, as one request's reply is taken; on a USB
// channel the wait and the read hold the queue lock once. `arrived` tells whether the wait saw data
// (a result of 0 or less after data arrived is a failed read).
int io_read_within(io_device *handle, void *buffer, int size, int timeout, bool *arrived);

// io_send of the `length` bytes at room_and_data + 1; the byte before them is room for the HID
// report ID, which spares copying the request behind it.
int io_send_after_room(io_device *handle, std::uint8_t *room_and_data, int length);

// io_read_within into room_and_buffer + 1 (size - 1 bytes); the byte before is room where a HID
// report's ID lands, which spares copying the reply. The result counts the bytes behind the room.
int io_read_within_after_room(io_device *handle, std::uint8_t *room_and_buffer, int size, int timeout,
                              bool *arrived);

// io_open of a USB descriptor looked up in a device tree the caller has read already (and still
// owns), so that an open through the registry reads the listing once.
io_device *io_open_in(const AL_Device *descriptor, const usb_device *tree);

}  // namespace torvi
