// Non-allocating forms of the Kb4n frame functions, for the shared request/reply path; the exported
// functions are built on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvi {

// The longest request (255 payload bytes and 6 frame bytes) and the unpacked reply's size.
constexpr std::size_t kKb4nMaxRequest = 261;
constexpr std::size_t kKb4nUnpackedSize = 261;

// Builds a request frame into `out` (`capacity` bytes): its length, or -1 when the payload is beyond
// its mode's limit or the frame does not fit.
int kb4n_pack(int mode, int address, int command, const std::uint8_t *payload, int length, std::uint8_t *out,
              std::size_t capacity);

// Unpacks a valid reply of `length` bytes into the 261 bytes at `out` (the layout of
// Kb4nPro_Unpackage; bytes that no reply byte covers are zero), deciphering in mode 1. `out` may be
// the reply's own storage. False, with `out` untouched, when the reply is not a valid frame.
bool kb4n_unpack(int mode, const std::uint8_t *reply, unsigned int length, std::uint8_t *out);

}  // namespace torvi
