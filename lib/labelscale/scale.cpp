// The scale API: the weighing unit, the cash drawer and the light of the label scale board, one Kesp
// exchange on the link per operation, and the change filter in front of the application's weight
// callback.
#include <bit>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "labelscale/labelscale.h"

extern "C" {
TORVI_API OpscaleWeight sOpscaleWeight = {};
TORVI_API OpscaleWeightHandler sWeightCallback = nullptr;
}

namespace {

constexpr unsigned int kWeighing = 0xAB;
constexpr unsigned int kBoard = 0xAA;
constexpr int kScaleUser = 1;
// The fewest bytes of a weight record: flags, mode, unit, decimals and the signed weight.
constexpr unsigned int kWeightRecordMin = 8;

char g_version[56];

// sWeightCallback is a plain exported pointer; the library reads and writes it atomically because the
// reader thread reads it while the application sets it.

// An operation that needs only the acknowledgement.
int acknowledged(unsigned int start, unsigned int command, unsigned int p1 = 0, std::uint8_t p2 = 0,
                 const std::uint8_t *payload = nullptr, unsigned int length = 0) {
    return AL_LabelScale_SendCmd(start, command, p1, p2, payload, length, nullptr, 1);
}

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

bool same_report(const OpscaleWeight &a, const OpscaleWeight &b) {
    // Bit for bit: the unit by its pointer, the floats by their bits.
    return a.flag0 == b.flag0 && a.mode_set == b.mode_set && a.mode2 == b.mode2 &&
           a.flag2_clear == b.flag2_clear && a.flag1 == b.flag1 && a.flag3 == b.flag3 &&
           a.flags_clear == b.flags_clear && same_bits(a.weight, b.weight) && same_bits(a.value1, b.value1) &&
           same_bits(a.value2, b.value2) && a.unit == b.unit;
}

void change_filter(int flag0, int mode_set, int mode2, int flag2_clear, int flag1, int flag3, int flags_clear,
                   float weight, float value1, float value2, const char *unit) {
    const OpscaleWeightHandler callback = __atomic_load_n(&sWeightCallback, __ATOMIC_ACQUIRE);
    if (callback == nullptr) {
        return;
    }
    const OpscaleWeight report{flag0,       mode_set, mode2,  flag2_clear, flag1, flag3,
                               flags_clear, weight,   value1, value2,      unit};
    if (same_report(report, sOpscaleWeight)) {
        return;
    }
    sOpscaleWeight = report;
    callback(flag0, mode_set, mode2, flag2_clear, flag1, flag3, flags_clear, weight, value1, value2, unit);
}

}  // namespace

extern "C" {

TORVI_API int AL_OpScale_Open(AL_Device *descriptor) {
    const int result = AL_LabelScale_Open(descriptor, kScaleUser);
    if (result == 0) {
        AL_LabelScale_SetFrequency(10);
    }
    return result;
}

TORVI_API int AL_OpScale_Close(void) {
    AL_LabelScale_SetWeightCallback(nullptr);
    __atomic_store_n(&sWeightCallback, nullptr, __ATOMIC_RELEASE);
    return AL_LabelScale_Close(kScaleUser);
}

TORVI_API int AL_OpScale_SetFrequency(int rate) {
    return AL_LabelScale_SetFrequency(rate);
}

TORVI_API int AL_OpScale_ReadWeight(OpscaleWeight *weight) {
    std::uint8_t reply[16] = {};
    unsigned int got = 0;
    const int result =
        AL_LabelScale_SendCmd_Exp(kWeighing, 0x8002, 0, 0, nullptr, 0, reply, sizeof reply, &got);
    if (result != 0) {
        return result;
    }
    // A bare acknowledgement (or a line that echoes the request) carries no weight: zeros would
    // read as an empty scale.
    if (got < kWeightRecordMin) {
        return -9;
    }
    torvi::MallocPtr<std::uint8_t> decoded(OpScalePro_Unpackage(reply, sizeof reply));
    if (!decoded) {
        return -9;
    }
    if (weight != nullptr) {
        *weight = torvi::labelscale::decode_weight(decoded.get());
    }
    return 0;
}

TORVI_API void AL_OpScale_SetWeightChangeCallback(OpscaleWeightHandler callback) {
    if (callback != nullptr) {
        sOpscaleWeight = OpscaleWeight{};
        AL_LabelScale_SetWeightCallback(change_filter);
    } else {
        AL_LabelScale_SetWeightCallback(nullptr);
    }
    __atomic_store_n(&sWeightCallback, callback, __ATOMIC_RELEASE);
}

TORVI_API int AL_OpScale_SetUnit(unsigned int unit) {
    const unsigned int code = (unit & 0xFFU) < 7 ? (unit & 0xFFU) : 7;
    return acknowledged(kWeighing, 0x8006, code << 8);
}

TORVI_API int AL_OpScale_Zero(void) {
    return acknowledged(kWeighing, 0x8003);
}

TORVI_API int AL_OpScale_Tare(void) {
    return acknowledged(kWeighing, 0x8004);
}

TORVI_API int AL_OpScale_PreTare(int value) {
    const auto v = static_cast<unsigned int>(value);
    return acknowledged(kWeighing, 0x8005, v & 0xFFFFU, static_cast<std::uint8_t>(v & 0xFFU));
}

TORVI_API int AL_OpScale_ResetZero(void) {
    return acknowledged(kWeighing, 0x8007);
}

TORVI_API int AL_OpScale_OpenDrawer(void) {
    return acknowledged(kBoard, 0x500F);
}

TORVI_API int AL_OpScale_OpenLight(int on) {
    const std::uint8_t state = on != 0 ? 1 : 0;
    return acknowledged(kBoard, 0x5011, 0, 0, &state, 1);
}

TORVI_API const char *AL_OpScale_GetOPBoxVersion(void) {
    std::memset(g_version, 0, sizeof g_version);
    std::uint8_t b[8] = {};
    if (AL_LabelScale_SendCmd(kWeighing, 0x9112, 0, 0, nullptr, 0, b, sizeof b) != 0) {
        return g_version;
    }
    const unsigned int v = (static_cast<unsigned int>(b[0]) << 8) | b[1];
    const unsigned int year = (static_cast<unsigned int>(b[2]) << 8) | b[3];
    std::snprintf(g_version, sizeof g_version, "V%X.%03X  %04X-%02X-%02X", v >> 12, v & 0xFFFU, year, b[4],
                  b[5]);
    return g_version;
}

TORVI_API int AL_OpScale_GetOPBoxStatus(OpBoxStatus *status) {
    std::uint8_t b[9] = {};
    unsigned int got = 0;
    const int result = AL_LabelScale_SendCmd_Exp(kWeighing, 0x9116, 0, 0, nullptr, 0, b, sizeof b, &got);
    if (result != 0) {
        return result;
    }
    if (got < sizeof b) {
        return -9;  // a reply without the whole status record
    }
    if (status == nullptr) {
        return 0;
    }
    status->status0 = b[0];
    status->status1 = b[1];
    status->status2 = b[2];
    status->status3 = b[3];
    status->status4 = b[4];
    status->status_word =
        static_cast<int>((static_cast<std::uint32_t>(b[5]) << 24) | (static_cast<std::uint32_t>(b[6]) << 16) |
                         (static_cast<std::uint32_t>(b[7]) << 8) | b[8]);
    return 0;
}

TORVI_API int AL_OpScale_SyncDateTime(void) {
    torvi::MallocPtr<char> now(datetime("yyMMddhhmmss"));
    if (!now) {
        return -1;
    }
    return acknowledged(kWeighing, 0x7003, 0, 0, reinterpret_cast<const std::uint8_t *>(now.get()),
                        static_cast<unsigned int>(std::strlen(now.get())));
}

}  // extern "C"
