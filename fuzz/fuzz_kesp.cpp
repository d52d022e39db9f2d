// Kesp frames: the check and the unpacker agree, and a valid frame packed again from its unpacked
// header and payload gives the same bytes.
#include "fuzz_input.h"

namespace {
uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
unsigned le16(const uint8_t *p) { return p[0] | (p[1] << 8); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65550) return 0;
    FuzzCopy frame(data, size);
    const auto length = static_cast<unsigned>(size);
    const int valid = KespPro_Check(frame.bytes, length);
    uint8_t *unpacked = KespPro_Unpackage(frame.bytes, static_cast<int>(length));
    FUZZ_CHECK((valid == 1) == (unpacked != nullptr));
    if (unpacked == nullptr) return 0;

    const unsigned payload_length = le16(unpacked + 10);
    const unsigned frame_length = payload_length > 0 ? payload_length + 15 : 13;
    FUZZ_CHECK(frame_length <= size);
    byte_buffer *packet = KespPro_Package_Exp(unpacked[0], le32(unpacked + 1), le16(unpacked + 5), le16(unpacked + 7),
                                              unpacked[9], unpacked + 13, payload_length);
    FUZZ_CHECK(packet != nullptr);
    FUZZ_CHECK(packet->size == frame_length);
    FUZZ_CHECK(std::memcmp(packet->data, frame.bytes, frame_length) == 0);
    free_buffer(packet);
    std::free(unpacked);
    return 0;
}
