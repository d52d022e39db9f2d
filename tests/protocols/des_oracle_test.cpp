// Cross-check of the DES functions against OpenSSL's DES over random keys and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "TorviPeripheral.h"
#include "bytes.h"

#if defined(TORVI_HAVE_OPENSSL_DES)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#endif

namespace {

using torvi_test::Bytes;

#if defined(TORVI_HAVE_OPENSSL_DES)

// MacsWithEveryPaddingLength takes its message length from round % 33, so this must stay at 33 or
// more for every length from 0 to 32 to occur; 300 rounds give each at least nine times.
constexpr int kRounds = 300;

// Reference operations built only from OpenSSL's single-block DES.
class Reference {
  public:
    // key16 must point at 16 readable bytes, K1 then K2; the length is not checked.
    explicit Reference(const uint8_t *key16) {
        DES_cblock k1, k2;
        std::memcpy(k1, key16, 8);
        std::memcpy(k2, key16 + 8, 8);
        // The unchecked call accepts keys without odd parity, which nearly every random key lacks.
        DES_set_key_unchecked(&k1, &ks1_);
        DES_set_key_unchecked(&k2, &ks2_);
    }

    Bytes des1(const uint8_t *in, bool encipher) const { return one(in, ks1_, encipher); }
    Bytes des2(const uint8_t *in, bool encipher) const { return one(in, ks2_, encipher); }

    // Two-key triple DES: encipher under K1, decipher under K2, encipher under K1 again.
    // Deciphering runs the same schedules in reverse, so K1 is passed as both first and third key.
    Bytes triple(const uint8_t *in, bool encipher) const {
        DES_cblock input, output;
        std::memcpy(input, in, 8);
        // OpenSSL takes the schedules as non-const pointers but only reads them, so the casts let
        // this method stay const.
        DES_ecb3_encrypt(&input, &output, const_cast<DES_key_schedule *>(&ks1_),
                         const_cast<DES_key_schedule *>(&ks2_), const_cast<DES_key_schedule *>(&ks1_),
                         encipher ? DES_ENCRYPT : DES_DECRYPT);
        return Bytes(output, output + 8);
    }

    // ISO/IEC 9797-1 padding method 2 followed by a CBC chain under K1.
    Bytes cbc_mac_chain(const Bytes &message, const Bytes &iv) const {
        Bytes padded(message);
        padded.push_back(0x80);
        // The mark byte is always added, so 5 bytes become 6 and then 8, while 8 become 9 and then
        // 16. The result is never empty, which the step back of 8 from the end relies on.
        padded.resize((padded.size() + 7) / 8 * 8, 0x00);
        Bytes out(padded.size());
        DES_cblock chain;
        // DES_ncbc_encrypt writes the last cipher block back into its chaining value, so it works
        // on a copy and the caller's iv stays as it was.
        std::memcpy(chain, iv.data(), 8);
        DES_ncbc_encrypt(padded.data(), out.data(), static_cast<long>(padded.size()),
                         const_cast<DES_key_schedule *>(&ks1_), &chain, DES_ENCRYPT);
        return Bytes(out.end() - 8, out.end());
    }

  private:
    static Bytes one(const uint8_t *in, const DES_key_schedule &ks, bool encipher) {
        DES_cblock input, output;
        std::memcpy(input, in, 8);
        DES_ecb_encrypt(&input, &output, const_cast<DES_key_schedule *>(&ks),
                        encipher ? DES_ENCRYPT : DES_DECRYPT);
        return Bytes(output, output + 8);
    }

    DES_key_schedule ks1_{}, ks2_{};
};

class DesOracle : public testing::Test {
  protected:
    // The seed is fixed and each test gets a new fixture, so a failing round comes back with the
    // same data on the next run.
    std::mt19937 rng{20240531};

    Bytes random_bytes(size_t n) {
        Bytes out(n);
        for (auto &b : out) b = static_cast<uint8_t>(rng());
        return out;
    }
    // Up to five whole blocks and one byte, so empty, partial and block-aligned messages all
    // occur.
    size_t random_length() { return std::uniform_int_distribution<size_t>(0, 41)(rng); }

    // ECB over the message with the last partial block filled by `fill` then zeros.
    template <typename Cipher>
    static Bytes ecb(const Bytes &message, uint8_t fill, bool zero_fill_only, Cipher cipher) {
        // Only a partial block is padded; an empty or aligned message gains nothing, unlike in
        // cbc_mac_chain. With fill 0x80, 5 bytes gain 80 00 00; with zero_fill_only they gain 00
        // 00 00 and fill is ignored.
        Bytes padded(message);
        if (padded.size() % 8 != 0) {
            if (!zero_fill_only) padded.push_back(fill);
            padded.resize((padded.size() + 7) / 8 * 8, 0x00);
        }
        Bytes out;
        for (size_t i = 0; i < padded.size(); i += 8) out = torvi_test::cat(out, cipher(padded.data() + i));
        return out;
    }
};

TEST_F(DesOracle, SingleAndTripleBlocks) {
    for (int round = 0; round < kRounds; ++round) {
        const Bytes key = random_bytes(16), block = random_bytes(8);
        const Reference ref(key.data());
        Bytes out(8);
        // Direction 0 enciphers and 1 deciphers. Des takes the key last and is compared under K1
        // alone, while ThreeDES takes the key first.
        Des(block.data(), out.data(), key.data(), 0);
        ASSERT_EQ(out, ref.des1(block.data(), true)) << round;
        Des(block.data(), out.data(), key.data(), 1);
        ASSERT_EQ(out, ref.des1(block.data(), false)) << round;
        ThreeDES(key.data(), block.data(), out.data(), 0);
        ASSERT_EQ(out, ref.triple(block.data(), true)) << round;
        ThreeDES(key.data(), block.data(), out.data(), 1);
        ASSERT_EQ(out, ref.triple(block.data(), false)) << round;
    }
}

TEST_F(DesOracle, BulkFunctions) {
    for (int round = 0; round < kRounds; ++round) {
        const Bytes key = random_bytes(16), message = random_bytes(random_length());
        const Reference ref(key.data());
        const auto len = message.size();
        const size_t rounded = (len + 7) / 8 * 8;
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << len);

        // The 0xEE bytes past the rounded length show an overrun, and keep out[rounded] valid when
        // the message is empty.
        Bytes out(rounded + 8, 0xEE);
        ASSERT_EQ(TripleDES_Enc(key.data(), out.data(), message.data(), static_cast<int>(len)),
                  static_cast<int>(rounded));
        const Bytes zero_filled =
            ecb(message, 0, true, [&](const uint8_t *b) { return ref.triple(b, true); });
        ASSERT_EQ(Bytes(out.begin(), out.begin() + rounded), zero_filled);
        ASSERT_EQ(out[rounded], 0xEE);

        Bytes back(len, 0xEE);
        TripleDES_Dec(key.data(), back.data(), zero_filled.data(), static_cast<int>(len));
        // Deciphering writes whole blocks only: for 13 bytes the first 8 are restored and the
        // other 5 must still hold 0xEE.
        const size_t whole = len / 8 * 8;
        ASSERT_EQ(Bytes(back.begin(), back.begin() + whole), Bytes(message.begin(), message.begin() + whole));
        ASSERT_TRUE(std::all_of(back.begin() + whole, back.end(), [](uint8_t b) { return b == 0xEE; }));

        // The message is padded in both directions, so direction 1 deciphers padded random bytes
        // rather than undoing direction 0.
        for (uint8_t direction : {0, 1}) {
            const bool enc = direction == 0;
            out.assign(rounded + 8, 0xEE);
            ASSERT_EQ(DataDes(message.data(), len, out.data(), key.data(), direction),
                      static_cast<int>(rounded));
            ASSERT_EQ(Bytes(out.begin(), out.begin() + rounded),
                      ecb(message, 0x80, false, [&](const uint8_t *b) { return ref.des1(b, enc); }));
            // Refilled so that output left by DataDes cannot pass for output of DataThreeDes.
            out.assign(rounded + 8, 0xEE);
            ASSERT_EQ(DataThreeDes(message.data(), len, out.data(), key.data(), direction),
                      static_cast<int>(rounded));
            ASSERT_EQ(Bytes(out.begin(), out.begin() + rounded),
                      ecb(message, 0x80, false, [&](const uint8_t *b) { return ref.triple(b, enc); }));
        }
    }
}

TEST_F(DesOracle, MacsWithEveryPaddingLength) {
    for (int round = 0; round < kRounds; ++round) {
        const Bytes key = random_bytes(16), iv = random_bytes(8);
        const Bytes message = random_bytes(static_cast<size_t>(round % 33));
        const Reference ref(key.data());
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << message.size());
        const auto len = static_cast<unsigned>(message.size());

        // An empty message gets no padding block: the expected chain is the iv itself, where
        // cbc_mac_chain would encipher a block of 80 and zeros.
        const Bytes chained = message.empty() ? iv : ref.cbc_mac_chain(message, iv);
        Bytes chain = iv, mac(4, 0xEE);
        ASSERT_EQ(MAC(message.data(), len, chain.data(), key.data(), mac.data()), 0);
        ASSERT_EQ(chain, chained);
        ASSERT_EQ(mac, Bytes(chained.begin(), chained.begin() + 4));

        // ThreeMAC finishes the single-DES chain by deciphering its last block under K2 and
        // enciphering it under K1. This applies to an empty message too, where that block is the
        // iv.
        const Bytes three = ref.des1(ref.des2(chained.data(), true).data(), true);
        // MAC left its final block in chain, so the iv has to be put back before the next call.
        chain = iv;
        ASSERT_EQ(ThreeMAC(message.data(), len, chain.data(), key.data(), mac.data()), 0);
        ASSERT_EQ(chain, three);
        ASSERT_EQ(mac, Bytes(three.begin(), three.begin() + 4));
    }
}

#else

TEST(DesOracle, Skipped) {
    GTEST_SKIP() << "OpenSSL's libcrypto was not found for this build: no DES oracle";
}

#endif

}  // namespace
