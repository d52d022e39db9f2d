// Weight records of the label scale's weighing unit: big-endian on the wire, decoded into a
// 16-byte host-order record with a signed weight.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"

namespace {

constexpr unsigned int kMinRecord = 8;
constexpr unsigned int kFullRecord = 16;
constexpr uint8_t kModeNoExtras = 0x00;
constexpr uint8_t kModeRaw = 0x7F;

void store_u32(uint8_t *p, uint32_t value) {
    std::memcpy(p, &value, sizeof value);
}

uint32_t read_be16(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

}  // namespace

extern "C" {

uint8_t *OpScalePro_Unpackage(const uint8_t *record, unsigned int length) {
    if (record == nullptr || length < kMinRecord) {
        return nullptr;
    }
    const uint8_t mode = record[1];
    if (mode != kModeNoExtras && mode != kModeRaw && length < kFullRecord) {
        return nullptr;
    }
    auto *decoded = static_cast<uint8_t *>(std::calloc(1, kFullRecord));
    if (decoded == nullptr) {
        return nullptr;
    }
    std::memcpy(decoded, record, std::min(length, kFullRecord));

    const uint32_t magnitude = (static_cast<uint32_t>(record[5]) << 16) | read_be16(record + 6);
    const int32_t weight =
        record[4] == 0 ? static_cast<int32_t>(magnitude) : -static_cast<int32_t>(magnitude);
    std::memcpy(decoded + 4, &weight, sizeof weight);

    if (mode == kModeRaw) {
        for (int field = 8; field < 16; field += 2) {
            std::swap(decoded[field], decoded[field + 1]);
        }
    } else if (mode == kModeNoExtras) {
        store_u32(decoded + 8, 0);
        store_u32(decoded + 12, 0);
    } else {
        store_u32(decoded + 8, read_be16(record + 8));
        store_u32(decoded + 12, read_be16(record + 12));
    }
    return decoded;
}

}  // extern "C"
