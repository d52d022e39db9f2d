// The iButton and magnetic card readers' reading of a reply, shared with the fuzz target.
#pragma once

#include <cstdint>

namespace torvi::cardreaders {

// Reads an unpacked Kb4n reply (status at 2, data length at 3, data from 4) that answers the reader
// command `command`: 0 when the status byte echoes the command, the data then copied into the
// cleared `area` of `area_size` bytes (at most that many); -1 otherwise, `area` left cleared.
int read_reply(const std::uint8_t *unpacked, std::uint8_t command, std::uint8_t *area, int area_size);

}  // namespace torvi::cardreaders
