// Customer display: one process-wide HID channel, one Kb4n request/reply exchange per command, and the
// dot-image block split that keeps every request inside one HID report.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/exchange.h"
#include "internal.h"

namespace {

constexpr int kReplyTimeoutMs = 200;
constexpr int kDisplayAddress = 0x00;
constexpr int kDisplayRequest = 0x1F;
constexpr std::uint8_t kAcknowledged = 0x1F;

// One request travels in one HID report of at most 248 bytes: a payload of the type byte, the command
// and at most 240 data bytes.
constexpr int kMaxCommandData = 240;
constexpr int kImageBytesPerBlock = 232;
constexpr int kBlockHeadSize = 8;

enum DisplayCommand : std::uint8_t {
    kBacklightOff = 0x00,
    kBacklightOn = 0x01,
    kClearScreen = 0x02,
    kAllDotsOn = 0x03,
    kContrast = 0x04,
    kCloseDisplay = 0xFE,
    kWriteData = 0xFF,
};

struct DisplayType {
    std::uint8_t type_byte;
    int width;
    int height;
};

constexpr int kDisplayTypeCount = 7;
constexpr int kTypeWithoutContrast = 3;
constexpr std::array<DisplayType, kDisplayTypeCount> kDisplayTypes = {{
    {0x09, 144, 32},
    {0x0A, 132, 65},
    {0x0B, 240, 32},
    {0x0D, 0, 0},
    {0x08, 128, 24},
    {0x06, 0, 0},
    {0x07, 0, 0},
}};

// The family's state. The slot keeps a handle found closed by one thread from being released under
// another thread's exchange; open and close themselves are not guarded (one thread opens and closes
// the family).
torvi::FamilySlot g_display;
std::atomic<int> g_display_type{6};

const DisplayType &current_type() {
    return kDisplayTypes[g_display_type.load(std::memory_order_relaxed)];
}

int bytes_per_row(const DisplayType &t) {
    return (t.width + 7) / 8;
}

// One request and its reply: 0 when the display acknowledged, else the family's code.
int display_exchange(std::uint8_t command, const std::uint8_t *data, int length) {
    torvi::FamilySlot::Use display = g_display.use();
    if (!display) {
        return -3;
    }
    if (length < 0 || length > kMaxCommandData || (length > 0 && data == nullptr)) {
        return -1;
    }
    std::array<std::uint8_t, 2 + kMaxCommandData> payload;
    payload[0] = current_type().type_byte;
    payload[1] = command;
    if (length > 0) {
        std::memcpy(payload.data() + 2, data, static_cast<std::size_t>(length));
    }
    torvi::Request request;
    request.kind = torvi::FrameKind::Kb4nPlain;
    request.address = kDisplayAddress;
    request.command = kDisplayRequest;
    request.payload = payload.data();
    request.length = length + 2;
    request.timeout_ms = kReplyTimeoutMs;
    std::array<std::uint8_t, torvi::kKb4nReplyCapacity> storage;
    torvi::Reply reply{storage.data(), static_cast<int>(storage.size()), 0};
    switch (torvi::exchange(display.get(), request, reply)) {
        case torvi::Transport::Ok:
            // Offset 2 of the unpacked reply is the status byte; the display echoes the request command.
            return storage[2] == kAcknowledged ? 0 : -1;
        case torvi::Transport::BuildFailed:
        case torvi::Transport::BadFrame:
            return -1;
        default:
            return -2;
    }
}

}  // namespace

extern "C" {

TORVI_API int AL_CDx_Open(unsigned int type, AL_Device *device) {
    if (type >= kDisplayTypeCount) {
        return -6;
    }
    if (g_display.open(device, 1) != 0) {
        return -5;
    }
    g_display_type.store(static_cast<int>(type), std::memory_order_relaxed);
    return 0;
}

TORVI_API int AL_CDx_Close(void) {
    g_display.close();
    return 0;
}

TORVI_API int AL_CDx_Close_Dev(void) {
    return display_exchange(kCloseDisplay, nullptr, 0);
}

TORVI_API int AL_CDx_WriteMsg(const uint8_t *data, int length) {
    // More than 240 bytes would not fit one HID report; the display cannot take it in one request.
    if (data == nullptr || length <= 0 || length > kMaxCommandData) {
        return -6;
    }
    return display_exchange(kWriteData, data, length);
}

TORVI_API int AL_CDx_SetContrast(int contrast) {
    if (g_display_type.load(std::memory_order_relaxed) == kTypeWithoutContrast) {
        return -1;
    }
    const auto value = static_cast<std::uint8_t>(static_cast<unsigned int>(contrast) & 0xFFU);
    return display_exchange(kContrast, &value, 1);
}

TORVI_API int AL_CDx_SetBacklight(int on) {
    return display_exchange(on != 0 ? kBacklightOn : kBacklightOff, nullptr, 0);
}

TORVI_API int AL_CDx_Clear(void) {
    return display_exchange(kClearScreen, nullptr, 0);
}

TORVI_API int AL_CDx_AllOn(void) {
    return display_exchange(kAllDotsOn, nullptr, 0);
}

TORVI_API int AL_CDx_GetWidth(void) {
    return current_type().width;
}

TORVI_API int AL_CDx_GetHeight(void) {
    return current_type().height;
}

TORVI_API int AL_CDx_WriteDotMatrix(const uint8_t *image, int length) {
    // A negative length goes on to the type and geometry checks and ends with no whole row (-6).
    if (image == nullptr || length == 0) {
        return -6;
    }
    const int type = g_display_type.load(std::memory_order_relaxed);
    if (type == kTypeWithoutContrast) {
        return -1;
    }
    const DisplayType &geometry = kDisplayTypes[type];
    const int row_bytes = bytes_per_row(geometry);
    if (row_bytes == 0) {
        TORVI_LOGE("LCD", "Missing width and height of lcd =%d!", type);
        return -6;
    }
    int rows = length / row_bytes;
    if (rows > geometry.height) {
        rows = geometry.height;
    }
    if (rows <= 0) {
        if (geometry.width == 0 || geometry.height == 0) {
            TORVI_LOGE("LCD", "Missing width and height of lcd =%d!", type);
        }
        return -6;
    }
    const int rows_per_block = kImageBytesPerBlock / row_bytes;
    if (rows_per_block == 0) {
        TORVI_LOGE("LCD", "Buffer not enough for lcd=%d!", type);
        return -1;
    }

    const std::size_t block_size =
        kBlockHeadSize + static_cast<std::size_t>(rows_per_block) * static_cast<std::size_t>(row_bytes);
    torvi::MallocPtr<std::uint8_t> block(static_cast<std::uint8_t *>(std::calloc(1, block_size)));
    if (!block) {
        return -1;
    }
    std::uint8_t *head = block.get();
    head[0] = 0x1D;
    head[1] = 0x76;
    head[2] = 0x30;
    head[3] = static_cast<std::uint8_t>(row_bytes >> 8);
    head[4] = static_cast<std::uint8_t>(row_bytes & 0xFF);
    head[7] = 0x00;

    for (int sent = 0; sent < rows;) {
        const int count = rows - sent < rows_per_block ? rows - sent : rows_per_block;
        head[5] = static_cast<std::uint8_t>(count >> 8);
        head[6] = static_cast<std::uint8_t>(count & 0xFF);
        std::memcpy(head + kBlockHeadSize, image + static_cast<std::size_t>(sent) * row_bytes,
                    static_cast<std::size_t>(count) * row_bytes);
        const int result = display_exchange(kWriteData, head, kBlockHeadSize + count * row_bytes);
        if (result != 0) {
            return result;
        }
        sent += count;
    }
    return 0;
}

TORVI_API int AL_CDx_WriteBmpFile(const char *path) {
    if (path == nullptr) {
        return -6;
    }
    const DisplayType &geometry = current_type();
    torvi::ByteBufferPtr picture(PharseBmpFile(path, geometry.width));
    if (!picture) {
        return -9;
    }
    // The whole screen is always written: a taller picture is cut, a shorter one gets empty rows.
    const std::size_t screen_size = static_cast<std::size_t>(geometry.height) * bytes_per_row(geometry);
    if (screen_size == 0) {
        return -9;
    }
    torvi::MallocPtr<std::uint8_t> screen(static_cast<std::uint8_t *>(std::calloc(1, screen_size)));
    if (!screen) {
        return -9;
    }
    std::memcpy(screen.get(), picture->data, picture->size < screen_size ? picture->size : screen_size);
    return AL_CDx_WriteDotMatrix(screen.get(), static_cast<int>(screen_size));
}

}  // extern "C"
