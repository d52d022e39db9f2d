// The board's host connection in host frames: the exchange, connect and disconnect, the device
// information, and the terminal's ECR ID that the board keeps and "/etc/macno" mirrors.
#include <cstring>

#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

constexpr const char *kEcrIdFile = "/etc/macno";
constexpr const char *kDefaultEcrId = "0000000000000";
constexpr std::size_t kEcrIdLength = 13;
constexpr int kHostGroup = 14;
constexpr int kDeviceInfoIdentifier = 1324;

// The cached ID and the fallback text: shared buffers without a lock, as the callers expect.
char g_cached_id[kEcrIdLength + 1];
bool g_cached = false;
char g_fallback_id[kEcrIdLength + 1];

// The line speed code of the connect request.
std::uint8_t line_speed_code(const AL_Device *info) {
    if (info == nullptr || info->kind != AL_DEVICE_SERIAL) {
        return 4;
    }
    switch (info->info.serial.baud) {
        case 9600:
            return 0;
        case 19200:
            return 1;
        case 38400:
            return 2;
        case 57600:
            return 3;
        default:
            return 4;
    }
}

void put_identifier(std::uint8_t *out, int identifier) {
    const auto id = static_cast<std::uint32_t>(identifier);
    out[0] = static_cast<std::uint8_t>(id >> 24);
    out[1] = static_cast<std::uint8_t>(id >> 16);
    out[2] = static_cast<std::uint8_t>(id >> 8);
    out[3] = static_cast<std::uint8_t>(id);
}

// The report rate is 0 while a host exchange runs, and back to what it was afterwards.
struct QuietReports {
    QuietReports() { quiet_reports_begin(); }
    ~QuietReports() { quiet_reports_end(); }
    QuietReports(const QuietReports &) = delete;
    QuietReports &operator=(const QuietReports &) = delete;
};

// One host exchange; `short_reply`, when given, tells whether the board answered with the lone
// acknowledgement byte, which carries no data.
int lurn_exchange(int group, int command, const std::uint8_t *data, int length, std::uint8_t *reply,
                  unsigned int reply_size, bool *short_reply) {
    if (short_reply != nullptr) {
        *short_reply = false;
    }
    if (!AL_LabelScale_isOpen()) {
        return -3;
    }
    QuietReports quiet;
    torvi::ByteBufferPtr frame(
        LurnPro_Package(static_cast<unsigned int>(group), static_cast<unsigned int>(command), data, length));
    if (!frame) {
        return -8;
    }
    LinkRequest request;
    request.frame = frame->data;
    request.length = static_cast<int>(frame->size);
    request.await_reply = reply_size > 0;
    request.timeout_ms = kLurnTimeoutMs;
    request.longest_reply = static_cast<int>(kLurnFrame);
    LinkReply received;
    const int sent = link_request(request, received);
    if (sent != 0 || reply_size == 0) {
        return sent;
    }
    torvi::MallocPtr<std::uint8_t> block(
        LurnPro_Unpackage(received.bytes.data(), static_cast<int>(received.length)));
    if (!block) {
        return -9;
    }
    const bool acknowledgement_only = block.get()[0] == kShortReply && received.length == 1;
    if (short_reply != nullptr) {
        *short_reply = acknowledgement_only;
    }
    if (reply != nullptr) {
        std::memset(reply, 0, reply_size);
        if (!acknowledgement_only) {
            std::memcpy(reply, block.get() + 3, reply_size < 256 ? reply_size : 256);
        }
    }
    return 0;
}

}  // namespace

void forget_ecr_id() {
    g_cached = false;
    std::memset(g_cached_id, 0, sizeof g_cached_id);
}

}  // namespace torvi::labelscale

using namespace torvi::labelscale;

extern "C" {

TORVI_API int AL_LabelScale_SendLurnCmd(int group, int command, const uint8_t *data, int length,
                                        uint8_t *reply, unsigned int reply_size) {
    return lurn_exchange(group, command, data, length, reply, reply_size, nullptr);
}

TORVI_API int AL_LabelScale_LurnConnect(int identifier) {
    if (!AL_LabelScale_isOpen()) {
        return -3;
    }
    std::uint8_t data[11] = {};
    put_identifier(data, identifier);
    data[10] = line_speed_code(AL_LabelScale_Info());
    torvi::MallocPtr<char> now(datetime("yyMMddhhmmss"));
    torvi::ByteBufferPtr bcd(fromHex(now.get()));
    if (bcd && bcd->size == 6) {
        std::memcpy(data + 4, bcd->data, 6);
    } else {
        // The date bytes stay zero; the board still takes the connection.
        log_e("LabelScale", "Date time format to hex error! in func:%s line:%d", "AL_LabelScale_LurnConnect",
              __LINE__);
    }
    return AL_LabelScale_SendLurnCmd(kHostGroup, 1, data, sizeof data, nullptr, 1);
}

TORVI_API int AL_LabelScale_LurnDisconnect(int identifier) {
    std::uint8_t data[4];
    put_identifier(data, identifier);
    return AL_LabelScale_SendLurnCmd(kHostGroup, 2, data, sizeof data, nullptr, 1);
}

TORVI_API int AL_OpScale_GetM3DeviceInfo(M3DeviceInfo *info) {
    const int noted = AL_LabelScale_GetFrequency();
    AL_LabelScale_SetFrequency(0);
    int result = AL_LabelScale_LurnConnect(kDeviceInfoIdentifier);
    if (result == 0) {
        static const std::uint8_t kQuery[] = {0xFF, 0x0F, 0x00};
        std::uint8_t reply[256];
        bool no_data = false;
        result = lurn_exchange(kHostGroup, 3, kQuery, sizeof kQuery, reply, sizeof reply, &no_data);
        if (result == 0 && no_data) {
            // An acknowledgement without the information: a record of zeros would pass for the
            // board's (and fail every firmware file's tag), so the board is taken to have refused.
            result = -1;
        }
        if (result == 0 && info != nullptr) {
            decode_device_info(reply, info);
        }
    }
    AL_LabelScale_SetFrequency(noted);
    return result;
}

TORVI_API const char *AL_LabelScale_GetEcrID(void) {
    if (g_cached) {
        return g_cached_id;
    }
    char file_id[kEcrIdLength + 1] = {};
    bool have_file = false;
    if (torvi::ByteBufferPtr file{file_readAll(kEcrIdFile)}) {
        std::uint32_t size = file->size;
        if (size > 0 && (file->data[size - 1] == '\r' || file->data[size - 1] == '\n')) {
            --size;
        }
        if (size >= kEcrIdLength) {
            std::memcpy(file_id, file->data, kEcrIdLength);
            have_file = true;
        }
    }
    std::uint8_t reply[kEcrIdLength + 1] = {};
    if (AL_LabelScale_SendCmd(0xAA, 0x5021, 0, 0, nullptr, 0, reply, kEcrIdLength) != 0) {
        log_e("LabelScale", "EcrID not found! in func:%s line:%d", "AL_LabelScale_GetEcrID", __LINE__);
        if (have_file) {
            std::memcpy(g_fallback_id, file_id, sizeof g_fallback_id);
            return g_fallback_id;
        }
        return kDefaultEcrId;
    }
    const char *board_id = reinterpret_cast<const char *>(reply);
    if (std::strlen(board_id) == kEcrIdLength) {
        if (!have_file || std::memcmp(file_id, board_id, kEcrIdLength) != 0) {
            file_write(kEcrIdFile, reply, static_cast<int>(kEcrIdLength), 0);
        }
        std::memcpy(g_cached_id, board_id, sizeof g_cached_id);
        g_cached = true;
        return g_cached_id;
    }
    if (have_file) {
        std::memcpy(g_cached_id, file_id, sizeof g_cached_id);
        g_cached = true;
        return g_cached_id;
    }
    return kDefaultEcrId;
}

TORVI_API int AL_LabelScale_SetEcrID(const char *id) {
    if (id == nullptr || std::strlen(id) != kEcrIdLength) {
        return -6;
    }
    file_write(kEcrIdFile, reinterpret_cast<const std::uint8_t *>(id), static_cast<int>(kEcrIdLength), 0);
    return AL_LabelScale_SendCmd(0xAA, 0x5020, 0, 0, reinterpret_cast<const std::uint8_t *>(id),
                                 static_cast<unsigned int>(kEcrIdLength), nullptr, 1);
}

}  // extern "C"
