// DES (FIPS 46-3), two-key Triple DES, bulk ECB with zero or 0x80 filling, and two CBC-MACs.
// The cipher works on bit arrays of one byte per bit and keeps its state in the exported work
// arrays below, so it is not re-entrant: callers serialise every use.
#include <cstdint>
#include <cstring>

#include "TorviPeripheral.h"

uint8_t key_buff[64];
uint8_t data_buff[64];
uint8_t data_out[64];

// The FIPS 46-3 tables with positions counted from 0.
// clang-format off
const uint8_t data_ip[64] = {
    57, 49, 41, 33, 25, 17,  9,  1,
    59, 51, 43, 35, 27, 19, 11,  3,
    61, 53, 45, 37, 29, 21, 13,  5,
    63, 55, 47, 39, 31, 23, 15,  7,
    56, 48, 40, 32, 24, 16,  8,  0,
    58, 50, 42, 34, 26, 18, 10,  2,
    60, 52, 44, 36, 28, 20, 12,  4,
    62, 54, 46, 38, 30, 22, 14,  6,
};
const uint8_t data_ip_3[64] = {
    39,  7, 47, 15, 55, 23, 63, 31,
    38,  6, 46, 14, 54, 22, 62, 30,
    37,  5, 45, 13, 53, 21, 61, 29,
    36,  4, 44, 12, 52, 20, 60, 28,
    35,  3, 43, 11, 51, 19, 59, 27,
    34,  2, 42, 10, 50, 18, 58, 26,
    33,  1, 41,  9, 49, 17, 57, 25,
    32,  0, 40,  8, 48, 16, 56, 24,
};
const uint8_t data_ip_1[48] = {
    31,  0,  1,  2,  3,  4,
     3,  4,  5,  6,  7,  8,
     7,  8,  9, 10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31,  0,
};
const uint8_t data_ip_2[32] = {
    15,  6, 19, 20, 28, 11, 27, 16,
     0, 14, 22, 25,  4, 17, 30,  9,
     1,  7, 23, 13, 31, 26,  2,  8,
    18, 12, 29,  5, 21, 10,  3, 24,
};
const uint8_t key_ip[56] = {
    56, 48, 40, 32, 24, 16,  8,
     0, 57, 49, 41, 33, 25, 17,
     9,  1, 58, 50, 42, 34, 26,
    18, 10,  2, 59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14,
     6, 61, 53, 45, 37, 29, 21,
    13,  5, 60, 52, 44, 36, 28,
    20, 12,  4, 27, 19, 11,  3,
};
const uint8_t key_ip_2[48] = {
    13, 16, 10, 23,  0,  4,
     2, 27, 14,  5, 20,  9,
    22, 18, 11,  3, 25,  7,
    15,  6, 26, 19, 12,  1,
    40, 51, 30, 36, 46, 54,
    29, 39, 50, 44, 32, 47,
    43, 48, 38, 55, 33, 52,
    45, 41, 49, 35, 28, 31,
};
const uint8_t shift[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t Ts1[64] = {
    14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
     0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
     4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
    15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
};
const uint8_t Ts2[64] = {
    15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
     3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
     0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
    13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
};
const uint8_t Ts3[64] = {
    10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
    13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
    13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
     1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
};
const uint8_t Ts4[64] = {
     7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
    13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
    10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
     3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
};
const uint8_t Ts5[64] = {
     2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
    14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
     4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
    11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
};
const uint8_t Ts6[64] = {
    12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
    10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
     9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
     4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
};
const uint8_t Ts7[64] = {
     4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
    13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
     1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
     6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
};
const uint8_t Ts8[64] = {
    13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
     1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
     7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
     2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
};
const uint8_t binary[64] = {
    0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1,
    0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 1, 1,
    1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 1,
    1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1,
};
// clang-format on

namespace {

constexpr int kBlock = 8;
constexpr int kHalfKey = 28;

const uint8_t *const kSBoxes[8] = {Ts1, Ts2, Ts3, Ts4, Ts5, Ts6, Ts7, Ts8};

void spread_bits(const uint8_t *bytes, uint8_t *bits) {
    for (int i = 0; i < 64; ++i) {
        bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1U;
    }
}

void rotate_left(uint8_t *half, int count) {
    uint8_t saved[2];
    std::memcpy(saved, half, count);
    std::memmove(half, half + count, kHalfKey - count);
    std::memcpy(half + kHalfKey - count, saved, count);
}

void rotate_right(uint8_t *half, int count) {
    uint8_t saved[2];
    std::memcpy(saved, half + kHalfKey - count, count);
    std::memmove(half + count, half, kHalfKey - count);
    std::memcpy(half, saved, count);
}

void rotate_key(bool left, int count) {
    if (left) {
        rotate_left(key_buff, count);
        rotate_left(key_buff + kHalfKey, count);
    } else {
        rotate_right(key_buff, count);
        rotate_right(key_buff + kHalfKey, count);
    }
}

// E_K1(D_K2(E_K1(in))) for encipher, D_K1(E_K2(D_K1(in))) otherwise; in and out may alias.
void triple(const uint8_t *key, const uint8_t *in, uint8_t *out, bool encipher) {
    const int outer = encipher ? 0 : 1;
    const int inner = encipher ? 1 : 0;
    uint8_t block[kBlock];
    Des(in, block, key, outer);
    Des(block, block, key + kBlock, inner);
    Des(block, out, key, outer);
}

// ECB over length bytes; a final partial block is followed by 0x80 and zeros.
template <typename Cipher>
int ecb_filled_0x80(const uint8_t *in, unsigned int length, uint8_t *out, Cipher cipher) {
    const unsigned int whole = length / kBlock * kBlock;
    for (unsigned int i = 0; i < whole; i += kBlock) {
        cipher(in + i, out + i);
    }
    if (whole == length) {
        return static_cast<int>(length);
    }
    uint8_t last[kBlock] = {};
    std::memcpy(last, in + whole, length - whole);
    last[length - whole] = 0x80;
    cipher(last, out + whole);
    return static_cast<int>(whole + kBlock);
}

// H = E_K(H XOR B) over the message padded with 0x80 and zeros up to a whole block, always at
// least one padding byte.
void cbc_chain(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key) {
    const unsigned int padded = (length / kBlock + 1) * kBlock;
    for (unsigned int i = 0; i < padded; i += kBlock) {
        uint8_t block[kBlock] = {};
        if (i + kBlock <= length) {
            std::memcpy(block, in + i, kBlock);
        } else {
            const unsigned int rest = length > i ? length - i : 0;
            std::memcpy(block, in + i, rest);
            block[rest] = 0x80;
        }
        for (int j = 0; j < kBlock; ++j) {
            block[j] ^= chain[j];
        }
        Des(block, chain, key, 0);
    }
}

}  // namespace

extern "C" {

void key_64(const uint8_t *key, uint8_t *bits) {
    if (key == nullptr || bits == nullptr) {
        return;
    }
    spread_bits(key, bits);
}

void key_select(uint8_t *bits) {
    if (bits == nullptr) {
        return;
    }
    uint8_t selected[64] = {};
    for (int i = 0; i < 56; ++i) {
        selected[i] = bits[key_ip[i]];
    }
    std::memcpy(bits, selected, sizeof selected);
}

void data_64(const uint8_t *block, uint8_t *bits) {
    if (block == nullptr || bits == nullptr) {
        return;
    }
    spread_bits(block, bits);
}

void data_selsect(uint8_t *bits) {
    if (bits == nullptr) {
        return;
    }
    uint8_t permuted[64];
    for (int i = 0; i < 64; ++i) {
        permuted[i] = bits[data_ip[i]];
    }
    std::memcpy(bits, permuted, sizeof permuted);
}

uint8_t *key_data_loop(int direction, uint8_t *out) {
    if (out == nullptr) {
        return nullptr;
    }
    for (int round = 1; round <= 16; ++round) {
        std::memcpy(data_buff, data_out + 32, 32);
        if (direction == 0) {
            rotate_key(true, shift[round - 1]);
        } else if (round >= 2) {
            // Deciphering walks the subkeys backwards: round 1 takes C and D as selected.
            rotate_key(false, shift[17 - round]);
        }
        uint8_t mixed[48];
        for (int j = 0; j < 48; ++j) {
            mixed[j] = key_buff[key_ip_2[j]] ^ data_buff[data_ip_1[j]];
        }
        uint8_t substituted[32];
        for (size_t s = 0; s < 8; ++s) {
            const uint8_t *six = mixed + 6 * s;
            const size_t row = 2U * six[0] + six[5];
            const size_t column = 8U * six[1] + 4U * six[2] + 2U * six[3] + six[4];
            const size_t value = kSBoxes[s][row * 16 + column];
            std::memcpy(substituted + 4 * s, binary + 4 * value, 4);
        }
        for (int j = 0; j < 32; ++j) {
            data_out[32 + j] = data_out[j] ^ substituted[data_ip_2[j]];
        }
        std::memcpy(data_out, data_buff, 32);
    }
    uint8_t swapped[64];
    std::memcpy(swapped, data_out + 32, 32);
    std::memcpy(swapped + 32, data_out, 32);
    for (int i = 0; i < kBlock; ++i) {
        uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) {
            byte = static_cast<uint8_t>((byte << 1) | swapped[data_ip_3[8 * i + b]]);
        }
        out[i] = byte;
    }
    return out;
}

uint8_t *Des(const uint8_t *in, uint8_t *out, const uint8_t *key, int direction) {
    if (in == nullptr || out == nullptr || key == nullptr) {
        return nullptr;
    }
    key_64(key, key_buff);
    key_select(key_buff);
    data_64(in, data_buff);
    data_selsect(data_buff);
    std::memcpy(data_out, data_buff, sizeof data_out);
    return key_data_loop(direction, out);
}

uint8_t *ThreeDES(const uint8_t *key, const uint8_t *in, uint8_t *out, int flag) {
    if (key == nullptr || in == nullptr || out == nullptr) {
        return nullptr;
    }
    triple(key, in, out, flag == 0);
    return out;
}

void _TripleDES_Enc(const uint8_t *key, const uint8_t *in, uint8_t *out) {
    ThreeDES(key, in, out, 0);
}

void _TripleDES_Dec(const uint8_t *key, const uint8_t *in, uint8_t *out) {
    ThreeDES(key, in, out, 1);
}

int TripleDES_Enc(const uint8_t *key, uint8_t *out, const uint8_t *in, int length) {
    if (key == nullptr || out == nullptr || in == nullptr || length <= 0) {
        return 0;
    }
    const int whole = length / kBlock * kBlock;
    for (int i = 0; i < whole; i += kBlock) {
        _TripleDES_Enc(key, in + i, out + i);
    }
    if (whole == length) {
        return length;
    }
    uint8_t last[kBlock] = {};
    std::memcpy(last, in + whole, static_cast<size_t>(length - whole));
    _TripleDES_Enc(key, last, out + whole);
    return whole + kBlock;
}

void TripleDES_Dec(const uint8_t *key, uint8_t *out, const uint8_t *in, int length) {
    if (key == nullptr || out == nullptr || in == nullptr) {
        return;
    }
    for (int i = 0; i + kBlock <= length; i += kBlock) {
        _TripleDES_Dec(key, in + i, out + i);
    }
}

int DataDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key, uint8_t direction) {
    if (in == nullptr || out == nullptr || key == nullptr) {
        return 0;
    }
    return ecb_filled_0x80(in, length, out, [key, direction](const uint8_t *block, uint8_t *result) {
        Des(block, result, key, direction);
    });
}

int DataThreeDes(const uint8_t *in, unsigned int length, uint8_t *out, const uint8_t *key,
                 uint8_t direction) {
    if (in == nullptr || out == nullptr || key == nullptr) {
        return 0;
    }
    return ecb_filled_0x80(in, length, out, [key, direction](const uint8_t *block, uint8_t *result) {
        ThreeDES(key, block, result, direction);
    });
}

int MAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac) {
    if ((in == nullptr && length > 0) || chain == nullptr || key == nullptr || mac == nullptr) {
        return -1;
    }
    if (length > 0) {
        cbc_chain(in, length, chain, key);
    }
    std::memcpy(mac, chain, 4);
    return 0;
}

int ThreeMAC(const uint8_t *in, unsigned int length, uint8_t *chain, const uint8_t *key, uint8_t *mac) {
    if ((in == nullptr && length > 0) || chain == nullptr || key == nullptr || mac == nullptr) {
        return -1;
    }
    if (length > 0) {
        cbc_chain(in, length, chain, key);
    }
    Des(chain, chain, key + kBlock, 0);
    Des(chain, chain, key, 0);
    std::memcpy(mac, chain, 4);
    return 0;
}

}  // extern "C"
