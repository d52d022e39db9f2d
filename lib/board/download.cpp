// Bulk transfers to the board co-processor and its identity texts: the firmware image through the
// boot loader, the OEM logo, the OEM name and the machine ID, all over the co-processor exchange.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "board/coprocessor.h"
#include "internal.h"

namespace {

namespace board = torvi::board;

constexpr int kBlockSize = 256;
constexpr long long kMaxBlocks = 65535;  // block numbers travel in a 16-bit parameter word
constexpr int kAttempts = 3;
constexpr const char *kBootProduct = "TORVI BOOT  HID";
constexpr const char *kDefaultImage = "./update.bin";
constexpr int kBootLooks = 101;
constexpr long kBootLookPauseNs = 100L * 1000 * 1000;

enum Code : unsigned int {
    kBootLoader = 0x9700,
    kAnnounceImage = 0x9701,
    kImageBlock = 0x9702,
    kLogoBlock = 0x8002,
    kLogoEnd = 0x9002,
    kOemNameLength = 0x9009,
    kOemName = 0x800C,
    kMachineIdLength = 0x8009,
    kMachineId = 0x800A,
};

// Read from any thread while a transfer runs.
std::atomic<int> g_progress{-1};

void set_progress(int percent) {
    g_progress.store(percent, std::memory_order_relaxed);
}

long long blocks_of(long long bytes) {
    return (bytes + kBlockSize - 1) / kBlockSize;
}

// One block, up to three attempts with the same block number.
int send_block(unsigned int code, unsigned int number, const std::uint8_t *data, int length) {
    int result = -1;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = board::exchange(code, number, data, length, nullptr, 1);
        if (result == 0) {
            break;
        }
    }
    return result;
}

// The block transfer from memory; the counter ends at the number of blocks acknowledged.
int AL_UpdateSendData(unsigned int code, std::uint16_t *counter, const std::uint8_t *data, int length) {
    set_progress(0);
    if (!board::is_open()) {
        return -3;
    }
    if (counter == nullptr) {
        TORVI_LOGE("UPDATE", "addr=null");
        return -6;
    }
    const long long n = blocks_of(length);
    if (n <= 0) {
        return -1;
    }
    for (long long k = 0; k < n; ++k) {
        const long long offset = k * kBlockSize;
        const int size = length - offset < kBlockSize ? static_cast<int>(length - offset) : kBlockSize;
        const int result = send_block(code, *counter, data + offset, size);
        if (result != 0) {
            return result;
        }
        ++*counter;
        set_progress(static_cast<int>(100 * (k + 1) / n));
    }
    return 0;
}

// Fills the block from the file: the bytes read (0 at its end), or -1 when reading fails.
int read_block(int fd, std::uint8_t *block) {
    int filled = 0;
    while (filled < kBlockSize) {
        const ssize_t got = ::read(fd, block + filled, static_cast<std::size_t>(kBlockSize - filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<int>(got);
    }
    return filled;
}

// Sends the image in the blocks announced; an image that changed its length since then cannot be
// what the boot loader expects, so it fails the update.
int AL_UpdateSendFile(const char *path, long long announced) {
    set_progress(0);
    if (!board::is_open()) {
        return -3;
    }
    struct stat status {};
    if (::stat(path, &status) != 0) {
        TORVI_LOGE("UPDATE", "stat error!%s", std::strerror(errno));
        return -1;
    }
    // The image is only read, so a read-only image can be sent.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        TORVI_LOGE("UPDATE", "Open %s failed!", path);
        return -1;
    }
    const long long n = blocks_of(status.st_size);
    if (n != announced) {
        ::close(fd);
        return -1;
    }
    int result = 0;
    std::uint8_t block[kBlockSize];
    for (long long k = 0; k < n; ++k) {
        std::memset(block, 0, sizeof block);
        const int got = read_block(fd, block);
        if (got <= 0) {
            // A read error, or an image that ended before the block count announced: the boot loader
            // has not got the whole image, so the update has failed.
            result = -1;
            break;
        }
        result = send_block(kImageBlock, static_cast<unsigned int>(k), block, kBlockSize);
        if (result != 0) {
            break;
        }
        set_progress(static_cast<int>(100 * (k + 1) / n));
    }
    ::close(fd);
    return result;
}

bool boot_device_attached() {
    AL_Device *list = usb_GetDeviceList(nullptr, kBootProduct, nullptr, 0);
    const bool found = list != nullptr;
    AL_FreeDeviceList(list);
    return found;
}

bool is_boot_device(const AL_Device *device) {
    return device != nullptr && device->kind == AL_DEVICE_USB &&
           ::strncasecmp(device->info.usb.product, kBootProduct, sizeof device->info.usb.product) == 0;
}

// Switches the co-processor into its boot loader and waits for the boot device: 0 when it is there.
int start_boot_loader(AL_Device *device) {
    if (board::acquire(device) != 0) {
        return -5;
    }
    const int result = board::exchange(kBootLoader, 0, nullptr, 0, nullptr, 0);
    board::release();
    if (result != 0) {
        return result;
    }
    for (int look = 0; look < kBootLooks; ++look) {
        if (boot_device_attached()) {
            return 0;
        }
        if (look + 1 < kBootLooks) {
            timespec pause{0, kBootLookPauseNs};
            while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
    }
    return -1;
}

int acquire_listed_boot_device() {
    AL_Device *list = usb_GetDeviceList(nullptr, kBootProduct, nullptr, 0);
    if (list == nullptr) {
        return -5;
    }
    AL_Device first = *list;
    first.next = nullptr;
    AL_FreeDeviceList(list);
    return board::acquire(&first);
}

// The identity texts: a length query, then the data query. `tag` and `caller` name the function in
// the warning about an overlong length.
const char *read_identity(unsigned int length_code, unsigned int data_code, char *text, int limit,
                          const char *tag, const char *caller) {
    board::CommandLock lock;
    board::acquire(nullptr);
    if (!board::is_open()) {
        return "";
    }
    std::memset(text, 0, static_cast<std::size_t>(limit) + 1);
    std::uint8_t answer[4] = {};
    int result = board::exchange(length_code, 0, nullptr, 0, answer, sizeof answer);
    if (result != 0 && result != -1) {
        board::release();
        return text;
    }
    const std::uint32_t length = board::announced_length(answer);
    if (length > 256) {
        ::log_e(tag, "Warning: length=%d(>%d) in func:%s line:%d", static_cast<int>(length), 256, caller,
                __LINE__);
    }
    if (length == 0) {
        board::release();
        return text;
    }
    result = board::exchange(data_code, 0, nullptr, 0, reinterpret_cast<std::uint8_t *>(text), limit);
    if (result != 0 && result != -1) {
        text[0] = '\0';
    }
    board::release();
    return text;
}

char g_oem_name[256];
char g_machine_id[257];

}  // namespace

extern "C" {

TORVI_API int AL_GetDownloadProgress(void) {
    return g_progress.load(std::memory_order_relaxed);
}

TORVI_API int AL_UpdateFirmware(const char *path, AL_Device *device) {
    set_progress(0);
    if (path == nullptr) {
        path = kDefaultImage;
    }
    if (std::strstr(path, ".bin") == nullptr) {
        return -6;
    }
    struct stat status {};
    if (::stat(path, &status) != 0) {
        TORVI_LOGE("UPDATE", "stat error!%s", std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        return -6;
    }
    if (status.st_size == 0) {
        TORVI_LOGE("UPDATE", "empty file!");
        return -1;
    }
    // More blocks than a 16-bit block number counts would wrap and send only part of the image.
    if (blocks_of(status.st_size) > kMaxBlocks) {
        return -6;
    }

    board::CommandLock lock;
    int result = 0;
    if (is_boot_device(device)) {
        result = board::acquire(device);
    } else {
        if (device != nullptr || !boot_device_attached()) {
            result = start_boot_loader(device);
        }
        if (result == 0) {
            result = acquire_listed_boot_device();
        }
    }
    if (result != 0) {
        return result;
    }

    const auto blocks = static_cast<std::uint32_t>(blocks_of(status.st_size));
    const std::uint8_t announcement[4] = {
        static_cast<std::uint8_t>(blocks >> 24), static_cast<std::uint8_t>(blocks >> 16),
        static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks)};
    result = board::exchange(kAnnounceImage, 0, announcement, sizeof announcement, nullptr, 1);
    if (result == 0) {
        result = AL_UpdateSendFile(path, blocks);
    }
    board::release();
    return result;
}

TORVI_API int AL_DownloadOEMLogo(const uint8_t *data, int length) {
    // A negative length or one of more blocks than 16-bit block numbers count would wrap the count.
    if (data == nullptr || length <= 0 || blocks_of(length) > kMaxBlocks) {
        return -6;
    }
    board::CommandLock lock;
    board::acquire(nullptr);
    if (!board::is_open()) {
        return -3;
    }
    std::uint16_t counter = 0;
    int result = AL_UpdateSendData(kLogoBlock, &counter, data, length);
    if (result == 0) {
        result = board::exchange(kLogoEnd, counter, nullptr, 0, nullptr, 1);
    }
    board::release();
    return result;
}

TORVI_API const char *AL_GetOEMName(void) {
    return read_identity(kOemNameLength, kOemName, g_oem_name, static_cast<int>(sizeof g_oem_name) - 1,
                         "Name", __func__);
}

TORVI_API const char *AL_GetMachineID(void) {
    return read_identity(kMachineIdLength, kMachineId, g_machine_id,
                         static_cast<int>(sizeof g_machine_id) - 1, "MachineID", __func__);
}

}  // extern "C"
