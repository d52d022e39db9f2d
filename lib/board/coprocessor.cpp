// Board co-processor: the process-wide handle slot (request type 3, long HID reports), one Kesp
// request/reply exchange per command with the acknowledgement 0x800E, the commands built on it, and
// the two Kb4n requests (firmware version, beep) that go to a HID peripheral instead.
#include "board/coprocessor.h"

#include <pthread.h>

#include <array>
#include <cstring>

#include "core/exchange.h"
#include "core/sync.h"
#include "internal.h"

namespace torvi::board {

namespace {

struct CommandMutex {
    pthread_mutex_t mutex;
    CommandMutex() { init_recursive_mutex(&mutex); }
};

pthread_mutex_t *command_mutex() {
    static CommandMutex command;
    return &command.mutex;
}

FamilySlot &slot() {
    static FamilySlot coprocessor;
    return coprocessor;
}

// The reply storage of the co-processor exchange; only used under the command lock.
std::uint8_t g_reply[kReplyCapacity];

constexpr std::size_t kPayloadAt = 13;

unsigned int le16(const std::uint8_t *p) {
    return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8);
}

int transport_result(Transport t) {
    switch (t) {
        case Transport::Ok:
            return 0;
        case Transport::BuildFailed:
            return -8;
        case Transport::BadFrame:
            return -9;
        case Transport::WriteFailed:
        case Transport::NoReply:
        case Transport::ReadFailed:
            break;
    }
    return -2;
}

Request kesp_request(unsigned int code, unsigned int param, const std::uint8_t *payload, int length,
                     bool await_reply) {
    Request request;
    request.kind = FrameKind::Kesp;
    request.address = 0;
    request.command = static_cast<int>(code);
    request.param = param & 0xFFFFU;
    request.param_byte = static_cast<std::uint8_t>(param & 0xFFU);
    request.payload = payload;
    request.length = length;
    request.timeout_ms = kReplyTimeoutMs;
    request.await_reply = await_reply;
    return request;
}

}  // namespace

CommandLock::CommandLock() {
    pthread_mutex_lock(command_mutex());
}

CommandLock::~CommandLock() {
    pthread_mutex_unlock(command_mutex());
}

int acquire(AL_Device *descriptor) {
    CommandLock lock;
    return slot().open(descriptor, AL_REQUEST_HID_LONG);
}

void release() {
    CommandLock lock;
    slot().close();
}

bool is_open() {
    return slot().is_open();
}

int read_reply(const std::uint8_t *unpacked, std::uint8_t *buffer, int size, bool *acknowledged) {
    const int payload_length = static_cast<int>(le16(unpacked + 10));
    if (buffer != nullptr && size > 0) {
        const int copied = payload_length < size ? payload_length : size;
        std::memcpy(buffer, unpacked + kPayloadAt, static_cast<std::size_t>(copied));
    }
    *acknowledged = le16(unpacked + 5) == kAcknowledged;
    return payload_length;
}

std::uint32_t announced_length(const std::uint8_t *answer) {
    return (static_cast<std::uint32_t>(answer[0]) << 24) | (static_cast<std::uint32_t>(answer[1]) << 16) |
           (static_cast<std::uint32_t>(answer[2]) << 8) | static_cast<std::uint32_t>(answer[3]);
}

int exchange(unsigned int code, unsigned int param, const std::uint8_t *payload, int length,
             std::uint8_t *buffer, int size) {
    CommandLock lock;
    FamilySlot::Use coprocessor = slot().use();
    if (!coprocessor) {
        return -3;
    }
    Reply reply{g_reply, kReplyCapacity, 0};
    const Transport t =
        torvi::exchange(coprocessor.get(), kesp_request(code, param, payload, length, size > 0), reply);
    if (t != Transport::Ok || size <= 0) {
        return transport_result(t);
    }
    bool acknowledged = false;
    read_reply(g_reply, buffer, size, &acknowledged);
    return acknowledged ? 0 : -1;
}

int counted_exchange(unsigned int code, const std::uint8_t *payload, int length, std::uint8_t *buffer,
                     int *size) {
    CommandLock lock;
    FamilySlot::Use coprocessor = slot().use();
    if (!coprocessor) {
        return -3;
    }
    Reply reply{g_reply, kReplyCapacity, 0};
    const Transport t =
        torvi::exchange(coprocessor.get(), kesp_request(code, 0, payload, length, *size > 0), reply);
    if (t == Transport::ReadFailed) {
        *size = reply.received;
    } else if (t == Transport::BadFrame) {
        *size = 0;
    }
    if (t != Transport::Ok || *size <= 0) {
        return transport_result(t);
    }
    bool acknowledged = false;
    *size = read_reply(g_reply, buffer, *size, &acknowledged);
    return acknowledged ? 0 : -1;
}

}  // namespace torvi::board

namespace {

using torvi::board::CommandLock;

// Acquire, one exchange, release: the shape of every co-processor command.
int command(unsigned int code, unsigned int param, const std::uint8_t *payload, int length,
            std::uint8_t *buffer, int size) {
    CommandLock lock;
    torvi::board::acquire(nullptr);
    const int result = torvi::board::exchange(code, param, payload, length, buffer, size);
    torvi::board::release();
    return result;
}

// The acknowledgement rows of the command table: no reply buffer, but the reply is awaited.
int acknowledged_command(unsigned int code, const std::uint8_t *payload = nullptr, int length = 0) {
    return command(code, 0, payload, length, nullptr, 1);
}

// The caller's data for one request: a length one report carries, and the bytes it announces. Longer
// data would go out in a report the channel cannot send as such.
bool request_data_fits(const std::uint8_t *data, int length) {
    return length >= 0 && length <= torvi::board::kMaxRequestPayload && (data != nullptr || length == 0);
}

int counted_command(unsigned int code, const std::uint8_t *data, int length, std::uint8_t *buffer,
                    int *size) {
    // Without a size there is nothing to count the reply into.
    if (size == nullptr || !request_data_fits(data, length)) {
        return -6;
    }
    CommandLock lock;
    torvi::board::acquire(nullptr);
    const int result = torvi::board::counted_exchange(code, data, length, buffer, size);
    torvi::board::release();
    return result;
}

int low_byte_command(unsigned int code, int value) {
    const auto byte = static_cast<std::uint8_t>(static_cast<unsigned int>(value) & 0xFFU);
    return acknowledged_command(code, &byte, 1);
}

// The Kb4n exchange with a HID peripheral: 0 for status byte 0 (data copied), else the code.
int kb4n_exchange(io_device *handle, std::uint8_t command_byte, const std::uint8_t *payload, int length,
                  std::uint8_t *buffer, int size) {
    if (handle == nullptr || io_isOpen(handle) == 0) {
        return -3;
    }
    torvi::Request request;
    request.kind = torvi::FrameKind::Kb4nPlain;
    request.address = 0x00;
    request.command = command_byte;
    request.payload = payload;
    request.length = length;
    request.timeout_ms = torvi::board::kReplyTimeoutMs;
    std::array<std::uint8_t, torvi::kKb4nReplyCapacity> storage{};
    torvi::Reply reply{storage.data(), static_cast<int>(storage.size()), 0};
    const torvi::Transport t = torvi::exchange(handle, request, reply);
    switch (t) {
        case torvi::Transport::Ok:
            break;
        case torvi::Transport::BuildFailed:
            return -8;
        case torvi::Transport::BadFrame:
            return -9;
        default:
            return -2;
    }
    // Unpacked: status at offset 2, data length at 3, data from 4.
    if (storage[2] != 0) {
        return -1;
    }
    if (buffer != nullptr && size > 0) {
        const int m = storage[3];
        std::memcpy(buffer, storage.data() + 4, static_cast<std::size_t>(m < size ? m : size));
    }
    return 0;
}

constexpr unsigned int kBuzzerCommand = 0x60;
constexpr unsigned int kFirmwareVersionCommand = 0xC8;
constexpr std::size_t kFirmwareVersionSize = 256;

struct FirmwareVersionText {
    pthread_mutex_t mutex;
    char text[kFirmwareVersionSize];
    FirmwareVersionText() : text{} { torvi::init_recursive_mutex(&mutex); }
};

FirmwareVersionText &firmware_version_text() {
    static FirmwareVersionText version;
    return version;
}

}  // namespace

extern "C" {

TORVI_API int AL_Printer_SetContrast_Kesp(int contrast) {
    return low_byte_command(0x9006, contrast);
}

TORVI_API int AL_CDx_SetContrastEx_Kesp(int contrast) {
    return low_byte_command(0x9307, contrast);
}

TORVI_API int AL_CDx_IsCustDispExist_Kesp(void) {
    return acknowledged_command(0x9308);
}

TORVI_API int AL_StartCharge_Kesp(void) {
    return acknowledged_command(0x9301);
}

TORVI_API int AL_StopCharge_Kesp(void) {
    return acknowledged_command(0x9300);
}

TORVI_API int AL_GetPrnHeadTemperature_Kesp(uint8_t *buffer, int size) {
    return command(0x9302, 0, nullptr, 0, buffer, size);
}

TORVI_API int AL_GetSurroundingTemperature_Kesp(uint8_t *buffer, int size) {
    return command(0x9309, 0, nullptr, 0, buffer, size);
}

TORVI_API int AL_BuzzerOn_Kesp(void) {
    return acknowledged_command(0x9303);
}

TORVI_API int AL_BuzzerOff_Kesp(void) {
    return acknowledged_command(0x9304);
}

TORVI_API int AL_SetM3RTCTime_Kesp(const uint8_t *data, int length) {
    if (!request_data_fits(data, length)) {
        return -6;
    }
    return acknowledged_command(0x9305, data, length);
}

TORVI_API int AL_GetM3RTCTime_Kesp(uint8_t *buffer, int size) {
    return command(0x9306, 0, nullptr, 0, buffer, size);
}

TORVI_API int AL_OD_FirstSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return counted_command(0x904A, data, length, buffer, size);
}

TORVI_API int AL_OD_SecondSetTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return counted_command(0x904B, data, length, buffer, size);
}

TORVI_API int AL_OD_CompareTime_Kesp(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return counted_command(0x904C, data, length, buffer, size);
}

TORVI_API int AL_OD_ClearTime_Kesp(void) {
    return acknowledged_command(0x904D);
}

TORVI_API int AL_OD_SetRTCPrint_Kesp(int on) {
    return acknowledged_command(on != 0 ? 0x930C : 0x930D);
}

TORVI_API int AL_OD_SetLCDDisplay_Kesp(int mode) {
    return acknowledged_command(mode == 1 ? 0x930A : 0x930B);
}

TORVI_API int AL_Printer_SetContrast(int contrast) {
    return AL_Printer_SetContrast_Kesp(contrast);
}

TORVI_API int AL_CDx_SetContrastEx(int contrast) {
    return AL_CDx_SetContrastEx_Kesp(contrast);
}

TORVI_API int AL_CDx_IsCustDispExist(void) {
    return AL_CDx_IsCustDispExist_Kesp();
}

TORVI_API int AL_StartCharge(void) {
    return AL_StartCharge_Kesp();
}

TORVI_API int AL_StopCharge(void) {
    return AL_StopCharge_Kesp();
}

TORVI_API int AL_GetPrnHeadTemperature(uint8_t *buffer, int size) {
    return AL_GetPrnHeadTemperature_Kesp(buffer, size);
}

TORVI_API int AL_GetSurroundingTemperature(uint8_t *buffer, int size) {
    return AL_GetSurroundingTemperature_Kesp(buffer, size);
}

TORVI_API int AL_BuzzerOn(void) {
    return AL_BuzzerOn_Kesp();
}

TORVI_API int AL_BuzzerOff(void) {
    return AL_BuzzerOff_Kesp();
}

TORVI_API int AL_SetM3RTCTime(const uint8_t *data, int length) {
    return AL_SetM3RTCTime_Kesp(data, length);
}

TORVI_API int AL_GetM3RTCTime(uint8_t *buffer, int size) {
    return AL_GetM3RTCTime_Kesp(buffer, size);
}

TORVI_API int AL_OD_FirstSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return AL_OD_FirstSetTime_Kesp(data, length, buffer, size);
}

TORVI_API int AL_OD_SecondSetTime(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return AL_OD_SecondSetTime_Kesp(data, length, buffer, size);
}

TORVI_API int AL_OD_CompareTime(const uint8_t *data, int length, uint8_t *buffer, int *size) {
    return AL_OD_CompareTime_Kesp(data, length, buffer, size);
}

TORVI_API int AL_OD_ClearTime(void) {
    return AL_OD_ClearTime_Kesp();
}

TORVI_API int AL_OD_SetRTCPrint(int on) {
    return AL_OD_SetRTCPrint_Kesp(on);
}

TORVI_API int AL_OD_SetLCDDisplay(int mode) {
    return AL_OD_SetLCDDisplay_Kesp(mode);
}

TORVI_API int AL_CommTest(AL_Device *device) {
    CommandLock lock;
    if (torvi::board::acquire(device) != 0) {
        return -5;
    }
    const int result = torvi::board::exchange(0x9500, 0, nullptr, 0, nullptr, 1);
    torvi::board::release();
    return result;
}

TORVI_API const char *AL_Version(void) {
    return "V1.023  May  9 2018";
}

TORVI_API const char *AL_GetFirmwareVersion(AL_Device *device) {
    io_device *handle = AL_RequestDevice(device, AL_REQUEST_HID);
    if (handle == nullptr) {
        return "";
    }
    FirmwareVersionText &version = firmware_version_text();
    pthread_mutex_lock(&version.mutex);
    std::memset(version.text, 0, sizeof version.text);
    // At most 255 data bytes come in a Kb4n reply, so the text stays terminated.
    if (kb4n_exchange(handle, kFirmwareVersionCommand, nullptr, 0,
                      reinterpret_cast<std::uint8_t *>(version.text),
                      static_cast<int>(sizeof version.text)) != 0) {
        version.text[0] = '\0';
    }
    pthread_mutex_unlock(&version.mutex);
    AL_ReleaseDevice(handle);
    return version.text;
}

TORVI_API int AL_Buzzer_Beep(unsigned int kind) {
    io_device *handle = AL_RequestDevice(nullptr, AL_REQUEST_HID);
    if (handle == nullptr) {
        return -3;
    }
    if (kind < 1 || kind > 5) {
        kind = 1;
    }
    const auto payload = static_cast<std::uint8_t>(kind & 0xFFU);
    const int result = kb4n_exchange(handle, kBuzzerCommand, &payload, 1, nullptr, 0);
    AL_ReleaseDevice(handle);
    return result;
}

}  // extern "C"
