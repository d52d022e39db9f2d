// Card issuing: boss, manager and user cards through the RFID reader's firmware, each command one
// enciphered Kb4n exchange. The only record prepared here is the user card of AL_Rfid_User_Publish.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal.h"
#include "rfid/reader.h"

namespace {

constexpr int kItemSize = 8;
constexpr unsigned int kLastGrade = 4;
constexpr int kNumberDigits = 14;
constexpr int kBcdSize = 7;
constexpr int kUserRecordSize = 16;
constexpr int kManagerReadReply = 24;
constexpr int kManagerReadOffset = 16;
constexpr int kUserReadReply = 32;

enum IssuingCommand : std::uint8_t {
    kBossRead = 0xA2,
    kManagerPublish = 0xA5,
    kManagerRead = 0xA6,
    kUserPublish = 0xA7,
    kUserRead = 0xAA,
    kUserReturn = 0xE0,
};

int enciphered(std::uint8_t command, const std::uint8_t *data, int length, std::uint8_t *out = nullptr,
               int out_size = 0) {
    return torvi::rfid::reader_exchange(command, data, length, out, out_size, true);
}

}  // namespace

namespace torvi::rfid {

bool amount_in_hundredths(float amount, std::uint32_t *hundredths) {
    if (std::isnan(amount) || amount < 0.0F) {
        return false;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (std::isinf(amount)) {
        *hundredths = static_cast<std::uint32_t>(kMax);
        return true;
    }
    // The shortest decimal that reads back as this float is the amount the caller wrote (0.53,
    // not 0.52999997); it is rounded to hundredths in decimal, so no cent is lost to the binary form.
    std::array<char, 32> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), amount, std::chars_format::scientific);
    if (written.ec != std::errc()) {
        return false;
    }
    std::uint64_t digits = 0;
    int digit_count = 0;
    const char *p = text.data();
    for (; p < written.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
            ++digit_count;
        }
    }
    int exponent = 0;
    if (p < written.ptr) {
        std::from_chars(*(p + 1) == '+' ? p + 2 : p + 1, written.ptr, exponent);
    }
    // value = digits * 10^(exponent - (digit_count - 1)); hundredths shift that by two places.
    int shift = exponent - (digit_count - 1) + 2;
    for (; shift > 0; --shift) {
        digits *= 10;
        if (digits > kMax) {
            *hundredths = static_cast<std::uint32_t>(kMax);
            return true;
        }
    }
    if (shift < 0) {
        // At most nine significant digits: ten or more places down leaves less than a half.
        if (shift < -10) {
            digits = 0;
        } else {
            std::uint64_t divisor = 1;
            for (; shift < 0; ++shift) {
                divisor *= 10;
            }
            digits = (digits + divisor / 2) / divisor;
        }
    }
    *hundredths = static_cast<std::uint32_t>(digits > kMax ? kMax : digits);
    return true;
}

}  // namespace torvi::rfid

extern "C" {

TORVI_API int AL_Rfid_Boss_Publish(void) {
    return -1;
}

TORVI_API int AL_Rfid_Boss_Read(const uint8_t *data) {
    if (data == nullptr) {
        return -6;
    }
    return enciphered(kBossRead, data, kItemSize);
}

TORVI_API int AL_Rfid_Manager_Publish(const uint8_t *first, const uint8_t *second, const uint8_t *third) {
    if (first == nullptr || second == nullptr) {
        return -6;
    }
    std::array<std::uint8_t, std::size_t{3} * kItemSize> payload{};
    std::memcpy(payload.data(), first, kItemSize);
    std::memcpy(payload.data() + kItemSize, second, kItemSize);
    int length = 2 * kItemSize;
    if (third != nullptr) {
        std::memcpy(payload.data() + length, third, kItemSize);
        length += kItemSize;
    }
    return enciphered(kManagerPublish, payload.data(), length);
}

TORVI_API int AL_Rfid_Manager_Read(uint8_t *out, const uint8_t *data) {
    if (data == nullptr) {
        return -6;
    }
    std::array<std::uint8_t, kManagerReadReply> reply{};
    const int result =
        enciphered(kManagerRead, data, kItemSize, reply.data(), static_cast<int>(reply.size()));
    if (result == 0 && out != nullptr) {
        std::memcpy(out, reply.data() + kManagerReadOffset, kItemSize);
    }
    return result;
}

TORVI_API int AL_Rfid_User_Publish(rfid_user_number number, unsigned int grade, float amount, int flag) {
    std::uint32_t hundredths = 0;
    if (!torvi::rfid::amount_in_hundredths(amount, &hundredths) || grade > kLastGrade) {
        return -6;
    }
    std::array<std::uint8_t, kBcdSize> bcd;
    bcd.fill(0xFF);
    for (int i = 0; i < kNumberDigits && number.number[i] != '\0'; ++i) {
        const char c = number.number[i];
        if (c < '0' || c > '9') {
            return -6;
        }
        const auto digit = static_cast<std::uint8_t>(c - '0');
        std::uint8_t &byte = bcd[static_cast<std::size_t>(i / 2)];
        byte = (i % 2 == 0) ? static_cast<std::uint8_t>((byte & 0x0F) | (digit << 4))
                            : static_cast<std::uint8_t>((byte & 0xF0) | digit);
    }
    std::array<std::uint8_t, kUserRecordSize> record;
    record[0] = static_cast<std::uint8_t>(hundredths >> 24);
    record[1] = static_cast<std::uint8_t>(hundredths >> 16);
    record[2] = static_cast<std::uint8_t>(hundredths >> 8);
    record[3] = static_cast<std::uint8_t>(hundredths);
    std::memset(record.data() + 4, flag != 0 ? 0x01 : 0x00, 4);
    std::memcpy(record.data() + 8, bcd.data(), bcd.size());
    record[15] = static_cast<std::uint8_t>('A' + grade);
    return enciphered(kUserPublish, record.data(), static_cast<int>(record.size()));
}

TORVI_API int AL_Rfid_User_Read(void) {
    std::array<std::uint8_t, kUserReadReply> reply{};
    return enciphered(kUserRead, nullptr, 0, reply.data(), static_cast<int>(reply.size()));
}

TORVI_API int AL_Rfid_User_Return(void) {
    return enciphered(kUserReturn, nullptr, 0);
}

}  // extern "C"
