// Receipt printer output: cuts, print speed, cash drawer, paper feed, dot images in raster blocks and
// BMP files, all as ESC/POS byte sequences on the print channel; and two small utilities.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "printer/printer.h"

namespace {

using namespace torvi::printer;

constexpr int kRowsPerBlock = 24;
constexpr int kBlockHeadSize = 8;
constexpr int kBlockEndSize = 3;
constexpr char kLogDataPath[] = "./prnbufdata.log";

// A cut: busy mark, the three bytes under the channel lock; the watch goes on after the return.
int cut(std::uint8_t mode) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    busy_mark();
    const std::uint8_t bytes[] = {0x1D, 0x56, mode};
    if (!locked_write(channel.get(), bytes, sizeof bytes)) {
        failure_mark();
        end_of_write();
        return -2;
    }
    end_of_write();
    return 0;
}

// Holds the channel's exchange lock for a whole printout.
class PrintoutLock {
  public:
    explicit PrintoutLock(io_device *channel) : channel_(channel) { io_lock(channel_); }
    ~PrintoutLock() { io_unlock(channel_); }
    PrintoutLock(const PrintoutLock &) = delete;
    PrintoutLock &operator=(const PrintoutLock &) = delete;

  private:
    io_device *channel_;
};

}  // namespace

extern "C" {

TORVI_API int AL_Printer_Cut(void) {
    return cut(0x00);
}

TORVI_API int AL_Printer_HalfCut(void) {
    return cut(0x01);
}

TORVI_API int AL_Printer_SetSpeed(int speed) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    if (speed < 0 || speed > 2) {
        return -6;
    }
    const std::uint8_t bytes[] = {0x1D, 0x45, static_cast<std::uint8_t>(speed << 4)};
    return locked_write(channel.get(), bytes, sizeof bytes) ? 0 : -2;
}

TORVI_API int AL_Printer_OpenDrawer(void) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    static const std::uint8_t kPulse[] = {0x1B, 0x71, 0x00, 0x3C, 0xFF};
    static const std::uint8_t kSecondPulse[] = {0x1B, 0x43, 0x00, 0x00, 0x00};
    io_lock(channel.get());
    const bool done = io_write(channel.get(), kPulse, sizeof kPulse) > 0 &&
                      io_write(channel.get(), kSecondPulse, sizeof kSecondPulse) > 0;
    io_unlock(channel.get());
    return done ? 0 : -2;
}

TORVI_API int AL_Printer_PrintDot(const uint8_t *image, unsigned int size) {
    if (size == 0 || image == nullptr) {
        return -6;
    }
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    // An unsupported printer type has no dot rows to carry the image.
    const int row_bytes = bytes_per_row();
    if (row_bytes == 0) {
        return -6;
    }
    switch (const int status = AL_Printer_Status()) {
        case kPaperEnd:
            return status;
        case kNoStatusChannel:
            return -3;
        case kCommunicationFailure:
            return -2;
        default:
            break;
    }
    busy_mark();
    if (AL_Printer_Init() != 0) {
        failure_mark();
        end_of_write();
        return -2;
    }
    set_cancel(false);

    const std::size_t block_bytes = static_cast<std::size_t>(kRowsPerBlock) * row_bytes;
    torvi::MallocPtr<std::uint8_t> block(
        static_cast<std::uint8_t *>(std::calloc(1, block_bytes + kBlockHeadSize + kBlockEndSize)));
    if (!block) {
        end_of_write();
        return -8;
    }
    std::uint8_t *head = block.get();
    head[0] = 0x1D;
    head[1] = 0x76;
    head[2] = 0x30;
    head[3] = 0x00;
    head[4] = static_cast<std::uint8_t>(row_bytes & 0xFF);
    head[5] = static_cast<std::uint8_t>(row_bytes >> 8);

    PrintoutLock printout(channel.get());
    for (std::size_t offset = 0; offset < size; offset += block_bytes) {
        if (cancel_requested()) {
            end_of_write();
            return 0;
        }
        const std::size_t carried = size - offset < block_bytes ? size - offset : block_bytes;
        const std::size_t rows = (carried + row_bytes - 1) / row_bytes;
        const std::size_t body = rows * row_bytes;
        head[6] = static_cast<std::uint8_t>(rows & 0xFF);
        head[7] = static_cast<std::uint8_t>(rows >> 8);
        std::memcpy(head + kBlockHeadSize, image + offset, carried);
        std::memset(head + kBlockHeadSize + carried, 0, body - carried);
        std::uint8_t *end = head + kBlockHeadSize + body;
        end[0] = 0x1B;
        end[1] = 0x4A;
        end[2] = 0x00;
        if (io_write(channel.get(), head, static_cast<int>(kBlockHeadSize + body + kBlockEndSize)) <= 0) {
            failure_mark();
            end_of_write();
            return -2;
        }
    }
    end_of_write();
    return 0;
}

TORVI_API int AL_Printer_Feed(int lines) {
    torvi::FamilySlot::Use channel = print_channel();
    if (!channel) {
        return -3;
    }
    if (escpos_mode()) {
        const std::uint8_t bytes[] = {0x1B, 0x64, static_cast<std::uint8_t>(lines & 0xFF)};
        return io_write(channel.get(), bytes, sizeof bytes) > 0 ? 1 : 0;
    }
    const int row_bytes = bytes_per_row();
    if (lines <= 0 || row_bytes == 0) {
        return -6;
    }
    // The empty rows must fit the size a dot image can have.
    const unsigned long long size = static_cast<unsigned long long>(lines) * static_cast<unsigned>(row_bytes);
    if (size > 0xFFFFFFFFULL) {
        return -6;
    }
    torvi::MallocPtr<std::uint8_t> rows(
        static_cast<std::uint8_t *>(std::calloc(1, static_cast<std::size_t>(size))));
    if (!rows) {
        return -8;
    }
    channel.end();
    return AL_Printer_PrintDot(rows.get(), static_cast<unsigned int>(size));
}

TORVI_API int AL_Printer_PrintBmpFile(const char *path) {
    if (path == nullptr) {
        return -6;
    }
    // A printer that is not open has the dot width -1, at which no file converts (-1); a print
    // channel that closed while open is AL_Printer_PrintDot's to report.
    torvi::ByteBufferPtr image(PharseBmpFile(path, AL_Printer_DotWidth()));
    if (!image) {
        return -1;
    }
    return AL_Printer_PrintDot(image->data, image->size);
}

TORVI_API int SaveLogData(const uint8_t *data, int length, int append) {
    // Created readable by all, writable by its owner only; an existing name is never followed
    // through a symbolic link.
    const int created =
        ::open(kLogDataPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (created >= 0) {
        ::close(created);
    }
    if (data == nullptr || length <= 0) {
        return -1;
    }
    // Written as file_write writes: never truncated, appended or written from the start.
    const int flags = append != 0 ? (O_WRONLY | O_APPEND) : O_RDWR;
    const int fd = ::open(kLogDataPath, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        TORVI_LOGE("printer", "open %s error!", kLogDataPath);
        return -1;
    }
    ssize_t written;
    do {
        written = ::write(fd, data, static_cast<std::size_t>(length));
    } while (written < 0 && errno == EINTR);
    ::close(fd);
    return written < 0 ? -1 : static_cast<int>(written);
}

TORVI_API int SaveCurTime(void) {
    return 0;
}

}  // extern "C"
