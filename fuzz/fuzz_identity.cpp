// The identity texts' readers: one received frame read as the answer to the length query (four bytes,
// big-endian) and as the answer to the data query into the OEM name's and machine ID's buffers. The
// length is the payload's first four bytes (zeros beyond a shorter payload) and the texts stay
// terminated whatever the frame holds.
#include <vector>

#include "board/coprocessor.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65550) return 0;
    FuzzCopy frame(data, size);
    uint8_t *unpacked = KespPro_Unpackage(frame.bytes, static_cast<int>(frame.size));
    if (unpacked == nullptr) return 0;
    bool acknowledged = false;

    std::vector<uint8_t> answer(4);
    const int payload = torvi::board::read_reply(unpacked, answer.data(), 4, &acknowledged);
    uint32_t expected = 0;
    for (int i = 0; i < 4; ++i) {
        expected = (expected << 8) | (i < payload ? frame.bytes[13 + i] : 0);
    }
    FUZZ_CHECK(torvi::board::announced_length(answer.data()) == expected);

    for (const size_t buffer_size : {size_t{256}, size_t{257}}) {
        std::vector<uint8_t> text(buffer_size);
        torvi::board::read_reply(unpacked, text.data(), static_cast<int>(buffer_size - 1), &acknowledged);
        FUZZ_CHECK(text.data()[buffer_size - 1] == 0);
        FUZZ_CHECK(std::strlen(reinterpret_cast<const char *>(text.data())) < buffer_size);
    }
    std::free(unpacked);
    return 0;
}
