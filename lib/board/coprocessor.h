// The board co-processor's command channel, as the download and identity units use it: the one
// process-wide handle slot with its command lock, the plain and counted exchanges, and the readers
// of a reply that the exchanges and the fuzz targets share.
#pragma once

#include <cstdint>

#include "TorviPeripheral.h"

namespace torvi::board {

constexpr unsigned int kAcknowledged = 0x800E;
constexpr int kReplyTimeoutMs = 1000;
// The largest Kesp frame; every co-processor reply is read into a buffer of this size.
constexpr int kReplyCapacity = 65550;
// The most payload one request carries: a write on the long-report channel holds at most 271 bytes.
constexpr int kMaxRequestPayload = 256;

// Held for a whole command or transfer: commands of several threads take turns, and no command
// acquires or releases the handle while another thread's command or transfer uses it.
class CommandLock {
  public:
    CommandLock();
    ~CommandLock();
    CommandLock(const CommandLock &) = delete;
    CommandLock &operator=(const CommandLock &) = delete;
};

// Acquire: 0 when the co-processor is open or a handle was obtained, -5 when the registry gives none.
int acquire(AL_Device *descriptor);
// Release: gives the handle back to the registry and clears the slot.
void release();
// The open check.
bool is_open();

// One request and its reply (the co-processor exchange). A size of 0 or less writes the request and
// returns 0 without waiting; otherwise the reply's payload is copied to `buffer` (when not null), at
// most `size` bytes, whatever its code. 0 acknowledged, -1 another reply code, -2 write, wait or
// read failed, -3 not open, -8 the frame cannot be built, -9 not a valid reply frame.
int exchange(unsigned int code, unsigned int param, const std::uint8_t *payload, int length,
             std::uint8_t *buffer, int size);
// The counted exchange: parameters 0, `*size` in and out (set to the reply's full payload length).
int counted_exchange(unsigned int code, const std::uint8_t *payload, int length, std::uint8_t *buffer,
                     int *size);

// The reading of an unpacked reply (header fields in host order, payload from offset 13): copies at
// most `size` payload bytes to `buffer` (when not null and size > 0) and returns the reply's full
// payload length; `*acknowledged` tells whether its code is the acknowledgement.
int read_reply(const std::uint8_t *unpacked, std::uint8_t *buffer, int size, bool *acknowledged);
// The length an identity length query announces: the first four payload bytes, big-endian.
std::uint32_t announced_length(const std::uint8_t *answer);

}  // namespace torvi::board
