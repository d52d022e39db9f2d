// Weight records: sign and magnitude, the three modes, and the length rules.
#include <gtest/gtest.h>

#include <cstring>

#include "TorviPeripheral.h"
#include "bytes.h"

namespace {

using torvi_test::Bytes;
using torvi_test::hex;
using torvi_test::Owned;

struct Decoded {
    uint8_t flags, mode, unit, decimals;
    int32_t weight;
    uint32_t first, second;
};

// A null result gives false and leaves out and raw as they were. Otherwise the fields are copied
// out before u goes out of scope, since p points into the buffer that u holds.
bool decode(const Bytes &record, Decoded &out, Bytes *raw = nullptr) {
    const Owned u(OpScalePro_Unpackage(record.data(), static_cast<unsigned>(record.size())));
    if (!u) return false;
    const uint8_t *p = u.get();
    out = {p[0], p[1], p[2], p[3], 0, 0, 0};
    // The three words are copied with memcpy because p is a byte pointer; they come out in the
    // host's byte order.
    std::memcpy(&out.weight, p + 4, 4);
    std::memcpy(&out.first, p + 8, 4);
    std::memcpy(&out.second, p + 12, 4);
    if (raw != nullptr) raw->assign(p, p + 16);
    return true;
}

TEST(WeightFrame, DecodesSignMagnitudeAndExtras) {
    struct Case {
        const char *name;
        Bytes record;
        int32_t weight;
        uint32_t first, second;
    } const cases[] = {
        {"mode 0, 8 bytes", hex("00 00 00 03 00 003039"), 12345, 0, 0},
        {"sign byte 0x01", hex("00 00 00 03 01 003039"), -12345, 0, 0},
        {"sign byte 0x80", hex("00 00 00 03 80 003039"), -12345, 0, 0},
        {"mode 0 ignores bytes 8 to 15", hex("00 00 00 03 00 003039 0102FFFF0304FFFF"), 12345, 0, 0},
        {"mode 2, 16 bytes", hex("00 02 00 03 00 003039 0102FFFF0304FFFF"), 12345, 0x0102, 0x0304},
        {"largest magnitude", hex("00 00 00 00 00 FFFFFF"), 16777215, 0, 0},
        {"largest negative", hex("00 00 00 00 FF FFFFFF"), -16777215, 0, 0},
        {"20 bytes decoded from the first 16", hex("0F 05 02 01 00 000001 FFFE0000 00010000 AAAAAAAA"), 1,
         0xFFFE, 0x0001},
    };
    // The weight is big-endian in bytes 5 to 7: 00 30 39 is 0x3039, 12345, and any non-zero byte 4
    // makes it negative. The extras are bytes 8 to 9 and 12 to 13, so the FFFF filler after each
    // must not show up in them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d{};
        ASSERT_TRUE(decode(c.record, d));
        EXPECT_EQ(d.flags, c.record[0]);
        EXPECT_EQ(d.mode, c.record[1]);
        EXPECT_EQ(d.unit, c.record[2]);
        EXPECT_EQ(d.decimals, c.record[3]);
        EXPECT_EQ(d.weight, c.weight);
        EXPECT_EQ(d.first, c.first);
        EXPECT_EQ(d.second, c.second);
    }
}

TEST(WeightFrame, RawModeSwapsEachSixteenBitField) {
    Decoded d{};
    Bytes raw;
    ASSERT_TRUE(decode(hex("01 7F 03 02 00 000064 0102 0304 0506 0708"), d, &raw));
    EXPECT_EQ(d.weight, 100);
    // The extras are compared as bytes: 01 02 in the record must come out as 02 01.
    EXPECT_EQ(Bytes(raw.begin() + 8, raw.end()), hex("0201 0403 0605 0807"));
    ASSERT_TRUE(decode(hex("01 7F 03 02 00 000064"), d)) << "mode 0x7F needs only 8 bytes";
}

TEST(WeightFrame, RejectsShortRecords) {
    // Seven and fifteen bytes are each one short of the limits, 8 for mode 0 and 16 for mode 2.
    Decoded d{};
    EXPECT_FALSE(decode(hex("00 00 00 03 00 0030"), d)) << "7 bytes";
    EXPECT_FALSE(decode(hex("00 02 00 03 00 003039"), d)) << "mode 2 with 8 bytes";
    EXPECT_FALSE(decode(hex("00 02 00 03 00 003039 0102FFFF0304FF"), d)) << "mode 2 with 15 bytes";
    // The length of 16 would be enough, so this refusal rests on the null pointer alone.
    EXPECT_EQ(OpScalePro_Unpackage(nullptr, 16), nullptr);
}

}  // namespace
