// Kb4n frames: request layout and BCC, the reply check, unpacking, and the enciphered form.
#include <gtest/gtest.h>

#include <cstring>

#include "TorviPeripheral.h"
#include "bytes.h"
#include "kb4n_key.h"

namespace {

using torvi_test::Bytes;
using torvi_test::cat;
using torvi_test::hex;
using torvi_test::Owned;
using torvi_test::Packet;

Packet package(int mode, int address, int command, const Bytes &payload) {
    return Packet(Kb4nPro_Package(mode, address, command, payload.empty() ? nullptr : payload.data(),
                                  static_cast<int>(payload.size())));
}

// A reply as a device sends it: address, status, m, data, BCC, 0x03.
Bytes reply_frame(uint8_t address, uint8_t status, const Bytes &data) {
    Bytes frame = cat({address, status, static_cast<uint8_t>(data.size())}, data);
    frame.push_back(static_cast<uint8_t>(GetBCC(frame.data(), static_cast<unsigned>(frame.size()))));
    frame.push_back(0x03);
    return frame;
}

TEST(Kb4nBcc, IsTheInvertedExclusiveOr) {
    EXPECT_EQ(GetBCC(hex("01 02 03").data(), 3), 0xFF);
    EXPECT_EQ(GetBCC(hex("5A").data(), 1), 0xA5);
    EXPECT_EQ(GetBCC(hex("FF").data(), 1), 0x00);
    EXPECT_EQ(GetBCC(hex("00 C8 00").data(), 3), 0x37);
}

struct PlainRequest {
    const char *name;
    int address;
    int command;
    Bytes payload;
    Bytes frame;
};

TEST(Kb4nPackage, PlainRequestsHaveTheirExactBytes) {
    const PlainRequest cases[] = {
        {"firmware version", 0x00, 0xC8, {}, hex("20 00 C8 00 37 03")},
        {"beep", 0x00, 0x60, {0x03}, hex("20 00 60 01 03 9D 03")},
        {"low 8 bits of address and command", 0x180, 0x1C8, {}, hex("20 80 C8 00 B7 03")},
        {"customer display", 0x00, 0x1F, hex("41 42"), hex("20 00 1F 02 41 42 E1 03")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Packet p = package(0, c.address, c.command, c.payload);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(torvi_test::contents(p), c.frame);
    }
}

TEST(Kb4nPackage, NullPayloadMeansNoPayloadWhateverTheLength) {
    for (int mode : {0, 1}) {
        const Packet p(Kb4nPro_Package(mode, 0x00, 0xC8, nullptr, 200));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(torvi_test::contents(p), hex("20 00 C8 00 37 03"));
    }
}

TEST(Kb4nPackage, PayloadLimits) {
    const Bytes big(256, 0x5A);
    struct Case {
        int mode;
        int length;
        bool accepted;
        uint32_t size;
    } const cases[] = {
        {0, 255, true, 261}, {0, 256, false, 0}, {1, 248, true, 254},
        {1, 249, false, 0},  {0, -1, false, 0},  {1, -8, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " length " << c.length);
        const Packet p(Kb4nPro_Package(c.mode, 0, 0x10, big.data(), c.length));
        ASSERT_EQ(p != nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(p->size, c.size);
            EXPECT_EQ(p->data[3], c.size - 6);
            EXPECT_EQ(p->data[c.size - 2], GetBCC(p->data + 1, c.size - 3));
            EXPECT_EQ(p->data[c.size - 1], 0x03);
        }
    }
}

TEST(Kb4nPackage, EncipheredPayloadIsFilledToWholeBlocks) {
    struct Case {
        size_t plain;
        uint8_t travels;
    } const cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {248, 248}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.plain << " plain bytes");
        Bytes payload(c.plain);
        for (size_t i = 0; i < c.plain; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
        const Packet p = package(1, 0x00, 0x40, payload);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->size, c.travels + 6u);
        EXPECT_EQ(p->data[0], 0x20);
        EXPECT_EQ(p->data[3], c.travels);
        // The BCC covers the bytes as they travel, i.e. enciphered.
        EXPECT_EQ(p->data[4 + c.travels], GetBCC(p->data + 1, c.travels + 3u));
        EXPECT_EQ(p->data[5 + c.travels], 0x03);
        Bytes expected(payload);
        expected.resize(c.travels, 0x00);
        Bytes deciphered(c.travels);
        for (size_t i = 0; i < c.travels; i += 8) {
            _TripleDES_Dec(kKb4nFrameKey, p->data + 4 + i, deciphered.data() + i);
        }
        EXPECT_EQ(deciphered, expected);
        if (c.plain > 0) {
            EXPECT_NE(Bytes(p->data + 4, p->data + 4 + c.plain), payload);
        }
    }
}

TEST(Kb4nCheck, AcceptsValidRepliesAndRejectsMalformedOnes) {
    const Bytes good = hex("00 00 02 31 32 FE 03");
    struct Case {
        const char *name;
        Bytes reply;
        int length;  // -1: the whole reply
        int valid;
    } const cases[] = {
        {"valid", good, -1, 1},
        {"empty data", hex("00 00 00 FF 03"), -1, 1},
        {"extra bytes after the end byte", cat(good, hex("AA 55 03")), -1, 1},
        {"address and status not examined", reply_frame(0x80, 0xFF, hex("01")), -1, 1},
        {"end byte not 0x03", hex("00 00 02 31 32 FE 04"), -1, 0},
        {"data byte changed", hex("00 00 02 31 33 FE 03"), -1, 0},
        {"BCC changed", hex("00 00 02 31 32 FF 03"), -1, 0},
        {"status changed", hex("00 01 02 31 32 FE 03"), -1, 0},
        {"4 bytes", hex("00 00 00 FF"), -1, 0},
        {"length byte beyond what was read", good, 6, 0},
        {"length byte beyond a short read", hex("00 00 09 31 32 FE 03"), -1, 0},
        {"zero length", good, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto length = static_cast<unsigned>(c.length < 0 ? static_cast<int>(c.reply.size()) : c.length);
        EXPECT_EQ(Kb4nPro_Check(c.reply.data(), length), c.valid);
        const Owned unpacked(Kb4nPro_Unpackage(0, c.reply.data(), length));
        EXPECT_EQ(unpacked != nullptr, c.valid == 1);
    }
    EXPECT_EQ(Kb4nPro_Check(nullptr, 7), 0);
    EXPECT_EQ(Kb4nPro_Unpackage(0, nullptr, 7), nullptr);
}

TEST(Kb4nUnpackage, PutsEveryFieldAtItsRequestOffset) {
    const Bytes reply = hex("00 00 02 31 32 FE 03 77");
    const Owned u(Kb4nPro_Unpackage(0, reply.data(), static_cast<unsigned>(reply.size())));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Bytes(u.get() + 1, u.get() + 9), reply);
    EXPECT_EQ(u.get()[2], 0x00);
    EXPECT_EQ(u.get()[3], 2);
    EXPECT_EQ(u.get()[4], 0x31);
    EXPECT_EQ(u.get()[5], 0x32);
}

TEST(Kb4nUnpackage, CopiesAtMost260Bytes) {
    Bytes data(255);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    Bytes read = reply_frame(0x03, 0x1A, data);
    ASSERT_EQ(read.size(), 260u);
    read.push_back(0xEE);  // a 261-byte read: the last byte must not be copied past the buffer
    const Owned u(Kb4nPro_Unpackage(1, read.data(), static_cast<unsigned>(read.size())));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u.get()[259], read[258]);
    EXPECT_EQ(u.get()[260], 0x03);
}

TEST(Kb4nUnpackage, DeciphersWholeBlocksInModeOneOnly) {
    const Bytes plain = hex("01 02 03 04 05 06 07 08");
    Bytes block(8);
    _TripleDES_Enc(kKb4nFrameKey, plain.data(), block.data());
    const Bytes tail = hex("C1 C2 C3 C4");
    const Bytes reply = reply_frame(0x00, 0x00, cat(block, tail));
    ASSERT_EQ(reply[2], 12);
    const auto len = static_cast<unsigned>(reply.size());

    const Owned deciphered(Kb4nPro_Unpackage(1, reply.data(), len));
    ASSERT_NE(deciphered, nullptr);
    EXPECT_EQ(Bytes(deciphered.get() + 4, deciphered.get() + 16), cat(plain, tail));
    EXPECT_EQ(deciphered.get()[16], reply[15]);  // BCC as received

    const Owned plain_mode(Kb4nPro_Unpackage(0, reply.data(), len));
    ASSERT_NE(plain_mode, nullptr);
    EXPECT_EQ(Bytes(plain_mode.get() + 4, plain_mode.get() + 16), cat(block, tail));

    // Fewer than 8 data bytes: nothing to decipher.
    const Bytes short_reply = reply_frame(0x00, 0x00, tail);
    const Owned short_u(Kb4nPro_Unpackage(1, short_reply.data(), static_cast<unsigned>(short_reply.size())));
    ASSERT_NE(short_u, nullptr);
    EXPECT_EQ(Bytes(short_u.get() + 4, short_u.get() + 8), tail);
}

TEST(Kb4nUnpackage, ReadsBackAnEncipheredRequest) {
    const Bytes payload = hex("10 20 30 40 50 60 70 80 90 A0 B0");
    const Packet p = package(1, 0x00, 0x33, payload);
    ASSERT_NE(p, nullptr);
    // The same envelope without the request mark is a valid reply.
    const Owned u(Kb4nPro_Unpackage(1, p->data + 1, p->size - 1));
    ASSERT_NE(u, nullptr);
    Bytes expected(payload);
    expected.resize(16, 0x00);
    EXPECT_EQ(Bytes(u.get() + 4, u.get() + 20), expected);
}

}  // namespace
