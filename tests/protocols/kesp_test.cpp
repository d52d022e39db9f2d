// Kesp frames: header layout and sum, the CRC-16, the check, and the byte-order turn on unpacking.
#include <gtest/gtest.h>

#include "TorviPeripheral.h"
#include "bytes.h"

namespace {

using torvi_test::Bytes;
using torvi_test::cat;
using torvi_test::hex;
using torvi_test::Owned;
using torvi_test::Packet;

const Bytes kAck = hex("AA 00000000 800E 0000 00 0000 38");

TEST(KespPackage, FramesHaveTheirExactBytes) {
    struct Case {
        const char *name;
        unsigned int start, address, code, param;
        uint8_t param_byte;
        Bytes payload;
        Bytes frame;
    } const cases[] = {
        {"communication test", 0xAA, 0, 0x9500, 0, 0, {}, hex("AA 00000000 9500 0000 00 0000 3F")},
        {"one-byte payload", 0xAA, 0, 0x9006, 0, 0, {0x05}, hex("AA 00000000 9006 0000 00 0001 41 05 50A5")},
        {"weighing unit, every header field",
         0x1AB,
         0x01020304,
         0x18002,
         0x11234,
         0x56,
         {},
         hex("AB 01020304 8002 1234 56 0000 D3")},
        {"check value of the CRC", 0xAA, 0, 0x0001, 0, 0, hex("313233343536373839"),
         hex("AA 00000000 0001 0000 00 0009 B4 313233343536373839 31C3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Packet p(KespPro_Package_Exp(c.start, c.address, c.code, c.param, c.param_byte,
                                           c.payload.empty() ? nullptr : c.payload.data(),
                                           static_cast<unsigned>(c.payload.size())));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(torvi_test::contents(p), c.frame);
        EXPECT_EQ(KespPro_Check(p->data, p->size), 1);
    }
}

// The CRC as the polynomial defines it, one bit at a time: the frames' guard must equal it for every
// payload length, whole groups of eight bytes, a remainder, or both, and for every byte value.
std::uint16_t crc_bit_by_bit(const Bytes &data) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1);
        }
    }
    return crc;
}

TEST(KespPackage, PayloadCrcMatchesTheBitwiseDefinitionAtEveryLength) {
    for (unsigned int length : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u, 257u, 4099u, 65535u}) {
        SCOPED_TRACE(length);
        Bytes payload(length);
        for (unsigned int i = 0; i < length; ++i) {
            payload[i] = static_cast<std::uint8_t>(i * 167 + (i >> 8) * 13 + 0x5B);
        }
        const Packet p(KespPro_Package(0, 0x9702, 0, 0, payload.data(), length));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->size, length + 15);
        const std::uint16_t crc = crc_bit_by_bit(payload);
        EXPECT_EQ(p->data[13 + length], crc >> 8);
        EXPECT_EQ(p->data[14 + length], crc & 0xFF);
        EXPECT_EQ(KespPro_Check(p->data, p->size), 1);
    }
}

TEST(KespPackage, DefaultStartByteAndEmptyPayloads) {
    const Bytes one = {0x05};
    const Packet p(KespPro_Package(0, 0x9006, 0, 0, one.data(), 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(torvi_test::contents(p), hex("AA 00000000 9006 0000 00 0001 41 05 50A5"));

    const Packet zero_length(KespPro_Package(0, 0x9500, 0, 0, one.data(), 0));
    ASSERT_NE(zero_length, nullptr);
    EXPECT_EQ(torvi_test::contents(zero_length), hex("AA 00000000 9500 0000 00 0000 3F"));
    const Packet null_payload(KespPro_Package(0, 0x9500, 0, 0, nullptr, 40));
    ASSERT_NE(null_payload, nullptr);
    EXPECT_EQ(null_payload->size, 13u);
}

TEST(KespPackage, LongestPayloadAndBeyond) {
    const Bytes payload(65536, 0x5A);
    const Packet longest(KespPro_Package(0, 0x9100, 7, 7, payload.data(), 65535));
    ASSERT_NE(longest, nullptr);
    ASSERT_EQ(longest->size, 65550u);
    EXPECT_EQ(longest->data[10], 0xFF);
    EXPECT_EQ(longest->data[11], 0xFF);
    EXPECT_EQ(KespPro_Check(longest->data, longest->size), 1);
    // The length field cannot announce more: refused rather than framed with a wrapped length.
    EXPECT_EQ(KespPro_Package(0, 0x9100, 0, 0, payload.data(), 65536), nullptr);
}

Bytes with_header_sum(Bytes frame) {
    unsigned int sum = 0;
    for (int i = 0; i < 12; ++i) sum += frame[i];
    frame[12] = static_cast<uint8_t>(sum);
    return frame;
}

TEST(KespCheck, AcceptsValidFramesAndRejectsMalformedOnes) {
    const Bytes with_payload = hex("AA 00000000 9006 0000 00 0001 41 05 50A5");
    Bytes flipped = with_payload;
    flipped[13] ^= 0x10;
    Bytes wrong_sum = kAck;
    wrong_sum[12] ^= 0x01;
    Bytes wrong_crc = with_payload;
    wrong_crc[15] ^= 0x01;
    struct Case {
        const char *name;
        Bytes frame;
        int length;  // -1: the whole frame
        int valid;
    } const cases[] = {
        {"acknowledgement", kAck, -1, 1},
        {"with payload", with_payload, -1, 1},
        {"start byte not examined", with_header_sum(cat({0x55}, Bytes(kAck.begin() + 1, kAck.end()))), -1, 1},
        {"bytes after the frame", cat(with_payload, kAck), -1, 1},
        {"12 bytes", kAck, 12, 0},
        {"payload announced but not all received", with_payload, 15, 0},
        {"payload bit flipped", flipped, -1, 0},
        {"CRC changed", wrong_crc, -1, 0},
        {"header sum wrong without payload", wrong_sum, -1, 0},
        {"length field beyond the read", with_header_sum(hex("AA 00000000 9006 0000 00 0100 00 05 50A5")), -1,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.length < 0 ? static_cast<int>(c.frame.size()) : c.length;
        EXPECT_EQ(KespPro_Check(c.frame.data(), static_cast<unsigned>(length)), c.valid);
        const Owned unpacked(KespPro_Unpackage(c.frame.data(), length));
        EXPECT_EQ(unpacked != nullptr, c.valid == 1);
    }
    EXPECT_EQ(KespPro_Check(nullptr, 13), 0);
    EXPECT_EQ(KespPro_Unpackage(nullptr, 13), nullptr);
    EXPECT_EQ(KespPro_Unpackage(kAck.data(), -1), nullptr);
}

TEST(KespUnpackage, TurnsHeaderFieldsLittleEndianInPlace) {
    const Owned ack(KespPro_Unpackage(kAck.data(), static_cast<int>(kAck.size())));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack.get()[5], 0x0E);
    EXPECT_EQ(ack.get()[6], 0x80);
    EXPECT_EQ(ack.get()[10], 0);
    EXPECT_EQ(ack.get()[11], 0);

    const Bytes payload = hex("DEADBEEF");
    const Packet p(KespPro_Package_Exp(0xAB, 0x01020304, 0x5007, 0x1234, 0x56, payload.data(), 4));
    ASSERT_NE(p, nullptr);
    const Bytes frame = torvi_test::contents(p);
    const Owned u(KespPro_Unpackage(frame.data(), static_cast<int>(frame.size())));
    ASSERT_NE(u, nullptr);
    const Bytes header(u.get(), u.get() + 13);
    EXPECT_EQ(header, cat(hex("AB 04030201 0750 3412 56 0400"), {frame[12]}));
    EXPECT_EQ(Bytes(u.get() + 13, u.get() + 19), Bytes(frame.begin() + 13, frame.end()))
        << "payload and CRC stay as received";
}

TEST(KespUnpackage, CopiesNoMoreThanTheLongestFrame) {
    // A valid frame at the start of a read longer than any frame: only 65550 bytes fit the copy.
    Bytes read = kAck;
    read.resize(70000, 0x77);
    const Owned u(KespPro_Unpackage(read.data(), static_cast<int>(read.size())));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u.get()[13], 0x77);
    EXPECT_EQ(u.get()[65549], 0x77);
}

}  // namespace
