// The RFID reader's exchange, shared by the raw card commands and the card-issuing commands.
#pragma once

#include <cstdint>

namespace torvi::rfid {

// What the reader's reply says, read from an unpacked Kb4n reply (address at 1, status at 2, data
// length at 3, data from 4): the status byte, and on status 0 the data copied to `out` (at most
// `out_size` bytes and at most the reply's length). Returns 0 for status 0, else -1.
int read_reply(const std::uint8_t *unpacked, std::uint8_t *status, std::uint8_t *out, int out_size);

// One reader command with its request data; on status 0 the reply data go to `out` as read_reply
// copies them. `enciphered` sends and reads the frame under the frame key. Returns the family's
// result code (0, -1, -2, -3, -8, -9).
int reader_exchange(std::uint8_t command, const std::uint8_t *data, int length, std::uint8_t *out,
                    int out_size, bool enciphered);

// The user card amount in hundredths: the decimal the float stands for, rounded half up, saturating
// at the largest unsigned 32-bit value. False for a negative amount or NaN.
bool amount_in_hundredths(float amount, std::uint32_t *hundredths);

}  // namespace torvi::rfid
