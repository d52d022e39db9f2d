// Kb4n replies in both modes: the check and the unpacker agree, and a valid reply packed again
// from its unpacked fields gives the same bytes.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] & 1;
    FuzzCopy reply(data + 1, size - 1);
    const auto length = static_cast<unsigned>(reply.size);

    const int valid = Kb4nPro_Check(reply.bytes, length);
    uint8_t *unpacked = Kb4nPro_Unpackage(mode, reply.bytes, length);
    FUZZ_CHECK((valid == 1) == (unpacked != nullptr));
    if (unpacked == nullptr) return 0;

    const unsigned m = unpacked[3];
    // A request carries what the reply carried, with the request mark in front; in mode 1 only
    // whole blocks are deciphered and enciphered again, so compare where the round trip is exact.
    if (mode == 0 || (m % 8 == 0 && m <= 248)) {
        byte_buffer *packet = Kb4nPro_Package(mode, unpacked[1], unpacked[2], unpacked + 4, static_cast<int>(m));
        FUZZ_CHECK(packet != nullptr);
        FUZZ_CHECK(packet->size == m + 6);
        FUZZ_CHECK(packet->data[0] == 0x20);
        FUZZ_CHECK(std::memcmp(packet->data + 1, reply.bytes, m + 5) == 0);
        uint8_t *again = Kb4nPro_Unpackage(mode, packet->data + 1, packet->size - 1);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(std::memcmp(again + 1, unpacked + 1, m + 5) == 0);
        std::free(again);
        free_buffer(packet);
    }
    std::free(unpacked);
    return 0;
}
