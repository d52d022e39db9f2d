// Kb4n request/reply frames of the USB peripherals: build, check and unpack, with the payload in
// plain or enciphered with two-key Triple DES under the frame key the peripherals are built with.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "internal.h"
#include "kb4n_key.h"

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
    uint8_t bcc = 0;
    for (unsigned int i = 0; i < length; ++i) {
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
    const int k = payload != nullptr ? length : 0;
    const bool enciphered = mode == kModeEnciphered;
    if (k < 0 || k > (enciphered ? kMaxEncipheredPayload : kMaxPlainPayload)) {
        return nullptr;
    }
    torvi::ByteBufferPtr packet(static_cast<byte_buffer *>(std::calloc(1, sizeof(byte_buffer))));
    if (!packet) {
        return nullptr;
    }
    uint8_t scratch[256];
    const uint8_t *body = payload;
    int n = k;
    if (enciphered) {
        n = TripleDES_Enc(kKb4nFrameKey, scratch, payload, k);
        body = scratch;
    }
    packet->data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(n) + 6));
    if (packet->data == nullptr) {
        return nullptr;
    }
    uint8_t *frame = packet->data;
    frame[0] = kRequestMark;
    frame[1] = static_cast<uint8_t>(address);
    frame[2] = static_cast<uint8_t>(command);
    frame[3] = static_cast<uint8_t>(n);
    if (n > 0) {
        std::memcpy(frame + 4, body, static_cast<size_t>(n));
    }
    frame[4 + n] = static_cast<uint8_t>(GetBCC(frame + 1, static_cast<unsigned int>(n) + 3));
    frame[5 + n] = kEndByte;
    packet->size = static_cast<uint32_t>(n) + 6;
    return packet.release();
}

uint8_t *Kb4nPro_Unpackage(int mode, const uint8_t *reply, unsigned int length) {
    if (Kb4nPro_Check(reply, length) == 0) {
        return nullptr;
    }
    // Zero-filled so that the bytes no reply field covers never hold stale heap contents.
    auto *unpacked = static_cast<uint8_t *>(std::calloc(1, kUnpackedSize));
    if (unpacked == nullptr) {
        return nullptr;
    }
    std::memcpy(unpacked + 1, reply, std::min(length, kMaxReply));
    const int m = unpacked[3];
    if (m != 0 && mode == kModeEnciphered) {
        const int whole = m / 8 * 8;
        uint8_t scratch[256];
        TripleDES_Dec(kKb4nFrameKey, scratch, unpacked + 4, whole);
        std::memcpy(unpacked + 4, scratch, static_cast<size_t>(whole));
    }
    return unpacked;
}

}  // extern "C"
