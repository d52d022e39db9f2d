// Non-allocating forms of the Kesp frame functions, for the shared request/reply path; the exported
// functions are built on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvi {

// The length of the frame for a payload of `length` bytes (a null payload carries none).
std::size_t kesp_frame_size(const std::uint8_t *payload, unsigned int length);

// Builds a frame into `out` (`capacity` bytes): its length, or -1 when the payload is longer than the
// length field holds or the frame does not fit.
long kesp_pack(unsigned int start, unsigned int address, unsigned int code, unsigned int param,
               std::uint8_t param_byte, const std::uint8_t *payload, unsigned int length, std::uint8_t *out,
               std::size_t capacity);

// Checks the frame of `length` bytes at `frame` and turns its multi-byte header fields into host
// order in place (the layout of KespPro_Unpackage). False, with the bytes untouched, for an invalid
// frame.
bool kesp_unpack_in_place(std::uint8_t *frame, unsigned int length);

}  // namespace torvi
