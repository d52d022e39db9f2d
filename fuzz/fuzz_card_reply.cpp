// iButton and magnetic card reader replies: success only when the status byte echoes the command,
// and then at most the result area's size of data copied, the rest of the area left cleared.
#include <algorithm>

#include "fuzz_input.h"
#include "printer/cardreaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t command = (data[0] & 1) != 0 ? 0x1B : 0x1A;
    const int area_size = command == 0x1B ? 37 : 8;
    FuzzCopy reply(data + 1, size - 1);
    uint8_t *unpacked = Kb4nPro_Unpackage(0, reply.bytes, static_cast<unsigned>(reply.size));
    if (unpacked == nullptr) return 0;

    auto *area = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(area_size), 1));
    const int result = torvi::cardreaders::read_reply(unpacked, command, area, area_size);
    FUZZ_CHECK((result == 0) == (unpacked[2] == command));
    const int copied = result == 0 ? std::min<int>(unpacked[3], area_size) : 0;
    FUZZ_CHECK(std::memcmp(area, unpacked + 4, static_cast<size_t>(copied)) == 0);
    for (int i = copied; i < area_size; ++i) {
        FUZZ_CHECK(area[i] == 0);
    }
    std::free(area);
    std::free(unpacked);
    return 0;
}
