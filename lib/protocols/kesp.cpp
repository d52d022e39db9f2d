// Kesp frames of the board's command protocol (co-processor, weighing unit, label printer):
// a 13-byte big-endian header guarded by an 8-bit sum, then an optional payload guarded by CRC-16.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "internal.h"
#include "protocols/kesp.h"

namespace {

constexpr uint8_t kDefaultStart = 0xAA;
constexpr unsigned int kHeaderSize = 13;
constexpr unsigned int kCrcSize = 2;
constexpr unsigned int kMaxPayload = 65535;
constexpr unsigned int kMaxFrame = kHeaderSize + kMaxPayload + kCrcSize;  // 65550

// CRC-16/XMODEM: polynomial 0x1021, initial 0, most significant bit first, no final XOR. Row k of
// the table is the CRC of a byte followed by k zero bytes, so that eight bytes are folded into the
// CRC with eight look-ups and no shifts between them (a 256-byte block costs a quarter of the
// byte-at-a-time loop).
constexpr int kCrcSlice = 8;
using CrcTable = std::array<std::array<uint16_t, 256>, kCrcSlice>;

constexpr CrcTable make_crc_table() {
    CrcTable table{};
    for (unsigned int b = 0; b < 256; ++b) {
        auto crc = static_cast<uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1);
        }
        table[0][b] = crc;
    }
    for (int k = 1; k < kCrcSlice; ++k) {
        for (unsigned int b = 0; b < 256; ++b) {
            const uint16_t before = table[k - 1][b];
            table[k][b] = static_cast<uint16_t>((before << 8) ^ table[0][before >> 8]);
        }
    }
    return table;
}

constexpr CrcTable kCrcTable = make_crc_table();

uint16_t crc16(const uint8_t *data, unsigned int length) {
    uint16_t crc = 0;
    unsigned int i = 0;
    // The CRC so far is folded into the first two bytes of each group of eight.
    for (; length - i >= kCrcSlice; i += kCrcSlice) {
        const uint8_t *p = data + i;
        crc = static_cast<uint16_t>(kCrcTable[7][p[0] ^ (crc >> 8)] ^ kCrcTable[6][p[1] ^ (crc & 0xFFU)] ^
                                    kCrcTable[5][p[2]] ^ kCrcTable[4][p[3]] ^ kCrcTable[3][p[4]] ^
                                    kCrcTable[2][p[5]] ^ kCrcTable[1][p[6]] ^ kCrcTable[0][p[7]]);
    }
    for (; i < length; ++i) {
        crc = static_cast<uint16_t>(kCrcTable[0][data[i] ^ (crc >> 8)] ^ (crc << 8));
    }
    return crc;
}

uint8_t header_sum(const uint8_t *frame) {
    unsigned int sum = 0;
    for (unsigned int i = 0; i < kHeaderSize - 1; ++i) {
        sum += frame[i];
    }
    return static_cast<uint8_t>(sum);
}

unsigned int read_be16(const uint8_t *p) {
    return (static_cast<unsigned int>(p[0]) << 8) | p[1];
}

void write_be16(uint8_t *p, unsigned int value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

}  // namespace

extern "C" {

byte_buffer *KespPro_Package_Exp(unsigned int start, unsigned int address, unsigned int code,
                                 unsigned int param, uint8_t param_byte, const uint8_t *payload,
                                 unsigned int length) {
    const unsigned int p = payload != nullptr ? length : 0;
    // The length field has 16 bits: a longer payload cannot be framed.
    if (p > kMaxPayload) {
        return nullptr;
    }
    torvi::ByteBufferPtr packet(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!packet) {
        return nullptr;
    }
    const std::size_t size = torvi::kesp_frame_size(payload, length);
    packet->data = static_cast<uint8_t *>(std::malloc(size));
    if (packet->data == nullptr) {
        return nullptr;
    }
    torvi::kesp_pack(start, address, code, param, param_byte, payload, length, packet->data, size);
    packet->size = static_cast<uint32_t>(size);
    return packet.release();
}

byte_buffer *KespPro_Package(unsigned int address, unsigned int code, unsigned int param, uint8_t param_byte,
                             const uint8_t *payload, unsigned int length) {
    return KespPro_Package_Exp(kDefaultStart, address, code, param, param_byte, payload, length);
}

int KespPro_Check(const uint8_t *frame, unsigned int length) {
    if (frame == nullptr || length < kHeaderSize) {
        return 0;
    }
    const unsigned int p = read_be16(frame + 10);
    if (p > 0 && length < kHeaderSize + p + kCrcSize) {
        return 0;
    }
    if (frame[12] != header_sum(frame)) {
        return 0;
    }
    if (p > 0 && crc16(frame + kHeaderSize, p) != read_be16(frame + kHeaderSize + p)) {
        return 0;
    }
    return 1;
}

uint8_t *KespPro_Unpackage(const uint8_t *frame, int length) {
    if (length < 0 || KespPro_Check(frame, static_cast<unsigned int>(length)) == 0) {
        return nullptr;
    }
    auto *copy = static_cast<uint8_t *>(std::malloc(kMaxFrame));
    if (copy == nullptr) {
        return nullptr;
    }
    // Bytes after the longest frame belong to no frame and would not fit the buffer.
    const unsigned int copied = std::min(static_cast<unsigned int>(length), kMaxFrame);
    std::memcpy(copy, frame, copied);
    torvi::kesp_unpack_in_place(copy, copied);
    return copy;
}

}  // extern "C"

namespace torvi {

std::size_t kesp_frame_size(const uint8_t *payload, unsigned int length) {
    const unsigned int p = payload != nullptr ? length : 0;
    return p > 0 ? kHeaderSize + p + kCrcSize : kHeaderSize;
}

long kesp_pack(unsigned int start, unsigned int address, unsigned int code, unsigned int param,
               uint8_t param_byte, const uint8_t *payload, unsigned int length, uint8_t *out,
               std::size_t capacity) {
    const unsigned int p = payload != nullptr ? length : 0;
    const std::size_t size = kesp_frame_size(payload, length);
    if (p > kMaxPayload || out == nullptr || size > capacity) {
        return -1;
    }
    out[0] = static_cast<uint8_t>(start);
    out[1] = static_cast<uint8_t>(address >> 24);
    out[2] = static_cast<uint8_t>(address >> 16);
    out[3] = static_cast<uint8_t>(address >> 8);
    out[4] = static_cast<uint8_t>(address);
    write_be16(out + 5, code);
    write_be16(out + 7, param);
    out[9] = param_byte;
    write_be16(out + 10, p);
    out[12] = header_sum(out);
    if (p > 0) {
        std::memcpy(out + kHeaderSize, payload, p);
        write_be16(out + kHeaderSize + p, crc16(payload, p));
    }
    return static_cast<long>(size);
}

bool kesp_unpack_in_place(uint8_t *frame, unsigned int length) {
    if (KespPro_Check(frame, length) == 0) {
        return false;
    }
    std::reverse(frame + 1, frame + 5);
    std::swap(frame[5], frame[6]);
    std::swap(frame[7], frame[8]);
    std::swap(frame[10], frame[11]);
    return true;
}

}  // namespace torvi
