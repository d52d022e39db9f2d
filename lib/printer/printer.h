// The receipt printer's shared state, used by its own unit, by the printer output and by the ESC/POS
// printer: the two channels, the mode, the dot width, the cancel flag and the status watch.
#pragma once

#include <cstdint>

#include "core/exchange.h"

namespace torvi::printer {

// Status values of the printer family.
enum Status : int {
    kReady = 0,
    kBusy = 1,
    kPaperEnd = 2,
    kRecoverableError = 3,
    kNoStatusChannel = 5,
    kCommunicationFailure = 6,
    kStatusBit6 = 7,
    kUnrecoverableError = 8,
};

constexpr int kStatusPacketSize = 8;

// The five status bytes of the printer (index 0 is status byte 1).
struct StatusBytes {
    std::uint8_t byte[5];
};

// Takes the last 8 bytes of a read on the status channel as a status packet: true, with its five
// status bytes, when byte 5 is 0xC0 and the check byte matches.
bool read_status_packet(const std::uint8_t *read, int length, StatusBytes *out);
// The status value of five status bytes (byte 4 is never examined).
int decode_status(const StatusBytes &bytes);

// The open check: the print channel for one operation, or empty (a print channel found closed has
// closed everything).
FamilySlot::Use print_channel();
bool escpos_mode();
void set_escpos_mode(bool on);
// Requests the print channel alone (ESC/POS mode): 0, or -5 when none can be had.
int open_print_channel(AL_Device *device);
// Closes everything: in printer mode the status thread, then both channels; the dot width is -1.
void close_everything();
int bytes_per_row();

// A watch is pending: the status thread follows the printer. Without a status thread nobody would
// end a watch, so none counts as pending then.
bool watch_pending();
void busy_mark();
void failure_mark();
void end_of_write();
void set_cancel(bool cancel);
bool cancel_requested();

// Writes under the channel's exchange lock; true when the write took at least one byte.
bool locked_write(io_device *channel, const std::uint8_t *data, int length);

}  // namespace torvi::printer
