// DES: published known answers, the exported tables, Triple DES, the bulk fillings and both MACs.
#include <gtest/gtest.h>

#include <cstring>

#include "TorviPeripheral.h"
#include "bytes.h"

namespace {

using torvi_test::Bytes;
using torvi_test::hex;

Bytes des(const Bytes &in, const Bytes &key, int direction) {
    Bytes out(8);
    Des(in.data(), out.data(), key.data(), direction);
    return out;
}

struct KnownAnswer {
    const char *key;
    const char *plain;
    const char *cipher;
};

// Published single-DES vectors, among them the FIPS 81 example and NIST SP 800-17 entries.
const KnownAnswer kKnownAnswers[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"0000000000000000", "0000000000000000", "8CA64DE9C1B123A7"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "7359B2163E4EDC58"},
    {"3000000000000000", "1000000000000001", "958E6E627A05557B"},
    {"1111111111111111", "1111111111111111", "F40379AB9E0EC533"},
    {"0123456789ABCDEF", "1111111111111111", "17668DFC7292532D"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "ED39D950FA74BCC4"},
};

TEST(Des, ReproducesKnownAnswersBothWays) {
    for (const auto &v : kKnownAnswers) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(des(hex(v.plain), hex(v.key), 0), hex(v.cipher));
        EXPECT_EQ(des(hex(v.cipher), hex(v.key), 1), hex(v.plain));
        EXPECT_EQ(des(hex(v.cipher), hex(v.key), -7), hex(v.plain)) << "any non-zero direction deciphers";
    }
}

TEST(Des, WorksInPlaceAndIgnoresParityBits) {
    Bytes block = hex("0123456789ABCDEF");
    const Bytes key = hex("133457799BBCDFF1");
    EXPECT_EQ(Des(block.data(), block.data(), key.data(), 0), block.data());
    EXPECT_EQ(block, hex("85E813540F0AB405"));
    const Bytes flipped = hex("123556789ABDDEF0");  // every low bit of the key toggled
    EXPECT_EQ(des(hex("0123456789ABCDEF"), flipped, 0), hex("85E813540F0AB405"));
}

TEST(DesTables, AreTheStandardPermutationsCountedFromZero) {
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(data_ip_3[data_ip[i]], i) << "IP-1 inverts IP at " << i;
    }
    EXPECT_EQ(data_ip[0], 57);
    EXPECT_EQ(data_ip_1[0], 31);
    EXPECT_EQ(data_ip_2[0], 15);
    EXPECT_EQ(key_ip[0], 56);
    EXPECT_EQ(key_ip_2[47], 31);
    int rotations = 0;
    for (uint8_t s : shift) rotations += s;
    EXPECT_EQ(rotations, 28);
    for (size_t n = 0; n < 16; ++n) {
        const uint8_t *digits = binary + 4 * n;
        EXPECT_EQ(digits[0] * 8U + digits[1] * 4U + digits[2] * 2U + digits[3], n);
    }
    EXPECT_EQ(Ts1[0], 14);
    EXPECT_EQ(Ts8[63], 11);
}

TEST(DesBuildingBlocks, LeaveTheKeySelectionInTheWorkArray) {
    const Bytes key = hex("133457799BBCDFF1");
    key_64(key.data(), key_buff);
    EXPECT_EQ(key_buff[0], 0);
    EXPECT_EQ(key_buff[3], 1);  // 0x13 = 0001 0011
    key_select(key_buff);
    // PC-1 of this key gives C0 = 1111000011001100101010101111, D0 = 0101010101100110011110001111.
    const char *cd = "11110000110011001010101011110101010101100110011110001111";
    for (int i = 0; i < 56; ++i) EXPECT_EQ(key_buff[i], cd[i] - '0') << i;
    for (int i = 56; i < 64; ++i) EXPECT_EQ(key_buff[i], 0) << i;

    // The rounds driven by hand give the same block as Des.
    data_64(hex("0123456789ABCDEF").data(), data_buff);
    data_selsect(data_buff);
    std::memcpy(data_out, data_buff, 64);
    Bytes out(8);
    EXPECT_EQ(key_data_loop(0, out.data()), out.data());
    EXPECT_EQ(out, hex("85E813540F0AB405"));
}

TEST(ThreeDes, EqualHalvesActAsSingleDes) {
    const Bytes k1 = hex("0123456789ABCDEF");
    const Bytes key = torvi_test::cat(k1, k1);
    const Bytes plain = hex("4E6F772069732074");
    Bytes out(8);
    ThreeDES(key.data(), plain.data(), out.data(), 0);
    EXPECT_EQ(out, hex("3FA40E8A984D4815"));
    ThreeDES(key.data(), out.data(), out.data(), 1);
    EXPECT_EQ(out, plain);
}

TEST(ThreeDes, ComposesTheSingleCiphers) {
    const Bytes key = hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes k1(key.begin(), key.begin() + 8), k2(key.begin() + 8, key.end());
    const Bytes plain = hex("00112233 44556677");
    const Bytes encrypted = des(des(des(plain, k1, 0), k2, 1), k1, 0);
    Bytes out(8);
    EXPECT_EQ(ThreeDES(key.data(), plain.data(), out.data(), 0), out.data());
    EXPECT_EQ(out, encrypted);
    _TripleDES_Enc(key.data(), plain.data(), out.data());
    EXPECT_EQ(out, encrypted);
    _TripleDES_Dec(key.data(), encrypted.data(), out.data());
    EXPECT_EQ(out, plain);
    ThreeDES(key.data(), plain.data(), out.data(), 5);
    EXPECT_EQ(out, des(des(des(plain, k1, 1), k2, 0), k1, 1));
}

class TripleDesBulk : public testing::Test {
  protected:
    const Bytes key = hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes data = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");

    Bytes block(Bytes plain) const {
        plain.resize(8, 0x00);
        Bytes out(8);
        _TripleDES_Enc(key.data(), plain.data(), out.data());
        return out;
    }
};

TEST_F(TripleDesBulk, EncipherFillsTheLastBlockWithZeros) {
    struct Case {
        int length;
        int written;
    } const cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        Bytes out(24, 0xEE);
        EXPECT_EQ(TripleDES_Enc(key.data(), out.data(), data.data(), c.length), c.written);
        Bytes expected;
        for (int i = 0; i < c.length; i += 8) {
            const int n = std::min(8, c.length - i);
            expected = torvi_test::cat(expected, block(Bytes(data.begin() + i, data.begin() + i + n)));
        }
        expected.resize(24, 0xEE);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(TripleDesBulk, DecipherTouchesWholeBlocksOnly) {
    const Bytes cipher = torvi_test::cat(block(Bytes(data.begin(), data.begin() + 8)), hex("A1 A2 A3 A4"));
    Bytes out(12, 0xEE);
    TripleDES_Dec(key.data(), out.data(), cipher.data(), 7);
    EXPECT_EQ(out, Bytes(12, 0xEE));
    TripleDES_Dec(key.data(), out.data(), cipher.data(), 12);
    EXPECT_EQ(out, torvi_test::cat(Bytes(data.begin(), data.begin() + 8), hex("EE EE EE EE")));
}

TEST(DataDes, FillsAPartialBlockWith0x80ThenZeros) {
    const Bytes key = hex("133457799BBCDFF1");
    const Bytes in = hex("11 22 33 44 55 66 77 88 99");
    Bytes out(16, 0xEE);
    EXPECT_EQ(DataDes(in.data(), 0, out.data(), key.data(), 0), 0);
    EXPECT_EQ(out, Bytes(16, 0xEE));
    EXPECT_EQ(DataDes(in.data(), 5, out.data(), key.data(), 0), 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), des(hex("11 22 33 44 55 80 00 00"), key, 0));
    out.assign(16, 0xEE);
    EXPECT_EQ(DataDes(in.data(), 8, out.data(), key.data(), 0), 8);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), des(Bytes(in.begin(), in.begin() + 8), key, 0));
    EXPECT_EQ(out[8], 0xEE) << "no block is added after a whole block";
    EXPECT_EQ(DataDes(in.data(), 9, out.data(), key.data(), 1), 16);
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), des(hex("99 80 00 00 00 00 00 00"), key, 1));
}

TEST(DataThreeDes, UsesTripleDesPerBlock) {
    const Bytes key = hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes in = hex("11 22 33");
    const Bytes padded = hex("11 22 33 80 00 00 00 00");
    for (uint8_t direction : {0, 1}) {
        Bytes out(8), expected(8);
        EXPECT_EQ(DataThreeDes(in.data(), 3, out.data(), key.data(), direction), 8);
        ThreeDES(key.data(), padded.data(), expected.data(), direction);
        EXPECT_EQ(out, expected);
    }
}

class DesMac : public testing::Test {
  protected:
    const Bytes key = hex("0123456789ABCDEF FEDCBA9876543210");
    const Bytes k1 = Bytes(key.begin(), key.begin() + 8);
    const Bytes k2 = Bytes(key.begin() + 8, key.end());
    const Bytes iv = hex("1122334455667788");

    static Bytes exclusive_or(const Bytes &a, const Bytes &b) {
        Bytes out(8);
        for (int i = 0; i < 8; ++i) out[i] = a[i] ^ b[i];
        return out;
    }
};

TEST_F(DesMac, EmptyMessageGivesTheInitialValue) {
    Bytes chain = iv, mac(4);
    EXPECT_EQ(MAC(nullptr, 0, chain.data(), k1.data(), mac.data()), 0);
    EXPECT_EQ(chain, iv);
    EXPECT_EQ(mac, hex("11223344"));
}

TEST_F(DesMac, PadsEveryMessage) {
    const Bytes eight = hex("0102030405060708");
    Bytes chain = iv, mac(4);
    MAC(eight.data(), 8, chain.data(), k1.data(), mac.data());
    const Bytes h1 = des(exclusive_or(iv, eight), k1, 0);
    const Bytes h2 = des(exclusive_or(h1, hex("8000000000000000")), k1, 0);
    EXPECT_EQ(chain, h2);
    EXPECT_EQ(mac, Bytes(h2.begin(), h2.begin() + 4));

    chain = iv;
    MAC(eight.data(), 3, chain.data(), k1.data(), mac.data());
    EXPECT_EQ(chain, des(exclusive_or(iv, hex("0102038000000000")), k1, 0));
}

TEST_F(DesMac, ThreeMacEnciphersTheChainWithK2ThenK1) {
    Bytes chain = iv, mac(4);
    EXPECT_EQ(ThreeMAC(nullptr, 0, chain.data(), key.data(), mac.data()), 0);
    const Bytes expected = des(des(iv, k2, 0), k1, 0);
    EXPECT_EQ(chain, expected);
    EXPECT_EQ(mac, Bytes(expected.begin(), expected.begin() + 4));

    const Bytes msg = hex("A0A1A2A3A4");
    chain = iv;
    ThreeMAC(msg.data(), 5, chain.data(), key.data(), mac.data());
    const Bytes h = des(exclusive_or(iv, hex("A0A1A2A3A4800000")), k1, 0);
    EXPECT_EQ(chain, des(des(h, k2, 0), k1, 0));
}

}  // namespace
