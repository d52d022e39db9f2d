// iButton and magnetic card readers: each one process-wide HID channel and one plain Kb4n request per
// read, answered with the command byte echoed in the status byte.
#include "printer/cardreaders.h"

#include <array>
#include <cstring>

#include "core/exchange.h"
#include "internal.h"

namespace {

struct ReaderKind {
    int address;
    std::uint8_t command;
    int wait_ms;
    int area_size;
};

constexpr int kIdSize = 8;
constexpr int kCardDataSize = 37;
constexpr ReaderKind kIButton{0x03, 0x1A, 200, kIdSize};
constexpr ReaderKind kMagcard{0x04, 0x1B, 1000, kCardDataSize};
constexpr std::uint8_t kMagcardRequest = 0x07;

// Open and close are not guarded (one thread opens and closes a family).
torvi::FamilySlot g_ibutton;
torvi::FamilySlot g_magcard;

// One read: the cleared result area in `area`, filled from the reply on 0.
int read_card(torvi::FamilySlot &slot, const ReaderKind &kind, const std::uint8_t *data, int length,
              std::uint8_t *area) {
    std::memset(area, 0, static_cast<std::size_t>(kind.area_size));
    torvi::FamilySlot::Use reader = slot.use();
    if (!reader) {
        return -3;
    }
    torvi::Request request;
    request.kind = torvi::FrameKind::Kb4nPlain;
    request.address = kind.address;
    request.command = kind.command;
    request.payload = data;
    request.length = length;
    request.timeout_ms = kind.wait_ms;
    std::array<std::uint8_t, torvi::kKb4nReplyCapacity> storage{};
    torvi::Reply reply{storage.data(), static_cast<int>(storage.size()), 0};
    switch (torvi::exchange(reader.get(), request, reply)) {
        case torvi::Transport::Ok:
            return torvi::cardreaders::read_reply(storage.data(), kind.command, area, kind.area_size);
        case torvi::Transport::BuildFailed:
        case torvi::Transport::BadFrame:
            return -1;
        default:
            return -2;
    }
}

}  // namespace

namespace torvi::cardreaders {

int read_reply(const std::uint8_t *unpacked, std::uint8_t command, std::uint8_t *area, int area_size) {
    if (unpacked[2] != command) {
        return -1;
    }
    const int m = unpacked[3];
    std::memcpy(area, unpacked + 4, static_cast<std::size_t>(m < area_size ? m : area_size));
    return 0;
}

}  // namespace torvi::cardreaders

extern "C" {

TORVI_API int AL_IButton_Open(AL_Device *device) {
    return g_ibutton.open(device, 1) == 0 ? 0 : -5;
}

TORVI_API int AL_IButton_Close(void) {
    g_ibutton.close();
    return 0;
}

TORVI_API int AL_IButton_Read(uint8_t *id) {
    std::array<std::uint8_t, kIdSize> area;
    const int result = read_card(g_ibutton, kIButton, nullptr, 0, area.data());
    if (result == 0 && id != nullptr) {
        std::memcpy(id, area.data(), area.size());
    }
    return result;
}

TORVI_API int AL_Magcard_Open(AL_Device *device) {
    return g_magcard.open(device, 1) == 0 ? 0 : -5;
}

TORVI_API int AL_Magcard_Close(void) {
    g_magcard.close();
    return 0;
}

TORVI_API int AL_Magcard_Read(uint8_t *data) {
    std::array<std::uint8_t, kCardDataSize> area;
    int result = read_card(g_magcard, kMagcard, &kMagcardRequest, 1, area.data());
    if (result == 0) {
        bool any = false;
        for (const std::uint8_t b : area) {
            any = any || b != 0;
        }
        // All-zero card data: the reader answered, but no card was read.
        if (!any) {
            result = -1;
        }
    }
    if (result == 0 && data != nullptr) {
        std::memcpy(data, area.data(), area.size());
    }
    return result;
}

}  // extern "C"
