// Lurn frames: anything unpacks to null or a plain block, and a block that unpacked from a full
// frame packs again into the same 301 bytes, but for the bits a receiver does not examine (bit 7 of
// the coded bytes and the unused bits of the last sum byte).
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy frame(data, size);
    uint8_t *block = LurnPro_Unpackage(frame.bytes, static_cast<int>(size));
    if (block == nullptr) return 0;
    if (size >= 301 && frame.bytes[0] == 0x03) {
        byte_buffer *packet = LurnPro_Package(block[0], block[1] | (block[2] << 8), block + 3, 256);
        FUZZ_CHECK(packet != nullptr && packet->size == 301);
        FUZZ_CHECK(packet->data[0] == 0x03 && packet->data[300] == 0x04);
        for (int i = 1; i < 299; ++i) FUZZ_CHECK(packet->data[i] == (frame.bytes[i] | 0x80));
        FUZZ_CHECK(packet->data[299] == ((frame.bytes[299] & 0x03) | 0x80));
        uint8_t *again = LurnPro_Unpackage(packet->data, 301);
        FUZZ_CHECK(again != nullptr && std::memcmp(again, block, 259) == 0);
        std::free(again);
        free_buffer(packet);
    }
    std::free(block);
    return 0;
}
