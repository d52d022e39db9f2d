// The library's floating-point results, bit for bit, against constants taken from the native x86-64
// build: the board's core has no floating-point unit, so there the same code runs on the compiler's
// software floating point (and libm's), which must give the very same weights and card amounts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "labelscale/labelscale.h"
#include "rfid/reader.h"

namespace {

std::string hex(float value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", std::bit_cast<std::uint32_t>(value));
    return text;
}

// A weight report as the board sends it: status, mode, unit, decimal places, the signed weight
// count and the two extra values, little-endian.
struct WeightCase {
    std::int32_t count;
    std::uint32_t extra1;
    std::uint32_t extra2;
    std::uint8_t decimals;
    std::uint32_t weight_bits;
    std::uint32_t value1_bits;
    std::uint32_t value2_bits;
};

TEST(FloatResults, WeightReportsDecodeToTheNativeBits) {
    // The counts and decimal places the label scale tests send, and the ends of the ranges.
    const WeightCase cases[] = {
        {-21374, 0x0102, 0x0304, 2, 0xC355BD71, 0x40251EB8, 0x40F70A3D},  // gross less tare, mode 2
        {1500, 0, 0, 3, 0x3FC00000, 0x00000000, 0x00000000},
        {2250, 0, 0, 3, 0x40100000, 0x00000000, 0x00000000},
        {77, 0, 0, 1, 0x40F66666, 0x00000000, 0x00000000},
        {0x020202, 0, 0, 2, 0x44A47B85, 0x00000000, 0x00000000},
        {12345, 1, 999999, 4, 0x3F9E0419, 0x38D1B717, 0x42C7FFF3},
        {-1, 3, 7, 9, 0xB089705F, 0x314E288F, 0x31F084A7},
        {INT32_MAX, UINT32_MAX, 0x80000000, 0, 0x4F000000, 0x4F800000, 0x4F000000},
        {INT32_MIN, UINT32_MAX, 1, 5, 0xC6A7C5AC, 0x4727C5AC, 0x3727C5AC},
        {0, 0, 0, 255, 0x00000000, 0x00000000, 0x00000000},
    };
    for (const WeightCase &c : cases) {
        std::uint8_t report[16] = {0x01, 0x02, 0x01, c.decimals};
        std::memcpy(report + 4, &c.count, 4);
        std::memcpy(report + 8, &c.extra1, 4);
        std::memcpy(report + 12, &c.extra2, 4);
        const OpscaleWeight w = torvi::labelscale::decode_weight(report);
        SCOPED_TRACE("count " + std::to_string(c.count) + ", " + std::to_string(c.decimals) + " places");
        EXPECT_EQ(hex(w.weight), hex(std::bit_cast<float>(c.weight_bits)));
        EXPECT_EQ(hex(w.value1), hex(std::bit_cast<float>(c.value1_bits)));
        EXPECT_EQ(hex(w.value2), hex(std::bit_cast<float>(c.value2_bits)));
    }
}

TEST(FloatResults, CardAmountsRoundToTheNativeHundredths) {
    const struct {
        float amount;
        std::uint32_t hundredths;
    } cases[] = {
        {0.53F, 53}, {0.005F, 1},          {0.004999F, 0},         {12.34F, 1234},
        {2.5F, 250}, {99999.99F, 9999999}, {167772.16F, 16777216}, {1e10F, 4294967295U},
        {0.0F, 0},   {1.0F, 100},
    };
    for (const auto &c : cases) {
        std::uint32_t got = 0;
        ASSERT_TRUE(torvi::rfid::amount_in_hundredths(c.amount, &got)) << hex(c.amount);
        EXPECT_EQ(got, c.hundredths) << hex(c.amount);
    }
    // Amounts the tests compute at run time, as a till does: each cent count over 100.
    for (int cents = 0; cents <= 20000; ++cents) {
        std::uint32_t got = 0;
        ASSERT_TRUE(torvi::rfid::amount_in_hundredths(static_cast<float>(cents) / 100.0F, &got));
        ASSERT_EQ(got, static_cast<std::uint32_t>(cents));
    }
}

}  // namespace
