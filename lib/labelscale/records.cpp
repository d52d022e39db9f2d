// The board's records: unit names, weight reports, label printer status reports and the device
// information, decoded from the bytes the board sends.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

constexpr const char *kUnits[] = {"g",         "kg",        "t",       "Fen(HK)",  "Qian(HK)",  "Liang(HK)",
                                  "Jin(HK)",   "Picul(HK)", "Fen(TW)", "Qian(TW)", "Liang(TW)", "Jin(TW)",
                                  "Picul(TW)", "oz",        "lb",      "klb"};

std::uint32_t be32(const std::uint8_t *p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t *p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// Formats into a scratch buffer, then copies at most `limit` bytes into the zero-filled field.
template <typename... Args>
void format_field(char *field, std::size_t limit, const char *format, Args... args) {
    char scratch[128];
    std::snprintf(scratch, sizeof scratch, format, args...);
    const std::size_t length = std::strlen(scratch);
    std::memcpy(field, scratch, length < limit ? length : limit);
}

}  // namespace

OpscaleWeight decode_weight(const std::uint8_t *decoded) {
    const std::uint8_t status = decoded[0];
    const std::uint8_t mode = decoded[1];
    const double scale = std::pow(10.0, static_cast<double>(decoded[3]));
    std::int32_t weight = 0;
    std::memcpy(&weight, decoded + 4, 4);
    OpscaleWeight w{};
    w.flag0 = status & 1;
    w.mode_set = mode != 0 ? 1 : 0;
    w.mode2 = mode == 2 ? 1 : 0;
    w.flag2_clear = (status & 0x04) == 0 ? 1 : 0;
    w.flag1 = (status >> 1) & 1;
    w.flag3 = (status >> 3) & 1;
    w.flags_clear = (status & 0x0E) == 0 ? 1 : 0;
    w.weight = static_cast<float>(weight / scale);
    if (mode != 0x7F) {
        w.value1 = static_cast<float>(le32(decoded + 8) / scale);
        w.value2 = static_cast<float>(le32(decoded + 12) / scale);
    }
    w.unit = _getUnit(decoded[2]);
    return w;
}

LabelPrinterStatus decode_label_status(const std::uint8_t *payload, std::size_t length) {
    auto at = [&](std::size_t i) -> int { return payload != nullptr && i < length ? payload[i] : 0; };
    const int b0 = at(0);
    LabelPrinterStatus s{};
    int *bits[] = {&s.bit0, &s.bit1, &s.bit2, &s.bit3, &s.bit4, &s.bit5, &s.bit6, &s.bit7};
    for (int i = 0; i < 8; ++i) {
        *bits[i] = (b0 >> i) & 1;
    }
    s.clear = (b0 & 0xC7) == 0 ? 1 : 0;
    s.byte2 = at(2);
    s.byte1 = at(1);
    s.byte9 = at(9);
    return s;
}

void decode_device_info(const std::uint8_t *r, M3DeviceInfo *info) {
    std::memset(info, 0, sizeof *info);
    info->byte0 = r[0];
    std::memcpy(info->code1, r + 1, 2);
    std::memcpy(info->code3, r + 3, 4);
    std::memcpy(info->text7, r + 7, 16);
    const unsigned int v = (static_cast<unsigned int>(r[23]) << 8) | r[24];
    format_field(info->version, 20, "V%X.%03X", v >> 12, v & 0xFFFU);
    info->byte25 = r[25];
    format_field(info->address, 20, "%d.%d.%d.%d", r[26], r[27], r[28], r[29]);
    std::memcpy(info->raw30, r + 30, 6);
    info->byte36 = r[36];
    info->byte37 = r[37];
    info->word38 = static_cast<std::uint16_t>((r[38] << 8) | r[39]);
    info->word40 = static_cast<std::uint16_t>((r[40] << 8) | r[41]);
    std::memcpy(info->text42, r + 42, 10);
    info->number56 = be32(r + 56);
    info->number52 = be32(r + 52);
    info->number60 = be32(r + 60);
    format_field(info->date_time, 25, "%04X-%02X-%02X %02X:%02X:%02X", (r[64] << 8) | r[65], r[66], r[67],
                 r[68], r[69], r[70]);
    info->number71 = be32(r + 71);
    info->byte75 = r[75];
    std::memcpy(info->firmware_tag, r + 76, 4);
}

}  // namespace torvi::labelscale

extern "C" TORVI_API const char *_getUnit(unsigned int code) {
    return code < sizeof torvi::labelscale::kUnits / sizeof torvi::labelscale::kUnits[0]
               ? torvi::labelscale::kUnits[code]
               : "";
}

static_assert(sizeof(M3DeviceInfo) == 256, "the device information record is 256 bytes");
static_assert(sizeof(OpscaleWeight) == sizeof(int) * 10 + sizeof(const char *),
              "seven ints, three floats, a text");
