// New firmware for the label scale board: the file's checks against the board, its update mode, the
// image in numbered host-frame blocks and its checksum. On USB the board in update mode is another
// device ("Update-Printer"): the link is closed, opened on that device for the transfer, and the scale
// opened again on the normal board afterwards.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "internal.h"
#include "labelscale/labelscale.h"

namespace torvi::labelscale {
namespace {

constexpr int kUpdateGroup = 15;
constexpr int kUpdateIdentifier = 1324;
constexpr int kHeaderBytes = 8192;
constexpr int kTagOffset = 17492;
constexpr const char *kUpdateProduct = "Update-Printer";
constexpr int kLookEveryMs = 100;
constexpr int kLooks = 600;

std::atomic<int> g_update_progress{0};

// A regular file that opens for reading but ends before its 2 identifying bytes: too short to be
// firmware for any board, like one that holds only 1 of them, rather than unreadable.
bool ends_before_tag(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    const bool short_file =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < kTagOffset + 2;
    ::close(fd);
    return short_file;
}

int send_blocks(const std::uint8_t *image, int length) {
    if (image == nullptr || length == 0) {
        return -6;
    }
    g_update_progress.store(0);
    if (!AL_LabelScale_isOpen()) {
        return -3;
    }
    const long long blocks = (static_cast<long long>(length) + kBlockSize - 1) / kBlockSize;
    if (length < 0 || blocks > kMaxBlocks) {
        return -6;
    }
    quiet_reports_begin();
    int offset = 0;
    for (long long k = 1; k <= blocks; ++k) {
        const int size = length - offset < kBlockSize ? length - offset : kBlockSize;
        int result = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            result = AL_LabelScale_SendLurnCmd(kUpdateGroup, static_cast<int>((31 + k) & 0xFFFF),
                                               image + offset, size, nullptr, 1);
            if (result == 0) {
                break;
            }
        }
        if (result != 0) {
            quiet_reports_end();
            return result;
        }
        g_update_progress.store(static_cast<int>(100 * k / blocks));
        offset += kBlockSize;
    }
    quiet_reports_end();
    unsigned int sum = 0;
    for (int i = 0; i < length; ++i) {
        sum += image[i];
    }
    const std::uint8_t checksum[] = {static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8)};
    const int result = AL_LabelScale_SendLurnCmd(kUpdateGroup, 1, checksum, sizeof checksum, nullptr, 1);
    if (result != 0) {
        return result;
    }
    pause_ms(1000);
    return 0;
}

bool update_device_listed() {
    AL_Device *found = usb_GetDeviceList(nullptr, kUpdateProduct, nullptr, 0);
    AL_FreeDeviceList(found);
    return found != nullptr;
}

// The USB case with the normal board: close, wait for the update device, transfer on it, and open
// the scale again on the normal board.
int update_over_usb(const std::uint8_t *image, int length) {
    const OpscaleWeightHandler callback = __atomic_load_n(&sWeightCallback, __ATOMIC_ACQUIRE);
    AL_OpScale_Close();
    AL_LabelPrinter_Close();
    int looks = 0;
    while (!update_device_listed()) {
        if (++looks > kLooks) {
            return -1;
        }
        pause_ms(kLookEveryMs);
    }
    AL_Device *list = usb_GetDeviceList(nullptr, kUpdateProduct, nullptr, 0);
    if (list == nullptr) {
        return -1;
    }
    const int opened = AL_LabelScale_Open(list, 1);
    AL_FreeDeviceList(list);
    if (opened != 0) {
        return opened;
    }
    const int result = send_blocks(image, length);
    AL_OpScale_Close();
    AL_LabelPrinter_Close();
    pause_ms(3000);
    if (AL_OpScale_Open(nullptr) == 0) {
        AL_OpScale_SetWeightChangeCallback(callback);
    }
    return result;
}

}  // namespace
}  // namespace torvi::labelscale

using namespace torvi::labelscale;

extern "C" {

TORVI_API int AL_OpScale_UpdateFirmware(const char *path) {
    g_update_progress.store(0);
    if (path == nullptr) {
        return -6;
    }
    AL_Device *info = AL_LabelScale_Info();
    if (info == nullptr) {
        return -3;
    }
    // The descriptor is the registry's and goes away with the link: keep what the update needs.
    const int kind = info->kind;
    const bool in_update_mode =
        kind == AL_DEVICE_USB && strcasecmp(info->info.usb.product, kUpdateProduct) == 0;
    M3DeviceInfo board{};
    if (AL_OpScale_GetM3DeviceInfo(&board) == 0) {
        torvi::ByteBufferPtr tag(file_read(path, kTagOffset, 2));
        if (!tag) {
            return ends_before_tag(path) ? -9 : -4;
        }
        if (tag->size < 2 || std::memcmp(tag->data, board.firmware_tag, 2) != 0) {
            return -9;
        }
    }
    const int size = file_size(path);
    if (size <= kHeaderBytes) {
        return -9;
    }
    // Refused before it is read whole: more blocks than the board's 16-bit count can number.
    if (static_cast<long long>(size - kHeaderBytes) > kMaxBlocks * kBlockSize) {
        return -6;
    }
    torvi::ByteBufferPtr image(file_read(path, kHeaderBytes, size - kHeaderBytes));
    if (!image) {
        return -4;
    }
    const int noted = AL_LabelScale_GetFrequency();
    AL_LabelScale_SetFrequency(0);
    int result = AL_LabelScale_LurnConnect(kUpdateIdentifier);
    if (result == 0) {
        static const std::uint8_t kEnter[] = {0x66, 0xFE, 0x00};
        result = AL_LabelScale_SendLurnCmd(kUpdateGroup, 0, kEnter, sizeof kEnter, nullptr, 1);
    }
    if (result == 0) {
        pause_ms(500);
        const int length = static_cast<int>(image->size);
        if (kind == AL_DEVICE_SERIAL || in_update_mode) {
            result = send_blocks(image->data, length);
        } else if (kind == AL_DEVICE_USB) {
            result = update_over_usb(image->data, length);
        } else {
            result = -1;
        }
    }
    AL_LabelScale_SetFrequency(noted);
    return result;
}

TORVI_API int AL_OpScale_GetUpdateProgress(void) {
    return g_update_progress.load();
}

}  // extern "C"
