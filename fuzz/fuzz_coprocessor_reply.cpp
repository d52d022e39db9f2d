// The co-processor's reading of a reply as the counted exchange does it: the first input byte is the
// caller's size, the rest the received frame. At most that many payload bytes land in a buffer of
// exactly that size, they are the frame's own, and the size reported is the frame's payload length.
#include <vector>

#include "board/coprocessor.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65551) return 0;
    const int caller_size = static_cast<int>(data[0]) - 8;  // some sizes of 0 or less too
    FuzzCopy frame(data + 1, size - 1);
    uint8_t *unpacked = KespPro_Unpackage(frame.bytes, static_cast<int>(frame.size));
    if (unpacked == nullptr) return 0;
    const int announced = (frame.bytes[10] << 8) | frame.bytes[11];

    std::vector<uint8_t> buffer(caller_size > 0 ? static_cast<size_t>(caller_size) : 0);
    bool acknowledged = false;
    const int length = torvi::board::read_reply(unpacked, caller_size > 0 ? buffer.data() : nullptr,
                                                caller_size, &acknowledged);
    FUZZ_CHECK(length == announced);
    FUZZ_CHECK(acknowledged == (frame.bytes[5] == 0x80 && frame.bytes[6] == 0x0E));
    const int copied = caller_size > 0 ? (length < caller_size ? length : caller_size) : 0;
    FUZZ_CHECK(copied == 0 || std::memcmp(buffer.data(), frame.bytes + 13, static_cast<size_t>(copied)) == 0);
    std::free(unpacked);
    return 0;
}
