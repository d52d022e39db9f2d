// Lurn frames of the label scale's host connection and firmware download: a 259-byte plain block
// carried 7 bits a byte between 0x03 and 0x04, so no byte inside a frame has its top bit clear.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "internal.h"

namespace {

constexpr size_t kBlockSize = 259;
constexpr size_t kPayloadSize = 256;
constexpr size_t kFrameSize = 301;
constexpr uint8_t kStart = 0x03;
constexpr uint8_t kEnd = 0x04;
constexpr uint8_t kShortReply = 0x02;
constexpr size_t kSumLow = 297;
constexpr size_t kSumHigh = 298;
constexpr size_t kSumTopBits = 299;
constexpr uint8_t kMark = 0x80;

// Group g carries plain bytes 7g to 7g + 6 at offsets 8g + 1 to 8g + 7; their top bits go to 8g + 8.
size_t coded_offset(size_t i) {
    return 8 * (i / 7) + 1 + i % 7;
}
size_t top_bits_offset(size_t i) {
    return 8 * (i / 7) + 8;
}

uint16_t block_sum(const uint8_t *block) {
    unsigned int sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        sum += block[i];
    }
    return static_cast<uint16_t>(sum);
}

}  // namespace

extern "C" {

byte_buffer *LurnPro_Package(unsigned int group, unsigned int command, const uint8_t *payload, int length) {
    uint8_t block[kBlockSize] = {};
    block[0] = static_cast<uint8_t>(group);
    block[1] = static_cast<uint8_t>(command);
    block[2] = static_cast<uint8_t>(command >> 8);
    if (payload != nullptr && length > 0) {
        std::memcpy(block + 3, payload, std::min(static_cast<size_t>(length), kPayloadSize));
    }
    const uint16_t sum = block_sum(block);

    torvi::ByteBufferPtr packet(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!packet) {
        return nullptr;
    }
    packet->data = static_cast<uint8_t *>(std::calloc(1, kFrameSize));
    if (packet->data == nullptr) {
        return nullptr;
    }
    uint8_t *frame = packet->data;
    frame[0] = kStart;
    frame[kFrameSize - 1] = kEnd;
    for (size_t i = 0; i < kBlockSize; ++i) {
        frame[coded_offset(i)] = block[i] & 0x7FU;
        if ((block[i] & 0x80U) != 0) {
            frame[top_bits_offset(i)] |= static_cast<uint8_t>(1U << (i % 7));
        }
    }
    frame[kSumLow] = static_cast<uint8_t>(sum);
    frame[kSumHigh] = static_cast<uint8_t>(sum >> 8);
    frame[kSumTopBits] =
        static_cast<uint8_t>(((frame[kSumLow] >> 7) & 1U) | (((frame[kSumHigh] >> 7) & 1U) << 1));
    for (size_t i = 1; i < kFrameSize - 1; ++i) {
        frame[i] |= kMark;
    }
    packet->size = kFrameSize;
    return packet.release();
}

uint8_t *LurnPro_Unpackage(const uint8_t *frame, int length) {
    // A read of no bytes holds no reply, not even the one-byte short reply.
    if (frame == nullptr || length < 1) {
        return nullptr;
    }
    if (frame[0] == kShortReply) {
        auto *reply = static_cast<uint8_t *>(std::calloc(1, kBlockSize));
        if (reply != nullptr) {
            reply[0] = kShortReply;
        }
        return reply;
    }
    if (static_cast<size_t>(length) < kFrameSize || frame[0] != kStart || frame[kFrameSize - 1] != kEnd) {
        return nullptr;
    }
    uint8_t block[kBlockSize];
    for (size_t i = 0; i < kBlockSize; ++i) {
        const bool top = (frame[top_bits_offset(i)] >> (i % 7) & 1U) != 0;
        block[i] = static_cast<uint8_t>((frame[coded_offset(i)] & 0x7FU) | (top ? 0x80U : 0U));
    }
    const unsigned int low = (frame[kSumLow] & 0x7FU) | ((frame[kSumTopBits] & 0x01U) != 0 ? 0x80U : 0U);
    const unsigned int high = (frame[kSumHigh] & 0x7FU) | ((frame[kSumTopBits] & 0x02U) != 0 ? 0x80U : 0U);
    if (block_sum(block) != (low | high << 8)) {
        return nullptr;
    }
    auto *unpacked = static_cast<uint8_t *>(std::malloc(kBlockSize));
    if (unpacked != nullptr) {
        std::memcpy(unpacked, block, kBlockSize);
    }
    return unpacked;
}

}  // extern "C"
