// Kb4n request/reply frames of the USB peripherals: build, check and unpack, with the payload in
// plain or enciphered with two-key Triple DES under the frame key the peripherals are built with.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "internal.h"
#include "kb4n_key.h"
#include "protocols/kb4n.h"

namespace {

constexpr uint8_t kRequestMark = 0x20;
constexpr uint8_t kEndByte = 0x03;
constexpr int kModeEnciphered = 1;
constexpr int kMaxPlainPayload = 255;
// The enciphered length travels in one byte, so at most 248 plain bytes (31 blocks).
constexpr int kMaxEncipheredPayload = 248;
constexpr unsigned int kReplyHeader = 3;  // address, status, length
constexpr unsigned int kMinReply = 5;
constexpr unsigned int kMaxReply = 260;
constexpr size_t kUnpackedSize = 261;

}  // namespace

extern "C" {

int GetBCC(const uint8_t *data, unsigned int length) {
    if (data == nullptr) {
        return -1;
    }
    // Eight bytes at a time, then folded: the exclusive-or of all bytes is the same.
    uint64_t wide = 0;
    unsigned int i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        wide ^= word;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto bcc = static_cast<uint8_t>(wide);
    for (; i < length; ++i) {
        bcc ^= data[i];
    }
    return static_cast<uint8_t>(~bcc);
}

int Kb4nPro_Check(const uint8_t *reply, unsigned int length) {
    if (reply == nullptr || length < kMinReply) {
        return 0;
    }
    const unsigned int m = reply[2];
    if (length < m + kMinReply) {
        return 0;
    }
    if (reply[kReplyHeader + m] != GetBCC(reply, kReplyHeader + m)) {
        return 0;
    }
    return reply[kReplyHeader + m + 1] == kEndByte ? 1 : 0;
}

byte_buffer *Kb4nPro_Package(int mode, int address, int command, const uint8_t *payload, int length) {
    uint8_t frame[torvi::kKb4nMaxRequest];
    const int size = torvi::kb4n_pack(mode, address, command, payload, length, frame, sizeof frame);
    if (size < 0) {
        return nullptr;
    }
    torvi::ByteBufferPtr packet(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!packet) {
        return nullptr;
    }
    packet->data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(size)));
    if (packet->data == nullptr) {
        return nullptr;
    }
    std::memcpy(packet->data, frame, static_cast<size_t>(size));
    packet->size = static_cast<uint32_t>(size);
    return packet.release();
}

uint8_t *Kb4nPro_Unpackage(int mode, const uint8_t *reply, unsigned int length) {
    if (Kb4nPro_Check(reply, length) == 0) {
        return nullptr;
    }
    auto *unpacked = static_cast<uint8_t *>(std::malloc(kUnpackedSize));
    if (unpacked != nullptr) {
        torvi::kb4n_unpack(mode, reply, length, unpacked);
    }
    return unpacked;
}

}  // extern "C"

namespace torvi {

int kb4n_pack(int mode, int address, int command, const uint8_t *payload, int length, uint8_t *out,
              std::size_t capacity) {
    const int k = payload != nullptr ? length : 0;
    const bool enciphered = mode == kModeEnciphered;
    if (k < 0 || k > (enciphered ? kMaxEncipheredPayload : kMaxPlainPayload)) {
        return -1;
    }
    // The enciphered length is k rounded up to whole blocks.
    const int n = enciphered ? (k + 7) / 8 * 8 : k;
    if (out == nullptr || static_cast<std::size_t>(n) + 6 > capacity) {
        return -1;
    }
    if (enciphered) {
        TripleDES_Enc(kKb4nFrameKey, out + 4, payload, k);
    } else if (n > 0) {
        std::memcpy(out + 4, payload, static_cast<size_t>(n));
    }
    out[0] = kRequestMark;
    out[1] = static_cast<uint8_t>(address);
    out[2] = static_cast<uint8_t>(command);
    out[3] = static_cast<uint8_t>(n);
    out[4 + n] = static_cast<uint8_t>(GetBCC(out + 1, static_cast<unsigned int>(n) + 3));
    out[5 + n] = kEndByte;
    return n + 6;
}

bool kb4n_unpack(int mode, const uint8_t *reply, unsigned int length, uint8_t *out) {
    if (Kb4nPro_Check(reply, length) == 0) {
        return false;
    }
    // Moved rather than copied: the reply may sit where its unpacked form goes, one byte further on.
    const unsigned int copied = std::min(length, kMaxReply);
    if (out + 1 != reply) {
        std::memmove(out + 1, reply, copied);
    }
    out[0] = 0;
    // Zero beyond the copied bytes, so that no byte holds stale contents.
    std::memset(out + 1 + copied, 0, kUnpackedSize - 1 - copied);
    const int m = out[3];
    if (m != 0 && mode == kModeEnciphered) {
        const int whole = m / 8 * 8;
        uint8_t scratch[256];
        TripleDES_Dec(kKb4nFrameKey, scratch, out + 4, whole);
        std::memcpy(out + 4, scratch, static_cast<size_t>(whole));
    }
    return true;
}

}  // namespace torvi
