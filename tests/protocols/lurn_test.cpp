// Lurn frames: the 7-bit coding and its sum, the short reply, and what unpacking rejects.
#include <gtest/gtest.h>

#include <random>

#include "TorviPeripheral.h"
#include "bytes.h"

namespace {

using torvi_test::Bytes;
using torvi_test::cat;
using torvi_test::hex;
using torvi_test::Owned;
using torvi_test::Packet;

Bytes package(unsigned int group, unsigned int command, const Bytes &payload) {
    const Packet p(LurnPro_Package(group, command, payload.empty() ? nullptr : payload.data(),
                                   static_cast<int>(payload.size())));
    EXPECT_NE(p, nullptr);
    return p ? torvi_test::contents(p) : Bytes{};
}

Bytes unpack(const Bytes &frame) {
    const Owned u(LurnPro_Unpackage(frame.data(), static_cast<int>(frame.size())));
    return u ? Bytes(u.get(), u.get() + 259) : Bytes{};
}

TEST(LurnPackage, HostConnectRequestHasItsExactBytes) {
    const Bytes expected = cat(cat(hex("03 8E 82 80 80 80 80 80 80"), Bytes(288, 0x80)), hex("90 80 80 04"));
    ASSERT_EQ(expected.size(), 301u);
    EXPECT_EQ(package(14, 2, {}), expected);
    EXPECT_EQ(package(0x10E, 0x30002, {}), expected) << "group low 8 bits, command low 16 bits";
    const Packet null_payload(LurnPro_Package(14, 2, nullptr, 20));
    ASSERT_NE(null_payload, nullptr);
    EXPECT_EQ(torvi_test::contents(null_payload), expected);
    const Bytes one = {0x55};
    const Packet negative(LurnPro_Package(14, 2, one.data(), -1));
    ASSERT_NE(negative, nullptr);
    EXPECT_EQ(torvi_test::contents(negative), expected);
}

TEST(LurnPackage, TopBitsTravelInTheGroupsLastByteAndSumBytes) {
    const Bytes frame = package(14, 1, {0xFF});
    ASSERT_EQ(frame.size(), 301u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), hex("03 8E 81 80 FF 80 80 80 88"));
    EXPECT_EQ(Bytes(frame.end() - 4, frame.end()), hex("8E 81 80 04"));  // block sum 0x010E
    for (size_t i = 1; i < 300; ++i) EXPECT_NE(frame[i] & 0x80, 0) << i;

    // A command word with both bytes' top bits set, and a sum whose low and high bytes have bit 7 set.
    Bytes payload(128, 0xFF);
    payload.push_back(0x80);
    const Bytes high = package(0x80, 0x8081, payload);
    const unsigned int sum = 0x80 + 0x81 + 0x80 + 128 * 0xFF + 0x80;
    ASSERT_EQ(sum, 0x8181u);
    EXPECT_EQ(high[1], 0x80);
    EXPECT_EQ(high[8], 0x80 | 0x07 | 0x78) << "bits 0-2 for group/command, 3-6 for payload bytes";
    EXPECT_EQ(high[297], 0x80 | (sum & 0x7F));
    EXPECT_EQ(high[298], 0x80 | ((sum >> 8) & 0x7F));
    EXPECT_EQ(high[299], 0x80 | 0x03);
}

TEST(LurnPackage, UsesAtMost256PayloadBytes) {
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(package(15, 3, payload), package(15, 3, Bytes(payload.begin(), payload.begin() + 256)));
}

TEST(LurnUnpackage, GivesBackThePlainBlockExactly) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Bytes payload(static_cast<size_t>(round * 13 % 257));
        for (auto &b : payload) b = static_cast<uint8_t>(rng());
        const auto group = static_cast<uint8_t>(rng()), low = static_cast<uint8_t>(rng()),
                   high = static_cast<uint8_t>(rng());
        Bytes block = cat({group, low, high}, payload);
        block.resize(259, 0x00);
        EXPECT_EQ(unpack(package(group, low | high << 8, payload)), block) << round;
    }
}

TEST(LurnUnpackage, ShortReplyIsAFrameOfItsOwn) {
    for (const Bytes &read : {hex("02"), hex("02 03 8E")}) {
        const Owned u(LurnPro_Unpackage(read.data(), static_cast<int>(read.size())));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u.get()[0], 0x02);
    }
}

TEST(LurnUnpackage, AcceptsTrailingBytesAndIgnoresCodedTopBits) {
    const Bytes frame = package(14, 1, {0xFF, 0x10});
    const Bytes block = unpack(frame);
    ASSERT_EQ(block.size(), 259u);
    EXPECT_EQ(unpack(cat(frame, frame)), block);
    Bytes cleared = frame;
    cleared[2] &= 0x7F;
    cleared[297] &= 0x7F;
    EXPECT_EQ(unpack(cleared), block);
}

TEST(LurnUnpackage, RejectsMalformedFrames) {
    const Bytes frame = package(14, 1, {0xFF});
    Bytes wrong_end = frame;
    wrong_end[300] = 0x05;
    Bytes wrong_start = frame;
    wrong_start[0] = 0x01;
    Bytes sum_low = frame;
    sum_low[297] ^= 0x01;
    Bytes sum_high = frame;
    sum_high[298] ^= 0x01;
    Bytes sum_top = frame;
    sum_top[299] ^= 0x02;
    Bytes data = frame;
    data[50] ^= 0x01;
    struct Case {
        const char *name;
        Bytes frame;
        int length;
    } const cases[] = {
        {"300-byte read", frame, 300},    {"end byte not 0x04", wrong_end, 301},
        {"start byte", wrong_start, 301}, {"sum low byte", sum_low, 301},
        {"sum high byte", sum_high, 301}, {"sum top bits", sum_top, 301},
        {"data byte changed", data, 301}, {"empty read", hex("02"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LurnPro_Unpackage(c.frame.data(), c.length), nullptr);
    }
    EXPECT_EQ(LurnPro_Unpackage(nullptr, 301), nullptr);
}

}  // namespace
