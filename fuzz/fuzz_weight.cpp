// Weight records of any length: null or a 16-byte decoded record whose weight is the signed
// magnitude of the record.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCopy record(data, size);
    uint8_t *decoded = OpScalePro_Unpackage(record.bytes, static_cast<unsigned>(size));
    if (decoded == nullptr) return 0;
    FUZZ_CHECK(size >= 8);
    const int32_t magnitude = (record.bytes[5] << 16) | (record.bytes[6] << 8) | record.bytes[7];
    int32_t weight;
    std::memcpy(&weight, decoded + 4, 4);
    FUZZ_CHECK(weight == (record.bytes[4] != 0 ? -magnitude : magnitude));
    std::free(decoded);
    return 0;
}
