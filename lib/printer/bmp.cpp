// Monochrome BMP files to dot images for the receipt printer and the customer display.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TorviPeripheral.h"
#include "core/utils.h"
#include "internal.h"

namespace {

constexpr const char *kTag = "printer";
constexpr std::size_t kMinimumFileSize = 58;  // file header, information header, one palette entry

std::uint16_t le16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" TORVI_API byte_buffer *PharseBmpFile(const char *path, int width) {
    if (width <= 0) {
        return nullptr;
    }
    torvi::ByteBufferPtr file(file_readAll(path));
    if (!file) {
        TORVI_LOGE(kTag, "Read %s error!", path != nullptr ? path : "(null)");
        return nullptr;
    }
    if (file->size < kMinimumFileSize) {
        return nullptr;
    }
    const std::uint8_t *bytes = file->data;
    const std::uint16_t type = le16(bytes + 0);
    const std::uint32_t pixel_offset = le32(bytes + 10);
    const std::uint32_t header_size = le32(bytes + 14);
    const std::uint32_t bmp_width = le32(bytes + 18);
    const auto bmp_height = static_cast<std::int32_t>(le32(bytes + 22));
    const std::uint16_t planes = le16(bytes + 26);
    const std::uint16_t bit_count = le16(bytes + 28);
    const std::uint32_t colours_used = le32(bytes + 46);

    if (type != 0x4D42 || header_size != 40 || planes != 1 || bmp_width == 0 || bmp_height == 0) {
        TORVI_LOGE(kTag, "Format error!bfType=%04X biSize=%d biPlanes=%d biWidth=%d biHeight=%d", type,
                   static_cast<int>(header_size), planes, static_cast<int>(bmp_width), bmp_height);
        return nullptr;
    }
    if (bit_count != 1 || (colours_used != 0 && colours_used != 2)) {
        TORVI_LOGE(kTag, "Format unsupported!biBitCount=%d biClrUsed=%d", bit_count,
                   static_cast<int>(colours_used));
        return nullptr;
    }

    // 64-bit arithmetic: neither the stride nor the end of the pixel array may wrap around.
    const std::uint64_t rows =
        bmp_height < 0 ? -static_cast<std::int64_t>(bmp_height) : static_cast<std::uint64_t>(bmp_height);
    const std::uint64_t stride = (static_cast<std::uint64_t>(bmp_width) + 31) / 32 * 4;
    const std::uint64_t end = pixel_offset + rows * stride;
    if (end > UINT32_MAX || end > file->size) {
        TORVI_LOGE(kTag, "BMP Data missing!");
        return nullptr;
    }

    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(width) + 7) / 8;
    const std::uint64_t image_size = rows * row_bytes;
    if (image_size > UINT32_MAX || image_size > SIZE_MAX) {
        return nullptr;
    }
    torvi::ByteBufferPtr image = torvi::new_byte_buffer(static_cast<std::size_t>(image_size));
    if (!image) {
        return nullptr;
    }

    // Palette entry 0 black: a clear bit in the file is a dark dot, so every byte is inverted.
    const bool invert = bytes[54] == 0 && bytes[55] == 0 && bytes[56] == 0;
    const std::size_t copied = static_cast<std::size_t>(row_bytes < stride ? row_bytes : stride);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint8_t *stored = bytes + pixel_offset + (rows - 1 - i) * stride;
        std::uint8_t *row = image->data + i * row_bytes;
        if (invert) {
            for (std::size_t k = 0; k < copied; ++k) {
                row[k] = static_cast<std::uint8_t>(~stored[k]);
            }
        } else {
            std::memcpy(row, stored, copied);
        }
    }
    return image.release();
}
